// The real tarnok binary on the virtual probe: its console, its exit
// statuses and what it leaves in the calibration file's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cards.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

// A probe channel: amplitude in sample units, frequency, phase in degrees.
struct Ch {
    double amp = 0, freq = 50, phase = 0;
};

std::string chan(const char *side, const Ch &c)
{
    char buf[256];
    snprintf(buf, sizeof buf, "  %s { amplitude %.17g frequency %.17g phase %.17g }\n", side,
             c.amp, c.freq, c.phase);
    return buf;
}

std::string probe(const Ch &v, const Ch &i, const std::string &extra = "")
{
    return std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n" +
           "pcm.default {\n  type probe\n" + chan("left", v) + chan("right", i) + "  " + extra +
           "\n}\n";
}

// Current leading the voltage by this many samples at frequency f.
double lead_deg(int samples, double f) { return samples * 360.0 * f / 44100.0; }

ProcResult tarnok(const TmpDir &dir, const std::string &conf, const std::vector<std::string> &args)
{
    dir.write("asound.conf", conf);
    return runproc(TARNOK_BIN, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")},
                   60.0);
}

// Every number in text as "#": the figures of a measurement vary in their
// last digits; the words around them must not.
std::string unnumbered(const std::string &text)
{
    std::string out;
    for (size_t k = 0; k < text.size();) {
        if (isdigit((unsigned char)text[k])) {
            while (k < text.size() && (isdigit((unsigned char)text[k]) || text[k] == '.' ||
                                       text[k] == 'e' || text[k] == '+' || text[k] == '-'))
                k++;
            out += '#';
        } else {
            out += text[k++];
        }
    }
    return out;
}

// The files of a folder but the probe's configuration, sorted.
std::vector<std::string> files(const TmpDir &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.path.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "asound.conf")
            out.push_back(n);
    }
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

struct Factors {
    float vfact = 0, curfact = 0;
    int pshift = -999;
};

Factors line2(const std::string &text)
{
    Factors f;
    size_t nl = text.find('\n');
    if (nl != std::string::npos)
        sscanf(text.c_str() + nl + 1, "%f %f %d", &f.vfact, &f.curfact, &f.pshift);
    return f;
}

// No card of the virtual mixer: the mixer set-up's fault, told on standard
// error with the program's name, and the calibration goes on.
const std::string kNoMixer =
    "tarnok: ERROR: Can't open Mixer Device! -- 00000002\ntarnok: ALSA: Invalid CTL default\n";

const std::string kOld = "150\n1 1 0\n/home/me/power/kettle run.dat\tnote\nfourth line\n";

// A kettle on the probe: 230 V, 1000 W, the current leading by 3 samples.
class Calibrate : public ::testing::TestWithParam<double> {};

TEST_P(Calibrate, KnownLoadGivesAnalyticFactorsAndShift)
{
    const double f = GetParam();
    const double va = 12000, ia = 9000;
    TmpDir dir;
    dir.write("vorlencal.dat", kOld);
    ProcResult r = tarnok(dir, probe({va, f, 0}, {ia, f, lead_deg(3, f)}),
                          {"--volts", "230", "--watts", "1000"});
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.err, kNoMixer);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(unnumbered(r.out),
              "Capturing # blocks...\n"
              "Mains frequency: # Hz\n"
              "Voltage channel: RMS #, spread # %\n"
              "Current channel: RMS #, spread # %\n"
              "Shift: # samples, power factor # before, # after\n"
              "Load: # V, # W (# A)\n"
              "vfact = #\ncurfact = #\npshift = #\n"
              "Wrote vorlencal.dat; the old one is kept as vorlencal.dat.bak.\n");
    char freq[64];
    snprintf(freq, sizeof freq, "Mains frequency: %.2f Hz\n", f);
    EXPECT_NE(r.out.find(freq), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Shift: 3 samples, power factor "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1.0000 after\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Load: 230 V, 1000 W (4.34783 A)\n"), std::string::npos) << r.out;

    std::string text = dir.read("vorlencal.dat");
    Factors got = line2(text);
    const double vfact = 230 / (va / std::sqrt(2.0));
    const double curfact = 1000.0 / 230 / (ia / std::sqrt(2.0));
    EXPECT_NEAR(got.vfact, vfact, vfact * 0.002);
    EXPECT_NEAR(got.curfact, curfact, curfact * 0.002);
    EXPECT_EQ(got.pshift, 3);
    // Line 2 as "%e %e %d", the console showing the same; every other
    // byte kept; the old file kept whole.
    char l2[128];
    snprintf(l2, sizeof l2, "%e %e %d", got.vfact, got.curfact, got.pshift);
    EXPECT_EQ(text, "150\n" + std::string(l2) +
                        "\n/home/me/power/kettle run.dat\tnote\nfourth line\n");
    char shown[128];
    snprintf(shown, sizeof shown, "vfact = %e\ncurfact = %e\npshift = 3\n", got.vfact, got.curfact);
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("vorlencal.dat.bak"), kOld);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat", "vorlencal.dat.bak"}));
}

