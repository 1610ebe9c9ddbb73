#include "meter.h"
#include "reading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Cycles of 45 to 65 Hz are 678 to 980 frames. A crossing sooner than
// mincyc after the last is noise; a voltage with none for maxcyc frames
// has no mains, and the meter counts it in pieces of that length so that
// every sample still reaches a row.
const int mincyc = 600;
const int maxcyc = 1100;
const long long ringmask = METER_RING - 1;
static_assert((METER_RING & (METER_RING - 1)) == 0, "the ring's size is a power of two");

// Below this amplitude (sample units) the voltage shows no mains.
const double minamp = 60;
// The offsets follow the whole cycles' means with this weight, about two
// seconds: a card's offset is steady, while a load that switches inside a
// cycle moves that cycle's mean of the current. Over whole cycles of the
// voltage only the voltage's offset enters the power.
const double offweight = 0.01;

// tarnoke's block: the calibration's shift is taken as the reading takes
// it over a block of this many samples.
const int shift_block = 2205;

void new_row(meter *m, long long start)
{
    memset(&m->row, 0, sizeof m->row);
    m->row.start = m->row.end = start;
    m->row.pmin = m->row.qmin = INFINITY;
    m->row.pmax = m->row.qmax = -INFINITY;
    m->row_cycles_all = 0;
}

void new_cycle(meter *m, long long start)
{
    m->cstart = start;
    m->after_gap = false;
    m->cn = 0;
    m->sv = m->si = m->svi = m->svv = m->sii = 0;
}

// Closes the cycle in progress, which ends before frame end; whole is
// true when it ran from one crossing to the next.
void end_cycle(meter *m, long long end, bool whole, double cycle_s)
{
    int n = m->cn;
    if (n > 0) {
        double mv = m->sv / n, mi = m->si / n;
        // Only a whole cycle's mean is the offset; pieces of a cycle
        // (a gap's edges, no mains) keep the running estimate.
        if (whole) {
            // The first whole cycle replaces the start's guess.
            double w = m->whole_seen ? offweight : 1;
            m->voff += w * (mv - m->voff);
            m->ioff += w * (mi - m->ioff);
            m->whole_seen = true;
        }
        double vo = m->voff, io = m->ioff;
        double pu = m->svi / n - io * mv - vo * mi + vo * io;
        double vv = m->svv / n - 2 * vo * mv + vo * vo;
        // The swing that sets the crossing's band: a sine's peak from its
        // RMS, which is near enough for a band of a quarter of it.
        double amp = std::sqrt(2 * (vv > 0 ? vv : 0));
        m->vamp = m->vamp == 0 ? amp : m->vamp + 0.25 * (amp - m->vamp);
        double ii = m->sii / n - 2 * io * mi + io * io;
        double dt = (double)n / METER_RATE;
        double p = pu * m->vfact * m->curfact;
        double pc = m->sign ? p : std::fabs(p);
        meter_row &r = m->row;
        if (pc >= 0)
            r.e_in += pc * dt;
        else
            r.e_out += -pc * dt;
        r.v2 += (vv > 0 ? vv : 0) * m->vfact * m->vfact * dt;
        r.i2 += (ii > 0 ? ii : 0) * m->curfact * m->curfact * dt;
        r.seconds += dt;
        if (whole) {
            r.cycles++;
            r.cycle_time += cycle_s;
        }
        // A row's extremes come from its whole cycles; pieces count only
        // when it has none.
        double &lo = whole ? r.pmin : r.qmin, &hi = whole ? r.pmax : r.qmax;
        if (pc < lo)
            lo = pc;
        if (pc > hi)
            hi = pc;
        m->row_cycles_all++;
    }
    new_cycle(m, end);
}

// Leaves out the piece of a cycle in progress that a gap cut: its mean
// over part of a cycle is no cycle's power (a steady load's would read up
// to a tenth of a cycle's energy off), so its time joins the row's gap.
void drop_piece(meter *m, long long end)
{
    m->row.gap += (double)m->cn / METER_RATE;
    new_cycle(m, end);
}

// The cycles nearest 200 ms at the frequency of a cycle of period_s.
int window_cycles(double period_s)
{
    int n = (int)std::lround(0.2 / period_s);
    return n < 1 ? 1 : n > harm_maxcycles ? harm_maxcycles : n;
}

