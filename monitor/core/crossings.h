// The voltage's crossings: in a block, as the reading finds its period
// (shared by the reading and the harmonic analysis, so both measure over
// the same periods), and sample by sample as the meters and the
// calibration count the mains cycles.
#pragma once

enum {
    rate = 44100,           // frames a second, as every capture records
    maxcross = 64,          // of each kind: blocks up to about a second of 65 Hz
    maxchunks = 128,        // chunks a block is cut into, at most
};

// The voltage's extremes, whole and per chunk: the chunks let the crossing
// search pass over stretches that can't hold a crossing, and both come
// from one pass that the compiler vectorises.
struct extremes {
    int size, count;                    // samples a chunk, chunks
    float min, max;
    float cmin[maxchunks], cmax[maxchunks];
};

// Crossings of the midpoint between the extremes, in fractional samples,
// rising and falling apart (each kind in time order).
struct crossings {
    int nrise, nfall;
    double rise[maxcross], fall[maxcross];
};

void find_extremes(const float *v, int n, extremes *e);

// The voltage's period in samples, fitted over both kinds of crossings, or
// 0 when it shows none (silence, DC, noise; c is then not to be used).
double find_period(const float *v, int n, const extremes *e, crossings *c);

// A rising zero crossing, sample by sample: it counts once the signal has
// been below -band since the crossing last taken, so that noise at the
// falling crossing and near zero gives none. The caller takes a crossing
// (rising_take) or passes over it (one sooner than the shortest cycle);
// a crossing passed over leaves the detector armed.
struct rising {
    double prev = 0;            // the previous sample, level removed
    bool armed = false;
};

// Sample x (level removed) after the previous one. True when a rising
// crossing lies between them, with *at its share of the way from the
// previous sample (0 to 1). No band (infinite) arms nothing.
inline bool rising_step(rising *r, double x, double band, double *at)
{
    double p = r->prev;
    r->prev = x;
    if (x < -band)
        r->armed = true;
    if (!(r->armed && x >= 0 && p < 0))
        return false;
    *at = -p / (x - p);
    return true;
}

inline void rising_take(rising *r)
{
    r->armed = false;
}
