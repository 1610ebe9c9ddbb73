// The flickermeter against the standard's own test points (IEC
// 61000-4-15 Ed. 2): the sinusoidal and rectangular fluctuations that
// read Pinst 1 (Tables 1 and 2, within 8 %) and the rectangular changes a
// minute that read Pst 1 (Table 5, within 5 %), for the 230 V lamp on 50 Hz
// and the 120 V lamp on 60 Hz; steady mains read no flicker; Plt is the
// cube root of the mean cube of the 2 hours' Pst values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "qsynth.h"

namespace {

const double W0 = 1800000000;   // on a 2-hour tick

struct point {
    double fm, dvv;             // modulation frequency (Hz), relative change (%)
};

// A fluctuation of relative change dvv (%) at fm Hz on the fundamental.
std::function<double(double)> fluctuation(double fm, double dvv, bool rect)
{
    const double m = dvv / 200;
    if (rect)
        return [=](double t) { return std::fmod(t * fm, 1.0) < 0.5 ? 1 + m : 1 - m; };
    return [=](double t) { return 1 + m * std::sin(2 * M_PI * fm * t); };
}

std::vector<double> fms(bool rect, bool sixty)
{
    std::vector<double> f;
    for (double x = 0.5; x <= 8.01; x += 0.5)
        f.push_back(x);
    f.push_back(8.8);
    for (double x = 9.5; x <= 12.01; x += 0.5)
        f.push_back(x);
    if (!rect) {
        for (double x = 13; x <= 25; x++)
            f.push_back(x);
        f.push_back(100.0 / 3);
        if (sixty)
            f.push_back(40);
        return f;
    }
    for (double x = 13; x <= 21; x++)
        f.push_back(x);
    f.push_back(21.5);
    for (double x = 22; x <= 25; x++)
        f.push_back(x);
    for (double x : {25.5, 28.0, 30.5, 100.0 / 3})
        f.push_back(x);
    if (sixty) {
        f.push_back(37);
        f.push_back(40);
    }
    return f;
}

// Tables 1a/1b (sinusoidal) and 2a/2b (rectangular): % for Pinst = 1.
const std::vector<double> sin230 = {
    2.325, 1.397, 1.067, 0.879, 0.747, 0.645, 0.564, 0.497, 0.442, 0.396, 0.357, 0.325, 0.3,
    0.280, 0.265, 0.256, 0.250, 0.254, 0.261, 0.271, 0.283, 0.298, 0.314, 0.351, 0.393, 0.438,
    0.486, 0.537, 0.590, 0.646, 0.704, 0.764, 0.828, 0.894, 0.964, 1.037, 2.128};
const std::vector<double> sin120 = {
    2.453, 1.465, 1.126, 0.942, 0.815, 0.717, 0.637, 0.570, 0.514, 0.466, 0.426, 0.393, 0.366,
    0.346, 0.332, 0.323, 0.321, 0.329, 0.341, 0.355, 0.373, 0.394, 0.417, 0.469, 0.528, 0.592,
    0.660, 0.734, 0.811, 0.892, 0.977, 1.067, 1.160, 1.257, 1.359, 1.464, 2.570, 4.393};
const std::vector<double> rect230 = {
    0.509, 0.467, 0.429, 0.398, 0.370, 0.352, 0.342, 0.332, 0.312, 0.291, 0.268, 0.248, 0.231,
    0.216, 0.207, 0.199, 0.196, 0.199, 0.203, 0.212, 0.222, 0.233, 0.245, 0.272, 0.308, 0.341,
    0.376, 0.411, 0.446, 0.497, 0.553, 0.585, 0.592, 0.612, 0.680, 0.743, 0.764, 0.806, 0.915,
    0.847, 1.671};
const std::vector<double> rect120 = {
    0.598, 0.548, 0.503, 0.469, 0.439, 0.419, 0.408, 0.394, 0.373, 0.348, 0.324, 0.302, 0.283,
    0.269, 0.258, 0.253, 0.252, 0.258, 0.266, 0.278, 0.292, 0.308, 0.324, 0.367, 0.411, 0.457,
    0.509, 0.575, 0.626, 0.688, 0.746, 0.815, 0.837, 0.851, 0.946, 1.067, 1.088, 1.072, 1.383,
    1.602, 1.823, 1.304, 3.451};

struct lampcase {
    const char *what;
    double volts, hz;
    bool rect;
    const std::vector<double> *dvv;
};

// Table 5: rectangular changes a minute that read Pst = 1.
const double cpm[] = {1, 2, 7, 39, 110, 1620, 4000};
const double t5_230[] = {2.715, 2.191, 1.450, 0.894, 0.722, 0.407, 2.343};
const double t5_120[] = {3.181, 2.564, 1.694, 1.040, 0.844, 0.548, 4.837};

// The 10-minute result that covers a whole interval from W0.
qual_out whole_interval(quality *q, const qsig &g)
{
    qual_out got{};
    got.pst = NAN;
    run_signal(g, W0 - 40, 645, {q}, [&] {
        for (auto &o : drain(q))
            if (o.type == QO_10MIN && std::fabs(o.start - W0) < 0.1)
                got = o;
    });
    return got;
}

}  // namespace

