// The events of IEC 61000-4-30's cases, each against the standard's own
// definitions applied to the ideal Urms(1/2) of the synthesized signal: the
// RMS over each cycle that commences at one of the wave's zero crossings,
// refreshed every half cycle. A dip begins below 90 % of declared and ends
// at 92 %, a swell above 110 % and at 108 %, an interruption below 5 % and
// at 7 %; a dip that holds an interruption is its parts before and after
// it. Each event must be there once, of its kind, with its edges within
// half a cycle of the signal's steps and its extreme within 0.5 % of
// declared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "polyphase.h"
#include "qsynth.h"

namespace {

const double W0 = 1800000000;   // a wall time on a 10-minute tick
const double T0 = 5;            // the signal starts T0 s after it

// A voltage's amplitude, in steps: from each time on, a level (fraction of
// the undisturbed).
struct step_at {
    double t, level;
};

struct refev {
    int kind;
    double start, end, extreme_pct;
};

// The level of steps at time t.
double level_at(const std::vector<step_at> &steps, double t)
{
    double r = 1;
    for (const step_at &s : steps)
        if (t >= s.t)
            r = s.level;
    return r;
}

// Ideal Urms(1/2) of sin(w t + phase) at amplitude steps, in % of the
// undisturbed: the windows [c + k h, c + k h + 2 h], c the first zero
// crossing at or after 0, for the seconds given. With each value, the time
// of the last step at or before its window's end (the step that an edge
// of that value belongs to).
void ideal_values(double f, double phase, const std::vector<step_at> &steps, double seconds,
                  std::vector<double> *v, std::vector<double> *edge)
{
    const double w = 2 * M_PI * f, h = 0.5 / f;
    double c = std::fmod(-phase / w, h);
    if (c < 0)
        c += h;
    auto integ = [&](double a, double b) {  // of sin²(w t + phase) over [a, b]
        return (b - a) / 2 -
               (std::sin(2 * (w * b + phase)) - std::sin(2 * (w * a + phase))) / (4 * w);
    };
    for (long k = 0; c + (double)(k + 2) * h <= seconds; k++) {
        const double a = c + (double)k * h, b = a + 2 * h;
        // The window cut at the steps inside it.
        std::vector<double> cuts = {a};
        for (const step_at &s : steps)
            if (s.t > a && s.t < b)
                cuts.push_back(s.t);
        cuts.push_back(b);
        double e = 0;
        for (size_t k = 0; k + 1 < cuts.size(); k++) {
            double r = level_at(steps, (cuts[k] + cuts[k + 1]) / 2);
            e += r * r * integ(cuts[k], cuts[k + 1]);
        }
        v->push_back(std::sqrt(std::max(0.0, 2 * e / (2 * h))) * 100);
        double at = a;
        for (const step_at &s : steps)
            if (s.t <= b)
                at = s.t;
        edge->push_back(at);
    }
}

bool past(int kind, double u, bool starting)
{
    double h = starting ? 0 : QUAL_HYSTERESIS;
    if (kind == QK_SWELL)
        return u > QUAL_SWELL - h;
    if (kind == QK_INTERRUPTION)
        return u < QUAL_INTERRUPTION + h;
    return u < QUAL_DIP + h;
}

// The standard's events of one voltage from its Urms(1/2) values, a dip
// cut into its parts outside an interruption: a part of no more than two
// values (the window passing over the interruption's edge) is none, and
// the two values of a part next to the interruption are left out of its
// residual.
std::vector<refev> reference(const std::vector<double> &v, const std::vector<double> &edge)
{
    std::vector<refev> out;
    int kind = QK_NONE;
    size_t w0 = 0;
    double start = 0, ext = NAN, lag = NAN;
    bool follows = false;
    auto begin = [&](int k, size_t i) {
        kind = k;
        w0 = i;
        start = edge[i];
        ext = lag = v[i];
        follows = false;
    };
    for (size_t i = 0; i < v.size(); i++) {
        const double u = v[i];
        if (kind == QK_NONE) {
            if (u < QUAL_INTERRUPTION)
                begin(QK_INTERRUPTION, i);
            else if (u < QUAL_DIP)
                begin(QK_DIP, i);
            else if (u > QUAL_SWELL)
                begin(QK_SWELL, i);
            continue;
        }
        const size_t n = i - w0, skip = follows ? 2 : 0;
        if (kind == QK_DIP && n >= 3 + skip)
            lag = std::fmin(lag, v[i - 3]);
        if (kind == QK_DIP && u < QUAL_INTERRUPTION) {
            if (n <= 2) {
                kind = QK_INTERRUPTION;
                ext = std::fmin(ext, u);
            } else {
                out.push_back({QK_DIP, start, edge[i], std::isfinite(lag) ? lag : ext});
                begin(QK_INTERRUPTION, i);
            }
            continue;
        }
        if (n >= skip)
            ext = kind == QK_SWELL ? std::fmax(ext, u) : std::fmin(ext, u);
        if (past(kind, u, false))
            continue;
        if (kind == QK_DIP && follows && n <= 2) {
            kind = QK_NONE;
            continue;
        }
        out.push_back({kind, start, edge[i], ext});
        if (kind == QK_INTERRUPTION && past(QK_DIP, u, false)) {
            kind = QK_DIP;
            w0 = i;
            start = edge[i];
            ext = lag = NAN;
            follows = true;
        } else {
            kind = QK_NONE;
        }
    }
    return out;
}

struct stdcase {
    const char *what;
    double hz, declared;
    std::vector<step_at> steps;     // in cycles of the mains: converted below
    double seconds;                 // of signal after the last step
};

// One voltage through the analyser, its events against the reference.
void check_case(const stdcase &c, double phase_deg, double *worst_edge, double *worst_ext)
{
    const double rate = 48000, h = 0.5 / c.hz;
    const double phase = phase_deg * M_PI / 180;
    std::vector<step_at> steps;
    for (const step_at &s : c.steps)
        steps.push_back({1.0 + s.t / c.hz, s.level});
    const double seconds = steps.back().t + c.seconds;
    std::vector<double> v, edge;
    ideal_values(c.hz, phase, steps, seconds, &v, &edge);
    std::vector<refev> want = reference(v, edge);

    auto q = make_quality(c.declared, c.hz, rate);
    qsig g;
    g.rate = rate;
    g.f = c.hz;
    g.volts = c.declared;
    g.phase = phase;
    g.amp = [&](double t) { return level_at(steps, t); };
    std::vector<qual_event> got;
    run_signal(g, W0 + T0, seconds, {q.get()}, [&] {
        for (auto &o : drain(q.get()))
            if (o.type == QO_EVENT)
                got.push_back(o.ev);
    });
    quality_gap(q.get());
    for (auto &o : drain(q.get()))
        if (o.type == QO_EVENT)
            got.push_back(o.ev);
    std::string told;
    char b[160];
    for (const refev &r : want) {
        snprintf(b, sizeof b, "want %s %.4f..%.4f %.2f %%\n", qual_kind_name(r.kind), r.start,
                 r.end, r.extreme_pct);
        told += b;
    }
    for (const qual_event &e : got) {
        snprintf(b, sizeof b, "got %s %.4f..%.4f %.2f %%\n", qual_kind_name(e.kind),
                 e.start - W0 - T0, e.end - W0 - T0, e.extreme_pct);
        told += b;
    }
    SCOPED_TRACE(told);
    if (getenv("QSTD_VERBOSE"))
        printf("%s", told.c_str());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        SCOPED_TRACE("event " + std::to_string(k));
        const qual_event &e = got[k];
        EXPECT_EQ(e.kind, want[k].kind) << qual_kind_name(e.kind);
        EXPECT_NEAR(e.start - W0 - T0, want[k].start, h);
        EXPECT_NEAR(e.end - W0 - T0, want[k].end, h);
        EXPECT_GT(e.end, e.start);
        EXPECT_NEAR(e.extreme_pct, want[k].extreme_pct, 0.5);
        *worst_edge = std::max({*worst_edge, std::fabs(e.start - W0 - T0 - want[k].start) / h,
                                std::fabs(e.end - W0 - T0 - want[k].end) / h});
        *worst_ext = std::max(*worst_ext, std::fabs(e.extreme_pct - want[k].extreme_pct));
    }
}

}  // namespace

