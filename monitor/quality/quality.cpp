#include "quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

double wall_of(const quality *q, double idx)
{
    return q->wall_anchor + (idx - (double)q->anchor) / q->rate_eff;
}

qual_out *push(quality *q, int type)
{
    if (q->qlen == QUAL_QUEUE) {
        q->qhead = (q->qhead + 1) % QUAL_QUEUE;
        q->qlen--;
        q->dropped++;
    }
    qual_out *o = &q->q[(q->qhead + q->qlen) % QUAL_QUEUE];
    q->qlen++;
    std::memset(o, 0, sizeof *o);
    o->type = type;
    return o;
}

double rms(const qual_half &h)
{
    return h.n > 0 ? std::sqrt(h.s / h.n) : 0;
}

const qual_half &back(const quality *q, int k)
{
    return q->hist[(q->hn - 1 - k) % QUAL_HIST];
}

// Whether a voltage is still inside the event of this kind (the end
// threshold, with the hysteresis) or past its start threshold.
bool inside(const quality *q, int kind, double u, bool starting)
{
    double pct = u / q->c.declared * 100;
    double h = starting ? 0 : QUAL_HYSTERESIS;
    if (kind == QK_SWELL)
        return pct > QUAL_SWELL - h;
    if (kind == QK_INTERRUPTION)
        return pct < QUAL_INTERRUPTION + h;
    return pct < QUAL_DIP + h;
}

void set_flags(quality *q)
{
    q->flag10 = q->flag150 = q->flag10m = q->flag10s = q->flagpst = true;
}

void emit_event(quality *q, int kind, double start, double end, double extreme)
{
    qual_out *o = push(q, QO_EVENT);
    qual_event &e = o->ev;
    e.kind = kind;
    e.start = start;
    e.end = std::max(end, start);
    e.extreme = extreme;
    e.extreme_pct = extreme / q->c.declared * 100;
    std::memcpy(e.name, q->name, sizeof e.name);
    std::memcpy(e.at, q->name, sizeof e.at);
    o->start = e.start;
    o->end = e.end;
    o->value = e.extreme;
    o->flagged = true;
}

bool kept(const quality *q, long long idx)
{
    return idx >= 0 && idx < q->hn && q->hn - idx <= QUAL_HIST;
}

const qual_half &half_at(const quality *q, long long idx)
{
    return q->hist[idx % QUAL_HIST];
}

double ms(const qual_half &h)
{
    return h.n > 0 ? h.s / h.n : 0;
}

// Where in half cycle h a step from mean square p2 to q2 lies (a sample
// position), from its own mean square: over a half cycle, the share of
// sin²'s energy up to phase t is (t - sin t cos t) / pi. Outside [0, 1]
// (noise, or no clear step), the share is clamped.
double step_in(const qual_half &h, double p2, double q2)
{
    double share = std::clamp((ms(h) - q2) / (p2 - q2), 0.0, 1.0);
    double lo = 0, hi = M_PI;
    for (int k = 0; k < 40; k++) {
        double t = (lo + hi) / 2;
        ((t - std::sin(t) * std::cos(t)) / M_PI < share ? lo : hi) = t;
    }
    return (double)h.start + h.n * (lo + hi) / 2 / M_PI;
}

// The levels before and after a step, as mean squares: a clear step
// differs by more than 2 % of the larger.
bool clear_step(double p2, double q2)
{
    return std::fabs(p2 - q2) > 0.02 * std::max(p2, q2);
}

// A dip's part before an interruption ends where the interruption starts.
void release_held(quality *q)
{
    if (!q->held)
        return;
    q->held = false;
    emit_event(q, QK_DIP, q->held_start, q->ev_start, q->held_extreme);
}

