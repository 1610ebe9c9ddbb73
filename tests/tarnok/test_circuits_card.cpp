// tarnok --circuits on an 8-input virtual card: the same 2.3-sample delay
// found within 0.05 samples in S16 at 44.1 kHz, S24 at 48 kHz and S32 at
// 96 kHz; a CT turned round; a three-phase circuit on derived voltages
// calibrated one phase at a time; the check naming all eight channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "circuits.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

// One input of the card: amplitude in 16-bit sample units, phase in
// degrees, a sign.
struct In {
    // An amplitude of 0 is a silent input, so In in(8) starts as eight silent channels and a test
    // fills in those it needs. A sign of -1 inverts the wave, as a CT clipped on backwards does.
    double amp = 0, deg = 0, sign = 1;
};

// Makes the probe plug-in alsa-lib's default device, with one inputs entry per element in channel
// order: in[0] is channel 1 of house.toml. One format and one rate are offered, and the tests look
// for both in the program's output.
std::string card(const std::vector<In> &in, const char *format, int rate)
{
    std::string s = std::string("pcm_type.probe { lib \"") + PROBE_LIB +
                    "\" }\npcm.default {\n  type probe\n  formats [ " + format +
                    " ]\n  rate " + std::to_string(rate) + "\n  speed 8\n  inputs [\n";
    for (const In &i : in) {
        char buf[160];
        // %.17g carries a double through text without loss; the tolerance of 0.05 samples at 96
        // kHz is only 0.0094 degrees.
        snprintf(buf, sizeof buf, "    { amplitude %.17g frequency 50 phase %.17g sign %g }\n",
                 i.amp, i.deg, i.sign);
        s += buf;
    }
    return s + "  ]\n}\n";
}

// ALSA_CONFIG_PATH makes alsa-lib read this configuration in place of the system's, so the
// machine's own sound devices play no part.
ProcResult tarnok(const TmpDir &dir, const std::string &conf, const std::vector<std::string> &args)
{
    dir.write("asound.conf", conf);
    return runproc(TARNOK_BIN, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")},
                   60.0);
}

// No voltage here has a phase of its own, so a circuit's phase is its whole measured delay. The
// heat pump has one factor for three channels but a list of phases, which makes a calibration
// expand the one and edit the other.
const std::string kHouse = R"(# An 8-input card.
[[voltage]]
name = "L1"
channel = 1
factor = 300

[[voltage]]
name = "L2"
from = "L1"
shift = -120     # lags L1 by a third of a cycle

[[voltage]]
name = "L3"
from = "L1"
shift = 120

[[circuit]]
name = "kitchen"
channel = 2
voltage = "L1"
factor = 20

[[circuit]]
name = "heatpump"
channels = [3, 4, 5]
voltages = ["L1", "L2", "L3"]
factor = 50       # 50 A CTs
phase = [0.5, 0.5, 0.5]

[[circuit]]
name = "solar"
channel = 6
voltage = "L1"
factor = 30
mains = true
)";

// EXPECT_EQ and not ASSERT_EQ: gtest's ASSERT macros return without a value, which does not
// compile in a function that returns one.
circuits_conf read_back(const TmpDir &dir)
{
    circuits_conf c;
    std::string err;
    EXPECT_EQ(parse_circuits(dir.read("house.toml"), "house.toml", 8, &c, &err), 0) << err;
    return c;
}

struct Format {
    const char *name;
    int rate;
};

class CardFormats : public ::testing::TestWithParam<Format> {};

