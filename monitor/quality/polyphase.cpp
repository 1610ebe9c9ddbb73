#include "polyphase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Events of one phase meeting end to start (a dip's part and the
// interruption after it) are one disturbance.
const double kTouch = 1e-3;
// How far past a group every phase must be analysed before it is judged:
// a step before the group's end is detected within a cycle or two.
const double kMargin = 0.1;

struct span {
    double a, b;
};

bool dipfamily(int kind)
{
    return kind == QK_DIP || kind == QK_INTERRUPTION;
}

void put(qpoly *p, int kind, double a, double b, double extreme, const char *at)
{
    if (p->qlen == QPOLY_QUEUE) {
        p->qhead = (p->qhead + 1) % QPOLY_QUEUE;
        p->qlen--;
    }
    qual_event &e = p->q[(p->qhead + p->qlen) % QPOLY_QUEUE];
    p->qlen++;
    std::memset(&e, 0, sizeof e);
    e.kind = kind;
    e.start = a;
    e.end = std::max(a, b);
    e.extreme = extreme;
    e.extreme_pct = extreme / p->declared * 100;
    std::snprintf(e.name, sizeof e.name, "%s", p->name);
    std::snprintf(e.at, sizeof e.at, "%s", at);
}

// The extreme of the group's events of kind test overlapping [a, b]:
// the lowest (or the highest, of swells) and its phase.
void extreme_in(const qpoly *p, bool (*test)(int), double a, double b, bool high, double *v,
                const char **at)
{
    *v = NAN;
    *at = "";
    for (int k = 0; k < p->nev; k++) {
        const qual_event &e = p->ev[k].e;
        if (!test(e.kind) || e.end <= a || e.start >= b)
            continue;
        if (std::isnan(*v) || (high ? e.extreme > *v : e.extreme < *v)) {
            *v = e.extreme;
            *at = p->phase[p->ev[k].phase];
        }
    }
}

bool is_intr(int kind)
{
    return kind == QK_INTERRUPTION;
}

bool is_swell(int kind)
{
    return kind == QK_SWELL;
}

// The spans in which every phase is in an interruption, within [a, b]:
// the intersection of the phases' unions, at most max of them.
int all_interrupted(const qpoly *p, double a, double b, span *out, int max)
{
    span cur[QPOLY_KEEP], next[QPOLY_KEEP];
    int nc = 1;
    cur[0] = {a, b};
    for (int ph = 0; ph < p->n && nc > 0; ph++) {
        int nn = 0;
        for (int c = 0; c < nc; c++)
            for (int k = 0; k < p->nev && nn < QPOLY_KEEP; k++) {
                const qpoly_ev &x = p->ev[k];
                if (x.phase != ph || x.e.kind != QK_INTERRUPTION)
                    continue;
                double lo = std::max(cur[c].a, x.e.start), hi = std::min(cur[c].b, x.e.end);
                if (hi > lo)
                    next[nn++] = {lo, hi};
            }
        std::copy(next, next + nn, cur);
        nc = nn;
    }
    std::sort(cur, cur + nc, [](const span &x, const span &y) { return x.a < y.a; });
    nc = std::min(nc, max);
    std::copy(cur, cur + nc, out);
    return nc;
}

// One disturbance of the dip family, [a, b]: its interruptions and the
// dip's parts around them.
void judge_dip(qpoly *p, double a, double b)
{
    span in[QPOLY_KEEP];
    int ni = all_interrupted(p, a, b, in, QPOLY_KEEP);
    double cur = a, v;
    const char *at;
    for (int k = 0; k <= ni; k++) {
        double to = k < ni ? in[k].a : b;
        bool brief = to - cur < p->cycle && ni > 0;
        if (to > cur && !brief) {
            extreme_in(p, dipfamily, cur, to, false, &v, &at);
            put(p, QK_DIP, cur, to, v, at);
        }
        if (k == ni)
            break;
        // A part too short to be a dip of its own is the interruption's
        // edge, as on one phase.
        double from = brief ? cur : in[k].a;
        double end = in[k].b;
        if (k + 1 == ni && b - end < p->cycle)
            end = b;
        extreme_in(p, is_intr, in[k].a, in[k].b, false, &v, &at);
        put(p, QK_INTERRUPTION, from, end, v, at);
        cur = end;
    }
}

// The group's events of one family merged where they overlap, each
// merged span judged.
void judge_family(qpoly *p, bool (*test)(int))
{
    span s[QPOLY_KEEP];
    int ns = 0;
    for (int k = 0; k < p->nev; k++)
        if (test(p->ev[k].e.kind))
            s[ns++] = {p->ev[k].e.start, p->ev[k].e.end};
    std::sort(s, s + ns, [](const span &x, const span &y) { return x.a < y.a; });
    for (int k = 0; k < ns;) {
        span m = s[k++];
        while (k < ns && s[k].a <= m.b + kTouch)
            m.b = std::max(m.b, s[k++].b);
        if (test == is_swell) {
            double v;
            const char *at;
            extreme_in(p, is_swell, m.a, m.b, true, &v, &at);
            put(p, QK_SWELL, m.a, m.b, v, at);
        } else {
            judge_dip(p, m.a, m.b);
        }
    }
}

}  // namespace

void qpoly_init(qpoly *p, const char *const *names, int n, double hz, double declared)
{
    std::memset(p, 0, sizeof *p);
    p->declared = declared;
    p->n = std::min(n, (int)QPOLY_PHASES);
    p->cycle = 1 / hz;
    for (int k = 0; k < p->n; k++) {
        std::snprintf(p->phase[k], sizeof p->phase[k], "%s", names[k]);
        size_t used = std::strlen(p->name);
        std::snprintf(p->name + used, sizeof p->name - used, "%s%s", k ? "+" : "", names[k]);
    }
}

void qpoly_event(qpoly *p, int k, const qual_event &e)
{
    if (k < 0 || k >= p->n)
        return;
    if (p->nev == QPOLY_KEEP)
        qpoly_flush(p);
    p->ev[p->nev++] = {k, e};
    p->group_end = p->nev == 1 ? e.end : std::max(p->group_end, e.end);
}

void qpoly_tick(qpoly *p, const bool *busy, const double *upto)
{
    if (p->nev == 0)
        return;
    for (int k = 0; k < p->n; k++)
        if (busy[k] || upto[k] < p->group_end + kMargin)
            return;
    qpoly_flush(p);
}

void qpoly_flush(qpoly *p)
{
    if (p->nev == 0)
        return;
    // Dips and swells in the order they started.
    int from = p->qlen;
    judge_family(p, dipfamily);
    judge_family(p, is_swell);
    qual_event *q = p->q;
    int n = p->qlen - from;
    qual_event tmp[QPOLY_QUEUE];
    for (int k = 0; k < n; k++)
        tmp[k] = q[(p->qhead + from + k) % QPOLY_QUEUE];
    std::stable_sort(tmp, tmp + n,
                     [](const qual_event &x, const qual_event &y) { return x.start < y.start; });
    for (int k = 0; k < n; k++)
        q[(p->qhead + from + k) % QPOLY_QUEUE] = tmp[k];
    p->nev = 0;
}

bool qpoly_next(qpoly *p, qual_event *e)
{
    if (p->qlen == 0)
        return false;
    *e = p->q[p->qhead];
    p->qhead = (p->qhead + 1) % QPOLY_QUEUE;
    p->qlen--;
    return true;
}

bool quality_busy(const quality *q)
{
    return q->ev_kind != QK_NONE || q->end_kind != QK_NONE || q->held;
}
