// The flickermeter of IEC 61000-4-15: how much the light of a 60 W
// incandescent lamp on this voltage would flicker to an average observer.
// Fed the mean of v² over short blocks (about 1 ms) rather than the
// samples: the squaring demodulator is the first thing the meter does, and
// the weighting filters then run at the block rate. Pure arithmetic; the
// caller owns the state.
#pragma once

enum {
    FLK_OCTAVES = 40,           // Pinst from 2^-20 to 2^20
    FLK_PER_OCTAVE = 64,        // classes an octave: 1.1 % wide
    FLK_BINS = FLK_OCTAVES * FLK_PER_OCTAVE,
};

struct biquad {
    double b0, b1, b2, a1, a2;
    double z1, z2;
};

struct flicker {
    double fd;                  // block rate, Hz
    // Block 1: the input adaptor divides by the mean square, low-passed
    // with 27.3 s; until it has 0.2 s of signal it has no reference.
    double norm, norm_a, init_sum;
    int init_n, init_need;
    // Block 3: DC removal (0.05 Hz), the Butterworth low pass that takes
    // out the mains' double frequency, the lamp-eye weighting.
    double hp_a, hp_x1, hp_y1;
    biquad bw[3];
    biquad w[2];
    // Block 4: squaring, 300 ms smoothing, scaled so that the reference
    // fluctuation reads 1.
    double lp_a, lp_y, gain;
    double pinst;               // the latest
    long settle;                // blocks still to pass before the statistics count
    // Block 5: the classes of Pinst since the last Pst.
    unsigned hist[FLK_BINS];
    unsigned long long nhist;
    double pinst_max;
};

// lamp: 230 or 120 (the lamp's rated voltage); mains_hz: 50 or 60.
void flicker_init(flicker *f, double block_rate, int lamp, double mains_hz);

// One block's mean of v². Returns Pinst (0 until the reference is set).
double flicker_step(flicker *f, double ms);

// A break in the signal: the filters settle again before Pinst counts.
void flicker_break(flicker *f);

// Pst over the Pinst counted since the last flicker_clear; NaN with none.
double flicker_pst(const flicker *f);
void flicker_clear(flicker *f);

// Plt of n Pst values (the cube root of their mean cube); NaN when n is 0.
double flicker_plt(const double *pst, int n);

// The level exceeded by pct % of the counted Pinst (pct in 0..100).
double flicker_percentile(const flicker *f, double pct);
