// Refresh after the user has edited the six fields: the seconds, the
// minimum interval, the number of readings, the time unit and a new points
// label over the earlier ones.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <climits>
#include <string>

#include "appwin.h"
#include "kittest.h"
#include "run.h"
#include "settings.h"
#include "shared.h"

namespace {

const float kSec = 1.0f, kMin = 0.016666668f, kHour = 0.00027777778f;

class SettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { open_window(); }
    void TearDown() override { running = 0; }

    static void type(const char *const texts[6])
    {
        const int fields[6] = {idh, idm, ids, iinth, iintm, iints};
        for (int i = 0; i < 6; i++) {
            QLineEdit *f = field(fields[i]);
            f->setFocus(Qt::OtherFocusReason);
            f->selectAll();
            QTest::keyClick(f, Qt::Key_Backspace);
            QTest::keyClicks(f, texts[i]);
        }
    }
};

} // namespace

TEST_F(SettingsTest, RefreshAfterFieldEdits)
{
    struct Case {
        const char *f[6]; // duration h m s, interval h m s
        int duration, interval, ndata;
        const char *unit;
        float fact;
    } cases[] = {
        {{"00", "00", "15", "00", "00", "03"}, 15, 3, 6, "s", kSec},
        {{"00", "00", "10", "00", "00", "03"}, 10, 3, 4, "s", kSec},
        {{"1", "0", "0", "0", "1", "0"}, 3600, 60, 61, "h", kHour},
        // The interval is at least 3 s.
        {{"0", "0", "30", "0", "0", "0"}, 30, 3, 11, "s", kSec},
        {{"0", "0", "30", "0", "0", "1"}, 30, 3, 11, "s", kSec},
        {{"0", "0", "30", "0", "0", "2"}, 30, 3, 11, "s", kSec},
        {{"0", "0", "30", "0", "0", "3"}, 30, 3, 11, "s", kSec},
        {{"0", "0", "30", "0", "0", "-7"}, 30, 3, 11, "s", kSec},
        {{"0", "0", "30", "0", "1", "0"}, 30, 60, 1, "s", kSec},
        // The unit goes by the duration alone.
        {{"0", "4", "59", "0", "0", "3"}, 299, 3, 100, "s", kSec},
        {{"0", "5", "0", "0", "0", "3"}, 300, 3, 101, "m", kMin},
        {{"0", "59", "59", "0", "0", "3"}, 3599, 3, 1200, "m", kMin},
        {{"1", "0", "0", "0", "0", "3"}, 3600, 3, 1201, "h", kHour},
        {{"0", "90", "0", "0", "0", "3"}, 5400, 3, 1801, "h", kHour},
        {{"0", "0", "0", "0", "0", "3"}, 0, 3, 1, "s", kSec},
        {{"0", "0", "-10", "0", "0", "3"}, -10, 3, -2, "s", kSec},
        // A field counts for the number its text begins with.
        {{"0", "0", "12abc", "0", "0", "3"}, 12, 3, 5, "s", kSec},
        {{"abc", "0", "12", "0", "0", "3"}, 12, 3, 5, "s", kSec},
        {{"", "", "12", "0", "0", "3"}, 12, 3, 5, "s", kSec},
        {{"0", "0", "12", "0", "0", "   7"}, 12, 7, 2, "s", kSec},
        {{"0", "0", "-5", "0", "0", "3"}, -5, 3, 0, "s", kSec},
        {{"0", "0", "12", "0", "0", "-5"}, 12, 3, 5, "s", kSec},
        // Totals beyond the int range are clamped to it.
        {{"596523", "14", "7", "0", "0", "3"}, INT_MAX, 3, 715827883, "h", kHour},
        {{"596523", "14", "8", "0", "0", "3"}, INT_MAX, 3, 715827883, "h", kHour},
        {{"2147483647", "59", "59", "0", "0", "3"}, INT_MAX, 3, 715827883, "h", kHour},
        {{"99999999999999", "0", "0", "0", "0", "3"}, INT_MAX, 3, 715827883, "h", kHour},
        {{"-2147483648", "0", "0", "0", "0", "3"}, INT_MIN, 3, -715827881, "s", kSec},
        {{"-596523", "-14", "-9", "0", "0", "3"}, INT_MIN, 3, -715827881, "s", kSec},
        {{"0", "0", "15", "1000000", "0", "0"}, 15, INT_MAX, 1, "s", kSec},
        {{"0", "0", "15", "-1000000", "0", "0"}, 15, 3, 6, "s", kSec},
        {{"2147483647", "0", "0", "2147483647", "2147483647", "2147483647"}, INT_MAX, INT_MAX, 2, "h",
         kHour},
    };
    size_t nlabels = labels_at(kPointsRect).size();
    for (const auto &cs : cases) {
        std::string what = std::string(cs.f[0]) + "|" + cs.f[1] + "|" + cs.f[2] + " / " + cs.f[3] +
                           "|" + cs.f[4] + "|" + cs.f[5];
        type(cs.f);
        QTest::mouseClick(button(16), Qt::LeftButton);
        EXPECT_EQ(duration, cs.duration) << what;
        EXPECT_EQ(interval, cs.interval) << what;
        EXPECT_EQ(ndata, cs.ndata) << what;
        EXPECT_STREQ(timelabel, cs.unit) << what;
        EXPECT_EQ(timefact, cs.fact) << what;
        EXPECT_EQ(shown_text(kPointsRect).toStdString(),
                  "There will be " + std::to_string(cs.ndata) + " data points")
            << what;
        // One more label each press; the fields keep what was typed.
        EXPECT_EQ(labels_at(kPointsRect).size(), ++nlabels) << what;
        const int fields[6] = {idh, idm, ids, iinth, iintm, iints};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(field(fields[i])->text().toStdString(), cs.f[i]) << what;
    }
    // The earlier labels stay, unchanged, beneath the latest.
    std::vector<QLabel *> all = labels_at(kPointsRect);
    EXPECT_EQ(all.front()->text(), "There will be 6 data points");
    EXPECT_EQ(all[1]->text(), "There will be 6 data points");
    EXPECT_EQ(all[2]->text(), "There will be 4 data points");
    EXPECT_EQ(shown_at(kPointsRect), all.back());
}

