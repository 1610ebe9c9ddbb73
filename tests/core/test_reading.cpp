// The reading record against analytic values, on blocks made as the virtual
// probe makes them (synth.h).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "power.h"
#include "reading.h"
#include "shared.h"
#include "synth.h"

namespace {

double mean_square(const Wave &w)
{
    double s = w.noise * w.noise + 1.0 / 12.0;   // noise and rounding
    for (const tone &t : w.tones)
        s += t.amplitude * t.amplitude / 2.0;
    return s;
}

// Mean product of the two waves: only tones of the same order meet.
double mean_product(const Wave &v, const Wave &i)
{
    double p = 0.0;
    for (const tone &a : v.tones)
        for (const tone &b : i.tones)
            if (a.order == b.order)
                p += a.amplitude * b.amplitude / 2.0 *
                     cos((a.phase_deg - b.phase_deg) * kPi / 180.0);
    return p;
}

struct Load {
    const char *name;
    Wave v, i;
    double hz = 0.01;                 // how near the frequency must read
};

const Load kLoads[] = {
    {"resistive", {{{1, 12000, 0}}, 10}, {{{1, 9000, 0}}, 15}},
    {"pf0.5", {{{1, 12000, 0}}, 10}, {{{1, 6000, -60}}, 15}},
    {"harmonics", {{{1, 12000, 0}, {3, 360, 20}, {5, 240, -50}}, 10},
     {{{1, 7000, -25}, {3, 2100, -70}, {5, 1050, 40}}, 15}},
    // A weak voltage: noise near the midpoint crosses it again and again,
    // and only the hysteresis keeps one crossing per edge. Its crossings
    // are found to a fifth of a sample, its frequency to about 0.01 Hz.
    {"weak noisy voltage", {{{1, 2000, 0}}, 10}, {{{1, 9000, -20}}, 15}, 0.05},
    // The current the voltage's own shape: power and apparent power are
    // equal but for float rounding, which can put their ratio above 1.
    {"same shape", {{{1, 12000, 0}}, 0}, {{{1, 12000, 0}}, 0}},
};

struct Expected {
    double power, vrms, irms, pf;
};

Expected analytic(const Load &l, float vf, float cf)
{
    Expected e;
    e.power = fabs(mean_product(l.v, l.i) * vf * cf);
    e.vrms = sqrt(mean_square(l.v)) * vf;
    e.irms = sqrt(mean_square(l.i)) * cf;
    e.pf = e.power / (e.vrms * e.irms);
    return e;
}

std::string label(const Load &l, double f, double start, int ps)
{
    return std::string(l.name) + " " + std::to_string(f) + " Hz start " +
           std::to_string(start) + " deg pshift " + std::to_string(ps);
}

} // namespace

TEST(Reading, AnalyticValuesAtAnyMainsFrequencyStartAndShift)
{
    const float vf = 0.0192f, cf = 0.00073f;
    std::mt19937 rng(7);
    int cases = 0;
    for (double f : {50.0, 60.0, 50.2, 59.8, 45.0, 65.0}) {
        for (double start : {0.0, 37.0, 90.0, 143.0, 211.0, 300.0}) {
            for (const Load &l : kLoads) {
                for (int ps : {-3, 0, 3}) {
                    auto v = synth(l.v, f, start, npts3c, 0.0, rng);
                    auto i = synth(l.i, f, start, npts3c, ps, rng);
                    reading r = compute_reading(v.data(), i.data(), npts3c, vf, cf, ps);
                    Expected e = analytic(l, vf, cf);
                    std::string what = label(l, f, start, ps);
                    EXPECT_NEAR(r.power, e.power, e.power * 1e-3) << what;
                    EXPECT_NEAR(r.vrms, e.vrms, e.vrms * 1e-3) << what;
                    EXPECT_NEAR(r.irms, e.irms, e.irms * 1e-3) << what;
                    EXPECT_NEAR(r.apparent, r.vrms * r.irms, r.vrms * r.irms * 1e-6) << what;
                    EXPECT_NEAR(r.pf, e.pf, 0.002) << what;
                    EXPECT_LE(r.pf, 1.0f) << what << ": over 1 by " << r.pf - 1.0f;
                    EXPECT_GE(r.pf, 0.0f) << what;
                    EXPECT_NEAR(r.freq, f, l.hz) << what;
                    cases++;
                }
            }
        }
    }
    EXPECT_EQ(cases, 6 * 6 * 5 * 3);
}

