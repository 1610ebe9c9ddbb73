#include "circmeter.h"
#include "sampleunit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// Works for negative frame numbers too: frame -1 falls on CM_RING - 1.
const long long ringmask = CM_RING - 1;
static_assert((CM_RING & (CM_RING - 1)) == 0, "the ring's size is a power of two");

// In 16-bit counts (a sample / 65536), below this
// amplitude the voltage shows no mains; the offsets follow whole cycles'
// means with a weight of about two seconds.
const double minamp = 60;
const double offweight = 0.01;
// Samples are held as 16-bit counts (sampleunit.h): the crossing's band
// and the harmonics' floor keep their meaning in every format.
const float count_per_sample = (float)(1 / sample_per_count);
// A sample this far from zero is at full scale: the largest of S16, and
// within a count of 16 bits of it in the wider formats.
const int32_t clip_hi = 0x7FFF0000 - 1, clip_lo = -0x7FFF0000 - 1;

// The pointer lies in the first of the slot's two copies, so up to CM_RING frames can be read on
// from it without wrapping. Writing through it reaches one copy only; the writer has to fill the
// other.
float *slot_at(circmeter *m, int slot, long long k)
{
    return m->ring.data() + (size_t)slot * 2 * CM_RING + (size_t)(k & ringmask);
}

const float *slot_at(const circmeter *m, int slot, long long k)
{
    return m->ring.data() + (size_t)slot * 2 * CM_RING + (size_t)(k & ringmask);
}

// Frame k's sample of a slot such that the frame before it lies in the
// same piece of the mirrored ring (p[-1] is frame k - 1): what a centred
// difference reads. slot_at's pointer may be a piece's first sample.
const float *with_previous(const circmeter *m, int slot, long long k)
{
    return slot_at(m, slot, k - 1) + 1;
}

// The current paired with voltage frame k, interpolated.
float current_at(const circmeter *m, const cm_pair &p, long long k)
{
    // b is the frame before a, so the result is the current at k - d0 - frac: with d0 = 2 and frac
    // = 0.25, a quarter of the way from frame k - 2 back to k - 3.
    float a = *slot_at(m, p.islot, k - p.d0), b = *slot_at(m, p.islot, k - p.d0 - 1);
    return a + p.frac * (b - a);
}

// The number of inputs outlives a row, as cm_init sets it once. The limits start at the infinities
// so that the first cycle replaces both.
void new_rows(circmeter *m, long long start)
{
    for (cm_row &r : m->row) {
        int nin = r.nin;
        memset(&r, 0, sizeof r);
        r.nin = nin;
        r.start = r.end = start;
        r.pmin = r.qmin = INFINITY;
        r.pmax = r.qmax = -INFINITY;
    }
    m->row_cycles_all = 0;
}

// Offsets, amplitude and the last crossing carry over to the next cycle. Since after_gap is
// cleared here, cm_gap has to set it after closing the piece.
void new_cycle(circmeter *m, long long start)
{
    m->cstart = start;
    m->after_gap = false;
    m->cn = 0;
    for (cm_vstate &v : m->vs)
        v.sv = v.svv = 0;
    for (cm_pair &p : m->in)
        p.si = p.sii = p.svi = 0;
}

// pc is the cycle's mean power and dt its length in seconds, so cycles of unequal length weigh by
// their time: 500 W over 0.02 s adds 10 J to e_in.
void add_cycle(cm_row &r, double pc, double dt, bool whole, double cycle_s, const double *vv,
               const double *ii)
{
    if (pc >= 0)
        r.e_in += pc * dt;
    else
        r.e_out += -pc * dt;
    for (int j = 0; j < r.nin; j++) {
        r.v2[j] += vv[j] * dt;
        r.i2[j] += ii[j] * dt;
    }
    r.seconds += dt;
    // cycle_s is the time between interpolated crossings, finer than the whole frames in dt, so
    // the frequency is taken from it.
    if (whole) {
        r.cycles++;
        r.cycle_time += cycle_s;
    }
    // Partial cycles keep limits of their own, since a mean over part of a cycle can lie far from
    // the true power. cm_read turns to them only when the row has no whole cycle.
    double &lo = whole ? r.pmin : r.qmin, &hi = whole ? r.pmax : r.qmax;
    if (pc < lo)
        lo = pc;
    if (pc > hi)
        hi = pc;
}

// A cycle of circuit c with a sample at full scale on any of its inputs
// (currents or their voltages) counts its time as clipped.
bool clipped_in(const circmeter *m, int ch, long long from, long long to)
{
    return m->clip_to[ch] > from && m->clip_at[ch] < to;
}

uint32_t count_clips(circmeter *m, int c, long long end, double dt)
{
    uint32_t chs = 0;
    // The frames put in the clipped run may be a few ms off the cycle's.
    for (int x = m->first_in[c]; x < m->first_in[c + 1]; x++) {
        const cm_pair &p = m->in[x];
        if (clipped_in(m, p.ich, m->cstart - p.d0 - 1, end - p.d0))
            chs |= 1u << p.ich;
        const cm_vstate &v = m->vs[p.vi];
        const cm_vstate &src = v.ch >= 0 ? v : m->vs[m->conf.voltages[p.vi].from];
        if (clipped_in(m, src.ch, m->cstart, end))
            chs |= 1u << src.ch;
    }
    if (chs) {
        m->row[c].clipped += dt;
        m->row[c].clipch |= chs;
    }
    return chs;
}

