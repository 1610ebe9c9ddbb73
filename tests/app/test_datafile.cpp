// The data file choice: the shortening of long paths and the Change
// button with its file dialog, which always starts from the default path.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <string>

#include "appwin.h"
#include "datafile.h"
#include "kittest.h"
#include "run.h"
#include "shared.h"
#include "tmpdir.h"

namespace {

// A text of n characters whose every position is told apart.
std::string distinct(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('!' + (i * 7) % 90);
    return s;
}

std::string chopped(const std::string &s)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s", s.c_str());
    EXPECT_EQ(chopstr(buf), 0);
    return buf;
}

const std::string kPrefix = "Data will be saved in file ";

// What the dialog showed when it opened.
struct Seen {
    QString title, start, typed;
    QStringList filters;
    bool opened = false;
};

// Answers the next file dialog: types path and accepts it, or cancels
// when path is null.
void answer_dialog(Seen &seen, const std::string *path)
{
    kit_on_dialog([&seen, path] {
        QFileDialog *d = kit_file_dialog();
        ASSERT_NE(d, nullptr);
        seen.opened = true;
        seen.title = d->windowTitle();
        seen.filters = d->nameFilters();
        QLineEdit *name = d->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        seen.typed = name->text();
        seen.start = d->selectedFiles().value(0);
        if (path) {
            name->setText(QString::fromStdString(*path));
            static_cast<QDialog *>(d)->accept();
            // Should the dialog refuse the name, fail rather than hang.
            if (d->isVisible()) {
                ADD_FAILURE() << "the dialog did not take " << *path;
                d->reject();
            }
        } else {
            d->reject();
        }
    });
}

} // namespace

TEST(Chopstr, ShortensPastFiftyEightCharacters)
{
    for (size_t n : {0, 1, 27, 57, 58}) {
        std::string s = distinct(n);
        EXPECT_EQ(chopped(s), s) << n;
    }
    for (size_t n : {59, 60, 200, 255}) {
        std::string s = distinct(n);
        std::string want = s.substr(0, 27) + "...." + s.substr(n - 27);
        ASSERT_EQ(want.size(), 58u);
        EXPECT_EQ(chopped(s), want) << n;
    }
}

class ChangeTest : public ::testing::Test {
protected:
    TmpDir dir;
    std::string def;
    void SetUp() override
    {
        def = dir.file("default.dat");
        open_window(def.c_str());
    }
    void TearDown() override { running = 0; }
    std::string label() { return shown_text(kSaveRect).toStdString(); }
};

TEST_F(ChangeTest, ChosenPathThenCancelReturnsToTheDefault)
{
    // A 200-character path in folders that exist.
    std::string chosen = dir.path + "/";
    while (chosen.size() < 200 - 40)
        chosen += "folder-of-measurements/";
    std::filesystem::create_directories(chosen);
    chosen += std::string(200 - chosen.size() - 4, 'r') + ".dat";
    ASSERT_EQ(chosen.size(), 200u);

    Seen seen;
    answer_dialog(seen, &chosen);
    QTest::mouseClick(button(18), Qt::LeftButton);
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.title, "Select new file location");
    EXPECT_TRUE(seen.filters.join(" ").contains("*.dat")) << seen.filters.join(" ").toStdString();
    EXPECT_EQ(seen.start.toStdString(), def);
    EXPECT_EQ(seen.typed, "default.dat");
    EXPECT_EQ(savfil, chosen);
    EXPECT_EQ(label(), kPrefix + chosen.substr(0, 27) + "...." + chosen.substr(200 - 27));
    // The new label lies over the first one, which is still there.
    EXPECT_EQ(labels_at(kSaveRect).size(), 1u);
    EXPECT_EQ(labels_at(kFirstSaveRect).size(), 1u);

    // The next dialog starts from the default again; cancel keeps it.
    Seen again;
    answer_dialog(again, nullptr);
    QTest::mouseClick(button(18), Qt::LeftButton);
    ASSERT_TRUE(again.opened);
    EXPECT_EQ(again.start.toStdString(), def);
    EXPECT_EQ(savfil, def);
    EXPECT_EQ(label(), kPrefix + chopped(def));
    EXPECT_EQ(labels_at(kSaveRect).size(), 2u);
}

TEST_F(ChangeTest, ShortChosenPathIsShownWhole)
{
    std::string chosen = dir.file("mine.dat");
    Seen seen;
    answer_dialog(seen, &chosen);
    button(18)->click();
    EXPECT_EQ(savfil, chosen);
    EXPECT_EQ(label(), kPrefix + chosen);
}

TEST_F(ChangeTest, PathTooLongForTheBufferKeepsTheDefault)
{
    std::string chosen = dir.path + "/";
    while (chosen.size() < 260)
        chosen += "folder-of-measurements/";
    chosen += "r.dat";
    Seen seen;
    QString boxtext;
    kit_on_dialog([&] {
        QFileDialog *d = kit_file_dialog();
        ASSERT_NE(d, nullptr);
        seen.opened = true;
        d->findChild<QLineEdit *>("fileNameEdit")->setText(QString::fromStdString(chosen));
        // The refusal comes in a box of its own.
        when([] { return kit_message_box() != nullptr; }, [&] {
            boxtext = kit_message_box()->text();
            kit_message_box()->accept();
        });
        static_cast<QDialog *>(d)->accept();
        if (d->isVisible()) {
            ADD_FAILURE() << "the dialog did not take " << chosen;
            d->reject();
        }
    });
    button(18)->click();
    ASSERT_TRUE(seen.opened);
    EXPECT_FALSE(boxtext.isEmpty());
    EXPECT_EQ(savfil, def);
    EXPECT_EQ(label(), kPrefix + chopped(def));
}

TEST_F(ChangeTest, ChangeDuringARunIsIgnored)
{
    running = 1;
    // No dialog may open: the click returns at once. Should one open
    // all the same, it is cancelled so the test fails rather than hangs.
    bool opened = false;
    QTimer::singleShot(2000, [&] {
        if (QFileDialog *d = kit_file_dialog()) {
            opened = true;
            d->reject();
        }
    });
    button(18)->click();
    EXPECT_FALSE(opened);
    EXPECT_EQ(savfil, def);
    EXPECT_EQ(labels_at(kSaveRect).size(), 0u);
}

TEST(ChangeEmptyDefault, DialogStartsWithAnEmptyNameAndCancelGivesThePrefixAlone)
{
    open_window("");
    EXPECT_EQ(shown_text(kFirstSaveRect).toStdString(), kPrefix);
    Seen seen;
    answer_dialog(seen, nullptr);
    button(18)->click();
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.typed, "");
    EXPECT_STREQ(savfil, "");
    EXPECT_EQ(shown_text(kSaveRect).toStdString(), kPrefix);
}