// The mean over the whole block, the current rotated: the reading as it was
// before whole periods, right wherever the block holds whole periods.
static double whole_block_power(std::vector<float> v, std::vector<float> i, float vf, float cf,
                                int ps)
{
    double mv = 0, mi = 0;
    for (int k = 0; k < npts3c; k++) {
        mv += v[k];
        mi += i[k];
    }
    mv /= npts3c;
    mi /= npts3c;
    shift_phase(npts3c, i.data(), ps);
    double s = 0;
    for (int k = 0; k < npts3c; k++)
        s += (v[k] - mv) * (i[k] - mi);
    return fabs(s / npts3c * vf * cf);
}

// At 60 Hz the block is three whole periods. With no shift the reading
// takes the same samples as the whole-block mean did, noise and all; with a
// shift it leaves out the samples that rotating used to wrap round, so it
// is compared on noise-free blocks, where whole periods agree exactly.
TEST(Reading, At60HzStaysTheWholeBlockReading)
{
    std::mt19937 rng(11);
    for (double start : {0.0, 75.0, 200.0}) {
        for (Load l : kLoads) {
            for (int ps : {-3, 0, 3}) {
                if (ps != 0)
                    l.v.noise = l.i.noise = 0.0;
                auto v = synth(l.v, 60.0, start, npts3c, 0.0, rng);
                auto i = synth(l.i, 60.0, start, npts3c, ps, rng);
                double old = whole_block_power(v, i, 1.0f, 1.0f, ps);
                reading r = compute_reading(v.data(), i.data(), npts3c, 1.0f, 1.0f, ps);
                EXPECT_NEAR(r.power, old, old * 1e-4) << label(l, 60.0, start, ps);
            }
        }
    }
}

// Where the block is not whole periods, the whole-block mean is the fault
// that whole periods mend: make sure the fixture shows it.
TEST(Reading, At50HzTheWholeBlockMeanIsOffButTheReadingIsNot)
{
    std::mt19937 rng(3);
    const Load &l = kLoads[1];
    double worst_old = 0.0, worst_new = 0.0;
    for (double start = 0.0; start < 360.0; start += 15.0) {
        auto v = synth(l.v, 50.0, start, npts3c, 0.0, rng);
        auto i = synth(l.i, 50.0, start, npts3c, 0.0, rng);
        double e = analytic(l, 1.0f, 1.0f).power;
        worst_old = fmax(worst_old, fabs(whole_block_power(v, i, 1.0f, 1.0f, 0) / e - 1.0));
        reading r = compute_reading(v.data(), i.data(), npts3c, 1.0f, 1.0f, 0);
        worst_new = fmax(worst_new, fabs(r.power / e - 1.0));
    }
    EXPECT_GT(worst_old, 0.02);
    EXPECT_LT(worst_new, 1e-3);
}

TEST(Reading, NoPeriodicVoltageFallsBackToTheWholeBlock)
{
    std::mt19937 rng(5);
    // Three whole periods of current, so that its RMS over the block is true.
    Wave current{{{1, 9000, -30}}, 15};
    auto i = synth(current, 60.0, 10.0, npts3c, 0.0, rng);
    struct Case {
        const char *name;
        std::vector<float> v;
    } cases[] = {
        {"silence", std::vector<float>(npts3c, 32768.0f)},
        {"dc", std::vector<float>(npts3c, 40000.5f)},
        {"one step", {}},
        {"noise", synth(Wave{{}, 2000}, 50.0, 0.0, npts3c, 0.0, rng)},
    };
    cases[2].v.assign(npts3c, 30000.0f);
    for (int k = npts3c / 2; k < npts3c; k++)
        cases[2].v[k] = 35000.0f;
    for (const Case &c : cases) {
        for (int ps : {0, 3, -3}) {
            reading r = compute_reading(c.v.data(), i.data(), npts3c, 0.02f, 0.001f, ps);
            EXPECT_EQ(r.freq, 0.0f) << c.name << " " << ps;
            EXPECT_TRUE(std::isfinite(r.power) && std::isfinite(r.pf)) << c.name;
            EXPECT_NEAR(r.irms, sqrt(mean_square(current)) * 0.001, 9000 * 0.001 * 1e-2)
                << c.name;
            if (c.name[0] == 's' || c.name[0] == 'd') {
                EXPECT_EQ(r.power, 0.0f) << c.name << " " << ps;
                EXPECT_EQ(r.vrms, 0.0f) << c.name << " " << ps;
                EXPECT_EQ(r.pf, 0.0f) << c.name << " " << ps;
            }
        }
    }
}

