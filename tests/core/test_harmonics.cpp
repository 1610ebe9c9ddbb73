// Harmonics, THD and displacement power factor against the values the
// blocks were made with (synth.h), across the mains frequencies an
// analyser meets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "harmonics.h"
#include "reading.h"
#include "synth.h"

namespace {

const double kV = 20000, kI = 9000;     // fundamentals' amplitudes, counts
const float kVf = 0.0163f, kCf = 0.0021f;

// The cycles nearest 200 ms.
int window(double f)
{
    return (int)std::lround(0.2 * f);
}

struct Fixture {
    harm_plan *p = harm_plan_make();
    ~Fixture() { harm_plan_free(p); }
};

// The RMS each order should read over a window of the given cycles: its
// subgroup holds the tones on its bin and the two beside it (three cycles
// or more), root-sum-square.
std::vector<double> expected(const Wave &w, double fact, int cycles)
{
    std::vector<double> e(NHARM, 0.0);
    int side = cycles >= 3 ? 1 : 0;
    for (const tone &t : w.tones) {
        long b = std::lround(t.order * cycles), h = std::lround((double)b / cycles);
        if (h >= 1 && h <= NHARM && std::labs(b - h * cycles) <= side) {
            double rms = t.amplitude / std::sqrt(2.0) * fact;
            e[h - 1] += rms * rms;
        }
    }
    for (double &x : e)
        x = std::sqrt(x);
    return e;
}

double thd_of(const std::vector<double> &e)
{
    double s = 0.0;
    for (int h = 1; h < NHARM; h++)
        s += e[h] * e[h];
    return 100.0 * std::sqrt(s) / e[0];
}

// Each order within 0.5 % of its value or 0.05 % of the fundamental,
// whichever is larger.
void expect_orders(const float *got, const std::vector<double> &want, const std::string &what)
{
    for (int h = 0; h < NHARM; h++) {
        double tol = std::fmax(0.005 * want[h], 0.0005 * want[0]);
        EXPECT_NEAR(got[h], want[h], tol) << what << " order " << h + 1;
    }
}

// Random phases for all but the fundamental.
void scramble(Wave &w, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> deg(0.0, 360.0);
    for (tone &t : w.tones)
        if (t.order != 1)
            t.phase_deg = deg(rng);
}

struct Signal {
    const char *name;
    Wave v, i;          // the current's fundamental phase gives the displacement
};

std::vector<Signal> signals(int cycles)
{
    Wave rectifier{{}, 0.7};
    for (int n = 1; n <= 49; n += 2)
        rectifier.tones.push_back({(double)n, kI / n, n == 1 ? -15.0 : 0.0});
    // In the middle of the bins between orders 7 and 8: in no subgroup. One
    // bin above the 11th: in the 11th's subgroup.
    double inter = 7 + (double)(cycles / 2) / cycles, beside = 11 + 1.0 / cycles;
    return {
        {"pure sine", {{{1, kV, 0}}, 0.7}, {{{1, kI, -37}}, 0.7}},
        {"3rd and 5th",
         {{{1, kV, 0}, {3, kV * 0.04, 0}, {5, kV * 0.025, 0}}, 0.7},
         {{{1, kI, -25}, {3, kI * 0.3, 0}, {5, kI * 0.12, 0}}, 0.7}},
        {"rectifier", {{{1, kV, 0}, {3, kV * 0.02, 0}, {5, kV * 0.03, 0}}, 0.7}, rectifier},
        {"interharmonic",
         {{{1, kV, 0}}, 0.7},
         {{{1, kI, -60}, {5, kI * 0.1, 0}, {inter, kI * 0.08, 0}, {beside, kI * 0.04, 0}}, 0.7}},
    };
}

} // namespace

