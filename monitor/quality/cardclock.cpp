#include "cardclock.h"

#include <cmath>
#include <cstring>

namespace {

const double chunk = 10;        // s
const double jump = 0.05;       // s: more than any read's delay, less than a lost period

double fitted(const cardclock *c)
{
    double d = c->n * c->sxx - c->sx * c->sx;
    if (c->n < 3 || d <= 0)
        return NAN;
    return (c->n * c->sxy - c->sx * c->sy) / d * 1e6;
}

void take_chunk(cardclock *c)
{
    if (!c->chunk_have)
        return;
    c->n++;
    c->sx += c->best_x;
    c->sy += c->best_y;
    c->sxx += c->best_x * c->best_x;
    c->sxy += c->best_x * c->best_y;
    c->span = c->best_x;
    c->chunk_have = false;
}

void restart(cardclock *c, long long frames, double t)
{
    double p = fitted(c);
    if (std::isfinite(p) && c->span > 0) {
        c->old_ppm = (c->old_ppm * c->old_span + p * c->span) / (c->old_span + c->span);
        c->old_span += c->span;
    }
    c->have = true;
    c->f0 = frames;
    c->t0 = t;
    c->n = c->sx = c->sy = c->sxx = c->sxy = c->span = 0;
    c->chunk_end = chunk;
    c->chunk_have = false;
}

}  // namespace

void cardclock_init(cardclock *c, double rate)
{
    std::memset(c, 0, sizeof *c);
    c->rate = rate;
}

void cardclock_feed(cardclock *c, long long frames, double t)
{
    if (!c->have) {
        restart(c, frames, t);
        c->last_t = t;
        return;
    }
    double x = t - c->t0;
    double y = (double)(frames - c->f0) / c->rate - x;
    // Where the fit so far (or no drift, before one) expects this pair:
    // far off, the frames and the clock no longer go together.
    double p = fitted(c);
    double expect = std::isfinite(p) ? p * 1e-6 * x : 0;
    double slack = jump + 500e-6 * (t - c->last_t) + (std::isfinite(p) ? 0 : 500e-6 * x);
    c->last_t = t;
    if (std::fabs(y - expect) > slack || x < 0) {
        restart(c, frames, t);
        return;
    }
    while (x >= c->chunk_end) {
        take_chunk(c);
        c->chunk_end += chunk;
    }
    // The soonest read has the most frames for its time.
    if (!c->chunk_have || y > c->best_y) {
        c->best_x = x;
        c->best_y = y;
        c->chunk_have = true;
    }
}

double cardclock_ppm(const cardclock *c)
{
    double p = fitted(c);
    double span = std::isfinite(p) ? c->span : 0;
    if (span + c->old_span < 120)
        return NAN;
    if (!std::isfinite(p))
        return c->old_ppm;
    return (c->old_ppm * c->old_span + p * span) / (c->old_span + span);
}
