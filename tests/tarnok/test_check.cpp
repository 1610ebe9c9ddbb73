// tarnok --check, --device and --list-devices: the real binary on the
// virtual probe, its console and statuses, and the calibration file left
// as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cards.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

const std::string kProbeType = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n";

// A probe PCM named name: left and right amplitudes in sample units at f Hz,
// noise (RMS) on the right.
std::string probe(const std::string &name, double vamp, double iamp, double f = 50,
                  double inoise = 0, const std::string &extra = "")
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "pcm.%s {\n  type probe\n  left { amplitude %.17g frequency %.17g }\n"
             "  right { amplitude %.17g frequency %.17g noise %.17g }\n  %s\n}\n",
             name.c_str(), vamp, f, iamp, f, inoise, extra.c_str());
    return buf;
}

ProcResult tarnok(const TmpDir &dir, const std::string &conf, const std::vector<std::string> &args,
                  double timeout = 30)
{
    dir.write("asound.conf", conf);
    return runproc(TARNOK_BIN, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")},
                   timeout);
}

struct Line {
    double peak = -1, rms = -1, freq = -1;
};

// Every line set's figures for one channel ("voltage (left)" or
// "current (right)"); freq 0 for "no frequency".
std::vector<Line> lines_of(const std::string &out, const std::string &name)
{
    std::vector<Line> v;
    std::string head = name + ":";
    for (size_t at = out.find("\n" + head); at != std::string::npos;
         at = out.find("\n" + head, at + 1)) {
        Line l;
        size_t p = out.find("peak", at);
        if (sscanf(out.c_str() + p, "peak %lf %% RMS %lf %% %lf Hz", &l.peak, &l.rms, &l.freq) < 2)
            continue;
        if (l.freq < 0)
            l.freq = 0;
        v.push_back(l);
    }
    return v;
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

std::string slurp(const std::string &path)
{
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

// Levels at 50 % and 2 % of full scale, at two mains frequencies: the
// figures, the advice on the weak current, three line sets, and the
// calibration file as it was (its level set on the virtual mixer).
class CheckLevels : public ::testing::TestWithParam<double> {};

TEST_P(CheckLevels, PeaksFrequencyAndWeakCurrentAdvice)
{
    const double f = GetParam();
    TmpDir dir;
    const std::string cal = "30000\n0.25 1.5e-2 -3\n/data/run.dat\n";
    dir.write("vorlencal.dat", cal);
    struct stat before;
    ASSERT_EQ(stat(dir.file("vorlencal.dat").c_str(), &before), 0);
    std::string conf = kProbeType + probe("default", 16384, 655.36, f) +
                       card_config("Check card", kHDA, dir.file("state"));
    ProcResult r = tarnok(dir, conf, {"--check", "--seconds", "3"});
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Line> v = lines_of(r.out, "voltage (left)"), i = lines_of(r.out, "current (right)");
    ASSERT_EQ(v.size(), 3u) << r.out;
    ASSERT_EQ(i.size(), 3u) << r.out;
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(v[k].peak, 50, 0.5) << r.out;
        // A sine's RMS is taken against a full-scale sine's: the same figure as its peak.
        EXPECT_NEAR(v[k].rms, 50, 0.5) << r.out;
        EXPECT_NEAR(i[k].rms, 2, 0.5) << r.out;
        EXPECT_NEAR(v[k].freq, f, 0.05) << r.out;
        EXPECT_NEAR(i[k].peak, 2, 0.5) << r.out;
        EXPECT_NEAR(i[k].freq, f, 0.05) << r.out;
    }
    // The weak current: 2 % of the range, 70 / 2 = 35 times to grow, of
    // which the burden at most 1.8.
    EXPECT_EQ(count(r.out, "  current (right): uses only 2.0 % of the range: the level could "
                           "grow 35 times, the burden resistor at most 1.8 times (the CT's "
                           "rated current must keep its voltage under the input's protection); "
                           "beyond that, lead the conductor through the CT up to 35 times (a "
                           "smaller largest current by as much)\n"),
              3u)
        << r.out;
    EXPECT_EQ(r.out.find("voltage (left): uses"), std::string::npos) << r.out;
    // What each percentage is of, said once above the levels.
    EXPECT_EQ(count(r.out, "Peak: % of full scale (32768).\nRMS: % of a full-scale sine's RMS "
                           "(23170), so a sine reads alike in both.\n"),
              1u)
        << r.out;
    // Not a terminal: no meter bars.
    EXPECT_EQ(r.out.find('['), std::string::npos) << r.out;
    // The file's level went to the mixer; the file itself is untouched.
    EXPECT_NE(r.out.find("Rec Volume should now be 30000\n"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dir.file("vorlencal.dat")), cal);
    struct stat after;
    ASSERT_EQ(stat(dir.file("vorlencal.dat").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(stat(dir.file("vorlencal.dat.bak").c_str(), &after) == 0);
}

INSTANTIATE_TEST_SUITE_P(Mains, CheckLevels, ::testing::Values(50.0, 59.7));

// Channels that need the user's hand, each with its advice; nothing is
// written and, with no calibration file, none is made and the mixer is
// left alone.
TEST(Check, ClippedSilentNoisyAndNoMains)
{
    struct Case {
        const char *what;
        std::string pcm;
        const char *advice;
    } cases[] = {
        {"clipped voltage", probe("default", 40000, 6000),
         "  voltage (left): clips ("},
        {"clipped current", probe("default", 12000, 33000),
         "turn the level down or use a smaller burden resistor\n"},
        {"silent current", probe("default", 12000, 0),
         "  current (right): no signal: check the probe's plug"},
        {"silent voltage", probe("default", 0, 6000),
         "  voltage (left): no signal: check the probe's plug"},
        {"noise for a current", probe("default", 12000, 0, 50, 2000),
         "  current (right): looks like noise ("},
        {"no mains on the voltage", probe("default", 12000, 6000, 120),
         "  voltage (left): no mains frequency in 45-65 Hz"},
    };
    for (const Case &c : cases) {
        TmpDir dir;
        ProcResult r = tarnok(dir, kProbeType + c.pcm, {"--check", "--seconds", "1"});
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.advice), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("No calibration file vorlencal.dat: the mixer is left as it is.\n"),
                  std::string::npos)
            << c.what;
        struct stat st;
        EXPECT_NE(stat(dir.file("vorlencal.dat").c_str(), &st), 0) << c.what;
    }
    // A sound signal gets no advice at all.
    TmpDir dir;
    ProcResult r = tarnok(dir, kProbeType + probe("default", 12000, 6000), {"--check", "--seconds", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\n  "), std::string::npos) << r.out;
}

// Without --seconds it runs until SIGINT or SIGTERM, then ends with 0.
TEST(Check, RunsUntilStopped)
{
    for (const char *sig : {"INT", "TERM"}) {
        TmpDir dir;
        dir.write("asound.conf", kProbeType + probe("default", 12000, 6000));
        ProcResult r = runproc("/usr/bin/timeout",
                               {"--preserve-status", "-s", sig, "2.5", TARNOK_BIN, "--check"},
                               dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")}, 30);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0) << sig << r.err;
        EXPECT_GE(lines_of(r.out, "voltage (left)").size(), 2u) << sig << r.out;
        EXPECT_NE(r.out.find("(Ctrl-C ends)"), std::string::npos);
    }
}

// The default device dead, the probe under another name: --device picks
// it; a name ALSA doesn't know ends with ALSA's reason and status 3, as
// does the dead default.
TEST(Device, NamedDeviceIsMeasuredAndUnknownOneRefused)
{
    TmpDir dir;
    std::string conf = kProbeType + "pcm.default { type probe dead_ms 0 }\n" +
                       probe("meter", 16384, 6553.6);
    ProcResult r = tarnok(dir, conf, {"--check", "--seconds", "2", "--device", "meter"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Line> v = lines_of(r.out, "voltage (left)"), i = lines_of(r.out, "current (right)");
    ASSERT_EQ(v.size(), 2u) << r.out;
    EXPECT_NEAR(v[0].peak, 50, 0.5);
    EXPECT_NEAR(i[0].peak, 20, 0.5);
    EXPECT_NE(r.out.find("Levels of \"meter\""), std::string::npos) << r.out;

    r = tarnok(dir, conf, {"--check", "--seconds", "2"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.err, "tarnok: Sound input \"default\" stopped delivering: no sound for 2.1 s.\n");

    r = tarnok(dir, conf, {"--check", "--seconds", "2", "--device", "nosuch"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.err, "tarnok: Cannot open sound input \"nosuch\": No such file or directory "
                     "(ALSA: Unknown PCM nosuch).\n");

    // A calibration on the named device goes through as well.
    r = tarnok(dir, kProbeType + "pcm.default { type probe dead_ms 0 }\n" +
                        probe("meter", 12000, 9000),
               {"--volts", "230", "--watts", "1000", "--blocks", "2", "--dry-run", "--device",
                "meter"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Device, ListNamesTheProbe)
{
    TmpDir dir;
    std::string conf = kProbeType + "pcm.default { type probe }\n" +
                       probe("meter", 12000, 6000, 50, 0,
                             "hint { show on description \"Virtual probe\" }") +
                       "pcm.speaker { type null hint { show on description \"Out only\" } "
                       "}\n";
    ProcResult r = tarnok(dir, conf, {"--list-devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Devices that record (give the name with --device):\ndefault ", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\nmeter                   Virtual probe\n"), std::string::npos) << r.out;
}

// Under each device, what it offers: channels, formats, rates; a device
// that cannot be opened says why, and alsa-lib's own words stay off the
// console.
TEST(Device, ListShowsWhatEachDeviceOffers)
{
    TmpDir dir;
    auto card = [](const std::string &name, const std::string &desc, const std::string &fields) {
        return "pcm." + name + " { type probe hint { show on description \"" + desc + "\" } " +
               fields + " }\n";
    };
    std::string conf = kProbeType + "pcm.default { type probe }\n" +
                       card("eight", "Eight inputs", "formats [ S24_3LE ] rate 48000 inputs [ {} {} {} {} {} {} {} {} ]") +
                       card("four", "Four inputs", "inputs [ {} {} {} {} ]") +
                       card("fast", "Only S32", "formats [ S32_LE ] rates [ 96000 ] inputs [ {} {} ]") +
                       card("broken", "Broken", "channels 3");
    ProcResult r = tarnok(dir, conf, {"--list-devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string pad(24, ' ');
    for (const std::string &want :
         {"Devices that record (give the name with --device):\n"
          "default                 the default device (the ALSA configuration's)\n" +
              pad + "2 channels; S16_LE; 44100 Hz\n",
          "\neight                   Eight inputs\n" + pad + "8 channels; S24_3LE; 48000 Hz\n",
          "\nfour                    Four inputs\n" + pad +
              "4 channels; S16_LE, S24_3LE, S24_LE, S32_LE; 44100, 48000, 96000 Hz\n",
          "\nfast                    Only S32\n" + pad + "2 channels; S32_LE; 96000 Hz\n",
          "\nbroken                  Broken\n" + pad + "(cannot be opened: Invalid argument)\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\nnot in\n" << r.out;
}

} // namespace