// Every signal at every frequency, from a random start: the orders, THD,
// displacement power factor and the cycles taken.
TEST(Harmonics, SignalsAcrossMainsFrequencies)
{
    Fixture fx;
    ASSERT_NE(fx.p, nullptr);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> start(0.0, 360.0);
    for (double f : {45.0, 49.8, 50.0, 50.2, 59.8, 60.0, 65.0}) {
        int cycles = window(f);
        // Room for the window from whichever crossing comes first.
        int n = (int)((cycles + 1.1) * kRate / f);
        for (Signal s : signals(cycles)) {
            std::string what = std::string(s.name) + " at " + std::to_string(f) + " Hz";
            scramble(s.v, rng);
            scramble(s.i, rng);
            double st = start(rng);
            auto v = synth(s.v, f, st, n, 0.0, rng);
            auto i = synth(s.i, f, st, n, 0.0, rng);
            harmonics h;
            harm_block(fx.p, v.data(), i.data(), n, kVf, kCf, 0, &h);
            ASSERT_EQ(h.cycles, cycles) << what;

            auto ev = expected(s.v, kVf, cycles), ei = expected(s.i, kCf, cycles);
            expect_orders(h.v, ev, what + " voltage");
            expect_orders(h.i, ei, what + " current");
            EXPECT_NEAR(h.vthd, thd_of(ev), 0.05) << what;
            EXPECT_NEAR(h.ithd, thd_of(ei), 0.05) << what;
            if (std::string(s.name) == "pure sine") {
                EXPECT_LT(h.vthd, 0.05) << what;
                EXPECT_LT(h.ithd, 0.05) << what;
            }
            double phase = s.i.tones[0].phase_deg;
            EXPECT_NEAR(h.dpf, std::cos(phase * kPi / 180.0), 0.001) << what;

            // The current read the other way round: power flows back.
            harmonics back;
            harm_block(fx.p, v.data(), i.data(), n, kVf, -kCf, 0, &back);
            EXPECT_NEAR(back.dpf, -h.dpf, 1e-6) << what;
            EXPECT_EQ(back.ithd, h.ithd) << what;
        }
    }
}

// Orders 1-50 hold all of a signal with nothing above the 50th: their
// root-sum-square is the reading's RMS over the same block, with the
// current running ahead as the calibrated shift takes out.
TEST(Harmonics, OrdersAddUpToTheReadingsRms)
{
    Fixture fx;
    std::mt19937 rng(5);
    for (double f : {50.0, 59.8}) {
        Wave v{{{1, kV, 0}, {3, kV * 0.05, 40}, {11, kV * 0.02, 200}, {50, kV * 0.01, 10}}, 0.7};
        Wave i{{{1, kI, -30}, {3, kI * 0.5, 70}, {7, kI * 0.2, 300}, {49, kI * 0.05, 90}}, 0.7};
        // Half a cycle to spare: both take the same whole cycles.
        int n = (int)((window(f) + 0.5) * kRate / f);
        const int shift = 4;
        auto sv = synth(v, f, 33.0, n, 0.0, rng);
        auto si = synth(i, f, 33.0, n, shift, rng);
        reading r = compute_reading(sv.data(), si.data(), n, kVf, kCf, shift);
        harmonics h;
        harm_block(fx.p, sv.data(), si.data(), n, kVf, kCf, shift, &h);
        ASSERT_EQ(h.cycles, window(f));
        double vs = 0.0, is = 0.0;
        for (int k = 0; k < NHARM; k++) {
            vs += (double)h.v[k] * h.v[k];
            is += (double)h.i[k] * h.i[k];
        }
        EXPECT_NEAR(std::sqrt(vs), r.vrms, r.vrms * 0.001) << f << " Hz";
        EXPECT_NEAR(std::sqrt(is), r.irms, r.irms * 0.001) << f << " Hz";
        // The shift paired the current's fundamental back to its -30°.
        EXPECT_NEAR(h.dpf, std::cos(30 * kPi / 180.0), 0.001) << f << " Hz";
    }
}

