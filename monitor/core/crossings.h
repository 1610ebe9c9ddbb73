// The voltage's crossings in a block, as the reading finds its period:
// shared by the reading and the harmonic analysis, so both measure over the
// same periods.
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
