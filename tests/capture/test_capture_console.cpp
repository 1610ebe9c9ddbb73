// What a recording process shows on its console: only its own lines.
// alsa-lib, its plug-ins and Allegro must print nothing themselves, and
// each failure is reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>

#include "probecard.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

struct Case {
    const char *name;
    std::string conf;
    int count;          // captures the tool takes
    int status;
    std::string out;    // the whole standard output, times as "N"
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The tool says how long each failed capture took; that varies.
std::string untimed(std::string out)
{
    const std::string mark = "fail after ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        size_t from = at + mark.size(), to = from;
        while (to < out.size() && isdigit((unsigned char)out[to]))
            to++;
        if (to > from)
            out.replace(from, to - from, "N");
    }
    return out;
}

class Console : public ::testing::TestWithParam<Case> {};

TEST_P(Console, PrintsOnlyTheProgramsOwnLines)
{
    TmpDir dir;
    dir.write("asound.conf", GetParam().conf);
    ProcResult r = runproc(CAPTURE_TOOL, {std::to_string(GetParam().count)}, dir.path,
                           {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")}, 20.0);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    EXPECT_EQ(untimed(r.out), GetParam().out);
}

const std::string kSine = "left { amplitude 10000 frequency 60 }";

INSTANTIATE_TEST_SUITE_P(
    Capture, Console,
    ::testing::Values(
        Case{"Recording", probecard(kSine), 2, 0,
             // Every block starts at a whole number of 60 Hz periods.
             "ok S=8820 ch1 22768..42768 ch2 32768..32768\n"
             "ok S=8820 ch1 22768..42768 ch2 32768..32768\n"},
        // alsa-lib's own reason rides along in brackets, and only there.
        Case{"NoDevice", "", 2, 1,
             "fail after N ms: Cannot open sound input \"default\": No such file or directory "
             "(ALSA: Unknown PCM default)\n"
             "fail after N ms: Cannot open sound input \"default\": No such file or directory "
             "(ALSA: Unknown PCM default)\n"},
        Case{"NoCard", "pcm.default { type hw card 29 }", 1, 1,
             "fail after N ms: Cannot open sound input \"default\": No such file or directory\n"},
        Case{"NoPlugin",
             "pcm_type.probe { lib \"/nonexistent/libasound_module_pcm_probe.so\" }\n"
             "pcm.default { type probe }",
             1, 1,
             "fail after N ms: Cannot open sound input \"default\": No such device or address "
             "(ALSA: Cannot open shared library /nonexistent/libasound_module_pcm_probe.so "
             "(/nonexistent/libasound_module_pcm_probe.so: cannot open shared object file: No "
             "such file or directory))\n"},
        Case{"PluginComplains", probecard("left { colour 3 }"), 1, 1,
             "fail after N ms: Cannot open sound input \"default\": Invalid argument "
             "(ALSA: probe: unknown channel field colour)\n"},
        Case{"OtherRate", probecard("rate 48000"), 1, 1,
             "fail after N ms: Sound input \"default\" cannot record 44100 Hz 16-bit stereo: "
             "Invalid argument; it records at 48000 Hz\n"},
        Case{"DeadInput", probecard("dead_ms 0"), 1, 1,
             "fail after N ms: Sound input \"default\" stopped delivering: no sound for 2.1 s\n"},
        Case{"Vanishes", probecard(kSine + " vanish_ms 60"), 2, 1,
             "fail after N ms: Sound input \"default\" failed while recording: No such device\n"
             "fail after N ms: Sound input \"default\" failed while recording: No such device\n"},
        Case{"OneChannel", probecard("channels 1"), 1, 1,
             "fail after N ms: Sound input \"default\" cannot record 44100 Hz 16-bit stereo: "
             "Invalid argument; it has 1 channel\n"},
        // Recovered faults leave no trace on the console.
        Case{"OverrunAndSuspend", probecard(kSine + " overrun_ms 60 suspend_ms 700"), 2, 0,
             "ok S=8820 ch1 22768..42768 ch2 32768..32768\n"
             "ok S=8820 ch1 22768..42768 ch2 32768..32768\n"}),
    [](const auto &i) { return std::string(i.param.name); });

bool machine_has_sound_card()
{
    std::ifstream f("/proc/asound/cards");
    std::string line;
    // One line per card begins with its number; without cards the file
    // says "--- no soundcards ---" or is missing.
    while (std::getline(f, line)) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && isdigit((unsigned char)line[at]))
            return true;
    }
    return false;
}

TEST(Capture, WithNoSoundCardAtAllFailsQuicklyNamingTheDevice)
{
    if (machine_has_sound_card())
        GTEST_SKIP() << "this machine has a sound card";
    TmpDir dir;
    auto t0 = std::chrono::steady_clock::now();
    // The system's own configuration, on a machine without a card.
    ProcResult r = runproc(CAPTURE_TOOL, {"1"}, dir.path,
                           {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf"}, 20.0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string head = "fail after N ms: Cannot open sound input \"default\": ";
    EXPECT_EQ(untimed(r.out).substr(0, head.size()), head) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

} // namespace
