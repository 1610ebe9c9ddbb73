// Dips, swells and interruptions through Urms(1/2): each found once, its
// edges within half a cycle, its extreme within 0.5 % of declared; clean
// mains give none; the aggregation's intervals sit on the clock's ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "qsynth.h"

namespace {

const double W0 = 1800000000;   // a wall time on a 10-minute tick

// The lowest (or highest) Urms(1/2) of the ideal signal: sin(wt) at
// amplitude 1, r from t0 to t1; the windows are the cycles that start at
// each of its crossings. In % of the undisturbed RMS.
double ideal_extreme(double f, double t0, double t1, double r, bool swell)
{
    const double w = 2 * M_PI * f, h = 0.5 / f;
    auto integ = [w](double a, double b) {  // of sin² over [a, b]
        return (b - a) / 2 - (std::sin(2 * w * b) - std::sin(2 * w * a)) / (4 * w);
    };
    double best = swell ? 0 : 1e9;
    for (long k = (long)std::floor(t0 / h) - 3; k <= (long)std::ceil(t1 / h) + 3; k++) {
        double a = k * h, b = a + 2 * h;
        double lo = std::max(a, t0), hi = std::min(b, t1);
        double in = hi > lo ? integ(lo, hi) : 0;
        double ms = (integ(a, b) - in + r * r * in) / (2 * h);
        double u = std::sqrt(2 * ms) * 100;
        best = swell ? std::max(best, u) : std::min(best, u);
    }
    return best;
}

struct evcase {
    double hz, rate, level;     // level: the voltage during the event, % of declared
};

}  // namespace

// Every level at both mains frequencies, half a cycle to 5 s, from a zero
// crossing and from a peak.
TEST(QualityEvents, TableOfDipsSwellsAndInterruptions)
{
    const double levels[] = {89, 70, 40, 6, 3, 0, 112, 120, 140};
    const double cycles[] = {0.5, 1, 2.5, 10, 50, 250};
    int found = 0, none = 0, skipped = 0;
    char worst_case[96] = "";
    double worst_long = 0;     // of the events of 2.5 cycles and more
    double worst_edge = 0, worst_extreme = 0;
    for (double hz : {50.0, 60.0}) {
        const double rate = hz == 50 ? 48000 : 44100;
        const double declared = hz == 50 ? 230 : 120;
        for (double level : levels)
            for (double cyc : cycles)
                for (double deg : {0.0, 90.0}) {
                    const double t0 = 1.0 + deg / 360 / hz, dur = cyc / hz, t1 = t0 + dur;
                    const bool swell = level > 100;
                    const double r = level / 100;
                    char what[96];
                    snprintf(what, sizeof what, "%g Hz, %g %% for %g cycles from %g deg", hz,
                             level, cyc, deg);
                    SCOPED_TRACE(what);
                    const double ext = ideal_extreme(hz, t0, t1, r, swell);
                    const double thr = swell ? QUAL_SWELL : QUAL_DIP;
                    if (std::fabs(ext - thr) < 0.5) {
                        skipped++;
                        continue;
                    }
                    const bool expect = swell ? ext > thr : ext < thr;
                    auto q = make_quality(declared, hz, rate);
                    qsig g;
                    g.rate = rate;
                    g.f = hz;
                    g.volts = declared;
                    g.amp = [=](double t) { return t >= t0 && t < t1 ? r : 1.0; };
                    std::vector<qual_event> ev;
                    run_signal(g, W0 + 5, t1 + 1.0, {q.get()}, [&] {
                        for (auto &o : drain(q.get()))
                            if (o.type == QO_EVENT)
                                ev.push_back(o.ev);
                    });
                    if (!expect) {
                        EXPECT_EQ(ev.size(), 0u) << "ideal extreme " << ext << " %";
                        none++;
                        continue;
                    }
                    ASSERT_EQ(ev.size(), 1u) << "ideal extreme " << ext << " %";
                    found++;
                    const qual_event &e = ev[0];
                    int kind = swell ? QK_SWELL : ext < QUAL_INTERRUPTION ? QK_INTERRUPTION : QK_DIP;
                    if (std::fabs(ext - QUAL_INTERRUPTION) > 0.5) {
                        EXPECT_EQ(e.kind, kind);
                    }
                    const double half = 0.5 / hz;
                    EXPECT_NEAR(e.start - W0 - 5, t0, half);
                    EXPECT_NEAR(e.end - W0 - 5, t1, half);
                    EXPECT_NEAR(e.extreme_pct, ext, 0.5);
                    EXPECT_NEAR(e.extreme, ext / 100 * declared, 0.005 * declared);
                    EXPECT_STREQ(e.name, "L1");
                    double edge = std::max(std::fabs(e.start - W0 - 5 - t0), std::fabs(e.end - W0 - 5 - t1)) / half;
                    if (edge > worst_edge)
                        snprintf(worst_case, sizeof worst_case, "%s", what);
                    worst_edge = std::max(worst_edge, edge);
                    worst_extreme = std::max(worst_extreme, std::fabs(e.extreme_pct - ext));
                    // A step inside a half cycle is placed within it by the
                    // half cycle's own mean square, once the event is long
                    // enough to show the levels on both sides.
                    if (cyc >= 2.5) {
                        EXPECT_LT(edge, 0.2);
                        worst_long = std::max(worst_long, edge);
                    }
                }
    }
    printf("events: %d found, %d rightly none, %d within 0.5 %% of a threshold; worst edge "
           "%.2f half cycle (%s), %.3f for 2.5 cycles and more; worst extreme %.3f %% of declared\n",
           found, none, skipped, worst_edge, worst_case, worst_long, worst_extreme);
    EXPECT_GT(found, 150);
}