// Closes the cycle in progress, which ends before frame end; whole when it
// ran from one crossing of the reference to the next.
void end_cycle(circmeter *m, long long end, bool whole, double cycle_s)
{
    int n = m->cn;
    if (n > 0) {
        double w = m->whole_seen ? offweight : 1;
        for (cm_vstate &v : m->vs) {
            double mv = v.sv / n;
            if (whole)
                v.off += w * (mv - v.off);
            double vo = v.off;
            double vv = v.svv / n - 2 * vo * mv + vo * vo;
            v.mv = mv;
            v.vv = vv > 0 ? vv : 0;
        }
        double amp = std::sqrt(2 * m->vs[m->ref].vv);
        m->vamp = m->vamp == 0 ? amp : m->vamp + 0.25 * (amp - m->vamp);
        for (cm_pair &p : m->in) {
            const cm_vstate &v = m->vs[p.vi];
            double mi = p.si / n;
            if (whole)
                p.ioff += w * (mi - p.ioff);
            double vo = v.off, io = p.ioff;
            double pu = p.svi / n - io * v.mv - vo * mi + vo * io;
            double ii = p.sii / n - 2 * io * mi + io * io;
            p.p = pu * p.vf * p.cf;
            p.vv = v.vv * p.vf * p.vf;
            p.ii = (ii > 0 ? ii : 0) * p.cf * p.cf;
            // Under the starting current the input carries nothing: the
            // noise left is no power, and no export.
            p.idle = p.ii < p.start2;
            if (p.idle)
                p.p = p.ii = 0;
        }
        if (whole)
            m->whole_seen = true;
        double dt = (double)n / m->conf.rate;
        int nc = (int)m->conf.circuits.size();
        double vv[CM_MAXIN], ii[CM_MAXIN], mains_vv[CM_MAXIN], mains_ii[CM_MAXIN], mains_p = 0;
        int mains_n = 0;
        uint32_t mains_clip = 0;
        for (int c = 0; c < nc; c++) {
            double pc = 0;
            int j = 0;
            for (int x = m->first_in[c]; x < m->first_in[c + 1]; x++, j++) {
                pc += m->in[x].p;
                vv[j] = m->in[x].vv;
                ii[j] = m->in[x].ii;
            }
            if (!m->conf.sign)
                pc = std::fabs(pc);
            add_cycle(m->row[c], pc, dt, whole, cycle_s, vv, ii);
            uint32_t clip = count_clips(m, c, end, dt);
            if (m->conf.mains[c]) {
                mains_clip |= clip;
                // The grid's sum is that of its circuits as they count.
                mains_p += pc;
                for (int x = m->first_in[c]; x < m->first_in[c + 1]; x++) {
                    mains_vv[mains_n] = m->in[x].vv;
                    mains_ii[mains_n] = m->in[x].ii;
                    mains_n++;
                }
            }
        }
        if (m->nrows > nc) {
            add_cycle(m->row[nc], mains_p, dt, whole, cycle_s, mains_vv, mains_ii);
            if (mains_clip) {
                m->row[nc].clipped += dt;
                m->row[nc].clipch |= mains_clip;
            }
        }
        m->row_cycles_all++;
    }
    new_cycle(m, end);
}

// Leaves out the piece of a cycle that a gap cut (no cycle's power): its
// time joins every row's gap.
void drop_piece(circmeter *m, long long end)
{
    // cn is still the cut piece's count here; new_cycle clears it.
    for (cm_row &r : m->row)
        r.gap += (double)m->cn / m->conf.rate;
    new_cycle(m, end);
}

int window_cycles(double period_s)
{
    // 200 ms in whole cycles: 0.02 s gives 10 and 1/60 s gives 12. The upper bound is the most
    // that harm_span takes.
    int n = (int)std::lround(0.2 / period_s);
    return n < 1 ? 1 : n > harm_maxcycles ? harm_maxcycles : n;
}

// A wn of 0 marks a window as closed: add_run passes it by until window_crossing puts in its first
// frame.
void window_break(circmeter *m)
{
    for (cm_window &w : m->win)
        w.wn = w.wcycles = 0;
}

