// tarnok --circuits on synthesized frames of an 8-input card: a circuit's
// new values and console lines from a known load, a three-phase circuit
// with derived voltages calibrated one phase at a time, a CT turned
// round, the refusals, a voltage, and the check's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "calib.h"
#include "circcal.h"
#include "circrun.h"
#include "wave.h"

namespace {

// One input: amplitude (units of full scale), phase in degrees of the
// mains (leading), a sign.
struct In {
    // The defaults describe a silent input, so a test sets only the inputs that carry something.
    double amp = 0, deg = 0, sign = 1;
};

std::vector<int32_t> card(const std::vector<In> &ch, double f, double rate, long n)
{
    std::vector<int32_t> out((size_t)n * ch.size());
    std::vector<wave> w;
    for (const In &i : ch)
        w.push_back({i.sign * i.amp, i.deg, f});
    for (long k = 0; k < n; k++)
        for (size_t c = 0; c < ch.size(); c++)
            // S24 left-justified, as a 24-bit card delivers it.
            out[k * ch.size() + c] = quantise(w[c].sample(k, rate), 24);
    return out;
}

// The tests pick circuits by their order here: 0 is kitchen, 1 heatpump, 2 solar. Only L1 has a
// channel; L2 and L3 are made from it by a third of a cycle. L1's own phase of 0.5 degrees enters
// the expected phases below. The heatpump's three factors and phases all differ, so a value kept
// for the wrong channel would show. Channels 7 and 8 belong to nothing.
const char *const house = R"(mains_hz = 50
[[voltage]]
name = "L1"
channel = 1
factor = 300
phase = 0.5
[[voltage]]
name = "L2"
from = "L1"
shift = -120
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
factor = [100, 101, 102]
phase = [1, 2, 3]
[[circuit]]
name = "solar"
channel = 6
voltage = "L1"
factor = 30
)";

// EXPECT is used since a fatal assertion returns without a value, which a function returning a
// configuration cannot do. The 8 is the number of inputs on the card.
circuits_conf conf()
{
    circuits_conf c;
    std::string err;
    EXPECT_EQ(parse_circuits(house, "house.toml", 8, &c, &err), 0) << err;
    return c;
}

const double rate = 48000, f = 50;
const double deg = 360 * f / rate;   // one sample in degrees: 0.375

TEST(CircRun, ACircuitFromAKnownLoad)
{
    circuits_conf c = conf();
    // The kitchen's current leads L1 by 2.3 samples; a 2000 W kettle at 230 V.
    std::vector<In> in(8);
    in[0] = {0.5};
    in[1] = {0.2, 2.3 * deg};
    // Several blocks are needed for the spread between readings that the report gives. The wave is
    // the same throughout, so that spread is 0.000 %.
    long n = 5 * circ_block_frames(rate, 50);
    std::vector<int32_t> fr = card(in, f, rate, n);
    circ_values v;
    std::string report;
    char msg[512] = "";
    // The load is given as volts, watts and amps, with 0 for the one not given: here 2000 W, so
    // the current has to come from 2000 / 230.
    ASSERT_EQ(calibrate_circuit(c, 0, {fr.data(), n, 8, rate}, 230, 2000, 0, &v, &report, msg,
                                sizeof msg),
              TK_OK)
        << msg;
    ASSERT_EQ(v.factor.size(), 1u);
    // 8.69565 A over an RMS of 0.141421 gives a factor of about 61.49.
    const double want = 2000.0 / 230 / (0.2 / std::sqrt(2.0));
    EXPECT_NEAR(v.factor[0], want, want * 1e-4);
    // The whole correction is 2.3 samples; L1 already holds 0.5 degrees.
    EXPECT_NEAR(v.phase[0], 2.3 * deg - 0.5, 0.05 * deg);
    EXPECT_EQ(v.reverse, 0);
    // The last two lines are built with the same circ_number, because the measured values differ
    // from the ideal ones in their last digits. Its flag is false for a factor and true for a
    // phase.
    char factor[64], phase[64];
    snprintf(factor, sizeof factor, "factor = %s\n", circ_number(v.factor[0], false).c_str());
    snprintf(phase, sizeof phase, "phase = %s\n", circ_number(v.phase[0], true).c_str());
    EXPECT_EQ(report, std::string("Mains frequency: 50.00 Hz\n"
                                  "Voltage channel 1 (L1): RMS 0.353553 of full scale, spread 0.000 %\n"
                                  "Current on channel 2 (kitchen): RMS 0.141421 of full scale, spread 0.000 %\n"
                                  "Delay on channel 2 (kitchen): 2.30 samples (0.8625 degrees), power factor 0.9999 before, 1.0000 after\n"
                                  "Load: 230 V, 2000 W (8.69565 A)\n"
                                  "Phase of channel 2: the delay less L1's own 0.5 degrees\n") +
                          factor + phase + "reverse = false\n");
}