TEST(Flicker, PinstOneAtTheTablePoints)
{
    const lampcase cases[] = {
        {"230 V 50 Hz sinusoidal", 230, 50, false, &sin230},
        {"120 V 60 Hz sinusoidal", 120, 60, false, &sin120},
        {"230 V 50 Hz rectangular", 230, 50, true, &rect230},
        {"120 V 60 Hz rectangular", 120, 60, true, &rect120},
    };
    for (const lampcase &c : cases) {
        std::vector<double> f = fms(c.rect, c.hz == 60);
        ASSERT_EQ(f.size(), c.dvv->size()) << c.what;
        double lo = 9, hi = 0;
        for (size_t k = 0; k < f.size(); k++) {
            const double rate = 8000;
            auto q = make_quality(c.volts, c.hz, rate);
            qsig g;
            g.rate = rate;
            g.f = c.hz;
            g.volts = c.volts;
            g.amp = fluctuation(f[k], (*c.dvv)[k], c.rect);
            // 20 s for the filters to settle, then 10 s measured.
            run_signal(g, W0 + 100, 30, {q.get()});
            double p = q->flk.pinst_max;
            EXPECT_NEAR(p, 1.0, 0.08) << c.what << ", " << f[k] << " Hz, " << (*c.dvv)[k] << " %";
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        printf("%s: Pinst max from %.3f to %.3f over %zu points\n", c.what, lo, hi, f.size());
    }
}

TEST(Flicker, PstOneAtTheRectangularChangesAMinute)
{
    for (int lamp : {230, 120}) {
        const double volts = lamp, hz = lamp == 230 ? 50 : 60;
        const double *dvv = lamp == 230 ? t5_230 : t5_120;
        double lo = 9, hi = 0;
        for (int k = 0; k < 7; k++) {
            double c = cpm[k];
            if (k == 6)
                c = hz == 50 ? 4000 : 4800;
            const double rate = 4000;
            auto q = make_quality(volts, hz, rate);
            qsig g;
            g.rate = rate;
            g.f = hz;
            g.volts = volts;
            g.amp = fluctuation(c / 120, dvv[k], true);
            qual_out o = whole_interval(q.get(), g);
            EXPECT_NEAR(o.pst, 1.0, 0.05) << lamp << " V lamp, " << c << " changes/min";
            EXPECT_FALSE(o.flagged);
            lo = std::min(lo, o.pst);
            hi = std::max(hi, o.pst);
        }
        printf("%d V lamp: Pst from %.3f to %.3f over the 7 points of Table 5\n", lamp, lo, hi);
    }
}

TEST(Flicker, SteadyMainsReadNoFlicker)
{
    for (int lamp : {230, 120}) {
        const double hz = lamp == 230 ? 50 : 60;
        auto q = make_quality(lamp, hz, 44100);
        qsig g;
        g.rate = 44100;
        g.f = hz;
        g.volts = lamp;
        g.harm = {{3, 0.04}, {5, 0.03}};
        qual_out o = whole_interval(q.get(), g);
        EXPECT_LT(o.pst, 0.05) << lamp;
        EXPECT_GE(o.pst, 0) << lamp;
        printf("%d V steady with 5 %% THD: Pst %.4f\n", lamp, o.pst);
    }
}

// Two hours at a reduced rate: Pst near 1 and 2 in turn, one Plt on the
// 2-hour tick made of the twelve. The run starts 40 s before the tick
// before: that tick has no Plt, the one interval it closes being 40 s.
TEST(Flicker, PltOfTwoHours)
{
    const double rate = 4000;
    auto q = make_quality(230, 50, rate);
    qsig g;
    g.rate = rate;
    auto one = fluctuation(39.0 / 120, 0.894, true), two = fluctuation(39.0 / 120, 2 * 0.894, true);
    g.amp = [=](double t) {
        double s = t - 40;      // from the first tick
        return s >= 0 && (long)(s / 600) % 2 == 1 ? two(t) : one(t);
    };
    std::vector<double> pst;
    std::vector<qual_out> plt;
    run_signal(g, W0 - 40, 7200 + 45, {q.get()}, [&] {
        for (auto &o : drain(q.get())) {
            if (o.type == QO_10MIN && o.start >= W0 - 0.1)
                pst.push_back(o.pst);
            if (o.type == QO_PLT)
                plt.push_back(o);
        }
    });
    ASSERT_EQ(pst.size(), 12u);
    ASSERT_EQ(plt.size(), 1u);
    EXPECT_EQ(plt[0].npst, 12);
    EXPECT_NEAR(plt[0].end, W0 + 7200, 0.02);
    double cube = 0;
    for (size_t k = 0; k < pst.size(); k++) {
        EXPECT_NEAR(pst[k], k % 2 ? 2.0 : 1.0, k % 2 ? 0.1 : 0.05) << k;
        cube += pst[k] * pst[k] * pst[k];
    }
    EXPECT_NEAR(plt[0].value, std::cbrt(cube / 12), 1e-9);
    EXPECT_NEAR(plt[0].value, std::cbrt(4.5), 0.05 * std::cbrt(4.5));
    printf("Plt %.3f (expected %.3f)\n", plt[0].value, std::cbrt(4.5));
}

// Pst weighs the smoothed percentiles of the interval's Pinst: P50s is the
// mean of P30, P50 and P80. An interval whose Pinst sits at 4 for three
// quarters of the time and at 0.25 for the rest has P80 at 0.25, where a
// P70 would still be 4 (Pst 1.428 or more).
TEST(Flicker, PstSmoothsP30P50AndP80)
{
    flicker f;
    flicker_init(&f, 1000, 230, 50);
    // The classes are 1/64 of an octave from 2^-20: 2^k begins class
    // (k + 20) * 64.
    auto cls = [](int k) { return (k + 20) * FLK_PER_OCTAVE; };
    f.hist[cls(2)] = 450000;
    f.hist[cls(-2)] = 150000;
    f.nhist = 600000;
    // Each percentile within its class, 1/64 of its octave's start wide.
    auto pst = [](double a, double b) {
        return std::sqrt(0.0314 * a + 0.0525 * a + 0.0657 * a + 0.28 * a +
                         0.08 * (a + a + b) / 3);
    };
    const double w = 1 + 1.0 / FLK_PER_OCTAVE;
    double got = flicker_pst(&f);
    EXPECT_GE(got, pst(4, 0.25));
    EXPECT_LE(got, pst(4 * w, 0.25 * w));
}
