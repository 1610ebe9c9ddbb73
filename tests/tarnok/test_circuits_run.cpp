// tarnok --circuits: the real binary on the virtual probe. A known delay
// found to a twentieth of a sample and written into the circuits file with
// its comments kept, a CT turned round, a voltage, the check, and the
// refusals: each its status and message, and nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "circedit.h"
#include "circuits.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

// The probe: the voltage on the left, the current on the right leading by
// ideg degrees of 50 Hz (180 more: the CT turned round).
std::string probe(double vamp, double iamp, double ideg)
{
    // Neither a format nor a rate is set here, so the S16_LE and 44100 Hz that the tests expect in
    // the output are what the probe offers by itself. The amplitudes are in 16-bit units, 32768
    // being full scale.
    char buf[512];
    snprintf(buf, sizeof buf,
             "pcm_type.probe { lib \"%s\" }\npcm.default {\n  type probe\n"
             "  left { amplitude %.17g frequency 50 }\n"
             "  right { amplitude %.17g frequency 50 phase %.17g }\n}\n",
             PROBE_LIB, vamp, iamp, ideg);
    return buf;
}

// Each call writes the configuration anew, so a test can change the signal between two runs on the
// same house.toml.
ProcResult tarnok(const TmpDir &dir, const std::string &conf, const std::vector<std::string> &args)
{
    dir.write("asound.conf", conf);
    return runproc(TARNOK_BIN, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")},
                   30.0);
}

// Lists what a run leaves behind, so that a stray temporary or backup file fails a test.
// asound.conf is left out because tarnok() above writes it. readdir gives no fixed order, hence
// the sort; a directory that cannot be opened gives an empty list.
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

const std::string kHouse = R"(# The house: one card, 2 inputs.
device = "default"

[[voltage]]
name = "L1"        # 9 V adapter, 10:1 divider
channel = 1
factor = 300.0

# The kettle's socket.
[[circuit]]
name = "kettle"
channel = 2        # CT on the brown wire
voltage = "L1"
factor = 20

)";

const double rate = 44100;
// 2.3 samples of 44.1 kHz in degrees of 50 Hz.
const double kLead = 2.3 * 360 * 50 / rate;

TEST(CircuitsRun, FindsTheDelayAndKeepsTheComments)
{
    TmpDir dir;
    dir.write("house.toml", kHouse);
    const double va = 16000, ia = 6000;
    ProcResult r = tarnok(dir, probe(va, ia, kLead),
                          {"--circuits", "house.toml", "--circuit", "kettle", "--volts", "230",
                           "--watts", "2000", "--blocks", "4"});
    ASSERT_FALSE(r.timedout);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Capturing 4 blocks of 200 ms from \"default\" (2 channels, S16_LE, "
                         "44100 Hz)...\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Delay on channel 2 (kettle): 2.30 samples"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wrote house.toml; the old one is kept as house.toml.bak.\n"),
              std::string::npos);

    // Read back: the phase within 0.05 samples, the factor analytic.
    circuits_conf c;
    std::string err;
    std::string text = dir.read("house.toml");
    ASSERT_EQ(parse_circuits(text, "house.toml", 2, &c, &err), 0) << err << text;
    const circ_input &in = c.circuits[0].inputs[0];
    EXPECT_NEAR(in.phase, kLead, 0.05 * 360 * 50 / rate);
    // 2000 W at 230 V is 8.696 A, over an RMS of 6000 / 32768 / sqrt(2) = 0.1295 of full scale:
    // about 67.16.
    const double factor = 2000.0 / 230 / (ia / 32768 / std::sqrt(2.0));
    EXPECT_NEAR(in.factor, factor, factor * 1e-3);
    EXPECT_FALSE(c.circuits[0].reverse);

    // Only the factor changed and the phase came in after it: every
    // comment, blank line and key where it was.
    std::string want = kHouse;
    char line[96];
    // The expected text is made from the numbers read back, so it matches only if circ_number
    // prints a parsed value as it stood in the file.
    snprintf(line, sizeof line, "factor = %s\nphase = %s\n", circ_number(in.factor, false).c_str(),
             circ_number(in.phase, true).c_str());
    // 12 is the length of "factor = 20" with its newline. No reverse line is expected, as this CT
    // is the right way round.
    want.replace(want.find("factor = 20\n"), 12, line);
    EXPECT_EQ(text, want);
    EXPECT_EQ(dir.read("house.toml.bak"), kHouse);
    // The backup is the one file a calibration may add.
    EXPECT_EQ(files(dir), (Names{"house.toml", "house.toml.bak"}));
}