// A crossing of the reference at fractional frame `at` (between k - 1 and
// k) ends every window's cycle, before frame k is added.
void window_crossing(circmeter *m, double at, long long k, bool whole, double cycle_s)
{
    if (!m->plan)
        return;
    int nc = (int)m->conf.circuits.size();
    // The windows of circuits on one voltage span the same frames: the
    // plan keeps the voltage of the last one analysed for the next.
    int last_vi = -1, last_wn = 0, last_cycles = 0;
    double last_t0 = 0;
    for (int c = 0; c < nc; c++) {
        cm_window &w = m->win[c];
        const cm_pair &p = m->in[m->first_in[c]];
        if (whole && w.wn > 0) {
            w.wcycles++;
            if (w.wcycles >= window_cycles(cycle_s)) {
                harmonics h;
                double t1 = at - (double)(k - 1) + (w.wn - 1);
                bool again = last_vi == p.vi && last_wn == w.wn && last_t0 == w.wt0 &&
                             last_cycles == w.wcycles;
                harm_span(m->plan, again ? nullptr : w.wv.data(), w.wi.data(), w.wn, w.wt0, t1,
                          w.wcycles, (float)p.vf, (float)p.cf, &h);
                last_vi = p.vi;
                last_wn = w.wn;
                last_t0 = w.wt0;
                last_cycles = w.wcycles;
                if (h.cycles > 0) {
                    // An input under its starting current has no spectrum.
                    cm_row &r = m->row[c];
                    bool idle = p.idle;
                    for (int o = 0; o < NHARM; o++) {
                        r.hv2[o] += (double)h.v[o] * h.v[o];
                        r.hi2[o] += idle ? 0 : (double)h.i[o] * h.i[o];
                    }
                    r.dpf_sum += idle ? 0 : h.dpf;
                    r.hwin++;
                }
                w.wn = 0;
            }
        } else {
            w.wn = 0;
        }
        if (w.wn == 0) {
            w.wcycles = 0;
            w.wv[0] = *slot_at(m, m->vs[p.vi].slot, k - 1);
            w.wi[0] = current_at(m, p, k - 1);
            if (p.xon) {
                const float *v = with_previous(m, m->vs[p.vi].slot, k - 1);
                w.wi[0] -= p.xa * v[0] + p.xq * (v[1] - v[-1]);
            }
            w.wn = 1;
            w.wt0 = at - (double)(k - 1);
        }
    }
}

// n frames of a voltage and its paired current into a harmonics window;
// with AVX2 where the processor has it (the same operations per frame, no
// fused multiply-add: the same samples).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void copy_window(const float *v, const float *i0, const float *i1, float f, const float *d,
                 float xa, float xq, float *wv, float *wi, int n)
{
    if (!d) {
#pragma omp simd
        for (int t = 0; t < n; t++) {
            wv[t] = v[t];
            wi[t] = i0[t] + f * (i1[t] - i0[t]);
        }
        return;
    }
    // The pickup off each sample, d the run's centred differences.
#pragma omp simd
    for (int t = 0; t < n; t++) {
        wv[t] = v[t];
        wi[t] = i0[t] + f * (i1[t] - i0[t]) - xa * v[t] - xq * d[t];
    }
}

// One voltage's sums over n frames from k; with the pickup to take off,
// also its centred differences (kept for the currents) and their sums.
void voltage_run(circmeter *m, cm_vstate &vs, long long k, int n)
{
    const float *v = with_previous(m, vs.slot, k);
    float sv = 0, svv = 0;
#pragma omp simd reduction(+ : sv, svv)
    for (int t = 0; t < n; t++) {
        sv += v[t];
        svv += v[t] * v[t];
    }
    vs.sv += (double)sv;
    vs.svv += (double)svv;
    vs.rsv = sv;
    vs.rsvv = svv;
    if (!vs.xon)
        return;
    float *d = vs.diff.data(), sdd = 0;
#pragma omp simd reduction(+ : sdd)
    for (int t = 0; t < n; t++) {
        d[t] = v[t + 1] - v[t - 1];
        sdd += d[t] * d[t];
    }
    vs.rsdd = sdd;
    // Both telescope: the differences' sum and their products with the voltage.
    vs.rsd = ((double)v[n] + v[n - 1]) - ((double)v[0] + v[-1]);
    vs.rsvd = (double)v[n - 1] * v[n] - (double)v[-1] * v[0];
}

// Adds n frames from k to the cycle's sums and the windows: no event lies
// among them. A run is at most the longest cycle: single precision holds
// its sums to 1e-7, and the cycle adds them in double.
// A current's sums over n frames paired with voltage v: the current
// interpolated between i0 and i1, and with d (the voltage's centred
// differences, or null) its products with them. The sums are chains of
// additions, each waiting on the last: with AVX2 where the processor has
// it, twice as many go at once.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void pair_sums(const float *v, const float *i0, const float *i1, float f, const float *d, int n,
               float *out)
{
    float si = 0, sii = 0, svi = 0, sdi = 0;
    if (d) {
#pragma omp simd reduction(+ : si, sii, svi, sdi)
        for (int t = 0; t < n; t++) {
            float b = i0[t] + f * (i1[t] - i0[t]);
            si += b;
            sii += b * b;
            svi += v[t] * b;
            sdi += d[t] * b;
        }
    } else {
#pragma omp simd reduction(+ : si, sii, svi)
        for (int t = 0; t < n; t++) {
            float b = i0[t] + f * (i1[t] - i0[t]);
            si += b;
            sii += b * b;
            svi += v[t] * b;
        }
    }
    out[0] = si;
    out[1] = sii;
    out[2] = svi;
    out[3] = sdi;
}