// The start of the event in progress, once the half cycle after its first
// is in: the step lies in its first half cycle or the one before.
void place_start(quality *q)
{
    long long f = q->ev_first;
    if (!kept(q, f + 1))
        return;
    q->ev_placing = false;
    if (kept(q, f - 1)) {
        double p2 = ms(half_at(q, kept(q, f - 2) ? f - 2 : f - 1)), q2 = ms(half_at(q, f + 1));
        if (clear_step(p2, q2)) {
            const qual_half &before = half_at(q, f - 1);
            double g = (ms(before) - q2) / (p2 - q2);
            double at = g < 0.97 ? step_in(before, p2, q2) : step_in(half_at(q, f), p2, q2);
            q->ev_start = std::max(wall_of(q, at), q->held ? q->held_start : -1e300);
        }
    }
    release_held(q);
}

// A dip's part next to an interruption that holds no more than two
// Urms(1/2) values: the one-cycle window passing over the step.
bool brief_part(const quality *q)
{
    return q->ev_kind == QK_DIP && q->hn - q->ev_w0 <= 2 && q->ev_follows_intr;
}

// The ended event goes out; a dip that follows it (it was an
// interruption) starts where it ended.
void emit_ended(quality *q, double end)
{
    emit_event(q, q->end_kind, q->end_start, end, q->end_extreme);
    q->end_kind = QK_NONE;
    if (q->ev_follows) {
        q->ev_start = end;
        q->ev_follows = false;
    }
}

// The end of an event, once the half cycle after its last inside is in:
// the step back lies in that last one or the next.
void place_end(quality *q)
{
    long long l = q->end_last;
    const qual_half &last = half_at(q, l);
    double end = wall_of(q, (double)(last.start + last.n));
    if (kept(q, l + 1) && kept(q, l - 1)) {
        double p2 = ms(half_at(q, l - 1)), q2 = ms(half_at(q, kept(q, l + 2) ? l + 2 : l + 1));
        if (clear_step(p2, q2)) {
            const qual_half &next = half_at(q, l + 1);
            double g = (ms(next) - q2) / (p2 - q2);
            end = wall_of(q, g > 0.03 ? step_in(next, p2, q2) : step_in(last, p2, q2));
        }
    }
    emit_ended(q, end);
}

// An event ends now without a half cycle to come (a gap, the stop).
void end_event(quality *q, double end)
{
    if (q->end_kind != QK_NONE) {
        const qual_half &last = half_at(q, q->end_last);
        emit_ended(q, wall_of(q, (double)(last.start + last.n)));
    }
    release_held(q);
    if (q->ev_kind != QK_NONE && !brief_part(q))
        emit_event(q, q->ev_kind, q->ev_start, end, q->ev_extreme);
    q->ev_kind = QK_NONE;
    q->ev_follows = false;
}

// An event begins on this Urms(1/2): its start first put at the first
// half cycle whose own RMS lay past the threshold of kind test.
void begin_event(quality *q, int kind, int test, double u)
{
    bool a_in = inside(q, test, rms(back(q, 1)), true);
    const qual_half &first = a_in ? back(q, 1) : back(q, 0);
    q->ev_kind = kind;
    q->ev_start = wall_of(q, (double)first.start);
    q->ev_first = q->hn - (a_in ? 2 : 1);
    q->ev_w0 = q->hn;
    q->ev_placing = true;
    q->ev_follows = q->ev_follows_intr = false;
    q->ev_extreme = q->ev_lag = u;
    set_flags(q);
}

// The event in progress has ended: after the last half cycle still
// inside, placed with the next.
void finish_event(quality *q)
{
    long long last = q->hn - 2;
    for (int k = 0; k < 3 && k < q->hn; k++)
        if (inside(q, q->ev_kind, rms(back(q, k)), false)) {
            last = q->hn - 1 - k;
            break;
        }
    q->end_kind = q->ev_kind;
    q->end_start = q->ev_start;
    q->end_extreme = q->ev_extreme;
    q->end_last = last;
    q->ev_kind = QK_NONE;
}

// A dip falls below the interruption threshold: a dip of no more than two
// values is the window's passage into the interruption and becomes it;
// a longer one is its own event, ending where the interruption starts.
void dip_to_interruption(quality *q, double u)
{
    if (q->hn - q->ev_w0 <= 2) {
        q->ev_kind = QK_INTERRUPTION;
        q->ev_extreme = std::min(q->ev_extreme, u);
        return;
    }
    q->held = true;
    q->held_start = q->ev_start;
    q->held_extreme = std::isfinite(q->ev_lag) ? q->ev_lag : q->ev_extreme;
    begin_event(q, QK_INTERRUPTION, QK_INTERRUPTION, u);
}