TEST(Reading, ShiftPairsVoltageWithEarlierCurrentSamples)
{
    // Current sample k holds 1 only where voltage sample k + 5 is nonzero:
    // a shift of 5 pairs them, a shift of -5 pairs none of them.
    std::vector<float> v(npts3c, 0.0f), i(npts3c, 0.0f);
    for (int k = 5; k < npts3c; k += 7) {
        v[k] = 1.0f;
        i[k - 5] = 1.0f;
    }
    reading with = compute_reading(v.data(), i.data(), npts3c, 1.0f, 1.0f, 5);
    reading against = compute_reading(v.data(), i.data(), npts3c, 1.0f, 1.0f, -5);
    // Paired: every spike meets a spike. Unpaired: only the means meet,
    // a covariance of -(1/7)^2 against variances of (1/7)(6/7), so 1/6.
    EXPECT_GT(with.pf, 0.99f);
    EXPECT_NEAR(against.pf, 1.0 / 6.0, 0.01);
}

TEST(Reading, ShiftsReduceModuloTheBlockAndNeverReachOutside)
{
    std::mt19937 rng(9);
    const Load &l = kLoads[0];
    // Guard cells on both sides: a read outside the block would take a NaN.
    std::vector<float> v(npts3c + 2, NAN), i(npts3c + 2, NAN);
    auto sv = synth(l.v, 50.0, 20.0, npts3c, 0.0, rng);
    auto si = synth(l.i, 50.0, 20.0, npts3c, 2.0, rng);
    std::copy(sv.begin(), sv.end(), v.begin() + 1);
    std::copy(si.begin(), si.end(), i.begin() + 1);
    double e = analytic(l, 1.0f, 1.0f).power;
    for (int ps : {2, 2 + npts3c, 2 - npts3c, 2 + 1000 * npts3c}) {
        reading r = compute_reading(v.data() + 1, i.data() + 1, npts3c, 1.0f, 1.0f, ps);
        EXPECT_NEAR(r.power, e, e * 1e-3) << ps;
    }
    for (int ps : {1102, -1102, 1103, -1103, 2204, INT32_MAX, INT32_MIN}) {
        reading r = compute_reading(v.data() + 1, i.data() + 1, npts3c, 1.0f, 1.0f, ps);
        EXPECT_TRUE(std::isfinite(r.power) && std::isfinite(r.vrms) && std::isfinite(r.irms))
            << ps;
    }
}

TEST(Reading, ComputePowerIsTheRecordsPowerOverTheSharedBlock)
{
    std::mt19937 rng(13);
    const Load &l = kLoads[2];
    auto v = synth(l.v, 50.0, 70.0, npts3c, 0.0, rng);
    auto i = synth(l.i, 50.0, 70.0, npts3c, -3.0, rng);
    std::copy(v.begin(), v.end(), ch1);
    std::copy(i.begin(), i.end(), ch2);
    vfact = 0.02f;
    curfact = 0.003f;
    pshift = -3;
    float p = compute_power();
    EXPECT_EQ(p, compute_reading(v.data(), i.data(), npts3c, 0.02f, 0.003f, -3).power);
    EXPECT_NEAR(p, analytic(l, 0.02f, 0.003f).power, analytic(l, 0.02f, 0.003f).power * 1e-3);
    // The block stays as captured, for the figures and the waveform drawn after.
    EXPECT_TRUE(std::equal(v.begin(), v.end(), ch1));
    EXPECT_TRUE(std::equal(i.begin(), i.end(), ch2));
}

namespace {

// The shift's reduction at its edges: half a block either way, whole
// blocks, the ends of int; one result in (-n/2, n/2] for every way in.
TEST(ReduceShift, NearerEquivalentWithinHalfABlock)
{
    struct Case {
        int s, n, want;
    } cases[] = {
        {0, 2205, 0},         {1, 2205, 1},         {-1, 2205, -1},
        {1102, 2205, 1102},   {-1102, 2205, -1102}, {1103, 2205, -1102},
        {-1103, 2205, 1102},  {2204, 2205, -1},     {-2204, 2205, 1},
        {2205, 2205, 0},      {-2205, 2205, 0},     {2206, 2205, 1},
        {-2206, 2205, -1},    {3307, 2205, 1102},   {3308, 2205, -1102},
        {-3307, 2205, -1102}, {-3308, 2205, 1102},  {2147483647, 2205, 1072},
        {-2147483647 - 1, 2205, -1073},
        // An even block: half of it either way is the same shift, +n/2.
        {2, 4, 2},            {-2, 4, 2},           {3, 4, -1},
        {-3, 4, 1},           {6, 4, 2},
    };
    for (const auto &c : cases) {
        int r = reduce_shift(c.s, c.n);
        EXPECT_EQ(r, c.want) << c.s << " mod " << c.n;
        EXPECT_GT(2L * r, -(long)c.n) << c.s;
        EXPECT_LE(2L * r, (long)c.n) << c.s;
    }
}

}  // namespace