// Ten minutes of mains with 1 % noise and 5 % THD: no event, and the
// aggregation's values where they belong.
TEST(QualityEvents, CleanMainsTenMinutesNoEvent)
{
    for (double hz : {50.0, 60.0}) {
        SCOPED_TRACE(hz);
        const double declared = hz == 50 ? 230 : 120, rate = 44100;
        auto q = make_quality(declared, hz, rate);
        qsig g;
        g.rate = rate;
        g.f = hz;
        g.volts = declared;
        g.noise = 0.01;
        g.harm = {{3, 0.04}, {5, 0.03}};
        int events = 0, tenmin = 0, n150 = 0, nfreq = 0;
        double v10 = 0, end10 = 0;
        // From 5 s before a tick to 605 s after: one whole 10-minute interval.
        run_signal(g, W0 - 5, 610, {q.get()}, [&] {
            for (auto &o : drain(q.get())) {
                if (o.type == QO_EVENT)
                    events++;
                if (o.type == QO_150) {
                    n150++;
                    EXPECT_FALSE(o.flagged);
                }
                if (o.type == QO_FREQ) {
                    nfreq++;
                    EXPECT_NEAR(o.value, hz, 0.001);
                    EXPECT_FALSE(o.flagged);
                }
                if (o.type == QO_10MIN && o.start >= W0 - 1) {
                    tenmin++;
                    v10 = o.value;
                    end10 = o.end;
                    EXPECT_FALSE(o.flagged);
                    EXPECT_NEAR(o.seconds, 600, 0.05);
                    EXPECT_NEAR(o.fmin, hz, 0.001);
                    EXPECT_NEAR(o.fmax, hz, 0.001);
                    EXPECT_LT(o.pst, 0.3);      // the noise's own flicker
                }
            }
        });
        EXPECT_EQ(events, 0);
        EXPECT_EQ(tenmin, 1);
        // 10 minutes of 150-cycle values (3 s each), and the 10-s values.
        EXPECT_NEAR(n150, 610 / 3.0, 3);
        EXPECT_NEAR(nfreq, 60, 1);
        // The RMS with its harmonics and noise.
        EXPECT_NEAR(v10, declared * std::sqrt(1 + 0.0016 + 0.0009 + 0.0001), 0.001 * declared);
        EXPECT_NEAR(end10, W0 + 600, 0.5 / hz);
    }
}

// The intervals on the clock's ticks: a dip flags the 150-cycle value and
// the 10-minute value it fell in, and nothing after them.
TEST(QualityEvents, AggregationFlagsAndTicks)
{
    auto q = make_quality(230, 50, 48000);
    qsig g;
    g.rate = 48000;
    const double dip0 = 20, dip1 = 20.1;        // s into the run
    g.amp = [=](double t) { return t >= dip0 && t < dip1 ? 0.5 : 1.0; };
    std::vector<qual_out> all;
    // 10 minutes and a bit, from 30 s before a tick.
    run_signal(g, W0 - 30, 660, {q.get()}, [&] {
        for (auto &o : drain(q.get()))
            all.push_back(o);
    });
    int flagged150 = 0, flagged10m = 0, tenmin = 0, events = 0;
    const double tdip = W0 - 30 + dip0;
    for (auto &o : all) {
        if (o.type == QO_EVENT)
            events++;
        if (o.type == QO_150 && o.flagged) {
            flagged150++;
            EXPECT_GE(o.end, tdip);
            EXPECT_LE(o.end, tdip + 3.1);
        }
        if (o.type == QO_10MIN) {
            tenmin++;
            // Ends on a tick (the first half cycle past it).
            EXPECT_NEAR(std::remainder(o.end, 600), 0, 0.011);
            if (o.flagged)
                flagged10m++;
            if (o.start < W0 - 1) {
                EXPECT_TRUE(o.flagged);
                EXPECT_NEAR(o.seconds, 30, 0.05);
            } else {
                EXPECT_FALSE(o.flagged);
                EXPECT_NEAR(o.seconds, 600, 0.05);
            }
        }
    }
    EXPECT_EQ(events, 1);
    EXPECT_EQ(flagged150, 1);
    EXPECT_EQ(tenmin, 2);
    EXPECT_EQ(flagged10m, 1);
}

// A gap in the signal ends the event in progress there: nothing is held
// across the break, and the next event is found as ever.
TEST(QualityEvents, GapEndsTheEventInProgress)
{
    auto q = make_quality(230, 50, 48000);
    qsig g;
    g.rate = 48000;
    g.amp = [](double t) { return t >= 1 ? 0.3 : 1.0; };
    run_signal(g, W0 + 5, 2, {q.get()});
    quality_gap(q.get());
    g.amp = [](double t) { return t >= 1 && t < 1.2 ? 1.3 : 1.0; };
    run_signal(g, W0 + 10, 2, {q.get()});
    auto out = drain(q.get());
    std::vector<qual_event> ev;
    for (auto &o : out)
        if (o.type == QO_EVENT)
            ev.push_back(o.ev);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, QK_DIP);
    EXPECT_NEAR(ev[0].start, W0 + 6, 0.01);
    EXPECT_NEAR(ev[0].end, W0 + 7, 0.02);
    EXPECT_NEAR(ev[0].extreme_pct, 30, 0.5);
    EXPECT_EQ(ev[1].kind, QK_SWELL);
    EXPECT_NEAR(ev[1].start, W0 + 11, 0.01);
    EXPECT_NEAR(ev[1].end, W0 + 11.2, 0.01);
    EXPECT_NEAR(ev[1].extreme_pct, 130, 0.5);
}