// A crossing at fractional frame `at` (between frames k - 1 and k) ends
// the window's cycle; a window of enough cycles is analysed and a new one
// starts there. Before frame k is added.
void window_crossing(meter *m, double at, long long k, bool whole, double cycle_s)
{
    if (!m->plan)
        return;
    if (whole && m->wn > 0) {
        m->wcycles++;
        if (m->wcycles >= window_cycles(cycle_s)) {
            harmonics h;
            double t1 = at - (double)(k - 1) + (m->wn - 1);
            harm_span(m->plan, m->wv, m->wi, m->wn, m->wt0, t1, m->wcycles, (float)m->vfact,
                      (float)m->curfact, &h);
            if (h.cycles > 0) {
                meter_row &r = m->row;
                for (int o = 0; o < NHARM; o++) {
                    r.hv2[o] += (double)h.v[o] * h.v[o];
                    r.hi2[o] += (double)h.i[o] * h.i[o];
                }
                r.dpf_sum += h.dpf;
                r.hwin++;
            }
            m->wn = 0;
        }
    } else {
        m->wn = 0;
    }
    if (m->wn == 0) {
        // The new window holds the frame before the crossing, for the
        // resampling between the two.
        m->wcycles = 0;
        m->wv[0] = m->rv[(k - 1) & ringmask];
        m->wi[0] = m->ri[(k - 1 - m->pshift) & ringmask];
        m->wn = 1;
        m->wt0 = at - (double)(k - 1);
    }
}

void window_break(meter *m)
{
    m->wn = 0;
    m->wcycles = 0;
}

// One paired sample: voltage frame k with current frame k - pshift.
// Returns true when a cycle ended before it.
bool take(meter *m, long long k, int v, int i)
{
    bool ended = false;
    double x = v - m->voff;
    bool mains = m->vamp >= minamp;
    if (mains && x < -m->vamp / 4)
        m->armed = true;
    bool cross = mains && m->armed && x >= 0 && m->xprev < 0;
    if (!m->started) {
        // The first row begins at the first crossing, so that it holds
        // whole cycles like every other; a voltage without one begins
        // counting after the longest cycle.
        if (!cross && k < m->start_by) {
            m->xprev = x;
            return false;
        }
        m->started = true;
        new_cycle(m, k);
        // A gap before the start (a fault in the first cycles) stays told.
        double gap = m->row.gap;
        new_row(m, k);
        m->row.gap = gap;
        if (cross) {
            double at = (double)(k - 1) + (-m->xprev) / (x - m->xprev);
            window_crossing(m, at, k, false, 0);
            m->last_cross = at;
        }
        m->armed = false;
        cross = false;
    }
    // After a break any crossing starts the chain again; within one, a
    // crossing sooner than the shortest cycle is noise.
    if (cross && (m->cn >= mincyc || m->last_cross < 0)) {
        // The crossing lies between the previous frame and this one.
        double at = (double)(k - 1) + (-m->xprev) / (x - m->xprev);
        bool whole = m->last_cross >= 0;
        double cycle_s = whole ? (at - m->last_cross) / METER_RATE : 0;
        if (m->after_gap)
            drop_piece(m, k);
        else
            end_cycle(m, k, whole, cycle_s);
        window_crossing(m, at, k, whole, cycle_s);
        m->last_cross = at;
        m->armed = false;
        ended = true;
    } else if (m->cn >= maxcyc) {
        end_cycle(m, k, false, 0);
        window_break(m);
        m->last_cross = -1;
        m->armed = false;
        ended = true;
    }
    if (m->wn > 0) {
        if (m->wn < METER_WINDOW) {
            m->wv[m->wn] = (float)v;
            m->wi[m->wn] = (float)i;
            m->wn++;
        } else {
            window_break(m);
        }
    }
    m->xprev = x;
    m->cn++;
    m->sv += v;
    m->si += i;
    m->svi += (double)v * i;
    m->svv += (double)v * v;
    m->sii += (double)i * i;
    return ended;
}

}  // namespace

void meter_init(meter *m, double vfact, double curfact, int pshift, bool sign, int every)
{
    memset(m, 0, sizeof *m);
    m->vfact = vfact;
    m->curfact = curfact;
    m->pshift = reduce_shift(pshift, shift_block);
    m->sign = sign;
    m->every = every;
    m->fpos = m->pshift > 0 ? m->pshift : 0;
    m->last_cross = -1;
    new_cycle(m, m->fpos);
    new_row(m, m->fpos);
}

void meter_harmonics(meter *m, harm_plan *plan)
{
    m->plan = plan;
    window_break(m);
}

void meter_put(meter *m, const int16_t *lr, int n)
{
    // In at most two runs, each up to the ring's end.
    while (n > 0) {
        int at = (int)(m->fin & ringmask);
        int run = std::min(n, METER_RING - at);
        int16_t *v = m->rv + at, *c = m->ri + at;
        for (int k = 0; k < run; k++) {
            v[k] = lr[2 * k];
            c[k] = lr[2 * k + 1];
        }
        lr += 2 * run;
        n -= run;
        m->fin += run;
    }
}