// The event logic on each new Urms(1/2), the window of the last two half
// cycles. An edge is first put at the half cycle whose own RMS first (or
// last) lay past the threshold, within half a cycle of the voltage's step
// where the one-cycle window alone lags by up to a cycle; the next half
// cycle then places it within that one.
void on_window(quality *q, double u)
{
    q->last_u = u;
    q->uring[q->hn % 4] = u;
    if (q->end_kind != QK_NONE)
        place_end(q);
    if (q->ev_kind != QK_NONE && q->ev_placing)
        place_start(q);
    double pct = u / q->c.declared * 100;
    if (q->ev_kind == QK_NONE) {
        int kind = pct < QUAL_INTERRUPTION ? QK_INTERRUPTION
                   : pct < QUAL_DIP        ? QK_DIP
                   : pct > QUAL_SWELL      ? QK_SWELL
                                           : QK_NONE;
        if (kind != QK_NONE)
            begin_event(q, kind, kind == QK_SWELL ? QK_SWELL : QK_DIP, u);
        return;
    }
    set_flags(q);
    const int kind = q->ev_kind;
    // Values of the event before this one; a dip after an interruption
    // counts from its third.
    const long long n = q->hn - q->ev_w0, skip = q->ev_follows_intr ? 2 : 0;
    if (kind == QK_DIP && n >= 3 + skip)
        q->ev_lag = std::fmin(q->ev_lag, q->uring[(q->hn - 3) % 4]);
    if (kind == QK_DIP && pct < QUAL_INTERRUPTION) {
        dip_to_interruption(q, u);
        return;
    }
    bool counts = n >= skip;
    if (counts && !(kind == QK_SWELL ? u <= q->ev_extreme : u >= q->ev_extreme))
        q->ev_extreme = u;
    if (inside(q, kind, u, false))
        return;
    if (brief_part(q)) {
        q->ev_kind = QK_NONE;
        return;
    }
    finish_event(q);
    // An interruption that ends above the dip's end is followed by a dip.
    if (kind == QK_INTERRUPTION && inside(q, QK_DIP, u, false)) {
        q->ev_kind = QK_DIP;
        q->ev_start = wall_of(q, (double)back(q, 0).start);
        q->ev_w0 = q->hn;
        q->ev_placing = false;
        q->ev_follows = q->ev_follows_intr = true;
        q->ev_extreme = q->ev_lag = NAN;
    }
}

void close10(quality *q)
{
    if (q->n10 <= 0)
        return;
    double v = std::sqrt(q->s10 / q->n10);
    q->last10 = v;
    q->sq150 += v * v;
    q->count150++;
    q->flag150 |= q->flag10;
    q->sq10m += v * v;
    q->count10m++;
    q->flag10m |= q->flag10;
    q->s10 = q->n10 = 0;
    q->halves10 = 0;
    q->flag10 = q->ev_kind != QK_NONE;
}

void close150(quality *q, double end)
{
    if (q->count150 == 0)
        return;
    qual_out *o = push(q, QO_150);
    o->end = end;
    o->value = std::sqrt(q->sq150 / q->count150);
    o->flagged = q->flag150;
    q->sq150 = 0;
    q->count150 = 0;
    q->flag150 = q->ev_kind != QK_NONE;
}

