// Harmonics of both channels over whole mains cycles, as power analysers
// measure them (IEC 61000-4-7): the span is resampled onto a fixed number
// of points a cycle, so bin h * cycles is harmonic h at any mains
// frequency, and each order's RMS is its harmonic subgroup (its bin with
// the two beside it, root-sum-square).
#pragma once

enum {
    NHARM = 50,
    harm_maxcycles = 16,    // the longest span harm_span takes, in cycles
};

struct harmonics {
    float v[NHARM], i[NHARM];  // RMS of orders 1..50 (element 0 the fundamental), V and A through the factors
    float vthd, ithd;          // %, RMS of orders 2..50 over the fundamental; 0 without a fundamental
    float dpf;                 // displacement power factor: cos of the angle between the fundamentals of v and of the paired current (keeps its sign: negative when the current factor is negative / power flows back)
    int cycles;                // whole mains cycles analysed; 0 when none were found (then everything 0)
};

// A channel whose fundamental is under half a count RMS (the samples are
// the capture's 16-bit counts) has none: its element 0 and its THD read 0,
// and so does the displacement power factor.

struct harm_plan;                       // FFTW plans and buffers, made once

// Makes the plans for 1 to harm_maxcycles cycles (FFTW's planner: call it
// from one thread at a time). Null when FFTW cannot make them.
harm_plan *harm_plan_make(void);
void harm_plan_free(harm_plan *p);

// Exactly `cycles` mains periods of v and i, from fractional sample
// position t0 to t1 (crossings of the voltage), i already paired with v
// sample for sample (the caller applied the calibrated shift); offsets are
// ignored. The span is resampled onto a fixed number of points a cycle, so
// the accuracy holds for any frequency 45-65 Hz. Allocates nothing and
// keeps no state but the plan's scratch (one plan serves one thread).
// cycles from 1 to harm_maxcycles, 0 <= t0 < t1 <= n - 1 (to within a
// resampling step); otherwise out is all 0.
// v null: the voltage of the previous call on this plan, over the same n,
// t0, t1 and cycles (the plan still holds it resampled and transformed;
// several currents on one voltage's window take it once).
void harm_span(harm_plan *p, const float *v, const float *i, int n, double t0, double t1,
               int cycles, float vfact, float curfact, harmonics *out);

// A block as captured: finds the voltage's crossings the way
// compute_reading does, takes the whole number of cycles nearest 200 ms
// that fit (10 at 50 Hz, 12 at 60 Hz; all whole cycles the block holds
// when fewer), pairs voltage sample k with current sample k - pshift (a
// shift reduced as compute_reading reduces it) and calls harm_span. All 0
// when the voltage shows no period. The window starts at a crossing, so a
// block for a whole one holds about a cycle more (10 cycles of 50 Hz are
// 8820 frames: 9 fit in a block of exactly that).
void harm_block(harm_plan *p, const float *v, const float *i, int n, float vfact, float curfact,
                int pshift, harmonics *out);