// tarnoke's block of 2205 frames holds two and a half cycles of 50 Hz: two
// are analysed, from any start.
TEST(Harmonics, TarnokeBlockTakesTwoCyclesAt50Hz)
{
    Fixture fx;
    std::mt19937 rng(9);
    Wave v{{{1, kV, 0}, {3, kV * 0.04, 0}}, 0.7};
    Wave i{{{1, kI, -20}, {5, kI * 0.3, 0}}, 0.7};
    for (double st = 0.0; st < 360.0; st += 7.3) {
        auto sv = synth(v, 50.0, st, 2205, 0.0, rng);
        auto si = synth(i, 50.0, st, 2205, 0.0, rng);
        harmonics h;
        harm_block(fx.p, sv.data(), si.data(), 2205, kVf, kCf, 0, &h);
        ASSERT_EQ(h.cycles, 2) << "start " << st;
        expect_orders(h.v, expected(v, kVf, 2), "voltage");
        expect_orders(h.i, expected(i, kCf, 2), "current");
        EXPECT_NEAR(h.ithd, 30.0, 0.05);
        EXPECT_NEAR(h.dpf, std::cos(20 * kPi / 180.0), 0.001);
    }
}

// No periodic voltage, no analysis; a channel without a fundamental has no
// THD.
TEST(Harmonics, NothingToAnalyse)
{
    Fixture fx;
    std::mt19937 rng(3);
    const int n = 9300;     // ten cycles from the first crossing fit
    Wave sine{{{1, kV, 0}}, 0.7};
    struct Case {
        const char *what;
        Wave v, i;
        int cycles;
    } cases[] = {
        {"silence", {{}, 0}, sine, 0},
        {"noise for a voltage", {{}, 3000}, sine, 0},
        {"no current", sine, {{}, 0}, 10},
        {"current of noise under a count", sine, {{}, 0.3}, 10},
    };
    for (const Case &c : cases) {
        auto v = synth(c.v, 50.0, 0.0, n, 0.0, rng);
        auto i = synth(c.i, 50.0, 0.0, n, 0.0, rng);
        harmonics h;
        harm_block(fx.p, v.data(), i.data(), n, kVf, kCf, 0, &h);
        EXPECT_EQ(h.cycles, c.cycles) << c.what;
        EXPECT_EQ(h.i[0], 0.0f) << c.what;
        EXPECT_EQ(h.ithd, 0.0f) << c.what;
        EXPECT_EQ(h.dpf, 0.0f) << c.what;
        if (c.cycles == 0)
            for (int k = 0; k < NHARM; k++)
                ASSERT_EQ(h.v[k], 0.0f) << c.what;
        else
            EXPECT_NEAR(h.v[0], kV / std::sqrt(2.0) * kVf, kV * kVf * 1e-3) << c.what;
    }
}

// A span given directly: 14 cycles of 65 Hz between two known rising
// crossings; spans the plan cannot take read as nothing.
TEST(Harmonics, SpanOfFourteenCyclesAndSpansOutOfReach)
{
    Fixture fx;
    std::mt19937 rng(21);
    const double f = 65.0, per = kRate / f;
    Wave v{{{1, kV, 0}, {7, kV * 0.03, 50}}, 0.7};
    Wave i{{{1, kI, 45}, {13, kI * 0.2, 80}}, 0.7};
    int n = (int)(15 * per);
    // Start 100° into the cycle: the next rising crossing is 260° on.
    auto sv = synth(v, f, 100.0, n, 0.0, rng);
    auto si = synth(i, f, 100.0, n, 0.0, rng);
    double t0 = per * 260.0 / 360.0, t1 = t0 + 14 * per;
    harmonics h;
    harm_span(fx.p, sv.data(), si.data(), n, t0, t1, 14, kVf, kCf, &h);
    EXPECT_EQ(h.cycles, 14);
    expect_orders(h.v, expected(v, kVf, 14), "voltage");
    expect_orders(h.i, expected(i, kCf, 14), "current");
    EXPECT_NEAR(h.ithd, 20.0, 0.05);
    EXPECT_NEAR(h.dpf, std::cos(45 * kPi / 180.0), 0.001);

    struct Bad {
        const char *what;
        double t0, t1;
        int cycles;
    } bad[] = {
        {"too many cycles", t0, t0 + (harm_maxcycles + 1) * per / 2, harm_maxcycles + 1},
        {"no cycles", t0, t1, 0},
        {"past the end", t0 + per, t1 + per, 14},
        {"before the start", -1.0, t1, 14},
        {"backwards", t1, t0, 14},
    };
    for (const Bad &b : bad) {
        harm_span(fx.p, sv.data(), si.data(), n, b.t0, b.t1, b.cycles, kVf, kCf, &h);
        EXPECT_EQ(h.cycles, 0) << b.what;
        EXPECT_EQ(h.v[0], 0.0f) << b.what;
    }
}

