// The kit's plots, rendered to PNG files with no display and to the draw
// widget: where the page coordinates put the axis box, ticks, labels, titles,
// curves and texts, the empty axis range, and the decimated curve against
// the whole polyline.
#include "dislin.h"
#include "kittest.h"
#include "tmpdir.h"

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

using Pred = bool (*)(QRgb);
bool white(QRgb c) { return (c & 0xffffff) == 0xffffff; }
bool ink(QRgb c) { return (c & 0xffffff) != 0; }
bool red(QRgb c) { return qRed(c) > 128 && qGreen(c) < 64 && qBlue(c) < 64; }
bool green(QRgb c) { return qGreen(c) > 128 && qRed(c) < 64 && qBlue(c) < 64; }
bool purered(QRgb c) { return (c & 0xffffff) == 0xff0000; }
bool puregreen(QRgb c) { return (c & 0xffffff) == 0x00ff00; }

// Images here are Format_RGB32.
int count(const QImage &img, QRect r, Pred p)
{
    r = r.intersected(img.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); y++) {
        auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = r.left(); x <= r.right(); x++)
            n += p(line[x]);
    }
    return n;
}

// Smallest rectangle holding every pixel that p accepts.
QRect bbox(const QImage &img, Pred p)
{
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
    for (int y = 0; y < img.height(); y++) {
        auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); x++)
            if (p(line[x])) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    }
    return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

class Plot : public ::testing::Test {
protected:
    TmpDir tmp;
    std::string png = tmp.file("plot.png");
    void SetUp() override
    {
        metafl("PNG");
        setfil(png.c_str());
        page(3048, 1825);
    }
    void TearDown() override { kit_reset(); }
    QImage result() { return QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32); }
};

// The waveform layout on a page drawn at one pixel per page unit.
void waveaxes(const char *ticks = "REVERS")
{
    disini();
    pagfll(0);
    axspos(450, 1570);
    axslen(2300, 1420);
    ticpos(ticks, "XYZ");
    labdig(-2, "XYZ");
    name("Time, s", "x");
    name("Amplitude", "y");
    graf(0, 0.05f, 0, 0.01f, 1000, 2000, 1000, 250);
}

TEST_F(Plot, AxisBoxTicksLabelsAndTitlesAtPageCoordinates)
{
    winsiz(3048, 1825);
    waveaxes();
    disfin();
    QImage img = result();
    ASSERT_EQ(img.size(), QSize(3048, 1825));
    // The box: x 450 to 2750, y 150 to 1570.
    EXPECT_EQ(count(img, QRect(450, 150, 1, 1421), white), 1421);
    EXPECT_EQ(count(img, QRect(2750, 150, 1, 1421), white), 1421);
    EXPECT_EQ(count(img, QRect(450, 150, 2301, 1), white), 2301);
    EXPECT_EQ(count(img, QRect(450, 1570, 2301, 1), white), 2301);
    // Nothing else inside but the ticks near the edges.
    EXPECT_EQ(count(img, QRect(480, 180, 2240, 1360), ink), 0);
    // Six x labels at 450 + k * 460, ticks inside the box for REVERS.
    for (int k = 0; k <= 5; k++) {
        int x = 450 + k * 460;
        SCOPED_TRACE(x);
        EXPECT_EQ(count(img, QRect(x, 1550, 1, 20), white), 20);  // bottom tick, inward
        EXPECT_EQ(count(img, QRect(x, 151, 1, 20), white), 20);   // top tick, inward
        EXPECT_EQ(count(img, QRect(x, 1571, 1, 8), ink), 0);      // nothing just outside
        EXPECT_GT(count(img, QRect(x - 80, 1575, 160, 80), ink), 50); // the label
    }
    // Between two labels no text.
    EXPECT_EQ(count(img, QRect(450 + 230 - 40, 1575, 80, 80), ink), 0);
    // Five y labels at 1570 - k * 355, left of the box.
    for (int k = 0; k <= 4; k++) {
        int y = 1570 - k * 355;
        SCOPED_TRACE(y);
        EXPECT_EQ(count(img, QRect(451, y, 20, 1), white), 20);
        EXPECT_EQ(count(img, QRect(436, y, 13, 1), ink), 0);
        EXPECT_GT(count(img, QRect(250, y - 40, 195, 80), ink), 50);
    }
    // The x title centred below the labels, the y title left of the labels.
    QRect xt = bbox(img.copy(450, 1660, 2301, 165), ink);
    ASSERT_FALSE(xt.isNull());
    EXPECT_NEAR(450 + xt.center().x(), 1600, 20);
    QRect yt = bbox(img.copy(0, 150, 250, 1421), ink);
    ASSERT_FALSE(yt.isNull());
    EXPECT_NEAR(150 + yt.center().y(), 860, 20);
    EXPECT_GT(yt.height(), yt.width()); // written upwards
}