// Adds n frames from k to the cycle's sums and the windows: no event lies
// among them. A run is at most the longest cycle: single precision holds
// its sums to 1e-7, and the cycle adds them in double.
void add_run(circmeter *m, long long k, int n)
{
    for (cm_vstate &vs : m->vs)
        voltage_run(m, vs, k, n);
    for (cm_pair &p : m->in) {
        const cm_vstate &vs = m->vs[p.vi];
        float sum[4];
        pair_sums(slot_at(m, vs.slot, k), slot_at(m, p.islot, k - p.d0),
                  slot_at(m, p.islot, k - p.d0 - 1), p.frac, p.xon ? vs.diff.data() : nullptr,
                  n, sum);
        if (p.xon) {
            // The pickup comes off the sums: b - a v - q d has them from
            // those of b, v and d; only d b is the current's own.
            const double a = p.xa, q = p.xq;
            p.si += sum[0] - a * vs.rsv - q * vs.rsd;
            p.sii += sum[1] - 2 * a * sum[2] - 2 * q * sum[3] + a * a * vs.rsvv +
                     2 * a * q * vs.rsvd + q * q * vs.rsdd;
            p.svi += sum[2] - a * vs.rsvv - q * vs.rsvd;
        } else {
            p.si += (double)sum[0];
            p.sii += (double)sum[1];
            p.svi += (double)sum[2];
        }
    }
    m->cn += n;
    if (!m->plan)
        return;
    int nc = (int)m->conf.circuits.size();
    for (int c = 0; c < nc; c++) {
        cm_window &w = m->win[c];
        if (w.wn == 0)
            continue;
        if (w.wn + n > m->window_len) {
            w.wn = w.wcycles = 0;
            continue;
        }
        const cm_pair &p = m->in[m->first_in[c]];
        const float *v = slot_at(m, m->vs[p.vi].slot, k);
        const float *i0 = slot_at(m, p.islot, k - p.d0);
        const float *i1 = slot_at(m, p.islot, k - p.d0 - 1);
        copy_window(v, i0, i1, p.frac, p.xon ? m->vs[p.vi].diff.data() : nullptr, p.xa, p.xq,
                    w.wv.data() + w.wn, w.wi.data() + w.wn, n);
        w.wn += n;
    }
}

// One frame of the reference through the crossing detector: a rising zero
// crossing counts once the voltage has been a quarter of its swing below
// zero (the band keeps noise at the falling crossing out), and a crossing
// sooner than the shortest cycle is noise. True when a cycle ended before
// the frame.
bool take(circmeter *m, long long k)
{
    bool ended = false;
    const cm_vstate &ref = m->vs[m->ref];
    double x = *slot_at(m, ref.slot, k) - ref.off;
    bool mains = m->vamp >= minamp;
    double frac = 0;
    bool cross = rising_step(&m->xing, x, mains ? m->vamp / 4 : INFINITY, &frac) && mains;
    if (!m->started) {
        // The first row begins at the first crossing, so that it holds
        // whole cycles like every other; a voltage without one begins
        // counting after the longest cycle.
        if (!cross && k < m->start_by)
            return false;
        m->started = true;
        new_cycle(m, k);
        // A gap before the start (a fault in the first cycles) stays told.
        double gap = m->row[0].gap;
        new_rows(m, k);
        for (cm_row &r : m->row)
            r.gap = gap;
        if (cross) {
            double at = (double)(k - 1) + frac;
            window_crossing(m, at, k, false, 0);
            m->last_cross = at;
        }
        rising_take(&m->xing);
        cross = false;
    }
    // After a break any crossing starts the chain again.
    if (cross && (m->cn >= m->mincyc || m->last_cross < 0)) {
        double at = (double)(k - 1) + frac;
        bool whole = m->last_cross >= 0;
        double cycle = whole ? at - m->last_cross : 0;
        double cycle_s = cycle / m->conf.rate;
        if (m->after_gap)
            drop_piece(m, k);
        else
            end_cycle(m, k, whole, cycle_s);
        if (whole)
            m->period += 0.2 * (cycle - m->period);
        window_crossing(m, at, k, whole, cycle_s);
        m->last_cross = at;
        rising_take(&m->xing);
        ended = true;
    } else if (m->cn >= m->maxcyc) {
        end_cycle(m, k, false, 0);
        window_break(m);
        m->last_cross = -1;
        rising_take(&m->xing);
        ended = true;
    }
    add_run(m, k, 1);
    return ended;
}

// The frames from k on that hold no event of the reference (a crossing,
// the longest cycle's end, the end of the frames); keeps the crossing's
// state so that take() finds the event where the scan stopped.
int quiet_run(circmeter *m, long long k, long long last)
{
    long long lim = std::min(last - k, (long long)(m->maxcyc - m->cn));
    if (lim <= 0)
        return 0;
    const cm_vstate &ref = m->vs[m->ref];
    const float *v = slot_at(m, ref.slot, k);
    const double off = ref.off, band = m->vamp / 4;
    // The detector as it stands before frame k + n: the frame where the
    // scan stops is take()'s.
    rising r = m->xing;
    int n = 0;
    if (m->vamp < minamp) {
        n = (int)lim;
    } else {
        // The vector test is looser than the scalar one in single
        // precision: it never passes over a frame the scalar test stops at.
        const float low = std::nextafter((float)(off - band), INFINITY);
        const float zlo = std::nextafter((float)off, -INFINITY);
        const float zhi = std::nextafter((float)off, INFINITY);
        const bool any = m->last_cross < 0;
        const int B = 16;
        int step_to = 0;
        while (n < lim) {
            if (n >= step_to && n + B <= lim && n > 0) {
                const float *w = v + n;
                int hit = 0;
                if (!r.armed) {
                    for (int t = 0; t < B; t++)
                        hit |= (int)(w[t] < low);
                } else {
                    for (int t = 0; t < B; t++)
                        hit |= (int)((w[t] >= zlo) & (w[t - 1] < zhi));
                }
                if (!hit) {
                    n += B;
                    r.prev = (double)v[n - 1] - off;
                    continue;
                }
                step_to = n + B;
            }
            rising next = r;
            double frac;
            if (rising_step(&next, (double)v[n] - off, band, &frac) &&
                (any || m->cn + n >= m->mincyc))
                break;
            r = next;
            n++;
        }
    }
    if (n > 0)
        r.prev = (double)v[n - 1] - off;
    m->xing = r;
    return n;
}