// Dips, swells and interruptions of one voltage at both mains frequencies,
// the wave starting at several phases so that the steps fall at every
// point of a half cycle.
TEST(QualityStandard, EventsOfOneVoltageAsTheStandardDefinesThem)
{
    const double s170 = 170 * 50, s20 = 20 * 50;    // seconds in 50-Hz cycles
    const std::vector<stdcase> cases = {
        {"dip to 70 % for 10 cycles", 50, 230, {{0, 0.7}, {10, 1}}, 1},
        {"dip to 40 % for 2.5 cycles", 60, 120, {{0, 0.4}, {2.5, 1}}, 1},
        {"swell to 120 % for 50 cycles", 50, 230, {{0, 1.2}, {50, 1}}, 1},
        {"swell to 115 % at 60 Hz on 230 V", 60, 230, {{0, 1.15}, {30, 1}}, 1},
        {"interruption to 0 % for 1 s", 50, 230, {{0, 0}, {50, 1}}, 1},
        {"interruption to 3 % for 20 cycles", 60, 120, {{0, 0.03}, {20, 1}}, 1},
        {"dip to 50 % for 1 s, then 0 % for 1 s", 50, 230, {{0, 0.5}, {50, 0}, {100, 1}}, 1},
        {"0 % for 170 s, then 80 % for 20 s", 50, 230, {{0, 0}, {s170, 0.8}, {s170 + s20, 1}}, 2},
        {"0 % for 10 cycles, 60 % for 10, 0 % for 10", 50, 230,
         {{0, 0}, {10, 0.6}, {20, 0}, {30, 1}}, 1},
        {"dip to 85 % for 5 cycles", 50, 230, {{0, 0.85}, {5, 1}}, 1},
    };
    double worst_edge = 0, worst_ext = 0;
    int n = 0;
    for (const stdcase &c : cases)
        for (double deg : {0.0, 30.0, 45.0, 90.0, 135.0}) {
            SCOPED_TRACE(std::string(c.what) + ", the wave from " + std::to_string((int)deg) +
                         " deg");
            check_case(c, -deg, &worst_edge, &worst_ext);
            n++;
        }
    printf("%d cases: worst edge %.2f half cycle, worst extreme %.3f %% of declared\n", n,
           worst_edge, worst_ext);
}