TEST_F(Plot, TicksOutsideForLabels)
{
    winsiz(3048, 1825);
    waveaxes("LABELS");
    disfin();
    QImage img = result();
    EXPECT_EQ(count(img, QRect(910, 1571, 1, 20), white), 20);
    EXPECT_EQ(count(img, QRect(910, 1550, 1, 19), ink), 0);
    EXPECT_EQ(count(img, QRect(430, 1215, 19, 1), white), 19);
}

// The page goes into the image with one scale, from the top left corner.
TEST_F(Plot, PageScalesUniformly)
{
    struct Case {
        int w, h;
        double s;
    } cases[] = {{779, 467, 779.0 / 3048}, {1000, 300, 300.0 / 1825}};
    for (auto &c : cases) {
        winsiz(c.w, c.h);
        disini();
        pagfll(0);
        axspos(365, 1580);
        axslen(2385, 1400);
        graf(0, 30, 0, 7.5f, 0, 400, 0, 100);
        disfin();
        QImage img = result();
        SCOPED_TRACE(c.w);
        ASSERT_EQ(img.size(), QSize(c.w, c.h));
        int L = lround(365 * c.s), R = lround(2750 * c.s), T = lround(180 * c.s), B = lround(1580 * c.s);
        EXPECT_EQ(count(img, QRect(L, T, 1, B - T + 1), white), B - T + 1);
        EXPECT_EQ(count(img, QRect(R, T, 1, B - T + 1), white), B - T + 1);
        EXPECT_EQ(count(img, QRect(L, B, R - L + 1, 1), white), R - L + 1);
        EXPECT_EQ(count(img, QRect(L, T, R - L + 1, 1), white), R - L + 1);
        // Right of the page nothing is drawn.
        EXPECT_EQ(count(img, QRect(lround(3048 * c.s) + 1, 0, c.w, c.h), ink), 0);
    }
}

TEST_F(Plot, CurvesInColourClippedToTheBox)
{
    winsiz(3048, 1825);
    waveaxes();
    // Red: a flat line at 1500 (page y 860). Green: a ramp that overshoots
    // the top of the y range and the right end of the x range.
    float x[] = {0, 0.05f};
    float y[] = {1500, 1500};
    color("red");
    curve(x, y, 2);
    float gx[] = {0, 0.1f};
    float gy[] = {1000, 4000};
    color("green");
    curve(gx, gy, 2);
    disfin();
    QImage img = result();
    EXPECT_EQ(img.pixelColor(1000, 860), QColor(255, 0, 0));
    for (int x = 451; x < 2750; x++)
        if (!purered(img.pixel(x, 860)) && abs(x - (450 + 2300 / 3)) > 2)
            ADD_FAILURE() << x << " " << img.pixelColor(x, 860).name().toStdString();
    EXPECT_EQ(count(img, QRect(451, 855, 2299, 4), red), 0);
    // The ramp reaches the top at x 0.1/3 s: page x 450 + 2300 * 2/3; it
    // crosses 1500 (page y 860) at 450 + 2300/3.
    QRect g = bbox(img, green);
    EXPECT_NEAR(g.left(), 450, 1);
    EXPECT_NEAR(g.bottom(), 1570, 1);
    EXPECT_NEAR(g.top(), 150, 1);
    EXPECT_NEAR(g.right(), 450 + 2300 * 2 / 3, 2);
    EXPECT_GT(count(img, QRect(450 + 2300 / 3 - 1, 859, 3, 3), puregreen), 0);
    EXPECT_EQ(count(img, QRect(0, 0, 3048, 150), green), 0);
}

