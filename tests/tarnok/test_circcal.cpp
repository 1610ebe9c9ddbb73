// Calibrating a multi-input card's channels on synthesized frames: the
// fractional delay between a voltage and a current at every rate, the
// direction of a CT, the factors, and the refusals with their channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "calib.h"
#include "circcal.h"
#include "circuits.h"
#include "wave.h"

namespace {

// A channel: amplitude in units of full scale, how far it leads in
// samples, a third harmonic (share of the fundamental), a sign, noise.
struct Wave {
    // Tests fill this by position, so the order of the fields matters: {0.3, 2.3, 0, -1} is
    // amplitude 0.3, 2.3 samples ahead, no harmonic, turned round. An amplitude above 1 is allowed
    // and comes out clipped.
    double amp = 0.5, lead = 0, h3 = 0, sign = 1, noise = 0;
};

// n frames of two channels at rate as a card delivers them: S16 or S24
// left-justified in int32.
std::vector<int32_t> frames(const Wave &v, const Wave &i, double f, double rate, long n,
                            int bits = 16, long start = 0)
{
    std::vector<int32_t> out((size_t)n * 2);
    unsigned seed = 1;
    const Wave *w[2] = {&v, &i};
    wave shape[2];
    for (int c = 0; c < 2; c++) {
        shape[c] = {w[c]->sign * w[c]->amp, 0, f, w[c]->h3};
        shape[c].late = -w[c]->lead;
    }
    for (long k = 0; k < n; k++)
        for (int c = 0; c < 2; c++) {
            seed = seed * 1103515245 + 12345;
            double x = shape[c].sample(k + start, rate) +
                       w[c]->noise * ((seed >> 8) / 16777216.0 - 0.5);
            out[(size_t)(k * 2 + c)] = quantise(x, bits);
        }
    return out;
}

// One analysed block by the route a card's frames take: interleaved int32, split into two channels
// of doubles, then compared. Rounding and clipping are thus part of what the tests see.
input_block block(const Wave &v, const Wave &i, double f, double rate, int bits = 16,
                  long start = 0)
{
    // 9600 frames at 48000 Hz. That is ten whole cycles at 50 Hz but about 11.94 at 59.7 Hz, so
    // the analysis also meets blocks that end within a cycle.
    long n = (long)(rate / 5);   // 200 ms
    std::vector<int32_t> fr = frames(v, i, f, rate, n, bits, start);
    std::vector<double> vv = channel_of(fr.data(), n, 2, 0), ii = channel_of(fr.data(), n, 2, 1);
    return analyse_input(vv.data(), ii.data(), n, rate);
}

TEST(CircCal, FindsAFractionalDelayAtEveryRate)
{
    // 2.3 samples either way, at the three rates and both mains, 16 bits,
    // with a third harmonic on the current and the block starting
    // anywhere in the cycle: within 0.05 samples.
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (double f : {50.0, 59.7})
            for (double lead : {2.3, -2.3, 0.01})
                for (long start : {0L, 37L}) {
                    input_block b = block({0.6}, {0.3, lead, 0.2}, f, rate, 16, start);
                    EXPECT_NEAR(b.lead, lead, 0.05)
                        << rate << " Hz, " << f << " Hz mains, lead " << lead;
                    EXPECT_NEAR(b.freq, f, 0.01);
                    EXPECT_FALSE(b.reversed);
                    // The harmonic alone holds the power factor down: a share of 0.2 gives 1 /
                    // sqrt(1 + 0.04), about 0.981, even with the delay fully corrected.
                    EXPECT_GT(b.pf, 0.97);
                }
    // In 24 bits with noise, far closer than asked.
    input_block b = block({0.6, 0, 0, 1, 1e-4}, {0.3, 2.3, 0, 1, 1e-4}, 50, 48000, 24);
    EXPECT_NEAR(b.lead, 2.3, 0.005);
    EXPECT_NEAR(b.pf, 1.0, 1e-4);
}

TEST(CircCal, ACtTurnedRound)
{
    // The sign of -1 equals a shift of half a cycle, 480 samples here. The lead must still come
    // out as 2.3, with the half cycle told by reversed alone.
    input_block b = block({0.6}, {0.3, 2.3, 0, -1}, 50, 48000);
    EXPECT_TRUE(b.reversed);
    EXPECT_NEAR(b.lead, 2.3, 0.05);
    EXPECT_GT(b.pf, 0.999);   // turned round, the current is in phase again
    b = block({0.6}, {0.3, -4.1, 0, -1}, 60, 96000);
    EXPECT_TRUE(b.reversed);
    EXPECT_NEAR(b.lead, -4.1, 0.05);
}

TEST(CircCal, DelayedInterpolates)
{
    // On a ramp where x[k] is k, each result reads directly as the position it was taken from, and
    // linear interpolation is exact.
    std::vector<double> x = {0, 1, 2, 3, 4, 5};
    long first;
    std::vector<double> y = delayed(x.data(), 6, 1.25, &first);
    // Output starts at the first k whose source lies inside the data: k = 1 would need x at -0.25.
    EXPECT_EQ(first, 2);
    ASSERT_EQ(y.size(), 4u);   // k = 2..5 holds x at 0.75 .. 3.75
    EXPECT_DOUBLE_EQ(y[0], 0.75);
    EXPECT_DOUBLE_EQ(y[3], 3.75);
    y = delayed(x.data(), 6, -0.5, &first);
    EXPECT_EQ(first, 0);
    // A negative delay looks ahead, so the loss is at the end: k = 5 would need x at 5.5.
    ASSERT_EQ(y.size(), 5u);   // k = 0..4 holds x at 0.5 .. 4.5
    EXPECT_DOUBLE_EQ(y[4], 4.5);
    // A whole delay needs no neighbour to interpolate with, and the values come through unchanged.
    y = delayed(x.data(), 6, 2, &first);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(y, (std::vector<double>{0, 1, 2, 3}));
}

// n blocks of one load. With drift the current grows from block to block: 0.01 over five blocks
// gives amplitudes of 1.00 to 1.04 times the first.
std::vector<input_block> blocks(const Wave &v, const Wave &i, double f, double rate, int n,
                                double drift = 0)
{
    std::vector<input_block> out;
    for (int k = 0; k < n; k++) {
        Wave ik = i;
        ik.amp *= 1 + drift * k;
        // At 48000 Hz and 50 Hz, 9600 frames are whole cycles, so a step of 9601 starts each block
        // one sample further into the cycle.
        out.push_back(block(v, ik, f, rate, 16, k * 9601L));
    }
    return out;
}

TEST(CircCal, FactorsAndPhaseFromAKnownLoad)
{
    const double rate = 48000;
    std::vector<input_block> b = blocks({0.5}, {0.25, 2.3}, 50, rate, 5);
    input_cal c;
    char msg[512] = "";
    ASSERT_EQ(calibrate_input(b.data(), 5, 230, 4.5, rate, 50, "channel 1 (L1)", "channel 2 (k)",
                              &c, msg, sizeof msg),
              TK_OK)
        << msg;
    // RMS is in units of full scale, 0.35355 and 0.17678, so the factors are volts and amps per
    // full scale: about 650.5 and 25.46.
    const double vrms = 0.5 / std::sqrt(2.0), irms = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(c.vrms, vrms, vrms * 1e-3);
    EXPECT_NEAR(c.irms, irms, irms * 1e-3);
    EXPECT_NEAR(c.vfactor, 230 / vrms, 230 / vrms * 1e-3);
    EXPECT_NEAR(c.factor, 4.5 / irms, 4.5 / irms * 1e-3);
    EXPECT_NEAR(c.lead, 2.3, 0.05);
    EXPECT_NEAR(c.phase, samples_to_phase(2.3, rate, 50), samples_to_phase(0.05, rate, 50));
    EXPECT_NEAR(c.freq, 50, 0.01);
    EXPECT_FALSE(c.reversed);
    EXPECT_GT(c.pf, 0.9999);
    // Before the correction the lead of 2.3 samples, 0.8625 degrees, leaves a power factor of
    // about 0.99989.
    EXPECT_LT(c.pf0, c.pf);

    // The voltage alone (amps 0): its factor, no current looked at.
    std::vector<input_block> vb = blocks({0.4}, {0.4}, 60, 44100, 3);
    ASSERT_EQ(calibrate_input(vb.data(), 3, 120, 0, 44100, 60, "channel 1 (V)", nullptr, &c,
                              msg, sizeof msg),
              TK_OK)
        << msg;
    EXPECT_NEAR(c.vfactor, 120 / (0.4 / std::sqrt(2.0)), 120 / (0.4 / std::sqrt(2.0)) * 1e-3);
}

TEST(CircCal, RefusalsNameTheChannel)
{
    // msg is null where the text holds figures not pinned here; then only the channel's name is
    // looked for.
    struct Case {
        const char *what;
        Wave v, i;
        double drift;
        int status;
        const char *msg;
    };
    // The 3.92 % of the unsteady load follows from its drift: amplitudes 1.00 to 1.04 differ by
    // 0.04, over a mean of 1.02. The motor's lag of 60 samples is 22.5 degrees, a power factor
    // near 0.92.
    const Case cases[] = {
        {"current clipped", {0.5}, {1.2, 0}, 0, TK_LEVEL,
         "channel 2 (k) is clipped (samples at the ends of the range): turn its input gain "
         "down or use a smaller burden resistor"},
        {"voltage clipped", {1.5}, {0.2}, 0, TK_LEVEL,
         "channel 1 (L1) is clipped (samples at the ends of the range): turn its input gain "
         "down"},
        {"current weak", {0.5}, {0.005}, 0, TK_LEVEL,
         "channel 2 (k) is too weak (RMS under 1.4 % of a full-scale sine's): turn its input "
         "gain up and check its plug, and that the load is on"},
        {"no mains on the voltage", {0.5, 0, 0, 1, 0}, {0.2}, 0, TK_NOMAINS, nullptr},
        {"an unsteady load", {0.5}, {0.2}, 0.01, TK_UNSTEADY,
         "the readings disagree: the RMS of channel 2 (k) varies by 3.92 % between blocks (more "
         "than 1 %): use a load that draws a steady current (a kettle, a heater, an incandescent "
         "lamp; no thermostat, motor or dimmer) on a steady supply"},
        {"a motor's lagging current", {0.5}, {0.2, -60}, 0, TK_NOTRESISTIVE, nullptr},
    };
    for (const Case &k : cases) {
        std::vector<input_block> b = blocks(k.v, k.i, 50, 48000, 5, k.drift);
        // This case's wave is an ordinary 50 Hz sine; the missing mains is put into the analysed
        // blocks instead.
        if (std::string(k.what) == "no mains on the voltage")
            for (input_block &x : b)
                x.freq = 0;   // as mains_freq gives for a channel without mains
        input_cal c;
        char msg[512] = "";
        EXPECT_EQ(calibrate_input(b.data(), 5, 230, 1, 48000, 50, "channel 1 (L1)",
                                  "channel 2 (k)", &c, msg, sizeof msg),
                  k.status)
            << k.what << ": " << msg;
        if (k.msg != nullptr)
            EXPECT_EQ(std::string(msg), k.msg) << k.what;
        else
            EXPECT_NE(std::string(msg).find(k.status == TK_NOMAINS ? "channel 1 (L1)"
                                                                    : "channel 2 (k)"),
                      std::string::npos)
                << k.what << ": " << msg;
    }
    // No periodic signal at all: mains_freq finds none.
    std::vector<double> dc(9600, 0.3);
    EXPECT_EQ(mains_freq(dc.data(), 9600, 48000), 0);
    // This one is periodic, but at 400 Hz, far above the mains band, and must give 0 as well.
    std::vector<double> fast(9600);
    for (size_t k = 0; k < fast.size(); k++)
        fast[k] = std::sin(2 * M_PI * 400 * k / 48000.0);
    EXPECT_EQ(mains_freq(fast.data(), 9600, 48000), 0);
}

TEST(CircCal, CheckLevelsAndAdvice)
{
    const double rate = 96000;
    std::vector<int32_t> fr = frames({0.5}, {0.02, 0, 0, 1, 0}, 50, rate, 96000);
    std::vector<double> v = channel_of(fr.data(), 96000, 2, 0), i = channel_of(fr.data(), 96000, 2, 1);
    chan_level cv = measure_input(v.data(), 96000, rate, 0);
    chan_level ci = measure_input(i.data(), 96000, rate, cv.freq);
    EXPECT_NEAR(cv.peak, 50, 0.01);
    EXPECT_NEAR(cv.rms, 50, 0.01);   // a sine reads alike in peak and RMS
    EXPECT_NEAR(cv.freq, 50, 0.01);
    EXPECT_EQ(cv.share, -1);
    EXPECT_NEAR(ci.share, 1, 0.01);
    EXPECT_EQ(input_advice("1 L1", cv, true, 1), "");
    EXPECT_EQ(input_advice("2 k", ci, false, 2),
              "  2 k: uses only 2.0 % of the range: its input gain could grow 35 times, the "
              "burden resistor at most 1.8 times (the CT's rated current must keep its voltage "
              "under the input's protection); beyond that, lead the conductor through the CT up "
              "to 35 times (a smaller largest current by as much)\n");
    chan_level silent = {};
    EXPECT_EQ(input_advice("1 L1", silent, true, 1),
              "  1 L1: no signal: check the plug of input 1\n");
    chan_level noisy = {30, 10, 0, 0, 0.2};
    EXPECT_EQ(input_advice("3 heat", noisy, false, 3),
              "  3 heat: looks like noise (20 % of it at the mains frequency): is a load on, and "
              "the CT around one wire?\n");
    chan_level novolt = {30, 10, 0, 0, -1};
    EXPECT_EQ(input_advice("1 L1", novolt, true, 1),
              "  1 L1: no mains frequency in 45-65 Hz: check that the voltage adapter goes to "
              "input 1\n");
    chan_level clip = {100, 70, 50, 12, 1};
    EXPECT_EQ(input_advice("2 k", clip, false, 2),
              "  2 k: clips (12 samples at the ends of the range): turn its input gain down or "
              "use a smaller burden resistor\n");
}

} // namespace

