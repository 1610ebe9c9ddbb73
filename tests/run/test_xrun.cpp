// The real tarnoke binary on an X server (Xvfb), driven from outside as a
// user would: clicks and typing at the widgets' rectangles, runs on the
// virtual probe, the data file, the summary box, Exit > Quit; screenshots
// for what the window shows. Skipped where Xvfb, xdotool or import is not
// installed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runfix.h"
#include "runproc.h"
#include "tmpdir.h"
#include "xdrive.h"
#include "xserver.h"

namespace {

// The real binary on the probe, its window found and measured: mb is the
// menu bar's height, win the main window's X id.
struct Tarnoke {
    std::unique_ptr<XProgram> prog;
    std::string win;
    int mb = -1;
};

// Starts tarnoke -man in dir with the probe's channels and data file path
// run.dat; false (with the console's text in why) when no window came.
bool start_tarnoke(const XServer &x, const TmpDir &dir, Tarnoke &t, const ProbeCh &v,
                   const ProbeCh &c, const char *factors, std::string *why)
{
    use_probe(dir, v, c);
    dir.write("vorlencal.dat", std::string("200\n") + factors + "\n" + dir.file("run.dat") + "\n");
    t.prog = std::make_unique<XProgram>(x, std::vector<std::string>{TARNOKE_BIN, "-man"}, dir.path,
                                        dir.file("console.txt"), dir.file("console.txt"));
    std::vector<std::string> wins;
    if (!until(30, [&] { return (wins = titled(x)).size() == 1; })) {
        *why = "no window: " + dir.read("console.txt");
        return false;
    }
    t.win = wins[0];
    // Without a window manager the window has no frame: the client area
    // starts below the menu bar.
    if (!until(10, [&] { return (t.mb = menubar(x, dir)) >= 0; }) || t.mb > 40) {
        *why = "the draw widget can't be found";
        return false;
    }
    return true;
}

// Exit > Quit from the keyboard.
void quit(const XServer &x, const Tarnoke &t)
{
    x.run({"xdotool", "windowfocus", "--sync", t.win});
    x.run({"xdotool", "key", "alt+e"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.run({"xdotool", "key", "q"});
}

// The summary box (a second window with the program's caption), or "".
std::string box_of(const XServer &x, const Tarnoke &t)
{
    for (auto &w : titled(x))
        if (w != t.win)
            return w;
    return "";
}

// What a window that stopped answering was doing: its state, each
// thread's stack, and whether the X server still answers.
std::string why_still(const XServer &x, pid_t pid)
{
    std::string st;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("State:", 0) == 0)
            st = l;
    std::string out = "\n" + st + "; the X server " +
                      (x.run({"xdotool", "getmouselocation"}).status == 0 ? "answers" : "does not answer");
    if (on_path("gdb"))
        out += "\n" + runproc("/usr/bin/gdb", {"-p", std::to_string(pid), "-batch", "-ex",
                                               "thread apply all bt"},
                               "/", {}, 60.0)
                           .out;
    return out;
}

} // namespace

#define NEED_X(x)                                                                         \
    for (const char *p : {"Xvfb", "xdotool", "import"})                                    \
        if (!on_path(p))                                                                   \
            GTEST_SKIP() << p << " is not installed";                                      \
    XServer x;                                                                             \
    if (x.display.empty())                                                                 \
        GTEST_SKIP() << "Xvfb did not start"

TEST(XRun, ClickOnStartRunsSixReadingsToTheSummaryBox)
{
    NEED_X(x);
    TmpDir dir;
    const std::string path = dir.file("run.dat");
    Tarnoke tk;
    std::string why;
    ASSERT_TRUE(start_tarnoke(x, dir, tk, {12000, 60, 0, 0}, {9000, 60, 0, 0}, "0.02 1e-4 0", &why))
        << why;
    click(x, tk.mb, at::start[0], at::start[1]);

    // Six readings (15 s), then the summary box, shown after the last line.
    ASSERT_TRUE(until(60, [&] { return titled(x).size() == 2; })) << "no summary box";
    EXPECT_FALSE(tk.prog->wait(0));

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
    x.run({"xdotool", "windowfocus", "--sync", box_of(x, tk), "key", "Return"});
    EXPECT_TRUE(until(10, [&] { return titled(x).size() == 1; })) << "the box stayed";

    quit(x, tk);
    ASSERT_TRUE(tk.prog->wait(20));
    EXPECT_EQ(tk.prog->status, 0);
    EXPECT_EQ(dir.read("console.txt"),
              "Manual mode selected, mixer settings will not be changed.\n");
}

// 50 Hz mains, whose 2.5 periods a block can't hold whole: each reading of
// the real binary within 0.1 % of the analytic real power, for voltage
// start phases across half a period (the product's whole period) and a
// current lagging by 60 degrees (power factor 0.5).
TEST(XRun, FiftyHertzReadingsAtSeveralStartPhases)
{
    NEED_X(x);
    for (double ph : {0.0, 50.0, 100.0, 150.0}) {
        SCOPED_TRACE("voltage phase " + std::to_string(ph));
        TmpDir dir;
        const ProbeCh v{12000, 50, ph, 0}, c{9000, 50, ph - 60, 0};
        Tarnoke tk;
        std::string why;
        ASSERT_TRUE(start_tarnoke(x, dir, tk, v, c, "0.02 1e-4 0", &why)) << why;
        // Two readings: a duration of 3 s.
        type_into(x, tk.mb, at::dur_s[0], at::dur_s[1], "3");
        click(x, tk.mb, at::refresh[0], at::refresh[1]);
        click(x, tk.mb, at::start[0], at::start[1]);
        ASSERT_TRUE(until(60, [&] { return titled(x).size() == 2; })) << "no summary box";

        std::vector<std::string> lines = file_lines(dir.file("run.dat"));
        ASSERT_EQ(lines.size(), 5u) << dir.read("console.txt");
        const double want = analytic_power(v, c, 0.02f, 1e-4f);
        for (int k = 0; k < 2; k++) {
            float tm = -1, p = -1;
            ASSERT_EQ(sscanf(lines[3 + k].c_str(), "%e, %e", &tm, &p), 2) << lines[3 + k];
            EXPECT_NEAR(p, want, want * 0.001) << lines[3 + k];
        }
        quit(x, tk);
        ASSERT_TRUE(tk.prog->wait(20));
        EXPECT_EQ(tk.prog->status, 0);
    }
}

// A run at an interval of a minute, in the wait after its first reading:
// the window repaints what it shows (after being unmapped and mapped
// again), ABORT ends the series at once with the one reading in the file,
// and Exit > Quit still ends the program with status 0.
TEST(XRun, DuringALongWaitTheWindowRepaintsAndTakesAbort)
{
    NEED_X(x);
    TmpDir dir;
    const std::string path = dir.file("run.dat");
    Tarnoke tk;
    std::string why;
    ASSERT_TRUE(start_tarnoke(x, dir, tk, {12000, 60, 0, 0}, {9000, 60, 0, 0}, "0.02 1e-4 0", &why))
        << why;
    type_into(x, tk.mb, at::dur_m[0], at::dur_m[1], "2");
    type_into(x, tk.mb, at::dur_s[0], at::dur_s[1], "0");
    type_into(x, tk.mb, at::int_m[0], at::int_m[1], "1");
    type_into(x, tk.mb, at::int_s[0], at::int_s[1], "0");
    click(x, tk.mb, at::refresh[0], at::refresh[1]);
    click(x, tk.mb, at::start[0], at::start[1]);
    ASSERT_TRUE(until(20, [&] { return file_lines(path).size() == 4; })) << dir.read("console.txt");
    auto start = std::chrono::steady_clock::now();

    // The graph of the first reading, as the window shows it.
    const int dx = win_x + at::draw[0], dy = tk.mb + at::draw[1];
    // Taken once two shots agree: the line is written before the graph
    // is drawn, so the first shot may still hold the picture before it.
    std::string graph;
    ASSERT_TRUE(until(5, [&] {
        std::string now = screenshot(x, dir).region(dx, dy, at::draw[2], at::draw[3]);
        bool still = now == graph && now.find_first_not_of('\0') != std::string::npos;
        graph = now;
        return still;
    }));
    auto shows_graph = [&] {
        return screenshot(x, dir).region(dx, dy, at::draw[2], at::draw[3]) == graph;
    };
    auto remap = [&] {
        x.run({"xdotool", "windowunmap", "--sync", tk.win});
        x.run({"xdotool", "windowmap", "--sync", tk.win});
    };
    // The check can fail: a stopped program leaves the exposed window
    // unpainted.
    kill(tk.prog->pid, SIGSTOP);
    remap();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool stopped_shows = shows_graph();
    kill(tk.prog->pid, SIGCONT);
    EXPECT_FALSE(stopped_shows) << "the screen keeps the window's picture by itself";
    EXPECT_TRUE(until(10, shows_graph)) << "the window did not repaint during the wait"
                                         << why_still(x, tk.prog->pid);
    remap();
    EXPECT_TRUE(until(10, shows_graph)) << "the window did not repaint during the wait";

    click(x, tk.mb, at::abort[0], at::abort[1]);
    ASSERT_TRUE(until(20, [&] { return titled(x).size() == 2; })) << "no summary box"
                                                                  << why_still(x, tk.prog->pid);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The next reading was due 60 s after the first; the bound only tells
    // "before it" (bench_xrun measures the real figure).
    EXPECT_LT(took, 45.0);
    EXPECT_EQ(file_lines(path).size(), 4u) << "a reading was taken after ABORT";

    x.run({"xdotool", "windowfocus", "--sync", box_of(x, tk), "key", "Return"});
    EXPECT_TRUE(until(10, [&] { return titled(x).size() == 1; })) << "the box stayed";

    // Another run, ended by Exit > Quit during its wait.
    unlink(path.c_str());
    click(x, tk.mb, at::start[0], at::start[1]);
    ASSERT_TRUE(until(20, [&] { return file_lines(path).size() == 4 && titled(x).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    quit(x, tk);
    ASSERT_TRUE(tk.prog->wait(10)) << "Quit during the wait did not end the program";
    EXPECT_EQ(tk.prog->status, 0);
    EXPECT_EQ(file_lines(path).size(), 4u);
}