TEST_F(SettingsTest, EditingAloneChangesNothing)
{
    const char *start[6] = {"0", "0", "15", "0", "0", "3"};
    type(start);
    button(16)->click();
    ASSERT_EQ(ndata, 6);
    const char *edit[6] = {"2", "0", "0", "0", "0", "10"};
    type(edit);
    EXPECT_EQ(duration, 15);
    EXPECT_EQ(interval, 3);
    EXPECT_EQ(ndata, 6);
    EXPECT_EQ(shown_text(kPointsRect), "There will be 6 data points");
    button(16)->click();
    EXPECT_EQ(duration, 7200);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(ndata, 721);
    EXPECT_STREQ(timelabel, "h");
}

TEST_F(SettingsTest, RefreshDuringARunIsIgnored)
{
    const char *start[6] = {"0", "0", "15", "0", "0", "3"};
    type(start);
    button(16)->click();
    size_t nlabels = labels_at(kPointsRect).size();
    const char *edit[6] = {"0", "10", "0", "0", "0", "5"};
    type(edit);
    running = 1;
    button(16)->click();
    EXPECT_EQ(duration, 15);
    EXPECT_EQ(interval, 3);
    EXPECT_EQ(ndata, 6);
    EXPECT_EQ(labels_at(kPointsRect).size(), nlabels);
    running = 0;
    button(16)->click();
    EXPECT_EQ(ndata, 121);
    EXPECT_STREQ(timelabel, "m");
}