TEST_P(CardFormats, FindsTheDelayWithinATwentiethOfASample)
{
    const Format f = GetParam();
    // The mains turns 18000 degrees a second: one sample is 0.408 degrees at 44.1 kHz, 0.375 at 48
    // kHz and 0.1875 at 96 kHz. The same 2.3 samples are thus a different angle in each format.
    const double sample = 360.0 * 50 / f.rate;   // one sample in degrees
    std::vector<In> in(8);
    in[0] = {16000};
    in[1] = {6000, 2.3 * sample};
    TmpDir dir;
    dir.write("house.toml", kHouse);
    ProcResult r = tarnok(dir, card(in, f.name, f.rate),
                          {"--circuits", "house.toml", "--circuit", "kitchen", "--volts", "230",
                           "--watts", "2000", "--blocks", "10"});
    ASSERT_FALSE(r.timedout);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    char head[160];
    snprintf(head, sizeof head, "(8 channels, %s, %d Hz)...\n", f.name, f.rate);
    EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Delay on channel 2 (kitchen): 2.30 samples"), std::string::npos)
        << r.out;
    circuits_conf c = read_back(dir);
    const circ_input &k = c.circuits[0].inputs[0];
    EXPECT_NEAR(k.phase, 2.3 * sample, 0.05 * sample);
    // Amperes per unit of full scale: 2000 W at 230 V is 8.696 A, the RMS is 6000 / 32768 /
    // sqrt(2) = 0.1295, so about 67.16. Amplitudes are in 16-bit units whatever the format, so
    // 32768 holds for S24 and S32 too.
    const double factor = 2000.0 / 230 / (6000 / 32768.0 / std::sqrt(2.0));
    EXPECT_NEAR(k.factor, factor, factor * 1e-3);
    // Nothing else moved.
    EXPECT_EQ(c.circuits[1].inputs[1].factor, 50);
    // The 230 V only turned watts into amperes; calibrating a circuit must not rescale its
    // voltage.
    EXPECT_EQ(c.voltages[0].factor, 300);
}

// Each format is paired with one rate. Its name becomes the test's suffix, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Circuits, CardFormats,
                         ::testing::Values(Format{"S16_LE", 44100}, Format{"S24_3LE", 48000},
                                           Format{"S32_LE", 96000}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CircuitsCard, ACtTurnedRoundAndAPhaseAtATime)
{
    const double sample = 360.0 * 50 / 48000;
    std::vector<In> in(8);
    in[0] = {16000};
    // L2 is L1 shifted by -120 degrees, so a current at -119.4375 degrees leads its own voltage by
    // 1.5 samples.
    in[3] = {5000, -120 + 1.5 * sample};   // the load on L2 only
    in[5] = {4000, -0.8 * sample, -1};     // solar's CT clipped on the wrong way round
    TmpDir dir;
    dir.write("house.toml", kHouse);
    std::string conf = card(in, "S24_3LE", 48000);
    ProcResult r = tarnok(dir, conf,
                          {"--circuits", "house.toml", "--circuit", "solar", "--volts", "230",
                           "--amps", "3", "--blocks", "5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The current on channel 6 (solar) runs against the voltage: its CT is "
                         "the wrong way round.\n"),
              std::string::npos)
        << r.out;
    circuits_conf c = read_back(dir);
    EXPECT_TRUE(c.circuits[2].reverse);
    // Reading the file folds reverse into the factor's sign. The phase below holds just the -0.3
    // degrees of delay, since the half turn went into reverse.
    EXPECT_LT(c.circuits[2].inputs[0].factor, 0);
    EXPECT_NEAR(c.circuits[2].inputs[0].phase, -0.8 * sample, 0.05 * sample);

    // Works on the file the solar run has just rewritten. --watts will do for three channels
    // because only channel 4 carries a current, so the whole 1000 W is its own.
    r = tarnok(dir, conf,
               {"--circuits", "house.toml", "--circuit", "heatpump", "--volts", "230", "--watts",
                "1000", "--blocks", "5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Current on channel 3 (heatpump): none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Current on channel 5 (heatpump): none"), std::string::npos) << r.out;
    c = read_back(dir);
    const circ_circuit &hp = c.circuits[1];
    EXPECT_EQ(hp.inputs[0].factor, 50);
    EXPECT_EQ(hp.inputs[2].factor, 50);
    EXPECT_EQ(hp.inputs[0].phase, 0.5);
    EXPECT_NEAR(hp.inputs[1].phase, 1.5 * sample, 0.05 * sample);
    // 4.348 A over an RMS of 0.1079 gives about 40.3.
    const double factor = 1000.0 / 230 / (5000 / 32768.0 / std::sqrt(2.0));
    EXPECT_NEAR(hp.inputs[1].factor, factor, factor * 1e-3);
    // The single factor became a list, the phase list stayed one.
    std::string text = dir.read("house.toml");
    // One number cannot hold a factor of channel 4's own, so the old 50 is repeated for channels 3
    // and 5.
    EXPECT_NE(text.find("factor = [50, "), std::string::npos) << text;
    EXPECT_NE(text.find("phase = [0.5, "), std::string::npos) << text;
    EXPECT_NE(text.find(", 50]       # 50 A CTs\n"), std::string::npos) << text;
}