TEST_F(Plot, MessagAtPagePositionInCurrentColour)
{
    winsiz(3048, 1825);
    disini();
    pagfll(0);
    color("red");
    messag("Voltage", 900, 490);
    color("green");
    messag("Current", 900, 590);
    disfin();
    QImage img = result();
    QRect r = bbox(img, red), g = bbox(img, green);
    ASSERT_FALSE(r.isNull());
    ASSERT_FALSE(g.isNull());
    EXPECT_NEAR(r.left(), 900, 6);
    EXPECT_GE(r.top(), 490);
    EXPECT_LE(r.top(), 505);
    EXPECT_GT(r.width(), 100);
    EXPECT_NEAR(g.left(), 900, 6);
    EXPECT_GE(g.top(), 590);
    EXPECT_LE(g.top(), 605);
    EXPECT_LT(r.bottom(), g.top());
}

// The axis system is declined with a warning; the texts still show.
TEST_F(Plot, EmptyAxisRangeDeclinedWithWarning)
{
    struct Case {
        float xa, xe, ya, ye;
    } cases[] = {{0, 0.05f, 32768, 32768}, {0, 0, 0, 1}, {0, 1, 0, NAN}, {0, INFINITY, 0, 1}};
    for (auto &c : cases) {
        winsiz(779, 467);
        testing::internal::CaptureStderr();
        disini();
        pagfll(0);
        axspos(450, 1570);
        axslen(2300, 1420);
        graf(c.xa, c.xe, 0, 0.01f, c.ya, c.ye, c.ya, 0);
        color("red");
        float x[] = {0, 0.05f}, y[] = {c.ya, c.ya};
        curve(x, y, 2);
        messag("Voltage", 900, 490);
        disfin();
        std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.ye);
        EXPECT_NE(err.find("graf"), std::string::npos) << err;
        QImage img = result();
        EXPECT_EQ(count(img, img.rect(), white), 0);             // no axes
        EXPECT_GT(count(img, QRect(225, 120, 80, 20), red), 5);    // the text
        EXPECT_EQ(count(img, QRect(0, 140, 779, 327), red), 0);    // no curve
    }
    // The next axis system of the same plot is drawn again.
    winsiz(779, 467);
    disini();
    pagfll(0);
    graf(0, 1, 0, 1, 5, 5, 5, 0);
    endgrf();
    axspos(450, 1570);
    axslen(2300, 1420);
    graf(0, 1, 0, 1, 0, 1, 0, 1);
    disfin();
    EXPECT_GT(count(result(), QRect(0, 0, 779, 467), white), 1000);
}

// Draws the whole polyline the plain way, as the reference; a point that
// isn't a number breaks it.
QImage reference(const std::vector<float> &x, const std::vector<float> &y, float xa, float xe,
                 float ya, float ye, QSize sz)
{
    double s = std::min(sz.width() / 3048.0, sz.height() / 1825.0);
    double L = lround(450 * s), R = lround(2750 * s), T = lround(150 * s), B = lround(1570 * s);
    QImage img(sz, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setPen(QPen(QColor(255, 0, 0), 0));
    p.setClipRect(QRect((int)L, (int)T, (int)(R - L) + 1, (int)(B - T) + 1));
    std::vector<QPointF> pts;
    for (size_t i = 0; i <= x.size(); i++) {
        if (i == x.size() || std::isnan(x[i]) || std::isnan(y[i])) {
            p.drawPolyline(pts.data(), (int)pts.size());
            pts.clear();
            continue;
        }
        pts.emplace_back(L + (x[i] - xa) / (xe - xa) * (R - L), B - (y[i] - ya) / (ye - ya) * (B - T));
    }
    return img;
}

// Pixels of a that have no pixel of b within one pixel.
int strays(const QImage &a, const QImage &b)
{
    int n = 0;
    for (int y = 0; y < a.height(); y++)
        for (int x = 0; x < a.width(); x++) {
            if (!red(a.pixel(x, y)))
                continue;
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; dy++)
                for (int dx = -1; dx <= 1 && !near; dx++)
                    near = b.rect().contains(x + dx, y + dy) && red(b.pixel(x + dx, y + dy));
            n += !near;
        }
    return n;
}