TEST(CircuitsRun, ACtTurnedRound)
{
    TmpDir dir;
    dir.write("house.toml", kHouse);
    // A lead of 179.06 degrees is a reversed current that lags by 0.939 degrees. The half turn
    // must end up in reverse and only the -0.939 in the phase; a phase near 180 would mean the two
    // were not told apart.
    ProcResult r = tarnok(dir, probe(16000, 6000, 180 - kLead),
                          {"--circuits", "house.toml", "--circuit", "kettle", "--volts", "230",
                           "--amps", "8", "--blocks", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The current on channel 2 (kettle) runs against the voltage: its CT is "
                         "the wrong way round.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("reverse = true\n"), std::string::npos);
    std::string text = dir.read("house.toml");
    // The newline in front makes sure the key starts a line of its own.
    EXPECT_NE(text.find("\nreverse = true\n"), std::string::npos) << text;
    circuits_conf c;
    std::string err;
    ASSERT_EQ(parse_circuits(text, "house.toml", 2, &c, &err), 0) << err;
    // Written as a positive factor and reverse; read as a negative factor.
    EXPECT_TRUE(c.circuits[0].reverse);
    EXPECT_LT(c.circuits[0].inputs[0].factor, 0);
    EXPECT_NEAR(c.circuits[0].inputs[0].phase, -kLead, 0.05 * 360 * 50 / rate);
}

TEST(CircuitsRun, AVoltageAndADryRun)
{
    TmpDir dir;
    dir.write("house.toml", kHouse);
    ProcResult r = tarnok(dir, probe(12000, 6000, 0),
                          {"--circuits", "house.toml", "--voltage", "L1", "--volts", "231.5",
                           "--blocks", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    circuits_conf c;
    std::string err;
    ASSERT_EQ(parse_circuits(dir.read("house.toml"), "house.toml", 2, &c, &err), 0) << err;
    // The RMS is 12000 / 32768 / sqrt(2) = 0.2590 of full scale, so 231.5 V gives a factor of
    // about 894 in place of the file's 300.
    const double want = 231.5 / (12000 / 32768.0 / std::sqrt(2.0));
    EXPECT_NEAR(c.voltages[0].factor, want, want * 1e-3);
    EXPECT_NE(r.out.find("Mains: 231.5 V\n"), std::string::npos) << r.out;
    EXPECT_EQ(c.circuits[0].inputs[0].factor, 20);

    // Read again here because the voltage's calibration has rewritten the file; the dry run is
    // held against this text and not against kHouse.
    std::string before = dir.read("house.toml");
    r = tarnok(dir, probe(12000, 6000, 0),
               {"--circuits", "house.toml", "--circuit", "kettle", "--volts", "230", "--amps",
                "3", "--blocks", "2", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Dry run: house.toml is left as it is.\n"), std::string::npos);
    EXPECT_EQ(dir.read("house.toml"), before);
}

TEST(CircuitsRun, CheckShowsEachChannelByName)
{
    TmpDir dir;
    dir.write("house.toml", kHouse);
    // 16384 is 50 % of full scale and 655.36 is 2 %. Two seconds give two sets of lines.
    ProcResult r = tarnok(dir, probe(16384, 655.36, 0),
                          {"--check", "--circuits", "house.toml", "--seconds", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The current is in phase with L1, so its 2 % shows as the voltage's copy: 20 log10(0.02) =
    // -34.0 dB. What remains is the rounding to 16 bits, whose ideal level is 1 / sqrt(12) of a
    // step or -101.1 dB, close to the floor shown. Growing 35 times would take the 2 % to 70 %.
    const std::string set = "1 L1:            peak  50.0 %  RMS  50.0 %  50.00 Hz\n"
                            "2 kettle:        peak   2.0 %  RMS   2.0 %  50.00 Hz\n"
                            "2 kettle:        floor -100.9 dB  voltage's copy  -34.0 dB of full "
                            "scale; no zero step\n"
                            "  2 kettle: uses only 2.0 % of the range: its input gain could "
                            "grow 35 times, the burden resistor at most 1.8 times (the CT's "
                            "rated current must keep its voltage under the input's "
                            "protection); beyond that, lead the conductor through the CT up to "
                            "35 times (a smaller largest current by as much)\n";
    EXPECT_EQ(r.out, "Levels of \"default\" (2 channels, S16_LE, 44100 Hz), once a second.\n"
                     "Peak: % of full scale.\n"
                     "RMS: % of a full-scale sine's RMS, so a sine reads alike in both.\n" +
                         set + set);
    EXPECT_EQ(files(dir), (Names{"house.toml"}));
}

// One refused run. file is the text of house.toml before the run, and it must be the same after
// it. err is the whole of standard error, except that a message naming --volts is compared as a
// prefix, and an empty one asks only for the line that nothing was written.
struct Refusal {
    const char *what;
    std::string file;
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST(CircuitsRun, RefusalsWriteNothing)
{
    std::string broken = kHouse;
    broken.replace(broken.find("channel = 2"), 11, "chanel = 2");
    std::string beyond = kHouse;
    beyond.replace(beyond.find("channel = 2"), 11, "channel = 5");
    const std::vector<std::string> cal = {"--volts", "230", "--amps", "3", "--blocks", "1"};
    // Adds the options a calibration needs, so that each case fails for the reason it names and
    // not for a missing --volts.
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), cal.begin(), cal.end());
        return a;
    };
    // Grows by two bytes at a time from one, so it stops at 62001; " = 1" makes the 62005 bytes of
    // the message, which leaves out the newline.
    std::string key = "a";
    while (key.size() < 62000)
        key += ".a";    // a dotted key of some 31,000 parts
    // A file that cannot be read ends with status 1, the other refusals with 2. A calibration
    // stopped by the file or the card adds that nothing was written; the check of the broken file
    // does not, having nothing to write.
    const Refusal cases[] = {
        {"a 62 kB dotted key", kHouse + key + " = 1\n",
         with({"--circuits", "house.toml", "--circuit", "kettle"}), 2,
         "tarnok: house.toml:16: a line of 62005 bytes, over the 1024 a circuits file's line may "
         "have.\ntarnok: nothing was written.\n"},
        {"an unknown circuit", kHouse, with({"--circuits", "house.toml", "--circuit", "oven"}), 2,
         "tarnok: house.toml has no circuit named 'oven' (it has kettle).\n"
         "tarnok: nothing was written.\n"},
        {"an unknown voltage", kHouse,
         {"--circuits", "house.toml", "--voltage", "L2", "--volts", "230"}, 2,
         "tarnok: house.toml has no voltage named 'L2' (it has L1).\n"
         "tarnok: nothing was written.\n"},
        {"a broken file", broken, with({"--circuits", "house.toml", "--circuit", "kettle"}), 2,
         "tarnok: house.toml:12: unknown key 'chanel' in [[circuit]].\n"
         "tarnok: nothing was written.\n"},
        {"a broken file, checked", broken, {"--circuits", "house.toml", "--check"}, 2,
         "tarnok: house.toml:12: unknown key 'chanel' in [[circuit]].\n"},
        {"TOML syntax", kHouse + "[[circuit]\n",
         with({"--circuits", "house.toml", "--circuit", "kettle"}), 2,
         "tarnok: house.toml:16: error while parsing table header: expected ']', saw "
         "'\\n'.\ntarnok: nothing was written.\n"},
        {"no such file", "", with({"--circuits", "none.toml", "--circuit", "kettle"}), 1,
         "tarnok: cannot read none.toml: No such file or directory.\n"
         "tarnok: nothing was written.\n"},
        {"a channel the card does not have", beyond,
         with({"--circuits", "house.toml", "--circuit", "kettle"}), 2,
         "tarnok: house.toml:12: channel 5 is beyond the card's 2 channels (1 to 2).\n"
         "tarnok: nothing was written.\n"},
        {"a bad option", kHouse, {"--circuits", "house.toml", "--circuit", "kettle"}, 2,
         "tarnok: --volts is missing: give the mains voltage\n"},
    };
    for (const Refusal &c : cases) {
        // A new directory for each case, so that no file left by one run can hide or spoil the
        // result of the next.
        TmpDir dir;
        dir.write("house.toml", c.file);
        ProcResult r = tarnok(dir, probe(16000, 6000, 0), c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        // A bad option is followed by the usage text; a card's refusal
        // is alsa-lib's to word.
        if (c.err.find("--volts") != std::string::npos)
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.what << ": " << r.err;
        else if (!c.err.empty())
            EXPECT_EQ(r.err, c.err) << c.what;
        else
            EXPECT_NE(r.err.find("tarnok: nothing was written.\n"), std::string::npos)
                << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << c.what;
        EXPECT_EQ(dir.read("house.toml"), c.file) << c.what;
        // Neither a backup nor a half-written file may remain, and the none.toml one case asks for
        // must not be created.
        EXPECT_EQ(files(dir), (Names{"house.toml"})) << c.what;
    }
}

} // namespace