// A dropout to 0 % for half a cycle from 0, 45 and 90 degrees of the
// wave: a dip whose residual is what a one-cycle window holding it reads
// (70.71 % wherever it starts, the half cycle's energy being half the
// cycle's), with its edges within half a cycle of the dropout's.
TEST(QualityStandard, HalfCycleDropout)
{
    for (double hz : {50.0, 60.0})
        for (double deg : {0.0, 45.0, 90.0}) {
            SCOPED_TRACE(std::to_string(hz) + " Hz from " + std::to_string((int)deg) + " deg");
            const double t0 = 1.0 + deg / 360 / hz, t1 = t0 + 0.5 / hz;
            std::vector<double> v, edge;
            std::vector<step_at> steps = {{t0, 0}, {t1, 1}};
            ideal_values(hz, 0, steps, 2, &v, &edge);
            std::vector<refev> want = reference(v, edge);
            ASSERT_EQ(want.size(), 1u);
            EXPECT_NEAR(want[0].extreme_pct, 100 / std::sqrt(2.0), 1e-6);
            auto q = make_quality(230, hz, 48000);
            qsig g;
            g.f = hz;
            g.amp = [&](double t) { return level_at(steps, t); };
            run_signal(g, W0 + T0, 2, {q.get()});
            std::vector<qual_event> got;
            for (auto &o : drain(q.get()))
                if (o.type == QO_EVENT)
                    got.push_back(o.ev);
            ASSERT_EQ(got.size(), 1u);
            const qual_event &e = got[0];
            EXPECT_EQ(e.kind, QK_DIP);
            EXPECT_NEAR(e.extreme_pct, want[0].extreme_pct, 0.5);
            EXPECT_NEAR(e.start - W0 - T0, t0, 0.5 / hz);
            EXPECT_NEAR(e.end - W0 - T0, t1, 0.5 / hz);
            EXPECT_GT(e.end - e.start, 0.1 / hz);
            printf("%g Hz from %3g deg: residual %.2f %% (ideal %.2f), start %+.2f ms, "
                   "end %+.2f ms, duration %.2f ms\n",
                   hz, deg, e.extreme_pct, want[0].extreme_pct, (e.start - W0 - T0 - t0) * 1e3,
                   (e.end - W0 - T0 - t1) * 1e3, (e.end - e.start) * 1e3);
        }
}