void close10m(quality *q, double end)
{
    qual_out *o = push(q, QO_10MIN);
    o->start = q->start10m;
    o->end = end;
    o->value = q->count10m ? std::sqrt(q->sq10m / q->count10m) : NAN;
    o->flagged = q->flag10m || q->flagpst;
    o->fmin = q->fmin;
    o->fmax = q->fmax;
    o->pst = flicker_pst(&q->flk);
    o->seconds = q->seconds10m;
    // A Pst counts towards Plt when its interval was measured whole; one
    // that was not (the first after a start, a gap) leaves its two hours
    // without a Plt.
    if (std::isfinite(o->pst) && o->seconds >= QUAL_WHOLE * 600 && q->npst < QUAL_PST_KEEP)
        q->pst[q->npst++] = o->pst;
    else
        q->npst = QUAL_PST_KEEP + 1;
    flicker_clear(&q->flk);
    q->flagpst = q->ev_kind != QK_NONE;
    q->sq10m = q->seconds10m = 0;
    q->count10m = 0;
    q->flag10m = q->ev_kind != QK_NONE;
    q->fmin = q->fmax = NAN;
    q->start10m = end;
    q->tick10m = std::floor(end / 600) * 600 + 600;
    if (end >= q->tick2h) {
        if (q->npst == QUAL_PST_KEEP) {
            qual_out *p = push(q, QO_PLT);
            p->end = end;
            p->npst = q->npst;
            p->value = flicker_plt(q->pst, q->npst);
            p->start = end - 600.0 * q->npst;
        }
        q->npst = 0;
        q->tick2h = std::floor(end / 7200) * 7200 + 7200;
    }
}

// A half cycle has ended: the event logic, then the aggregation.
void on_half(quality *q, const qual_half &h)
{
    q->hist[q->hn % QUAL_HIST] = h;
    q->hn++;
    if (q->hn >= 2) {
        const qual_half &a = back(q, 1);
        double n = a.n + h.n;
        on_window(q, n > 0 ? std::sqrt((a.s + h.s) / n) : 0);
    }
    double end = wall_of(q, (double)(h.start + h.n));
    q->s10 += h.s;
    q->n10 += h.n;
    q->seconds10m += h.n / q->rate_eff;
    if (q->ev_kind != QK_NONE)
        q->flag10 = true;
    bool tick = end >= q->tick10m;
    if (++q->halves10 >= q->halves_per10 || tick) {
        close10(q);
        if (q->count150 >= 15 || tick)
            close150(q, end);
    }
    if (tick)
        close10m(q, end);
}

// A rising crossing at fractional sample x: the 10-s frequency.
void on_rise(quality *q, double x)
{
    double w = wall_of(q, x);
    if (w >= q->tick10s) {
        if (q->ncross >= 2) {
            qual_out *o = push(q, QO_FREQ);
            o->start = q->start10s;
            o->end = q->tick10s;
            o->value = (q->ncross - 1) / ((q->last_x - q->first_x) / q->rate_eff);
            o->flagged = q->flag10s;
            if (!(o->value >= q->fmin))
                q->fmin = o->value;
            if (!(o->value <= q->fmax))
                q->fmax = o->value;
        }
        q->start10s = std::floor(w / 10) * 10;
        q->tick10s = q->start10s + 10;
        q->ncross = 0;
        q->flag10s = q->ev_kind != QK_NONE;
    }
    if (q->ncross == 0)
        q->first_x = x;
    q->last_x = x;
    q->ncross++;
}

void set_halfper(quality *q, double h)
{
    q->halfper = h;
    q->snap_len = std::llround(h);
    q->cut_len = (long long)(1.5 * h);
}

void end_half(quality *q, long long next_start, double s, int n)
{
    qual_half h = q->cur;
    on_half(q, h);
    q->cur.start = next_start;
    q->cur.s = s;
    q->cur.n = n;
    q->snapped = false;
}

// A crossing confirmed by the band, len samples after the half cycle's
// start: the half cycle ends there (the first one starts).
void take_crossing(quality *q, long long len, bool rising)
{
    const long long before = q->last_cross;
    q->last_cross = q->cand_pos;
    if (!q->started) {
        q->started = true;
        q->cur.start = q->cand_pos;
        q->cur.s = q->tail_s;
        q->cur.n = q->tail_n;
        q->snapped = false;
        return;
    }
    // A crossing late both from the half cycle's start and from the last
    // crossing is the wave's distortion (a dropout within the half cycle):
    // the half cycle ends where it was due, so that each window stays one
    // cycle long, and the rest goes to the next.
    const double late = 1.15 * q->halfper;
    bool split = len > late && (double)(q->cand_pos - before) > late;
    if (!q->flywheel && !split)
        set_halfper(q, q->halfper + 0.1 * ((double)len - q->halfper));
    q->flywheel = split;
    if (rising)
        on_rise(q, q->cand_frac);
    if (split) {
        qual_half h = {q->cur.start, q->snap_n, q->snap_s};
        double rest = q->cur.s - q->snap_s + q->tail_s;
        int rn = q->cur.n - q->snap_n + q->tail_n;
        q->cur = h;
        end_half(q, h.start + h.n, std::max(rest, 0.0), rn);
    } else {
        end_half(q, q->cand_pos, q->tail_s, q->tail_n);
    }
}