TEST_F(Plot, ManyPointsLookLikeTheWholePolyline)
{
    struct Case {
        const char *what;
        int n;
        std::function<void(int, float &, float &)> pt;
    } cases[] = {
        {"noisy sine", 200000,
         [](int i, float &x, float &y) {
             x = i / 200000.0f;
             y = sinf(20 * x) + 0.3f * sinf(i * 12.9898f) * (i % 7 == 0);
         }},
        {"few points", 40,
         [](int i, float &x, float &y) {
             x = i / 40.0f;
             y = (i % 2) ? 0.8f : -0.8f;
         }},
        {"beyond the box", 100000,
         [](int i, float &x, float &y) {
             x = -0.2f + 1.4f * i / 100000.0f;
             y = 3 * sinf(30 * x);
         }},
        {"back and forth in x", 50000,
         [](int i, float &x, float &y) {
             x = 0.5f + 0.45f * sinf(i * 0.01f);
             y = 0.9f * cosf(i * 0.0037f);
         }},
        {"single gaps in long columns", 300000,
         [](int i, float &x, float &y) {
             x = i / 300000.0f;
             y = i % 997 == 500 ? NAN : sinf(7 * x) * (i % 13 == 0 ? 0.2f : 0.9f);
         }},
        {"gaps", 20000,
         [](int i, float &x, float &y) {
             x = i / 20000.0f;
             y = (i / 1000) % 3 == 0 ? NAN : sinf(10 * x);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(c.n), y(c.n);
        for (int i = 0; i < c.n; i++)
            c.pt(i, x[i], y[i]);
        winsiz(779, 467);
        disini();
        pagfll(0);
        axspos(450, 1570);
        axslen(2300, 1420);
        graf(0, 1, 0, 0.25f, -1, 1, -1, 0.5f);
        color("red");
        curve(x.data(), y.data(), c.n);
        disfin();
        QImage got = result();
        QImage want = reference(x, y, 0, 1, -1, 1, got.size());
        int ngot = count(got, got.rect(), red), nwant = count(want, want.rect(), red);
        EXPECT_GT(nwant, 100);
        EXPECT_NEAR(ngot, nwant, nwant * 0.03 + 5);
        EXPECT_LE(strays(got, want), ngot / 200 + 2);
        EXPECT_LE(strays(want, got), nwant / 200 + 2);
    }
}

TEST_F(Plot, UnwritableFileWarns)
{
    std::string bad = tmp.file("no/such/dir/plot.png");
    setfil(bad.c_str());
    testing::internal::CaptureStderr();
    disini();
    pagfll(0);
    disfin();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(bad), std::string::npos) << err;
}

// A plot opened inside another (a callback run from endgrf) neither draws
// on the outer page nor ends it.
TEST_F(Plot, NestedPlotLeavesOuterIntact)
{
    winsiz(779, 467);
    disini();
    pagfll(0);
    color("red");
    messag("OUTER", 100, 100);
    std::string inner = tmp.file("inner.png");
    setfil(inner.c_str());
    disini();
    pagfll(0);
    color("green");
    messag("INNER", 100, 1000);
    disfin();
    messag("AGAIN", 100, 1400);
    disfin();
    QImage outer = result();
    QImage in = QImage(QString::fromStdString(inner)).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(count(outer, outer.rect(), green), 0);
    EXPECT_GT(count(outer, QRect(20, 20, 100, 20), red), 5);
    EXPECT_GT(count(outer, QRect(20, 355, 100, 20), red), 5);
    EXPECT_EQ(count(in, in.rect(), red), 0);
    EXPECT_GT(count(in, in.rect(), green), 5);
}

// On the screen: endgrf hands over the picture and lets pending events run;
// drawing after it doesn't touch the shown picture until the next hand-over.
TEST_F(Plot, EndgrfShowsPictureAndDispatches)
{
    swgwin(0, 0, 800, 680);
    int imain = wgini("FORM");
    swgwin(6, 160, 779, 467);
    int idr = wgdraw(imain);
    setxid(idr, "WIDGET");
    metafl("CONS");
    kit_show();
    disini();
    pagfll(0);
    axspos(365, 1580);
    axslen(2385, 1400);
    graf(0, 30, 0, 7.5f, 0, 400, 0, 100);
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    endgrf();
    EXPECT_TRUE(ran);
    QImage shown = kit_picture();
    EXPECT_EQ(shown.size(), QSize(779, 467));
    EXPECT_GT(count(shown, shown.rect(), white), 1000);
    pagfll(0);
    EXPECT_EQ(kit_picture(), shown);
    disfin();
    EXPECT_EQ(count(kit_picture(), kit_picture().rect(), white), 0);
    EXPECT_EQ(kit_widget(idr)->grab().toImage().pixelColor(400, 200), QColor(Qt::black));
}

} // namespace