namespace {

struct phasecase {
    const char *what;
    std::vector<step_at> steps[3];      // in s
    std::vector<refev> want;            // the polyphase events
    const char *at[4];                  // the phase of each one's extreme
};

// The polyphase events by the standard's definitions, on a grid of 0.1 ms
// over each phase's reference events: a dip while any phase is in a dip or
// an interruption, an interruption while all are, a swell while any is in
// one; a dip's part shorter than a cycle next to an interruption taken in.
std::vector<refev> reference_poly(const std::vector<refev> (&ph)[3], double seconds, double hz)
{
    auto in = [&](int p, double t, int kind) {
        for (const refev &e : ph[p])
            if (t >= e.start && t < e.end &&
                (e.kind == kind || (kind == QK_DIP && e.kind == QK_INTERRUPTION)))
                return true;
        return false;
    };
    auto state = [&](double t) {
        bool any = false, all = true, swell = false;
        for (int p = 0; p < 3; p++) {
            any = any || in(p, t, QK_DIP);
            all = all && in(p, t, QK_INTERRUPTION);
            swell = swell || in(p, t, QK_SWELL);
        }
        return all ? QK_INTERRUPTION : any ? QK_DIP : swell ? QK_SWELL : QK_NONE;
    };
    std::vector<refev> out;
    const double dt = 1e-4;
    int cur = QK_NONE;
    for (double t = 0; t < seconds; t += dt) {
        int s = state(t);
        if (s == cur)
            continue;
        if (cur != QK_NONE)
            out.back().end = t;
        if (s != QK_NONE)
            out.push_back({s, t, t, NAN});
        cur = s;
    }
    // Parts shorter than a cycle next to an interruption go into it.
    for (size_t k = 0; k < out.size(); k++) {
        bool next_int = k + 1 < out.size() && out[k + 1].kind == QK_INTERRUPTION &&
                        out[k + 1].start - out[k].end < dt * 1.5;
        bool prev_int = k > 0 && out[k - 1].kind == QK_INTERRUPTION &&
                        out[k].start - out[k - 1].end < dt * 1.5;
        if (out[k].kind == QK_DIP && out[k].end - out[k].start < 1 / hz && (next_int || prev_int)) {
            if (next_int)
                out[k + 1].start = out[k].start;
            else
                out[k - 1].end = out[k].end;
            out.erase(out.begin() + (long)k);
            k--;
        }
    }
    for (refev &r : out)
        for (int p = 0; p < 3; p++)
            for (const refev &e : ph[p])
                if (e.end > r.start && e.start < r.end &&
                    (r.kind == QK_SWELL ? e.kind == QK_SWELL
                                        : r.kind == QK_INTERRUPTION ? e.kind == QK_INTERRUPTION
                                                                    : e.kind != QK_SWELL))
                    r.extreme_pct = std::isnan(r.extreme_pct)
                                        ? e.extreme_pct
                                        : r.kind == QK_SWELL ? std::max(r.extreme_pct, e.extreme_pct)
                                                             : std::min(r.extreme_pct, e.extreme_pct);
    return out;
}

}  // namespace