void meter_gap(meter *m, double seconds)
{
    // The piece of a cycle before the gap, and the one after it up to the
    // first crossing, are parts of cycles: their time is part of the gap.
    // Without mains (no crossing at all) nothing is a cycle, and the piece
    // counts as such pieces do. Frames waiting for a partner across the
    // gap are lost with it, and so are the first after it that would pair
    // with frames before it.
    if (m->last_cross >= 0 || m->after_gap)
        drop_piece(m, m->fpos);
    else
        end_cycle(m, m->fpos, false, 0);
    window_break(m);
    m->last_cross = -1;
    m->armed = false;
    long long next = m->fin + (m->pshift > 0 ? m->pshift : 0);
    double lost = (double)(m->fin - m->fpos) + (m->pshift > 0 ? m->pshift : 0);
    m->row.gap += seconds + (lost > 0 ? lost / METER_RATE : 0);
    m->fpos = next;
    m->cstart = next;
    m->after_gap = true;
}

// The offsets and the voltage's swing, from the middle of the swings of
// the longest cycle's frames: the crossings need them from the first frame.
void first_guess(meter *m)
{
    int vmin = 32767, vmax = -32768, imin = 32767, imax = -32768;
    for (long long k = m->fpos; k < m->fpos + maxcyc; k++) {
        int v = m->rv[k & ringmask], i = m->ri[(k - m->pshift) & ringmask];
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
        imin = std::min(imin, i);
        imax = std::max(imax, i);
    }
    m->voff = (vmin + vmax) / 2.0;
    m->ioff = (imin + imax) / 2.0;
    m->vamp = (vmax - vmin) / 2.0;
    m->have_off = true;
    m->start_by = m->fpos + maxcyc;
}


namespace {

// The frames from k on that hold no event (a crossing, the longest
// cycle's end, the end of the frames or of the ring's run): they only
// add to the cycle's sums. Keeps the crossing's state up to date, so that
// take() finds the event where the scan stopped.
int quiet_run(meter *m, long long k, long long last)
{
    long long vi = k & ringmask, ii = (k - m->pshift) & ringmask;
    long long lim = std::min({last - k, (long long)METER_RING - vi, (long long)METER_RING - ii,
                              (long long)(maxcyc - m->cn)});
    if (lim <= 0)
        return 0;
    const int16_t *v = m->rv + vi;
    const double off = m->voff, thr = -m->vamp / 4;
    bool armed = m->armed;
    double xprev = m->xprev;
    int n = 0;
    if (m->vamp < minamp) {
        n = (int)lim;
    } else {
        // In whole counts: v - off < thr is v < low, v - off >= 0 is v >= zero.
        const int zero = (int)std::ceil(off), low = (int)std::ceil(off + thr);
        // The same in the samples' own width, for the vector test.
        const int16_t zero16 = (int16_t)std::clamp(zero, -32768, 32767);
        const int16_t low16 = (int16_t)std::clamp(low, -32768, 32767);
        const bool any = m->last_cross < 0;
        bool below = xprev < 0;
        // Blocks of 16 frames without what is looked for (a frame under
        // the band while not armed, a rising edge while armed) are passed
        // over in one vector test; a block with one is stepped through.
        const int B = 16;
        int step_to = 0;
        while (n < lim) {
            if (n >= step_to && n + B <= lim && n > 0) {
                const int16_t *w = v + n;
                int16_t hit = 0;
                if (!armed) {
                    for (int t = 0; t < B; t++)
                        hit |= (int16_t)(w[t] < low16);
                } else {
                    for (int t = 0; t < B; t++)
                        hit |= (int16_t)((w[t] >= zero16) & (w[t - 1] < zero16));
                }
                if (!hit) {
                    n += B;
                    below = v[n - 1] < zero;
                    continue;
                }
                step_to = n + B;
            }
            int x = v[n];
            if (x < low)
                armed = true;
            else if (armed && x >= zero && below && (any || m->cn + n >= mincyc))
                break;
            below = x < zero;
            n++;
        }
    }
    if (n > 0)
        xprev = v[n - 1] - off;
    m->armed = armed;
    m->xprev = xprev;
    return n;
}

// Adds n event-free frames from k to the cycle's sums and the window.
void add_run(meter *m, long long k, int n)
{
    const int16_t *v = m->rv + (k & ringmask), *c = m->ri + ((k - m->pshift) & ringmask);
    // A run is at most the longest cycle: single precision holds its sums
    // to 1e-7, and four lanes take them at once; the cycle adds them in
    // double.
    float sv = 0, si = 0, svi = 0, svv = 0, sii = 0;
#pragma omp simd reduction(+ : sv, si, svi, svv, sii)
    for (int t = 0; t < n; t++) {
        float a = v[t], b = c[t];
        sv += a;
        si += b;
        svi += a * b;
        svv += a * a;
        sii += b * b;
    }
    m->sv += (double)sv;
    m->si += (double)si;
    m->svi += (double)svi;
    m->svv += (double)svv;
    m->sii += (double)sii;
    m->cn += n;
    if (m->wn > 0) {
        if (m->wn + n > METER_WINDOW) {
            window_break(m);
            return;
        }
        for (int t = 0; t < n; t++) {
            m->wv[m->wn + t] = v[t];
            m->wi[m->wn + t] = c[t];
        }
        m->wn += n;
    }
}

}  // namespace

