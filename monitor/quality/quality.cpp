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
    return pct < QUAL_DIP + h;
}

void set_flags(quality *q)
{
    q->flag10 = q->flag150 = q->flag10m = q->flag10s = q->flagpst = true;
}

void end_event(quality *q, double end)
{
    qual_out *o = push(q, QO_EVENT);
    qual_event &e = o->ev;
    e.kind = q->ev_kind;
    e.start = q->ev_start;
    e.end = std::max(end, q->ev_start);
    e.extreme = q->ev_extreme;
    e.extreme_pct = q->ev_extreme / q->c.declared * 100;
    std::memcpy(e.name, q->name, sizeof e.name);
    o->start = e.start;
    o->end = e.end;
    o->value = e.extreme;
    o->flagged = true;
    q->ev_kind = QK_NONE;
}

// The event logic on each new Urms(1/2), the window of the last two half
// cycles. An edge is put at the half cycle whose own RMS first (or last)
// lay past the threshold: within half a cycle of the voltage's step,
// where the one-cycle window alone lags by up to a cycle.
void on_window(quality *q, double u)
{
    q->last_u = u;
    double pct = u / q->c.declared * 100;
    if (q->ev_kind == QK_NONE) {
        int kind = pct < QUAL_DIP ? QK_DIP : pct > QUAL_SWELL ? QK_SWELL : QK_NONE;
        if (kind == QK_NONE)
            return;
        const qual_half &a = back(q, 1), &b = back(q, 0);
        const qual_half &first = inside(q, kind, rms(a), true) ? a : b;
        q->ev_kind = kind == QK_DIP && pct < QUAL_INTERRUPTION ? QK_INTERRUPTION : kind;
        q->ev_start = wall_of(q, (double)first.start);
        q->ev_extreme = u;
        set_flags(q);
        return;
    }
    set_flags(q);
    bool swell = q->ev_kind == QK_SWELL;
    if (swell ? u > q->ev_extreme : u < q->ev_extreme)
        q->ev_extreme = u;
    if (!swell && pct < QUAL_INTERRUPTION)
        q->ev_kind = QK_INTERRUPTION;
    if (inside(q, swell ? QK_SWELL : QK_DIP, u, false))
        return;
    // Ended: at the end of the last half cycle still inside.
    double end = wall_of(q, (double)back(q, 1).start);
    for (int k = 0; k < 3 && k < q->hn; k++) {
        const qual_half &h = back(q, k);
        if (inside(q, swell ? QK_SWELL : QK_DIP, rms(h), false)) {
            end = wall_of(q, (double)(h.start + h.n));
            break;
        }
    }
    end_event(q, end);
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
    if (std::isfinite(o->pst)) {
        if (q->npst == QUAL_PST_KEEP) {
            std::memmove(q->pst, q->pst + 1, sizeof q->pst[0] * (QUAL_PST_KEEP - 1));
            q->npst--;
        }
        q->pst[q->npst++] = o->pst;
    }
    flicker_clear(&q->flk);
    q->flagpst = q->ev_kind != QK_NONE;
    q->sq10m = q->seconds10m = 0;
    q->count10m = 0;
    q->flag10m = q->ev_kind != QK_NONE;
    q->fmin = q->fmax = NAN;
    q->start10m = end;
    q->tick10m = std::floor(end / 600) * 600 + 600;
    if (end >= q->tick2h) {
        qual_out *p = push(q, QO_PLT);
        p->end = end;
        p->npst = q->npst;
        p->value = flicker_plt(q->pst, q->npst);
        p->start = end - 600.0 * q->npst;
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
            if (q->started) {
                if (!q->flywheel)
                    set_halfper(q, q->halfper + 0.1 * ((double)len - q->halfper));
                q->flywheel = false;
                if (rising)
                    on_rise(q, q->cand_frac);
                end_half(q, q->cand_pos, q->tail_s, q->tail_n);
            } else {
                q->started = true;
                q->cur.start = q->cand_pos;
                q->cur.s = q->tail_s;
                q->cur.n = q->tail_n;
                q->snapped = false;
            }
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
    if (q->ev_kind != QK_NONE)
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