// Three measured phases, 120 degrees apart, each through its own analyser
// and the polyphase events made of theirs, against the standard's
// definitions applied to the reference events of each phase.
TEST(QualityStandard, ThreePhaseEvents)
{
    const double hz = 50, h = 0.5 / hz, seconds = 3;
    const phasecase cases[] = {
        {"a dip on two phases, overlapping",
         {{{1.0, 0.7}, {1.2, 1}}, {{1.05, 0.5}, {1.3, 1}}, {}},
         {{QK_DIP, 1.0, 1.3, 50}},
         {"L2"}},
        {"all three interrupted, L1 back first",
         {{{1.0, 0}, {1.5, 1}}, {{1.0, 0}, {1.6, 1}}, {{1.0, 0}, {1.6, 1}}},
         {{QK_INTERRUPTION, 1.0, 1.5, 0}, {QK_DIP, 1.5, 1.6, 0}},
         {"", ""}},
        {"one phase at 0 %: a dip of the three, not an interruption",
         {{{1.0, 0}, {1.5, 1}}, {}, {}},
         {{QK_DIP, 1.0, 1.5, 0}},
         {"L1"}},
        {"swells on two phases",
         {{{1.1, 1.12}, {1.3, 1}}, {}, {{1.0, 1.15}, {1.2, 1}}},
         {{QK_SWELL, 1.0, 1.3, 115}},
         {"L3"}},
        {"a three-phase dip to 60 %, L3 to 40 %",
         {{{1.0, 0.6}, {1.1, 1}}, {{1.0, 0.6}, {1.1, 1}}, {{1.0, 0.4}, {1.1, 1}}},
         {{QK_DIP, 1.0, 1.1, 40}},
         {"L3"}},
    };
    const char *names[3] = {"L1", "L2", "L3"};
    for (const phasecase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<refev> ref[3];
        std::unique_ptr<quality> q[3];
        qpoly poly;
        qpoly_init(&poly, names, 3, hz, 230);
        for (int p = 0; p < 3; p++) {
            std::vector<double> v, edge;
            const double phase = -2 * M_PI / 3 * p;
            ideal_values(hz, phase, c.steps[p], seconds, &v, &edge);
            ref[p] = reference(v, edge);
            q[p] = std::make_unique<quality>();
            quality_init(q[p].get(), qual_conf{230, hz, 48000, 0, names[p]});
        }
        std::vector<refev> want = reference_poly(ref, seconds, hz);
        // The reference's own sense, as the case states it.
        ASSERT_EQ(want.size(), c.want.size());
        for (size_t k = 0; k < want.size(); k++) {
            EXPECT_EQ(want[k].kind, c.want[k].kind) << k;
            EXPECT_NEAR(want[k].start, c.want[k].start, 0.001) << k;
            EXPECT_NEAR(want[k].end, c.want[k].end, 0.001) << k;
            EXPECT_NEAR(want[k].extreme_pct, c.want[k].extreme_pct, 0.5) << k;
        }
        // The three signals, a block at a time, as the logger feeds them.
        std::vector<qual_event> got, own[3];
        const long long total = (long long)(seconds * 48000);
        std::vector<float> buf(1024);
        for (long long i = 0; i < total; i += 1024) {
            int n = (int)std::min<long long>(1024, total - i);
            bool busy[3];
            double upto[3];
            for (int p = 0; p < 3; p++) {
                for (int k = 0; k < n; k++) {
                    double t = (double)(i + k) / 48000;
                    buf[k] = (float)(level_at(c.steps[p], t) * 230 * std::sqrt(2.0) *
                                     std::sin(2 * M_PI * hz * t - 2 * M_PI / 3 * p));
                }
                quality_put(q[p].get(), buf.data(), n, W0 + T0 + (double)i / 48000);
                for (auto &o : drain(q[p].get()))
                    if (o.type == QO_EVENT) {
                        own[p].push_back(o.ev);
                        qpoly_event(&poly, p, o.ev);
                    }
                busy[p] = quality_busy(q[p].get());
                upto[p] = W0 + T0 + (double)(i + n) / 48000;
            }
            qpoly_tick(&poly, busy, upto);
            qual_event e;
            while (qpoly_next(&poly, &e))
                got.push_back(e);
        }
        // Each phase's own record, as on one voltage.
        for (int p = 0; p < 3; p++) {
            ASSERT_EQ(own[p].size(), ref[p].size()) << names[p];
            for (size_t k = 0; k < ref[p].size(); k++) {
                EXPECT_EQ(own[p][k].kind, ref[p][k].kind);
                EXPECT_NEAR(own[p][k].start - W0 - T0, ref[p][k].start, h);
                EXPECT_NEAR(own[p][k].end - W0 - T0, ref[p][k].end, h);
                EXPECT_STREQ(own[p][k].name, names[p]);
                EXPECT_STREQ(own[p][k].at, names[p]);
            }
        }
        if (getenv("QSTD_VERBOSE"))
            for (const qual_event &e : got)
                printf("%s: %s %.4f..%.4f %.2f %% on %s\n", c.what, qual_kind_name(e.kind),
                       e.start - W0 - T0, e.end - W0 - T0, e.extreme_pct, e.at);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); k++) {
            SCOPED_TRACE("polyphase event " + std::to_string(k));
            const qual_event &e = got[k];
            EXPECT_EQ(e.kind, want[k].kind) << qual_kind_name(e.kind);
            EXPECT_STREQ(e.name, "L1+L2+L3");
            EXPECT_NEAR(e.start - W0 - T0, want[k].start, h);
            EXPECT_NEAR(e.end - W0 - T0, want[k].end, h);
            EXPECT_NEAR(e.extreme_pct, want[k].extreme_pct, 0.5);
            if (*c.at[k]) {
                EXPECT_STREQ(e.at, c.at[k]);
            } else {
                EXPECT_TRUE(std::string(e.at) == "L2" || std::string(e.at) == "L3" ||
                            std::string(e.at) == "L1")
                    << e.at;
            }
        }
    }
}