bool meter_next_row(meter *m, long long cut, meter_row *out)
{
    long long last = m->fin + (m->pshift < 0 ? m->pshift : 0);    // exclusive
    if (!m->have_off) {
        if (last - m->fpos < maxcyc)
            return false;
        first_guess(m);
    }
    while (m->fpos < last) {
        long long k = m->fpos;
        if (m->started) {
            int n = quiet_run(m, k, last);
            if (n > 0) {
                add_run(m, k, n);
                m->fpos += n;
                continue;
            }
        }
        int v = m->rv[k & ringmask];
        int i = m->ri[(k - m->pshift) & ringmask];
        bool ended = take(m, k, v, i);
        m->fpos++;
        bool due = m->every > 0 ? m->row_cycles_all >= m->every : k >= cut;
        if (ended && due && m->row.seconds > 0) {
            // The sample just taken begins the next cycle and the next row.
            m->row.end = k;
            *out = m->row;
            new_row(m, k);
            return true;
        }
    }
    return false;
}

bool meter_flush(meter *m, meter_row *out)
{
    // Rows that end on the way (rows of `every` cycles) come first.
    if (meter_next_row(m, m->fin + 1, out))
        return true;
    // The row in progress with the cycles it has completed; the piece of
    // the cycle under way is no cycle's power, and a stop just after a
    // row leaves nothing to write.
    if (m->row.seconds <= 0)
        return false;
    m->row.end = m->cstart;
    *out = m->row;
    new_row(m, m->cstart);
    return true;
}

meter_values meter_read(const meter *m, const meter_row &r)
{
    meter_values x;
    double t = r.seconds;
    double e = r.e_in - r.e_out;
    x.power = t > 0 ? e / t : 0;
    x.vrms = t > 0 ? std::sqrt(r.v2 / t) : 0;
    x.irms = t > 0 ? std::sqrt(r.i2 / t) : 0;
    x.apparent = x.vrms * x.irms;
    x.pf = x.apparent > 0 ? x.power / x.apparent : 0;
    // Rounding can put a steady load's ratio a hair past 1.
    if (x.pf > 1)
        x.pf = 1;
    if (x.pf < -1)
        x.pf = -1;
    x.freq = r.cycle_time > 0 ? r.cycles / r.cycle_time : 0;
    // Pieces of cycles (a start, a gap, no mains) count only in a row
    // without a whole cycle: a piece's mean is not a cycle's power.
    bool whole = r.cycles > 0;
    double lo = whole ? r.pmin : r.qmin, hi = whole ? r.pmax : r.qmax;
    x.pmin = std::isfinite(lo) ? lo : x.power;
    x.pmax = std::isfinite(hi) ? hi : x.power;
    meter_spectrum(r.hwin, r.hv2, r.hi2, r.dpf_sum, m->sign, &x);
    return x;
}

void meter_spectrum(int hwin, const double *hv2, const double *hi2, double dpf_sum, bool sign,
                    meter_values *x)
{
    if (hwin > 0) {
        for (int o = 0; o < NHARM; o++) {
            x->vh[o] = (float)std::sqrt(hv2[o] / hwin);
            x->ih[o] = (float)std::sqrt(hi2[o] / hwin);
        }
        double v2 = 0, i2 = 0;
        for (int o = 1; o < NHARM; o++) {
            v2 += hv2[o];
            i2 += hi2[o];
        }
        // THD of the interval: from the orders' RMS over its windows.
        x->vthd = hv2[0] > 0 ? 100 * std::sqrt(v2 / hv2[0]) : 0;
        x->ithd = hi2[0] > 0 ? 100 * std::sqrt(i2 / hi2[0]) : 0;
        x->dpf = dpf_sum / hwin;
        if (!sign)
            x->dpf = std::fabs(x->dpf);
    } else {
        for (int o = 0; o < NHARM; o++)
            x->vh[o] = x->ih[o] = NAN;
        x->vthd = x->ithd = x->dpf = NAN;
    }
}