// A second current on the voltage of the previous span (no voltage given)
// reads exactly as a span given both, at every length of window.
TEST(Harmonics, CurrentOnThePreviousVoltageReadsAlike)
{
    Fixture fx;
    std::mt19937 rng(5);
    const double f = 49.6, per = kRate / f;
    Wave v{{{1, kV, 0}, {5, kV * 0.04, 20}}, 0.7};
    Wave a{{{1, kI, 30}, {3, kI * 0.3, 10}}, 0.7};
    Wave b{{{1, kI * 0.4, -70}, {11, kI * 0.1, 60}}, 0.7};
    int n = (int)((harm_maxcycles + 2) * per);
    auto sv = synth(v, f, 100.0, n, 0.0, rng);
    auto sa = synth(a, f, 100.0, n, 0.0, rng);
    auto sb = synth(b, f, 100.0, n, 0.0, rng);
    double t0 = per * 260.0 / 360.0;
    for (int cycles = 1; cycles <= harm_maxcycles; cycles++) {
        double t1 = t0 + cycles * per;
        harmonics both, first, again;
        harm_span(fx.p, sv.data(), sb.data(), n, t0, t1, cycles, kVf, -kCf, &both);
        harm_span(fx.p, sv.data(), sa.data(), n, t0, t1, cycles, kVf, kCf, &first);
        harm_span(fx.p, nullptr, sb.data(), n, t0, t1, cycles, kVf, -kCf, &again);
        SCOPED_TRACE(cycles);
        ASSERT_EQ(both.cycles, cycles);
        ASSERT_NE(first.i[0], again.i[0]);
        for (int o = 0; o < NHARM; o++) {
            EXPECT_EQ(both.v[o], again.v[o]) << o;
            EXPECT_EQ(both.i[o], again.i[o]) << o;
        }
        EXPECT_EQ(both.vthd, again.vthd);
        EXPECT_EQ(both.ithd, again.ithd);
        EXPECT_EQ(both.dpf, again.dpf);
        EXPECT_EQ(again.cycles, cycles);
    }
}

// THD counts orders 2 to 50: a tone at the 50th alone is all of it.
// The high orders come through the resampling whole: its cubic loses at
// most 0.07 % of a tone, where a straight line between the samples lost
// 0.3 to 0.6 % of orders 40 to 50 here.
TEST(Harmonics, HighOrdersHeldThroughTheResampling)
{
    Fixture fx;
    std::mt19937 rng(29);
    for (double f : {45.0, 50.0, 60.0, 65.0}) {
        for (int order : {30, 40, 47, 50}) {
            std::string what = "order " + std::to_string(order) + " at " + std::to_string(f) +
                               " Hz";
            const double share = 0.1;
            Wave v{{{1, kV, 0}, {(double)order, kV * share, 35}}, 0};
            Wave i{{{1, kI, -20}}, 0};
            // A span between two known crossings: a strong high order moves
            // the crossings the block would find.
            int cycles = window(f);
            double per = kRate / f;
            int n = (int)((cycles + 1.5) * per);
            auto sv = synth(v, f, 123.0, n, 0.0, rng);
            auto si = synth(i, f, 123.0, n, 0.0, rng);
            double t0 = per * (360.0 - 123.0) / 360.0;
            harmonics h;
            harm_span(fx.p, sv.data(), si.data(), n, t0, t0 + cycles * per, cycles, kVf, kCf, &h);
            ASSERT_EQ(h.cycles, cycles) << what;
            double want = kV * share / std::sqrt(2.0) * kVf;
            EXPECT_NEAR(h.v[order - 1], want, want * 0.001) << what;
            EXPECT_NEAR(h.vthd, 100 * share, 100 * share * 0.001) << what;
        }
    }
}