// A weak current's burden is advised to grow only as far as the probe's CT
// at its rated current keeps the burden's peak under the 5 V protection
// diode; the rest of the gain is the level's or more turns'. The advice
// once grew the burden 35 times: 1365 ohm, 15 V peak at 16 A.
TEST(CircCal, BurdenAdviceStaysWithinTheProtection)
{
    const double burden = 39, ct_secondary_rated = 0.05, protection = 5;
    struct Case {
        double peak;
        bool current;
        const char *advice;
    } cases[] = {
        {2.0, true,
         "  i: uses only 2.0 % of the range: the level could grow 35 times, the burden "
         "resistor at most 1.8 times (the CT's rated current must keep its voltage under the "
         "input's protection); beyond that, lead the conductor through the CT up to 35 times "
         "(a smaller largest current by as much)\n"},
        {4.9, true,
         "  i: uses only 4.9 % of the range: the level could grow 14 times, the burden "
         "resistor at most 1.8 times (the CT's rated current must keep its voltage under the "
         "input's protection); beyond that, lead the conductor through the CT up to 14 times "
         "(a smaller largest current by as much)\n"},
        // Within the bound the burden may take all of it.
        {50.0, true, "  i: uses only 50.0 % of the range: the level or the burden resistor could grow 1 times\n"},
        {2.0, false, "  i: uses only 2.0 % of the range: the level could grow 35 times\n"},
    };
    for (const Case &c : cases) {
        std::string got = growth_advice("i", c.peak, "the level", c.current);
        EXPECT_EQ(got, c.advice) << c.peak;
        double most = 0;
        size_t at = got.find("at most ");
        if (at != std::string::npos)
            most = atof(got.c_str() + at + 8);
        EXPECT_LE(most * burden * ct_secondary_rated * M_SQRT2, protection) << got;
    }
}