// A channel beyond the card's: the file's line and status 2, as the logger
// says it, for a calibration and for the check; nothing written.
TEST(CircuitsCard, ChannelBeyondTheCardIsTheFilesLine)
{
    // The bad channel belongs to pump while the calibration below asks for kitchen: the file is
    // refused even when the circuit asked for is in order.
    std::string text = kHouse + "\n[[circuit]]\nname = \"pump\"\nchannel = 9\nvoltage = \"L1\"\n"
                                "factor = 20\n";
    // Lines count from 1, plus one for each newline before the key: 39 with this text.
    int line = 1;
    for (size_t k = 0; k < text.find("channel = 9"); k++)
        line += text[k] == '\n';
    const std::string said = "tarnok: house.toml:" + std::to_string(line) +
                             ": channel 9 is beyond the card's 8 channels (1 to 8).\n";
    std::vector<In> in(8);
    in[0] = {16000};
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--circuits", "house.toml", "--circuit", "kitchen", "--volts", "230", "--watts",
              "2000", "--blocks", "5"},
             {"--check", "--circuits", "house.toml", "--seconds", "1"}}) {
        SCOPED_TRACE(args[0]);
        TmpDir dir;
        dir.write("house.toml", text);
        ProcResult r = tarnok(dir, card(in, "S16_LE", 48000), args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // rfind at position 0 tests for a prefix, which leaves room for the line a calibration
        // adds to say that nothing was written.
        EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.read("house.toml"), text);
    }
}

TEST(CircuitsCard, CheckNamesEveryChannel)
{
    std::vector<In> in(8);
    in[0] = {16384};
    in[1] = {6553.6};
    in[5] = {3276.8};
    TmpDir dir;
    dir.write("house.toml", kHouse);
    ProcResult r = tarnok(dir, card(in, "S32_LE", 96000),
                          {"--check", "--circuits", "house.toml", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The card's eight channels, the two the file leaves out among them.
    EXPECT_EQ(r.out, "Levels of \"default\" (8 channels, S32_LE, 96000 Hz), once a second.\n"
                     "Peak: % of full scale.\n"
                     "RMS: % of a full-scale sine's RMS, so a sine reads alike in both.\n"
                     "1 L1:            peak  50.0 %  RMS  50.0 %  50.00 Hz\n"
                     "2 kitchen:       peak  20.0 %  RMS  20.0 %  50.00 Hz\n"
                     "3 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
                     "4 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
                     "5 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
                     "6 solar:         peak  10.0 %  RMS  10.0 %  50.00 Hz\n"
                     "7 unused:        peak   0.0 %  RMS   0.0 %  no frequency\n"
                     "8 unused:        peak   0.0 %  RMS   0.0 %  no frequency\n"
                     "2 kitchen:       floor   none    voltage's copy  -14.0 dB of full scale; "
                     "no zero step\n"
                     "3 heatpump:      floor   none    voltage's copy   none   of full scale; "
                     "no zero step\n"
                     "4 heatpump:      floor   none    voltage's copy   none   of full scale; "
                     "no zero step\n"
                     "5 heatpump:      floor   none    voltage's copy   none   of full scale; "
                     "no zero step\n"
                     "6 solar:         floor   none    voltage's copy  -20.0 dB of full scale; "
                     "no zero step\n"
                     "  3 heatpump: no signal: check the plug of input 3 and that a load is on\n"
                     "  4 heatpump: no signal: check the plug of input 4 and that a load is on\n"
                     "  5 heatpump: no signal: check the plug of input 5 and that a load is on\n"
                     "  no zero step for 3 heatpump, 4 heatpump, 5 heatpump: what an input picks "
                     "up of its voltage reads as power; with the voltage on and no current "
                     "flowing, as now, run tarnok --zero --circuits FILE\n");
}

} // namespace