// The offsets and the reference's swing from the longest cycle's frames.
void first_guess(circmeter *m)
{
    for (cm_vstate &vs : m->vs) {
        const float *v = slot_at(m, vs.slot, m->fpos);
        auto mm = std::minmax_element(v, v + m->maxcyc);
        // The midpoint of the extremes: -900 and 1100 give an offset of 100, and for the reference
        // below an amplitude of 1000.
        vs.off = ((double)*mm.first + *mm.second) / 2;
    }
    {
        const float *v = slot_at(m, m->vs[m->ref].slot, m->fpos);
        auto mm = std::minmax_element(v, v + m->maxcyc);
        // take() accepts no crossing under minamp, so without a first amplitude metering could not
        // start on one.
        m->vamp = ((double)*mm.second - *mm.first) / 2;
    }
    for (cm_pair &p : m->in) {
        const float *c = slot_at(m, p.islot, m->fpos - p.d0);
        auto mm = std::minmax_element(c, c + m->maxcyc);
        p.ioff = ((double)*mm.first + *mm.second) / 2;
    }
    m->have_off = true;
    m->start_by = m->fpos + m->maxcyc;
}

// Frames from..to of channel ch held a sample at full scale: one clipped
// stretch runs on while the next comes within the longest cycle.
void mark_clip(circmeter *m, int ch, long long from, long long to)
{
    if (from > m->clip_to[ch] + m->maxcyc)
        m->clip_at[ch] = from;
    m->clip_to[ch] = to;
}

#if defined(__SSE2__)
// Channels c to c + 3 of run frames into their rings r (nullptr: a channel
// not metered), four frames at a time turned round in registers (the same
// rounding as the scalar conversion: to nearest).
void put_four(circmeter *m, const int32_t *src, long long f, int run, int c, float *const *r)
{
    const int ch = m->conf.channels;
    const __m128 scale = _mm_set1_ps(count_per_sample);
    if (!r[0] && !r[1] && !r[2] && !r[3])
        return;
    const bool all = r[0] && r[1] && r[2] && r[3];
    int k = 0;
    __m128i clip = _mm_setzero_si128();
    const __m128i hi = _mm_set1_epi32(clip_hi), lo = _mm_set1_epi32(clip_lo + 1);
    for (; k + 4 <= run; k += 4) {
        const int32_t *x = src + (size_t)k * ch + c;
        __m128i x0 = _mm_loadu_si128((const __m128i *)x);
        __m128i x1 = _mm_loadu_si128((const __m128i *)(x + ch));
        __m128i x2 = _mm_loadu_si128((const __m128i *)(x + 2 * ch));
        __m128i x3 = _mm_loadu_si128((const __m128i *)(x + 3 * ch));
        clip = _mm_or_si128(clip, _mm_or_si128(_mm_cmpgt_epi32(x0, hi), _mm_cmplt_epi32(x0, lo)));
        clip = _mm_or_si128(clip, _mm_or_si128(_mm_cmpgt_epi32(x1, hi), _mm_cmplt_epi32(x1, lo)));
        clip = _mm_or_si128(clip, _mm_or_si128(_mm_cmpgt_epi32(x2, hi), _mm_cmplt_epi32(x2, lo)));
        clip = _mm_or_si128(clip, _mm_or_si128(_mm_cmpgt_epi32(x3, hi), _mm_cmplt_epi32(x3, lo)));
        __m128 f0 = _mm_mul_ps(_mm_cvtepi32_ps(x0), scale);
        __m128 f1 = _mm_mul_ps(_mm_cvtepi32_ps(x1), scale);
        __m128 f2 = _mm_mul_ps(_mm_cvtepi32_ps(x2), scale);
        __m128 f3 = _mm_mul_ps(_mm_cvtepi32_ps(x3), scale);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        if (all) {
            _mm_storeu_ps(r[0] + k, f0);
            _mm_storeu_ps(r[1] + k, f1);
            _mm_storeu_ps(r[2] + k, f2);
            _mm_storeu_ps(r[3] + k, f3);
            continue;
        }
        if (r[0])
            _mm_storeu_ps(r[0] + k, f0);
        if (r[1])
            _mm_storeu_ps(r[1] + k, f1);
        if (r[2])
            _mm_storeu_ps(r[2] + k, f2);
        if (r[3])
            _mm_storeu_ps(r[3] + k, f3);
    }
    int32_t lane[4];
    _mm_storeu_si128((__m128i *)lane, clip);
    for (; k < run; k++)
        for (int j = 0; j < 4; j++) {
            int32_t x = src[(size_t)k * ch + c + j];
            lane[j] |= x > clip_hi || x <= clip_lo;
            if (r[j])
                r[j][k] = (float)x * count_per_sample;
        }
    for (int j = 0; j < 4; j++)
        if (lane[j] && r[j])
            mark_clip(m, c + j, f, f + run);
}
#endif