// One sample through the crossing logic.
inline void step(quality *q, float x)
{
    double x2 = (double)x * x;
    if (q->sign == 0) {
        if (x > q->band || x < -q->band)
            q->sign = x > 0 ? 1 : -1;
        q->prev = x;
        q->pos++;
        return;
    }
    bool opp = q->sign > 0 ? x < 0 : x > 0;
    if (opp) {
        if (!q->cand) {
            q->cand = true;
            q->cand_pos = q->pos;
            q->cand_frac = (double)(q->pos - 1) + (double)q->prev / ((double)q->prev - x);
            q->tail_s = 0;
            q->tail_n = 0;
        }
        q->tail_s += x2;
        q->tail_n++;
        long long len = q->cand_pos - q->cur.start;
        if ((x > q->band || x < -q->band) && len >= (long long)(0.6 * q->halfper)) {
            bool rising = q->sign < 0;
            q->sign = -q->sign;
            q->cand = false;
            take_crossing(q, len, rising);
        }
    } else {
        if (q->cand) {
            q->cur.s += q->tail_s;
            q->cur.n += q->tail_n;
            q->cand = false;
        }
        q->cur.s += x2;
        q->cur.n++;
    }
    q->prev = x;
    q->pos++;
    if (!q->started)
        return;
    long long len = q->pos - q->cur.start;
    if (!q->snapped && len >= q->snap_len) {
        q->snapped = true;
        q->snap_s = q->cur.s + (q->cand ? q->tail_s : 0);
        q->snap_n = q->cur.n + (q->cand ? q->tail_n : 0);
    }
    // No crossing where one was due (an interruption, a deep dip): the half
    // cycle ends where the crossing was due, and the next ones follow by
    // the tracked period until the crossings come back.
    if (len >= q->cut_len) {
        if (q->cand) {
            q->cur.s += q->tail_s;
            q->cur.n += q->tail_n;
            q->cand = false;
        }
        q->flywheel = true;
        q->ncross = 0;          // the 10-s count takes whole cycles only
        qual_half h = {q->cur.start, q->snap_n, q->snap_s};
        double rest = q->cur.s - q->snap_s;
        int rn = q->cur.n - q->snap_n;
        q->cur = h;
        end_half(q, h.start + h.n, std::max(rest, 0.0), rn);
    }
}

// A stretch of samples: the crossings sample by sample only where it may
// hold one; elsewhere its sum goes to the half cycle at once. Returns the
// sum of its squares.
double stretch(quality *q, const float *v, int n)
{
    // Single precision over a few samples, then added up in double.
    float lo = v[0], hi = v[0], fs = 0;
#pragma omp simd reduction(+ : fs) reduction(min : lo) reduction(max : hi)
    for (int i = 0; i < n; i++) {
        float x = v[i];
        fs += x * x;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    long long len = q->pos + n - q->cur.start;
    bool quiet = q->started && !q->cand && (q->sign > 0 ? lo >= 0 : hi <= 0) &&
                 (q->snapped || len < q->snap_len) && len < q->cut_len;
    if (quiet) {
        q->cur.s += fs;
        q->cur.n += n;
        q->pos += n;
        q->prev = v[n - 1];
    } else {
        for (int i = 0; i < n; i++)
            step(q, v[i]);
    }
    return fs;
}

// A flicker block, in about three stretches: short enough that the one
// holding a crossing costs little, long enough that their sums do not.
void block(quality *q, const float *v, int n)
{
    double s = 0;
    for (int i = 0; i < n; i += q->piece)
        s += stretch(q, v + i, std::min(q->piece, n - i));
    if (n == q->d)
        flicker_step(&q->flk, s / n);
}

}  // namespace

