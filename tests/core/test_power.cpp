// The power reading and the small array functions, against analytic values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "power.h"
#include "shared.h"
#include "wave.h"

namespace {

const double kPi = 3.14159265358979323846;

// Fills one block with sines of three whole 60 Hz periods around the zero
// level 32768, as the sound card delivers them.
void fill_block(double av, double ai, double phase, double off1 = 32768.0,
                double off2 = 32768.0)
{
    wave v = {av, 0, 60}, i = {ai, -phase * 180 / kPi, 60};
    v.offset = off1;
    i.offset = off2;
    for (int k = 0; k < npts3c; k++) {
        ch1[k] = (float)v.sample(k, 44100.0);
        ch2[k] = (float)i.sample(k, 44100.0);
    }
}

struct Calib {
    float vf, cf;
    int ps;
};

void set_calib(Calib c)
{
    vfact = c.vf;
    curfact = c.cf;
    pshift = c.ps;
}

std::vector<float> ramp(int n)
{
    std::vector<float> a(n);
    for (int k = 0; k < n; k++)
        a[k] = (float)k;
    return a;
}

} // namespace

TEST(ComputePower, SinePairsGiveAnalyticMeanProduct)
{
    struct Case {
        double av, ai, phase;
        Calib c;
    } cases[] = {
        {10000, 8000, 0.0, {0.01f, 0.002f, 0}},
        {10000, 8000, kPi / 3, {0.01f, 0.002f, 0}},
        {20000, 3000, kPi / 4, {0.5f, 0.25f, 0}},
        {15000, 15000, 2.0, {1e-3f, 7e-3f, 0}},
        {30000, 100, 0.1, {1.0f, 1.0f, 0}},
    };
    for (const auto &cs : cases) {
        fill_block(cs.av, cs.ai, cs.phase);
        set_calib(cs.c);
        double expect = fabs(cs.av * cs.ai / 2.0 * cos(cs.phase) * cs.c.vf * cs.c.cf);
        float p = compute_power();
        EXPECT_NEAR(p, expect, expect * 1e-4 + 1e-6)
            << "av " << cs.av << " ai " << cs.ai << " phase " << cs.phase;
    }
}

TEST(ComputePower, ShiftCompensatesProbeDelay)
{
    // The current lags by 5 samples; a shift of -5 brings it back in phase.
    double lag = 2.0 * kPi * 60.0 * 5 / 44100.0;
    fill_block(10000, 10000, lag);
    set_calib({1.0f, 1.0f, -5});
    EXPECT_NEAR(compute_power(), 10000.0 * 10000.0 / 2.0, 10000.0 * 10000.0 / 2.0 * 1e-4);

    fill_block(10000, 10000, lag);
    set_calib({1.0f, 1.0f, 0});
    double uncorrected = 10000.0 * 10000.0 / 2.0 * cos(lag);
    EXPECT_NEAR(compute_power(), uncorrected, uncorrected * 1e-4);
}

TEST(ComputePower, NegativeMeanProductGivesItsMagnitude)
{
    fill_block(10000, 8000, kPi);   // current reversed
    set_calib({0.01f, 0.002f, 0});
    float p = compute_power();
    EXPECT_GT(p, 0.0f);
    EXPECT_NEAR(p, 10000.0 * 8000.0 / 2.0 * 0.01 * 0.002, 0.01);
}

TEST(ComputePower, FlatVoltageGivesExactlyZero)
{
    fill_block(0, 12000, 0.3);
    for (int k = 0; k < npts3c; k++)
        ch1[k] = 32768.0f;
    set_calib({3.0f, 5.0f, 7});
    EXPECT_EQ(compute_power(), 0.0f);
}

TEST(ComputePower, EachBlockUsesItsOwnMeans)
{
    set_calib({1.0f, 1.0f, 0});
    fill_block(1000, 1000, 0.0, 32768.0, 32768.0);
    float first = compute_power();
    fill_block(1000, 1000, 0.0, 20000.0, 45000.0);
    float second = compute_power();
    EXPECT_NEAR(second, first, first * 1e-4);
    EXPECT_NEAR(second, 500000.0, 50.0);
}

