// The sound card's true sample rate, measured against the system clock
// (which NTP keeps) over minutes: a crystal is off by up to about 100 ppm,
// and every frequency the meter reads is off by as much. Pure: fed pairs
// of (frames recorded so far, clock time of the next frame).
//
// A read comes late by whatever the scheduler adds, never early: of each
// 10 s the pair that came soonest is kept, and the rate is the slope fitted
// through those. A jump of the pairs against each other (frames lost
// without being counted, a device opened again) starts a new stretch; an
// estimate from earlier stretches stands until the new one is long enough.
#pragma once

struct cardclock {
    double rate;                // the card's nominal rate
    bool have;                  // a stretch is under way
    long long f0;               // its origin
    double t0;
    double last_t;
    // The 10-s chunk in progress: its best pair (the least delay).
    double chunk_end, best_x, best_y;
    bool chunk_have;
    // Fit of y = (frames / rate - t) against x = t over the chunks' best
    // pairs, both from the origin.
    double n, sx, sy, sxx, sxy, span;
    // The estimate of earlier stretches, weighted by their span.
    double old_ppm, old_span;
};

void cardclock_init(cardclock *c, double rate);

// frames: counted since the first call, lost ones included; t: seconds
// on a steady clock when the next frame is recorded.
void cardclock_feed(cardclock *c, long long frames, double t);

// The card's rate against the clock in ppm (positive: the card is fast),
// or NaN until 2 minutes have been measured.
double cardclock_ppm(const cardclock *c);