void quality_init(quality *q, const qual_conf &c)
{
    std::memset(q, 0, sizeof *q);
    q->c = c;
    if (c.name)
        std::snprintf(q->name, sizeof q->name, "%s", c.name);
    q->c.name = nullptr;
    q->rate_eff = c.rate;
    q->band = 0.03 * c.declared * std::sqrt(2.0);
    q->d = std::clamp((int)std::lround(c.rate / 1000), 1, (int)QUAL_MAXBLOCK);
    q->piece = std::max(16, (q->d / 3 + 7) / 8 * 8);
    set_halfper(q, c.rate / (2 * c.nominal_hz));
    q->halves_per10 = c.nominal_hz > 55 ? 24 : 20;
    int lamp = c.lamp ? c.lamp : (c.declared < 180 ? 120 : 230);
    flicker_init(&q->flk, c.rate / q->d, lamp, c.nominal_hz);
    q->fmin = q->fmax = NAN;
    q->last_u = q->last10 = NAN;
    q->tick10m = -1;
}

void quality_set_ppm(quality *q, double ppm)
{
    if (std::isfinite(ppm))
        q->rate_eff = q->c.rate * (1 + ppm * 1e-6);
}

void quality_put(quality *q, const float *v, int n, double wall)
{
    q->anchor = q->pos + q->nblk;
    q->wall_anchor = wall;
    if (q->tick10m < 0) {
        q->start10m = wall;
        q->tick10m = std::floor(wall / 600) * 600 + 600;
        q->tick2h = std::floor(wall / 7200) * 7200 + 7200;
        q->start10s = wall;
        q->tick10s = std::floor(wall / 10) * 10 + 10;
    }
    // Samples wait in blk until a whole flicker block is there.
    int i = 0;
    while (i < n) {
        if (q->nblk == 0 && n - i >= q->d) {
            block(q, v + i, q->d);
            i += q->d;
            continue;
        }
        int take = std::min(n - i, q->d - q->nblk);
        std::memcpy(q->blk + q->nblk, v + i, sizeof(float) * take);
        q->nblk += take;
        i += take;
        if (q->nblk == q->d) {
            block(q, q->blk, q->d);
            q->nblk = 0;
        }
    }
}

void quality_gap(quality *q)
{
    if (q->nblk > 0) {
        block(q, q->blk, q->nblk);
        q->nblk = 0;
    }
    end_event(q, wall_of(q, (double)q->cur.start));
    q->started = false;
    q->flywheel = false;
    q->cand = false;
    q->sign = 0;
    q->hn = 0;
    q->ncross = 0;
    q->cur = qual_half{};
    flicker_break(&q->flk);
}

bool quality_next(quality *q, qual_out *o)
{
    if (q->qlen == 0)
        return false;
    *o = q->q[q->qhead];
    q->qhead = (q->qhead + 1) % QUAL_QUEUE;
    q->qlen--;
    return true;
}

const char *qual_kind_name(int kind)
{
    switch (kind) {
    case QK_DIP: return "dip";
    case QK_SWELL: return "swell";
    case QK_INTERRUPTION: return "interruption";
    }
    return "none";
}

double qual_declared_class(double vrms)
{
    return vrms >= 170 ? 230 : vrms >= 110 ? 120 : vrms >= 85 ? 100 : 0;
}

double qual_rough_hz(const float *v, int n, double rate, double band)
{
    int sign = 0, count = 0;
    double first = 0, last = 0;
    for (int i = 0; i < n; i++) {
        if (v[i] < -band)
            sign = -1;
        else if (v[i] > band && sign < 0) {
            sign = 1;
            last = i;
            if (count++ == 0)
                first = i;
        } else if (v[i] > band)
            sign = 1;
    }
    return count >= 3 ? (count - 1) * rate / (last - first) : NAN;
}