TEST(CircRun, ACtTurnedRound)
{
    circuits_conf c = conf();
    std::vector<In> in(8);
    in[0] = {0.5};
    // Channel 6 is solar. Its current lags by 1.1 samples, 0.4125 degrees, before the sign turns
    // it round; less L1's 0.5 the phase to find is -0.9125.
    in[5] = {0.3, -1.1 * deg, -1};
    long n = 4 * circ_block_frames(rate, 50);
    std::vector<int32_t> fr = card(in, f, rate, n);
    circ_values v;
    std::string report;
    char msg[512] = "";
    // This time the load is given in amps, 3 A, with the watts at 0.
    ASSERT_EQ(calibrate_circuit(c, 2, {fr.data(), n, 8, rate}, 230, 0, 3, &v, &report, msg,
                                sizeof msg),
              TK_OK)
        << msg;
    EXPECT_EQ(v.reverse, 1);
    // The direction is held by reverse alone; the factor stays positive, here about 14.14.
    EXPECT_GT(v.factor[0], 0);
    EXPECT_NEAR(v.phase[0], -1.1 * deg - 0.5, 0.05 * deg);
    EXPECT_NE(report.find("The current on channel 6 (solar) runs against the voltage: its CT is "
                          "the wrong way round.\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("reverse = true\n"), std::string::npos);
}

TEST(CircRun, ThreePhasesOneAtATimeOnDerivedVoltages)
{
    circuits_conf c = conf();
    // The load on L2 (a third of a cycle behind L1), its CT leading by 1.5
    // samples; the other two phases carry nothing and keep their values.
    std::vector<In> in(8);
    // L1 must be present although the load is on L2: it is the only measured voltage, and L2 is
    // derived from it.
    in[0] = {0.5};
    // Channel 4, the second of the heatpump's three. The 1.5 samples are 0.5625 degrees, so beyond
    // L1's 0.5 only 0.0625 is left for the circuit's phase.
    in[3] = {0.25, -120 + 1.5 * deg};
    long n = 5 * circ_block_frames(rate, 50);
    std::vector<int32_t> fr = card(in, f, rate, n);
    circ_values v;
    std::string report;
    char msg[512] = "";
    ASSERT_EQ(calibrate_circuit(c, 1, {fr.data(), n, 8, rate}, 230, 1000, 0, &v, &report, msg,
                                sizeof msg),
              TK_OK)
        << msg;
    ASSERT_EQ(v.factor.size(), 3u);
    // Compared exactly: the phases without a current must hand back the configured numbers, not
    // measured ones.
    EXPECT_EQ(v.factor[0], 100);
    EXPECT_EQ(v.factor[2], 102);
    EXPECT_NEAR(v.factor[1], 1000.0 / 230 / (0.25 / std::sqrt(2.0)), 1e-3 * v.factor[1]);
    EXPECT_EQ(v.phase[0], 1);
    EXPECT_EQ(v.phase[2], 3);
    // L2 takes L1's 0.5 degrees.
    EXPECT_NEAR(v.phase[1], 1.5 * deg - 0.5, 0.05 * deg);
    EXPECT_NE(report.find("Current on channel 3 (heatpump): none (RMS under 1.4 % of a full-scale "
                          "sine's): its values are left as they are.\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Voltage L2 (from channel 1): RMS"), std::string::npos) << report;

    // A balanced three-phase load: every phase at once with --amps.
    in[2] = {0.25, 0.7 * deg};
    // L3 is 120 degrees ahead of L1 in the configuration, so its current starts from there. in[3]
    // still holds the load on L2, which completes the three.
    in[4] = {0.25, 120 - 0.4 * deg};
    fr = card(in, f, rate, n);
    ASSERT_EQ(calibrate_circuit(c, 1, {fr.data(), n, 8, rate}, 230, 0, 4, &v, &report, msg,
                                sizeof msg),
              TK_OK)
        << msg;
    // Each phase is its lead in degrees less L1's 0.5: -0.2375, 0.0625 and -0.65. The factor is 4
    // A over 0.176777, about 22.63, on all three.
    const double lead[] = {0.7, 1.5, -0.4};
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(v.phase[k], lead[k] * deg - 0.5, 0.05 * deg) << k;
        EXPECT_NEAR(v.factor[k], 4 / (0.25 / std::sqrt(2.0)), 1e-3 * v.factor[k]) << k;
    }

    // The same with --watts cannot be split between the phases.
    EXPECT_EQ(calibrate_circuit(c, 1, {fr.data(), n, 8, rate}, 230, 3000, 0, &v, &report, msg,
                                sizeof msg),
              TK_USAGE);
    // Watts are accepted above because a single channel carried the load; with three, one total
    // does not tell each wire's current.
    EXPECT_STREQ(msg, "3 channels of heatpump carry a current: give each wire's current with "
                      "--amps (a balanced load), or put the load on one phase at a time");

    // One CT of three turned round.
    in[4].sign = -1;
    // The frames must be made again after a change to in, as card has already turned the old
    // values into samples.
    fr = card(in, f, rate, n);
    EXPECT_EQ(calibrate_circuit(c, 1, {fr.data(), n, 8, rate}, 230, 0, 4, &v, &report, msg,
                                sizeof msg),
              TK_DIRECTION);
    EXPECT_STREQ(msg, "the CTs of heatpump disagree: the current on channel 5 runs against the "
                      "voltage, on channel 3 with it: turn the CT on channel 5 round and "
                      "calibrate again");

    // No load at all.
    std::vector<In> quiet(8);
    // The voltage stays on, so that the refusal comes from the missing currents and not from
    // missing mains.
    quiet[0] = {0.5};
    fr = card(quiet, f, rate, n);
    EXPECT_EQ(calibrate_circuit(c, 1, {fr.data(), n, 8, rate}, 230, 0, 4, &v, &report, msg,
                                sizeof msg),
              TK_LEVEL);
    EXPECT_STREQ(msg, "none of the 3 channels of heatpump carries a current (RMS under 1.4 % of "
                      "a full-scale sine's): is the load on, and its CT around the wire?");
}

TEST(CircRun, AVoltage)
{
    circuits_conf c = conf();
    std::vector<In> in(8);
    in[0] = {0.6};
    long n = 3 * circ_block_frames(96000, 50);
    std::vector<int32_t> fr = card(in, 50, 96000, n);
    circ_values v;
    std::string report;
    char msg[512] = "";
    ASSERT_EQ(calibrate_voltage(c, 0, {fr.data(), n, 8, 96000}, 231.5, &v, &report, msg,
                                sizeof msg),
              TK_OK)
        << msg;
    ASSERT_EQ(v.factor.size(), 1u);
    // 231.5 V over 0.424264 is about 545.65 volts per full scale.
    EXPECT_NEAR(v.factor[0], 231.5 / (0.6 / std::sqrt(2.0)), 1e-4 * v.factor[0]);
    // A voltage gets a factor only: the phase list stays empty and reverse is -1, neither 0 for
    // false nor 1 for true, and the report has no line for either.
    EXPECT_TRUE(v.phase.empty());
    EXPECT_EQ(v.reverse, -1);
    EXPECT_EQ(report, "Mains frequency: 50.00 Hz\n"
                      "Voltage channel 1 (L1): RMS 0.424264 of full scale, spread 0.000 %\n"
                      "Mains: 231.5 V\nfactor = " +
                          circ_number(v.factor[0], false) + "\n");
    // Index 1 is L2, which has no channel of its own to measure; the message points to the voltage
    // it comes from.
    EXPECT_EQ(calibrate_voltage(c, 1, {fr.data(), n, 8, 96000}, 231.5, &v, &report, msg,
                                sizeof msg),
              TK_USAGE);
    EXPECT_STREQ(msg, "voltage L2 is derived from L1: calibrate L1");
}

TEST(CircRun, CheckNamesEveryChannel)
{
    circuits_conf c = conf();
    std::vector<In> in(8);
    in[0] = {0.5};
    in[1] = {0.02};
    in[5] = {0.3};
    in[7] = {0.1};
    long n = 48000;
    std::vector<int32_t> fr = card(in, f, rate, n);
    EXPECT_EQ(check_text(c, {fr.data(), n, 8, rate}, false),
              "1 L1:            peak  50.0 %  RMS  50.0 %  50.00 Hz\n"
              "2 kitchen:       peak   2.0 %  RMS   2.0 %  50.00 Hz\n"
              "3 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
              "4 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
              "5 heatpump:      peak   0.0 %  RMS   0.0 %  no frequency\n"
              "6 solar:         peak  30.0 %  RMS  30.0 %  50.00 Hz\n"
              "7 unused:        peak   0.0 %  RMS   0.0 %  no frequency\n"
              "8 unused:        peak  10.0 %  RMS  10.0 %  50.00 Hz\n"
              "2 kitchen:       floor -149.6 dB  voltage's copy  -34.0 dB of full scale; no zero step\n"
              "3 heatpump:      floor   none    voltage's copy   none   of full scale; no zero step\n"
              "4 heatpump:      floor   none    voltage's copy   none   of full scale; no zero step\n"
              "5 heatpump:      floor   none    voltage's copy   none   of full scale; no zero step\n"
              "6 solar:         floor   none    voltage's copy  -10.5 dB of full scale; no zero step\n"
              "  2 kitchen: uses only 2.0 % of the range: its input gain could grow 35 times, the "
              "burden resistor at most 1.8 times (the CT's rated current must keep its voltage "
              "under the input's protection); beyond that, lead the conductor through the CT up "
              "to 35 times (a smaller largest current by as much)\n"
              "  3 heatpump: no signal: check the plug of input 3 and that a load is on\n"
              "  4 heatpump: no signal: check the plug of input 4 and that a load is on\n"
              "  5 heatpump: no signal: check the plug of input 5 and that a load is on\n"
              "  no zero step for 3 heatpump, 4 heatpump, 5 heatpump: what an input picks up of "
              "its voltage reads as power; with the voltage on and no current flowing, as now, "
              "run tarnok --zero --circuits FILE\n");
}

// An idle input of a real card: noise of -80 dB and the voltage at -70 dB
// beside it. Its floor and the copy show in dB of full scale, with the
// zero step's figures when the file has them; a floor above -70 dB and a
// starting current the CT's rating cannot meet get advice.
TEST(CircRun, CheckShowsTheFloorAndTheVoltagesCopy)
{
    circuits_conf c = conf();
    long n = 48000;
    std::vector<In> in(8);
    in[0] = {0.5};
    std::vector<int32_t> fr = card(in, f, rate, n);
    uint64_t seed = 7;
    auto gauss = [&] {
        double s = 0;   // twelve uniforms: near enough to a Gaussian of RMS 1
        for (int k = 0; k < 12; k++) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            s += (double)(seed >> 11) / 9007199254740992.0;
        }
        return s - 6;
    };
    for (long k = 0; k < n; k++) {
        double v = fr[(size_t)k * 8] / 2147483648.0;
        double x = 3.1623e-4 * v + 1e-4 * gauss();
        fr[(size_t)k * 8 + 1] = (int32_t)std::nearbyint(x * 8388608) * 256;
        double y = 1e-3 * gauss();
        fr[(size_t)k * 8 + 5] = (int32_t)std::nearbyint(y * 8388608) * 256;
    }
    // The kitchen measured; the solar input not.
    c.circuits[0].inputs[0].pickup = 3.1e-4;
    c.circuits[0].inputs[0].noise = 1e-4;
    std::string t = check_text(c, {fr.data(), n, 8, rate}, false);
    EXPECT_NE(t.find("2 kitchen:       floor  -80.0 dB  voltage's copy  -76.0 dB of full scale; "
                     "zero step -80.0 dB, -70.2 dB of its voltage, starts at "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("6 solar:         floor  -60.0 dB  voltage's copy"), std::string::npos) << t;
    EXPECT_NE(t.find("  6 solar: a noise floor of -60.0 dB of full scale is high"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("  2 kitchen: a noise floor"), std::string::npos) << t;
    // The solar input is too noisy for the zero step: no advice to run it.
    EXPECT_NE(t.find("  no zero step for 3 heatpump, 4 heatpump, 5 heatpump: "),
              std::string::npos)
        << t;
    // A starting current from a floor that high is above 0.4 % of a tenth of the rating.
    c.circuits[2].rating = 10;
    c.circuits[2].inputs[0].noise = 1e-3;
    t = check_text(c, {fr.data(), n, 8, rate}, false);
    EXPECT_NE(t.find("  6 solar: its starting current"), std::string::npos) << t;
}

} // namespace
