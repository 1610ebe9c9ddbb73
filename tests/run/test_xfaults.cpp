// Capture faults on the real tarnoke binary under Xvfb: a run of three
// readings started with clicks, the probe failing in each capture as the
// table says. The run ends in the documented state (all readings right,
// or the readings before the fault kept whole), the window stays and
// closes with status 0, and the console shows no text of ALSA's.
// Skipped where Xvfb, xdotool or import is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "faultcases.h"
#include "runfix.h"
#include "tmpdir.h"
#include "xdrive.h"
#include "xserver.h"

namespace {

class XFault : public ::testing::TestWithParam<CaptureFault> {};

TEST_P(XFault, RunEndsInTheDocumentedStateWithTheFileWhole)
{
    for (const char *p : {"Xvfb", "xdotool", "import"})
        if (!on_path(p))
            GTEST_SKIP() << p << " is not installed";
    XServer x;
    if (x.display.empty())
        GTEST_SKIP() << "Xvfb did not start";

    const CaptureFault &f = GetParam();
    TmpDir dir;
    const std::string path = dir.file("run.dat");
    use_probe(dir, {12000, 60, 0, 0}, {9000, 60, 0, 0}, f.probe);
    dir.write("vorlencal.dat", "200\n0.02 1e-4 0\n" + path + "\n");
    XProgram prog(x, {TARNOKE_BIN, "-man"}, dir.path, dir.file("console.txt"),
                  dir.file("console.txt"));

    std::vector<std::string> wins;
    ASSERT_TRUE(until(30, [&] { return (wins = titled(x)).size() == 1; }))
        << dir.read("console.txt");
    int mb = -1;
    ASSERT_TRUE(until(10, [&] { return (mb = menubar(x, dir)) >= 0; }));
    ASSERT_LE(mb, 40);

    // Duration 6 s (the seconds field at 193, 68), Refresh, START.
    type_into(x, mb, 193 + 10, 68 + 8, "6");
    click(x, mb, 640 + 40, 68 + 9);
    click(x, mb, 370 + 30, 127 + 12);

    // The run ends with a box: the summary or the capture's reason.
    ASSERT_TRUE(until(60, [&] { return titled(x).size() == 2; })) << "no box";
    EXPECT_FALSE(prog.wait(0)) << "the program ended";

    bool partial = true;
    std::vector<std::string> lines = file_lines(path, &partial);
    EXPECT_FALSE(partial) << "a line was cut";
    ASSERT_EQ(lines.size(), 3u + f.run.readings) << dir.read("console.txt");
    EXPECT_EQ(lines[0].rfind("Zuzaz Eradaroing Routine ", 0), 0u);
    EXPECT_EQ(lines[2], "    time, s        power, W");
    for (int k = 0; k < f.run.readings; k++) {
        float tm = -1, p = -1;
        ASSERT_EQ(sscanf(lines[3 + k].c_str(), "%e, %e", &tm, &p), 2) << lines[3 + k];
        EXPECT_EQ(tm, 3.0f * k);
        EXPECT_NEAR(p, 108.0, 0.108) << "reading " << k;
    }

    // Confirm the box: the window stays, and closes with status 0.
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
    ASSERT_TRUE(prog.wait(20)) << "the program did not end";
    EXPECT_EQ(prog.status, 0);
    EXPECT_EQ(dir.read("console.txt"),
              "Manual mode selected, mixer settings will not be changed.\n");
}

INSTANTIATE_TEST_SUITE_P(Capture, XFault, ::testing::ValuesIn(capture_faults),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