TEST(ShiftPhase, RotatesCircularly)
{
    const int n = npts3c;
    struct Case {
        int s;
        int effective;   // the rotation actually applied
    } cases[] = {
        {0, 0}, {1, 1}, {-1, -1}, {2, 2}, {-2, -2}, {100, 100}, {-100, -100},
        {2204, 2204}, {-2204, -2204}, {2205, 0}, {-2205, 0},
        {2206, 1}, {-2206, -1}, {4410, 0}, {5000, 5000 % 2205}, {-5000, -(5000 % 2205)},
        {1000000, 1000000 % 2205}, {-2147483647, -(2147483647 % 2205)},
        {(int)(-2147483647 - 1), (int)((-2147483647 - 1) % 2205)},
    };
    for (const auto &cs : cases) {
        // Guard cells on both sides catch a write outside the array.
        std::vector<float> buf(n + 2, -1.0f);
        auto r = ramp(n);
        std::copy(r.begin(), r.end(), buf.begin() + 1);
        shift_phase(n, buf.data() + 1, cs.s);
        EXPECT_EQ(buf[0], -1.0f) << cs.s;
        EXPECT_EQ(buf[n + 1], -1.0f) << cs.s;
        for (int k = 0; k < n; k++) {
            int from = ((k - cs.effective) % n + n) % n;
            ASSERT_EQ(buf[k + 1], (float)from) << "s " << cs.s << " k " << k;
        }
    }
}

TEST(ShiftPhase, OneMovesLastToFrontAndMinusOneFirstToBack)
{
    auto a = ramp(npts3c);
    shift_phase(npts3c, a.data(), 1);
    EXPECT_EQ(a[0], 2204.0f);
    EXPECT_EQ(a[1], 0.0f);
    EXPECT_EQ(a[2204], 2203.0f);
    auto b = ramp(npts3c);
    shift_phase(npts3c, b.data(), -1);
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(b[2204], 0.0f);
}

TEST(ShiftPhase, ArraysLongerThanScratch)
{
    const int n = 5000;
    for (int s : {3000, -3000, 4999, -4999, 17}) {
        auto a = ramp(n);
        shift_phase(n, a.data(), s);
        for (int k = 0; k < n; k++)
            ASSERT_EQ(a[k], (float)(((k - s) % n + n) % n)) << s;
    }
}

TEST(ArrayExtremes, Rules)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> a;
        int count;
        float max, min;
    } cases[] = {
        {{1.0f, 5.0f, 2.0f}, 3, 5.0f, 1.0f},
        {{7.5f, 5.0f, 2.0f}, 0, 7.5f, 7.5f},      // count 0: element 0
        {{1.0f, 5.0f, 2.0f}, -1, -inf, inf},      // negative count
        {{1.0f, 5.0f, 9.0f}, 2, 5.0f, 1.0f},      // only the first count elements
        {{-3.0f, -1.0f, -2.0f}, 3, -1.0f, -3.0f},
        {{nan, 4.0f, 2.0f}, 3, 4.0f, 2.0f},       // NaN never taken
        {{3.0f, nan, 2.0f}, 3, 3.0f, 2.0f},
        {{nan}, 1, -inf, inf},
    };
    for (const auto &cs : cases) {
        EXPECT_EQ(maxarr(cs.a.data(), cs.count), cs.max) << "count " << cs.count;
        EXPECT_EQ(minarr(cs.a.data(), cs.count), cs.min) << "count " << cs.count;
    }
}

TEST(ArrayExtremes, PairRulesReturnSecondOnTiesAndNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // +0 and -0 compare equal: the second argument must come back.
    EXPECT_TRUE(std::signbit(mymax(0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(mymax(-0.0f, 0.0f)));
    EXPECT_TRUE(std::signbit(mymin(0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(mymin(-0.0f, 0.0f)));
    EXPECT_EQ(mymax(2.0f, 2.0f), 2.0f);
    EXPECT_EQ(mymax(nan, 3.0f), 3.0f);
    EXPECT_TRUE(std::isnan(mymax(3.0f, nan)));
    EXPECT_EQ(mymin(nan, 3.0f), 3.0f);
    EXPECT_TRUE(std::isnan(mymin(3.0f, nan)));
    EXPECT_EQ(mymax(1.0f, 2.0f), 2.0f);
    EXPECT_EQ(mymax(2.0f, 1.0f), 2.0f);
    EXPECT_EQ(mymin(1.0f, 2.0f), 1.0f);
    EXPECT_EQ(mymin(2.0f, 1.0f), 1.0f);
}