// Frames of the card's channels into their slots' rings from offset at,
// as counts: frame by frame becomes channel by channel.
void put_run(circmeter *m, const int32_t *src, long long f, int at, int run)
{
    const int ch = m->conf.channels;
    float *slot_run[CM_MAXCH];
    for (int c = 0; c < ch; c++) {
        int s = m->slot_of[c];
        slot_run[c] = s < 0 ? nullptr : m->ring.data() + (size_t)s * 2 * CM_RING + at;
    }
    int c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= ch; c += 4)
        put_four(m, src, f, run, c, slot_run + c);
#endif
    for (; c < ch; c++) {
        float *r = slot_run[c];
        if (!r)
            continue;
        bool clip = false;
        for (int k = 0; k < run; k++) {
            int32_t x = src[(size_t)k * ch + c];
            clip |= x > clip_hi || x <= clip_lo;
            r[k] = (float)x * count_per_sample;
        }
        if (clip)
            mark_clip(m, c, f, f + run);
    }
}

// The spectrum's quantities of a row from its windows' sums (hwin
// windows); the displacement power factor keeps its sign only with sign.
void read_spectrum(int hwin, const double *hv2, const double *hi2, double dpf_sum, bool sign,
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

int fail(std::string *err, const std::string &why)
{
    *err = why;
    return -1;
}

// The ring slot of card channel ch, given the next free one at first use.
int slot_for(circmeter *m, int ch)
{
    if (m->slot_of[ch] < 0)
        m->slot_of[ch] = m->nslots++;
    return m->slot_of[ch];
}

// Slots for the measured voltages (the first is the reference) and then
// for the currents: these are the card's channels that are kept.
int measured_slots(circmeter *m, std::string *err)
{
    const cm_conf &c = m->conf;
    std::fill(m->slot_of, m->slot_of + CM_MAXCH, -1);
    m->ref = -1;
    int nv = (int)c.voltages.size();
    m->vs.resize(nv);
    for (int v = 0; v < nv; v++) {
        const cm_voltage &cv = c.voltages[v];
        if (cv.from < 0) {
            if (cv.channel < 0 || cv.channel >= c.channels)
                return fail(err, "voltage " + std::to_string(v) + " on a channel beyond the frame");
            m->vs[v].slot = slot_for(m, cv.channel);
            m->vs[v].ch = cv.channel;
            if (m->ref < 0)
                m->ref = v;
        }
    }
    if (m->ref < 0)
        return fail(err, "no measured voltage");
    for (const auto &circ : c.circuits) {
        if (circ.empty() || circ.size() > CM_MAXIN)
            return fail(err, "a circuit of " + std::to_string(circ.size()) + " inputs");
        for (const cm_input &in : circ) {
            if (in.channel < 0 || in.channel >= c.channels)
                return fail(err, "a current on a channel beyond the frame");
            if (in.voltage < 0 || in.voltage >= nv)
                return fail(err, "a current paired with no voltage");
            slot_for(m, in.channel);
        }
    }
    m->nmeasured = m->nslots;
    return 0;
}

// Slots for the derived voltages, each its measured one's ring a share
// of the cycle later; *lead grows to the longest such share.
int derived_slots(circmeter *m, double maxperiod, int *lead, std::string *err)
{
    const cm_conf &c = m->conf;
    int nv = (int)c.voltages.size();
    for (int v = 0; v < nv; v++) {
        const cm_voltage &cv = c.voltages[v];
        if (cv.from < 0)
            continue;
        if (cv.from >= nv || c.voltages[cv.from].from >= 0)
            return fail(err, "a derived voltage not derived from a measured one");
        double share = std::fmod(-cv.shift / 360.0, 1.0);
        if (share < 0)
            share += 1;
        m->vs[v].src = m->vs[cv.from].slot;
        m->vs[v].lag = share;
        m->vs[v].slot = m->nslots++;
        *lead = std::max(*lead, (int)std::ceil(share * maxperiod) + 1);
    }
    return 0;
}

// One current's pairing with its voltage: its delay, factors and pickup.
int make_pair(const circmeter *m, const cm_input &in, cm_pair *out, std::string *err)
{
    const cm_conf &c = m->conf;
    cm_pair p = cm_pair();
    p.vi = in.voltage;
    p.islot = m->slot_of[in.channel];
    double d0 = std::floor(in.delay);
    p.d0 = (int)d0;
    p.frac = (float)(in.delay - d0);
    if (!std::isfinite(in.delay) || std::fabs(in.delay) > 4096)
        return fail(err, "a delay beyond 4096 samples");
    const cm_voltage &cv = c.voltages[in.voltage];
    double vfs = cv.from >= 0 ? c.voltages[cv.from].factor : cv.factor;
    p.vf = per_count(vfs);
    p.cf = per_count(in.factor);
    p.ich = in.channel;
    if (!std::isfinite(in.pickup) || !std::isfinite(in.pickup_q) ||
        std::fabs(in.pickup) > 0.1 || std::fabs(in.pickup_q) > 0.1)
        return fail(err, "a pickup beyond a tenth of the voltage");
    // The centred difference of a sine is its quarter cycle ahead times
    // 2 sin(w), w the nominal cycle's step.
    double w = 2 * M_PI * (c.mains_hz > 0 ? c.mains_hz : 50) / c.rate;
    p.xa = (float)in.pickup;
    p.xq = (float)(in.pickup_q / (2 * std::sin(w)));
    p.xon = in.pickup != 0 || in.pickup_q != 0;
    p.start2 = std::isfinite(in.start) && in.start > 0 ? in.start * in.start : 0;
    *out = p;
    return 0;
}

// The pairs of every circuit, in order; *lead and *lag grow to their
// delays' reach and *nrin counts the inputs of the mains circuits.
int make_pairs(circmeter *m, int *lead, int *lag, int *nrin, std::string *err)
{
    const cm_conf &c = m->conf;
    for (size_t ci = 0; ci < c.circuits.size(); ci++) {
        m->first_in.push_back((int)m->in.size());
        for (const cm_input &in : c.circuits[ci]) {
            cm_pair p;
            if (make_pair(m, in, &p, err) != 0)
                return -1;
            if (p.xon)
                *lag = std::max(*lag, 1);
            *lead = std::max(*lead, p.d0 + (p.frac > 0 ? 1 : 0));
            *lag = std::max(*lag, -p.d0);
            m->in.push_back(p);
        }
        if (c.mains[ci])
            *nrin += (int)c.circuits[ci].size();
    }
    for (const cm_pair &p : m->in)
        if (p.xon) {
            m->vs[p.vi].xon = true;
            m->vs[p.vi].diff.assign((size_t)m->maxcyc + 1, 0.0f);
        }
    m->first_in.push_back((int)m->in.size());
    return 0;
}

// The rings, the rows (one per circuit, and the mains' sum when nrin > 0)
// and the first cycle, from frame lead on.
void start_rows(circmeter *m, int nrin, double maxperiod, int lead, int lag)
{
    const cm_conf &c = m->conf;
    m->lead = lead;
    m->lag = lag;
    m->ring.assign((size_t)m->nslots * 2 * CM_RING, 0.0f);
    std::fill(m->clip_at, m->clip_at + CM_MAXCH, -(1LL << 60));
    std::fill(m->clip_to, m->clip_to + CM_MAXCH, -(1LL << 60));

    int nc = (int)c.circuits.size();
    m->nrows = nc + (nrin > 0 ? 1 : 0);
    m->row.resize(m->nrows);
    for (int r = 0; r < nc; r++)
        m->row[r].nin = (int)c.circuits[r].size();
    if (nrin > 0)
        m->row[nc].nin = nrin;
    m->win.resize(nc);
    m->window_len = harm_maxcycles * ((int)maxperiod + 1) + 2;
    m->fpos = lead;
    m->last_cross = -1;
    new_cycle(m, m->fpos);
    new_rows(m, m->fpos);
}

}  // namespace

