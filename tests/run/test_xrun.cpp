// The real tarnoke binary on an X server (Xvfb), driven from outside as a
// user would: a mouse click on START at its rectangle, the run on the
// virtual probe, the data file, the summary box, then Exit > Quit.
// Skipped where Xvfb or xdotool is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runfix.h"
#include "runproc.h"
#include "tmpdir.h"
#include "xserver.h"

namespace {

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    std::stringstream ss(s);
    for (std::string x; ss >> x;)
        w.push_back(x);
    return w;
}

std::vector<std::string> titled(const XServer &x)
{
    return words(x.run({"xdotool", "search", "--onlyvisible", "--name", "^Zuzaz Eradaro$"}).out);
}

// Polls until cond() holds or the time is up.
template <class F> bool until(double seconds, F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    do {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The menu bar's height: the draw widget (client y 160, 467 high, black
// inside a border) is the longest black run down the window's middle
// column; -1 while it can't be seen.
int menubar(const XServer &x, const TmpDir &dir)
{
    std::string file = dir.file("shot.ppm");
    x.run({"import", "-window", "root", "-depth", "8", file});
    std::string data = dir.read("shot.ppm");
    std::istringstream in(data);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || h < 680)
        return -1;
    size_t at = (size_t)in.tellg();
    const int col = 112 + 6 + 389;
    int best = 0, beststart = -1, start = -1;
    for (int y = 0; y <= 680; y++) {
        size_t i = at + ((size_t)y * w + col) * 3;
        bool black = y < 680 && i + 2 < data.size() && (unsigned char)data[i] < 16 &&
                     (unsigned char)data[i + 1] < 16 && (unsigned char)data[i + 2] < 16;
        if (black && start < 0)
            start = y;
        if (!black && start >= 0) {
            if (y - start > best) {
                best = y - start;
                beststart = start;
            }
            start = -1;
        }
    }
    if (best < 400 || best > 467)
        return -1;
    return beststart - 160 - (467 - best) / 2;
}

} // namespace

TEST(XRun, ClickOnStartRunsSixReadingsToTheSummaryBox)
{
    for (const char *p : {"Xvfb", "xdotool", "import"})
        if (!on_path(p))
            GTEST_SKIP() << p << " is not installed";
    XServer x;
    if (x.display.empty())
        GTEST_SKIP() << "Xvfb did not start";

    TmpDir dir;
    const std::string path = dir.file("run.dat");
    use_probe(dir, {12000, 60, 0, 0}, {9000, 60, 0, 0});
    dir.write("vorlencal.dat", "200\n0.02 1e-4 0\n" + path + "\n");
    XProgram prog(x, {TARNOKE_BIN, "-man"}, dir.path, dir.file("console.txt"),
                  dir.file("console.txt"));

    std::vector<std::string> wins;
    ASSERT_TRUE(until(30, [&] { return (wins = titled(x)).size() == 1; }))
        << dir.read("console.txt");
    // Without a window manager the window has no frame: the client area
    // starts below the menu bar, whose height the draw widget's top edge
    // (client y 160, plus its border) tells.
    int mb = -1;
    ASSERT_TRUE(until(10, [&] { return (mb = menubar(x, dir)) >= 0; }));
    ASSERT_LE(mb, 40);

    // START: 370, 127, 60 x 25 in the client area.
    std::string cx = std::to_string(112 + 370 + 30), cy = std::to_string(mb + 127 + 12);
    x.run({"xdotool", "mousemove", "--sync", cx, cy, "click", "1"});

    // Six readings (15 s), then the summary box: a second window with the
    // program's caption, shown after the last line.
    ASSERT_TRUE(until(60, [&] { return titled(x).size() == 2; })) << "no summary box";
    EXPECT_FALSE(prog.wait(0));

    std::vector<std::string> lines = file_lines(path);
    ASSERT_EQ(lines.size(), 9u) << dir.read("console.txt");
    EXPECT_EQ(lines[0].rfind("Zuzaz Eradaroing Routine ", 0), 0u);
    EXPECT_EQ(lines[0].size(), 25u + 24u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "    time, s        power, W");
    for (int k = 0; k < 6; k++) {
        float tm = -1, p = -1;
        ASSERT_EQ(sscanf(lines[3 + k].c_str(), "%e, %e", &tm, &p), 2) << lines[3 + k];
        EXPECT_EQ(tm, 3.0f * k);
        EXPECT_NEAR(p, 108.0, 0.108) << lines[3 + k];
    }

    // Confirm the box with Enter; the run ends and the window stays.
    std::string box;
    for (auto &w : titled(x))
        if (w != wins[0])
            box = w;
    x.run({"xdotool", "windowfocus", "--sync", box, "key", "Return"});
    EXPECT_TRUE(until(10, [&] { return titled(x).size() == 1; })) << "the box stayed";

    x.run({"xdotool", "windowfocus", "--sync", wins[0]});
    x.run({"xdotool", "key", "alt+e"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.run({"xdotool", "key", "q"});
    ASSERT_TRUE(prog.wait(20));
    EXPECT_EQ(prog.status, 0);
    EXPECT_EQ(dir.read("console.txt"),
              "Manual mode selected, mixer settings will not be changed.\n");
}