INSTANTIATE_TEST_SUITE_P(Mains, Calibrate, ::testing::Values(50.0, 60.0),
                         [](const auto &i) { return std::to_string((int)i.param) + "Hz"; });

// --amps, a file named with --file in another folder, not there yet: made
// with the middle level (no mixer to find the 0 dB step on) and an empty
// path line; no backup of nothing.
TEST(Tarnok, MakesAMissingFileWithAmps)
{
    TmpDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ProcResult r = tarnok(dir, probe({10000, 60, 0}, {8000, 60, 0}),
                          {"--amps", "4", "--volts", "230", "--blocks", "3", "--man",
                           "--file", "sub/cal.dat"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(unnumbered(r.out),
              "Manual mode selected, mixer settings will not be changed.\n"
              "sub/cal.dat not found: it will be made with level # (no mixer: the middle of the "
              "range) and an empty data file path.\n"
              "Capturing # blocks...\n"
              "Mains frequency: # Hz\n"
              "Voltage channel: RMS #, spread # %\n"
              "Current channel: RMS #, spread # %\n"
              "Shift: # samples, power factor # before, # after\n"
              "Load: # V, # A\n"
              "vfact = #\ncurfact = #\npshift = #\n"
              "Wrote sub/cal.dat.\n");
    EXPECT_NE(r.out.find("Capturing 3 blocks...\n"), std::string::npos);
    EXPECT_NE(r.out.find("Load: 230 V, 4 A\n"), std::string::npos);
    std::string text = dir.read("sub/cal.dat");
    Factors got = line2(text);
    char l2[128];
    snprintf(l2, sizeof l2, "%e %e %d", got.vfact, got.curfact, got.pshift);
    EXPECT_EQ(text, "32768\n" + std::string(l2) + "\n\n");
    EXPECT_NEAR(got.curfact, 4 / (8000 / std::sqrt(2.0)), 4 / (8000 / std::sqrt(2.0)) * 0.002);
    EXPECT_EQ(got.pshift, 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("sub/cal.dat").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(files(dir), (Names{"sub"}));
}

TEST(Tarnok, DryRunWritesNothing)
{
    TmpDir dir;
    dir.write("vorlencal.dat", kOld);
    ProcResult r = tarnok(dir, probe({12000, 50, 0}, {9000, 50, lead_deg(2, 50)}),
                          {"--volts", "230", "--watts", "1000", "--dry-run", "--blocks", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pshift = 2\nDry run: vorlencal.dat is left as it is.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir.read("vorlencal.dat"), kOld);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat"}));
}

// The mixer is set up from the file's first line exactly as tarnoke does,
// with the same lines; --rev counts the sources from the other end.
TEST(Tarnok, SetsUpTheMixerAsTarnokeDoes)
{
    const std::string found = "Found Master mute at ID 0x2\nFound Recording source control at "
                              "ID 0xd\nFound Line-in level control at ID 0x11\n";
    const std::string setup = "Speaker should be muted now...\nRecording input should be Line "
                              "In now...\nRec Volume should now be 30000\n";
    for (bool rev : {false, true}) {
        TmpDir dir;
        dir.write("vorlencal.dat", "30000\n1 1 0\n/x\n");
        std::vector<std::string> args{"--volts", "230", "--watts", "1000", "--blocks", "1"};
        if (rev)
            args.push_back("--rev");
        ProcResult r = tarnok(dir,
                              probe({12000, 50, 0}, {9000, 50, 0}) +
                                  card_config("Test Card", kHDA, dir.file("state")),
                              args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string head = (rev ? "Reverse count mode set for mixer channel enumeration.\n" : "") +
                           found + setup + "Capturing 1 blocks...\n";
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        auto st = read_state(dir.file("state"));
        EXPECT_EQ(st["Capture Volume"], "29 29");
        // Line is item 2 of 4; counted from the other end, item 1.
        EXPECT_EQ(st["Input Source"], rev ? "1" : "2");
        EXPECT_EQ(st["Master Playback Switch"], "0");
    }
}

// A new file's level is the recording control's 0 dB step where the card
// gives its dB (an HDA codec's capture volume: -17.25 to +30 dB in 64
// steps, 0 dB at step 23), else the middle of the range; the mixer is set
// to it for the calibration, and the file keeps it.
TEST(Tarnok, NewFileTakesTheZeroDbStep)
{
    struct Case {
        const char *what, *capture, *level, *from, *steps;
    } cases[] = {
        {"with dB", "{ name \"Capture Volume\" count 2 min 0 max 63 value 39 dbmin -1725 dbmax 3000 }",
         "23925", "the recording control's 0 dB step", "23 23"},
        {"without dB", "{ name \"Capture Volume\" count 2 min 0 max 63 value 39 }", "32768",
         "its recording level gives no dB: the middle of the range", "32 32"},
    };
    for (const Case &c : cases) {
        std::string card = kHDA;
        size_t at = card.find("{ name \"Capture Volume\"");
        ASSERT_NE(at, std::string::npos);
        card.replace(at, card.find('}', at) + 1 - at, c.capture);
        TmpDir dir;
        ProcResult r = tarnok(dir,
                              probe({12000, 50, 0}, {9000, 50, 0}) +
                                  card_config("Test Card", card, dir.file("state")),
                              {"--volts", "230", "--watts", "1000", "--blocks", "1"});
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("vorlencal.dat not found: it will be made with level ") +
                             c.level + " (" + c.from + ") and an empty data file path.\n"),
                  std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("Rec Volume should now be ") + c.level + "\n"),
                  std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_EQ(read_state(dir.file("state"))["Capture Volume"], c.steps) << c.what;
        EXPECT_EQ(dir.read("vorlencal.dat").substr(0, strlen(c.level) + 1), std::string(c.level) + "\n")
            << c.what;
    }
}

// A calibration file that is a link stays one: the file it points to is
// replaced, and its backup lies beside it.
TEST(Tarnok, LinkStaysALink)
{
    TmpDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    dir.write("real/cal.dat", kOld);
    ASSERT_EQ(symlink("real/cal.dat", dir.file("vorlencal.dat").c_str()), 0);
    ProcResult r = tarnok(dir, probe({12000, 50, 0}, {9000, 50, 0}),
                          {"--volts", "230", "--watts", "1000", "--blocks", "1", "--man"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("vorlencal.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(line2(dir.read("real/cal.dat")).pshift, 0);
    EXPECT_NE(dir.read("real/cal.dat"), kOld);
    EXPECT_EQ(dir.read("real/cal.dat.bak"), kOld);
    EXPECT_EQ(files(dir), (Names{"real", "vorlencal.dat"}));
}

// Each refusal: its status, its message, and the folder as it was.
struct Refusal {
    const char *name;
    std::string conf;
    std::vector<std::string> args;
    int status;
    std::string err;       // the whole standard error
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class Refuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refuses, WithItsReasonAndTheFileUntouched)
{
    const Refusal &c = GetParam();
    TmpDir dir;
    dir.write("vorlencal.dat", kOld);
    std::vector<std::string> args = c.args;
    ProcResult r = tarnok(dir, c.conf, args);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("vorlencal.dat"), kOld);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat"}));
}

const std::string kNothing = "tarnok: nothing was written.\n";
const std::vector<std::string> kArgs{"--volts", "230", "--watts", "1000", "--blocks", "3"};
std::vector<std::string> plus(std::vector<std::string> a, const std::string &more)
{
    a.push_back(more);
    return a;
}
const std::string kGood = probe({12000, 50, 0}, {9000, 50, 0});

INSTANTIATE_TEST_SUITE_P(
    Tarnok, Refuses,
    ::testing::Values(
        Refusal{"NoDevice", "", kArgs, 3,
                kNoMixer + "tarnok: Cannot open sound input \"default\": No such file or directory "
                "(ALSA: Unknown PCM default).\n" +
                    kNothing},
        Refusal{"DeadInput", probe({12000, 50, 0}, {9000, 50, 0}, "dead_ms 0"), kArgs, 3,
                kNoMixer + "tarnok: Sound input \"default\" stopped delivering: no sound for 2.1 s.\n" +
                    kNothing},
        Refusal{"VoltageClipped", probe({40000, 50, 0}, {9000, 50, 0}), kArgs, 4,
                kNoMixer + "tarnok: the voltage channel is clipped (samples at the ends of the range): "
                "turn down the recording level (line 1 of vorlencal.dat, now 150).\n" +
                    kNothing},
        Refusal{"CurrentClippedManual", probe({12000, 50, 0}, {33000, 50, 0}),
                plus(kArgs, "--man"), 4,
                "tarnok: the current channel is clipped (samples at the ends of the range): "
                "turn down the line-in recording level (alsamixer, F4).\n" +
                    kNothing},
        Refusal{"CurrentWeak", probe({12000, 50, 0}, {300, 50, 0}), kArgs, 4,
                kNoMixer + "tarnok: the current channel is too weak (RMS under 1.4 % of a full-scale "
                "sine's): turn up the recording level (line 1 of vorlencal.dat, now 150) and check the "
                "probe's plugs.\n" +
                    kNothing},
        Refusal{"NothingPlugged", probe({0, 50, 0}, {0, 50, 0}), kArgs, 4,
                kNoMixer + "tarnok: the voltage and current channels are too weak (RMS under 1.4 % of a "
                "full-scale sine's): turn up the recording level (line 1 of vorlencal.dat, "
                "now 150) and check the probe's plugs.\n" +
                    kNothing},
        Refusal{"NoMains", probe({12000, 70, 0}, {9000, 70, 0}), kArgs, 5,
                kNoMixer + "tarnok: no mains frequency in 45-65 Hz on the voltage channel (found 70.0 Hz): "
                "check that the probe's voltage output goes to the left channel of the line "
                "input.\n" +
                    kNothing},
        Refusal{"NotResistive", probe({12000, 60, 0}, {9000, 60, -60}), kArgs, 7,
                kNoMixer + "tarnok: the load is not resistive: power factor 0.640 after the best shift of "
                "-20 samples (under 0.98): use a kettle, a heater or an incandescent lamp.\n" +
                    kNothing},
        Refusal{"BestShiftAtTheEnd", probe({12000, 50, 0}, {9000, 50, -12}), kArgs, 7,
                kNoMixer + "tarnok: the load is not resistive: the best shift is -20 samples, the end of "
                "the range searched (power factor 0.978 unshifted): use a kettle, a heater or "
                "an incandescent lamp.\n" +
                    kNothing},
        Refusal{"NotAPlainFile", kGood, plus(plus(kArgs, "--file"), "."), 1,
                "tarnok: . is not a plain file: name a calibration file with --file.\n" +
                    kNothing}),
    [](const auto &i) { return std::string(i.param.name); });

// Bad arguments: the reason and the usage text on standard error, status
// 2, before anything is read or captured.
TEST(Tarnok, BadArgumentsGiveTheUsage)
{
    TmpDir dir;
    ProcResult help = tarnok(dir, kGood, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::string usage = help.out;
    ASSERT_EQ(usage.rfind("Usage: tarnok --volts V (--watts W | --amps A) [--blocks N]", 0), 0u)
        << usage;

    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{}, "--volts is missing: give the mains voltage"},
        {{"--volts", "-1", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not '-1'"},
        {{"--volts", "230", "--watts", "0"},
         "--watts needs a positive number up to 1000000, not '0'"},
        {{"--volts", "230", "--amps", "x"},
         "--amps needs a positive number up to 1000000, not 'x'"},
        {{"--volts", "230", "--watts", "1000", "--amps", "4"},
         "give either --watts or --amps, not both"},
        {{"--volts", "230"}, "--watts or --amps is missing: give the load's power or current"},
        {{"--volts", "230", "--watts", "1000", "--blocks", "0"},
         "--blocks needs a whole number from 1 to 1000, not '0'"},
        {{"--volts", "230", "--watts", "1000", "--blocks", "1001"},
         "--blocks needs a whole number from 1 to 1000, not '1001'"},
        {{"--volts", "230", "--watts", "1000", "-man"}, "unknown option '-m'"},
        {{"--volts", "230", "--watts", "1000", "--verbose"}, "unknown option '--verbose'"},
    };
    for (const auto &c : cases) {
        dir.write("vorlencal.dat", kOld);
        ProcResult r = tarnok(dir, kGood, c.args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_EQ(r.err, "tarnok: " + c.why + "\n" + usage);
        EXPECT_EQ(dir.read("vorlencal.dat"), kOld);
        EXPECT_EQ(files(dir), (Names{"vorlencal.dat"}));
    }

    ProcResult v = tarnok(dir, kGood, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "tarnok version 1.0\n");
}

// A pipe by the file's name would hold a read for ever, and renaming over
// it would put a file in its place: refused at once.
TEST(Tarnok, PipeIsRefusedAtOnce)
{
    TmpDir dir;
    ASSERT_EQ(mkfifo(dir.file("vorlencal.dat").c_str(), 0644), 0);
    ProcResult r = tarnok(dir, kGood, kArgs);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnok: vorlencal.dat is not a plain file: name a calibration file with "
                     "--file.\n" + kNothing);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("vorlencal.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Its whole text is kept for the backup: a file far beyond a calibration
// file's size is someone else's.
TEST(Tarnok, HugeFileIsRefused)
{
    TmpDir dir;
    std::string big = kOld + std::string((1 << 20) + 1 - kOld.size(), '#');
    dir.write("vorlencal.dat", big);
    ProcResult r = tarnok(dir, kGood, kArgs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnok: vorlencal.dat is over 1 MiB, too large for a calibration file: "
                     "name one with --file.\n" + kNothing);
    EXPECT_EQ(dir.read("vorlencal.dat"), big);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat"}));
}

// The write fails part way (a file size limit stops the new file at 512
// bytes, after the backup of 500 went through): the file stays as it was,
// no temporary file is left.
TEST(Tarnok, FailedWriteLeavesTheOldFile)
{
    TmpDir dir;
    std::string old = "150\n1 1 0\n/home/me/run.dat\n";
    old += std::string(500 - old.size() - 1, 'x') + "\n";
    ASSERT_EQ(old.size(), 500u);
    dir.write("vorlencal.dat", old);
    dir.write("asound.conf", kGood);
    std::vector<std::string> args{"--fsize=512", TARNOK_BIN};
    args.insert(args.end(), kArgs.begin(), kArgs.end());
    ProcResult r = runproc(PRLIMIT, args, dir.path,
                           {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")}, 60.0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, kNoMixer + "tarnok: cannot write vorlencal.dat: File too large.\n"
                     "tarnok: vorlencal.dat is left as it was.\n");
    EXPECT_EQ(dir.read("vorlencal.dat"), old);
    EXPECT_EQ(dir.read("vorlencal.dat.bak"), old);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat", "vorlencal.dat.bak"}));
}

// A rename that fails (a folder holds the backup's name): the same.
TEST(Tarnok, FailedRenameLeavesTheOldFile)
{
    TmpDir dir;
    dir.write("vorlencal.dat", kOld);
    ASSERT_EQ(mkdir(dir.file("vorlencal.dat.bak").c_str(), 0755), 0);
    dir.write("vorlencal.dat.bak/keep", "");
    ProcResult r = tarnok(dir, kGood, kArgs);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, kNoMixer + "tarnok: cannot rename the new file to vorlencal.dat.bak: Is a directory.\n"
                     "tarnok: vorlencal.dat is left as it was.\n");
    EXPECT_EQ(dir.read("vorlencal.dat"), kOld);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat", "vorlencal.dat.bak"}));
}

// A folder that can't be written is found before the measurement. Root
// writes anywhere, so as root the program runs as nobody.
TEST(Tarnok, ReadOnlyFolderIsRefusedFirst)
{
    TmpDir dir;
    dir.write("vorlencal.dat", kOld);
    dir.write("asound.conf", kGood);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    std::string prog = TARNOK_BIN;
    std::vector<std::string> args = kArgs;
    if (geteuid() == 0) {
        prog = SETPRIV;
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   TARNOK_BIN});
    }
    ProcResult r = runproc(prog, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")},
                           60.0);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnok: cannot write in the folder .: Permission denied.\n" + kNothing);
    EXPECT_EQ(dir.read("vorlencal.dat"), kOld);
    EXPECT_EQ(files(dir), (Names{"vorlencal.dat"}));
}

} // namespace