int cm_init(circmeter *m, const cm_conf &conf, std::string *err)
{
    *m = circmeter();
    m->conf = conf;
    if (conf.rate < 8000 || conf.rate > 384000)
        return fail(err, "a rate of " + std::to_string(conf.rate) + " Hz is not metered");
    if (conf.channels < 1 || conf.channels > CM_MAXCH)
        return fail(err, "a frame of " + std::to_string(conf.channels) + " channels");
    if (conf.circuits.empty() || conf.voltages.empty())
        return fail(err, "no circuit or no voltage");
    if (conf.mains.size() != conf.circuits.size())
        m->conf.mains.resize(conf.circuits.size(), false);
    const cm_conf &c = m->conf;
    if (measured_slots(m, err) != 0)
        return -1;
    // The longest cycle of 45 Hz, and the bounds of a cycle: 600 to 1100
    // samples at 44100 Hz (40 to 73.5 Hz).
    double maxperiod = c.rate / 45.0;
    m->mincyc = (int)std::lround(600.0 * c.rate / 44100);
    m->maxcyc = (int)std::lround(1100.0 * c.rate / 44100);
    m->period = (double)c.rate / (c.mains_hz > 0 ? c.mains_hz : 50);
    int lead = 0, lag = 0;
    if (derived_slots(m, maxperiod, &lead, err) != 0)
        return -1;
    int nrin = 0;
    if (make_pairs(m, &lead, &lag, &nrin, err) != 0)
        return -1;
    if (nrin > CM_MAXIN)
        return fail(err, "the mains circuits have more than " + std::to_string(CM_MAXIN) +
                             " inputs");
    if (lead + lag + CM_MAXFEED + m->maxcyc + 64 > CM_RING)
        return fail(err, "the delays and derived phases reach beyond the ring");
    start_rows(m, nrin, maxperiod, lead, lag);
    return 0;
}

void cm_harmonics(circmeter *m, harm_plan *plan)
{
    // Only the pointer is kept, so the plan has to outlive its use here. Null turns the harmonics
    // off and empties the windows. cm_init has to come first, as it sizes win.
    m->plan = plan;
    for (cm_window &w : m->win) {
        w.wv.assign(plan ? m->window_len : 0, 0.0f);
        w.wi.assign(plan ? m->window_len : 0, 0.0f);
    }
    window_break(m);
}

void cm_put(circmeter *m, const int32_t *frames, int n)
{
    const int ch = m->conf.channels;
    // In at most two runs, each up to the ring's end; each sample also
    // goes a ring further on, so that any run of frames is contiguous.
    for (int done = 0; done < n;) {
        long long f = m->fin + done;
        int at = (int)(f & ringmask);
        int run = std::min(n - done, CM_RING - at);
        put_run(m, frames + (size_t)done * ch, f, at, run);
        for (int c = 0; c < ch; c++) {
            int s = m->slot_of[c];
            if (s < 0)
                continue;
            float *r = m->ring.data() + (size_t)s * 2 * CM_RING + at;
            memcpy(r + CM_RING, r, (size_t)run * sizeof(float));
        }
        done += run;
    }
    // A derived phase is the measured one a share of its cycle earlier.
    // The source's frames lie in one piece (the ring is mirrored), the
    // copy's in at most two up to the ring's end.
    for (const cm_vstate &v : m->vs) {
        if (v.src < 0)
            continue;
        double d = v.lag * m->period;
        long long d0 = (long long)std::floor(d);
        float g = (float)(d - (double)d0);
        for (int done = 0; done < n;) {
            long long f = m->fin + done;
            int at = (int)(f & ringmask);
            int run = std::min(n - done, CM_RING - at);
            const float *a = slot_at(m, v.src, f - d0), *b = slot_at(m, v.src, f - d0 - 1);
            float *r = slot_at(m, v.slot, f);
#pragma omp simd
            for (int k = 0; k < run; k++)
                r[k] = a[k] + g * (b[k] - a[k]);
            memcpy(r + CM_RING, r, (size_t)run * sizeof(float));
            done += run;
        }
    }
    m->fin += n;
}

void cm_gap(circmeter *m, double seconds)
{
    if (m->last_cross >= 0 || m->after_gap)
        drop_piece(m, m->fpos);
    else
        end_cycle(m, m->fpos, false, 0);
    window_break(m);
    m->last_cross = -1;
    rising_take(&m->xing);
    long long next = m->fin + m->lead;
    double lost = (double)(m->fin - m->fpos) + m->lead;
    for (cm_row &r : m->row)
        r.gap += seconds + (lost > 0 ? lost / m->conf.rate : 0);
    m->fpos = next;
    m->cstart = next;
    m->after_gap = true;
}

bool cm_next_row(circmeter *m, long long cut, cm_row *out)
{
    // The newest lag frames wait, as a current with a negative delay needs samples beyond them.
    long long last = m->fin - m->lag;
    if (!m->have_off) {
        if (last - m->fpos < m->maxcyc)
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
        bool ended = take(m, k);
        m->fpos++;
        // With every set, rows end after that many cycles and cut is ignored; otherwise at the
        // first cycle's end at or after cut. The test on seconds holds back a row in which nothing
        // was counted, as after a dropped piece.
        bool due = m->conf.every > 0 ? m->row_cycles_all >= m->conf.every : k >= cut;
        if (ended && due && m->row[0].seconds > 0) {
            for (int r = 0; r < m->nrows; r++) {
                // k is the first frame past the row and the next one's start. take() has already
                // put it into the new cycle's sums, which new_rows leaves alone.
                m->row[r].end = k;
                out[r] = m->row[r];
            }
            new_rows(m, k);
            return true;
        }
    }
    return false;
}

bool cm_flush(circmeter *m, cm_row *out)
{
    // No frame reaches this cut, so only rows due by their number of cycles come out here; the
    // caller repeats the call until it returns false.
    if (cm_next_row(m, m->fin + 1, out))
        return true;
    if (m->row[0].seconds <= 0)
        return false;
    for (int r = 0; r < m->nrows; r++) {
        // The cycle in progress is not in the row, so the row ends where that cycle began.
        m->row[r].end = m->cstart;
        out[r] = m->row[r];
    }
    new_rows(m, m->cstart);
    return true;
}

double cm_power_factor(double power, double apparent)
{
    if (!(apparent > 0))
        return 0;
    double pf = power / apparent;
    // Power never exceeds the volts times amperes it is made of: beyond
    // the sums' rounding, a factor over 1 is a fault to show, not to hide.
    const double rounding = 1e-4;
    if (std::fabs(pf) > 1 + rounding)
        return NAN;
    return std::clamp(pf, -1.0, 1.0);
}

meter_values cm_read(const circmeter *m, const cm_row &r)
{
    meter_values x;
    double t = r.seconds;
    double e = r.e_in - r.e_out;
    x.power = t > 0 ? e / t : 0;
    double vsum = 0, isum = 0, s = 0;
    for (int j = 0; j < r.nin; j++) {
        double v = t > 0 ? std::sqrt(r.v2[j] / t) : 0, i = t > 0 ? std::sqrt(r.i2[j] / t) : 0;
        vsum += v;
        isum += i;
        s += v * i;
    }
    x.vrms = r.nin > 0 ? vsum / r.nin : 0;
    x.irms = r.nin > 0 ? isum / r.nin : 0;
    x.apparent = s;
    x.pf = cm_power_factor(x.power, x.apparent);
    x.freq = r.cycle_time > 0 ? r.cycles / r.cycle_time : 0;
    // Pieces of cycles (a start, a gap, no mains) count only in a row
    // without a whole cycle: a piece's mean is not a cycle's power.
    bool whole = r.cycles > 0;
    double lo = whole ? r.pmin : r.qmin, hi = whole ? r.pmax : r.qmax;
    x.pmin = std::isfinite(lo) ? lo : x.power;
    x.pmax = std::isfinite(hi) ? hi : x.power;
    read_spectrum(r.hwin, r.hv2, r.hi2, r.dpf_sum, m->conf.sign, &x);
    return x;
}
