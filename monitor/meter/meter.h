// The gap-free meter: the capture stream's frames in, whole mains cycles
// counted one after another, rows out. Every sample is counted once:
// energy is the sum over the cycles of their power times their duration.
// Pure arithmetic: no clock and no I/O. The caller owns the state, feeds
// the frames as they come and says at which frame the row in progress is
// due; the row ends at the first cycle boundary from there.
#pragma once

#include <cstdint>

#include "harmonics.h"

enum {
    METER_RATE = 44100,
    METER_RING = 8192,          // frames held for pairing; a feed is at most 4096
    METER_MAXFEED = 4096,
    // A harmonics window: whole cycles, the longest at 45 Hz, and the
    // sample before the first crossing.
    METER_WINDOW = harm_maxcycles * 981 + 2,
};

// One row: what its interval held. Energies in joules, times in seconds.
struct meter_row {
    long long start, end;       // its frames: from start up to end (exclusive)
    double seconds;             // time measured (its samples)
    double gap;                 // time in the row not measured
    double e_in, e_out;         // energy drawn and fed back (>= 0 each); with
                                // magnitudes only, everything is e_in
    double v2, i2;              // integrals of v² and i² (V²s, A²s)
    double pmin, pmax;          // whole cycles' power extremes, W
    double qmin, qmax;          // pieces' (not whole cycles) extremes, W
    int cycles;                 // whole mains cycles, crossing to crossing
    double cycle_time;          // their total duration, s
    // Harmonics over the row's windows (whole cycles nearest 200 ms):
    // sums of the squares of each order's RMS, and of the displacement
    // power factor, over hwin windows.
    int hwin;
    double hv2[NHARM], hi2[NHARM];
    double dpf_sum;
};

// What a row reads as: the quantities of one line of the log.
struct meter_values {
    double power, vrms, irms, apparent, pf, freq, pmin, pmax;
    double vthd, ithd, dpf;     // NaN without a harmonics window
    float vh[NHARM], ih[NHARM]; // RMS of orders 1..50 over the row's windows
};

struct meter {
    // Calibration and mode, fixed after meter_init.
    double vfact, curfact;
    int pshift;                 // voltage k pairs with current k - pshift
    bool sign;                  // keep power's sign; else magnitudes
    int every;                  // > 0: a row per this many cycles, no cut

    // Frames waiting to be paired, by frame number modulo METER_RING.
    int16_t rv[METER_RING], ri[METER_RING];
    long long fin;              // frames received
    long long fpos;             // next voltage frame to pair

    // Offsets removed (running estimates, sample units) and the voltage's
    // amplitude, which sets the crossing's hysteresis band.
    double voff, ioff, vamp;
    bool have_off, whole_seen;
    bool started;               // counting: the first crossing (or start_by) has passed
    long long start_by;
    bool armed;                 // the voltage went below the band since the last crossing
    double xprev;               // the previous paired voltage sample, offset removed

    // The cycle in progress: raw sums over its paired samples.
    long long cstart;
    int cn;
    double sv, si, svi, svv, sii;
    double last_cross;          // fractional frame of the last crossing; < 0: none since a break
    bool after_gap;             // the cycle in progress began where frames were lost
    int row_cycles_all;         // cycles of any kind in the row, for every > 0

    meter_row row;              // the row in progress

    // The harmonics window in progress: paired samples from just before
    // a crossing, the crossing's position in it and the cycles so far.
    harm_plan *plan;            // null: no harmonics
    int wn, wcycles;
    double wt0;
    float wv[METER_WINDOW], wi[METER_WINDOW];
};

void meter_init(meter *m, double vfact, double curfact, int pshift, bool sign, int every);

// Analyses the harmonics of every window of whole cycles nearest 200 ms
// with plan (made by the caller, used by this meter alone); null: none.
void meter_harmonics(meter *m, harm_plan *plan);

// Adds n interleaved left/right frames (n <= METER_MAXFEED), as captured.
void meter_put(meter *m, const int16_t *lr, int n);

// Frames lost before the next meter_put (an overrun, a device away): the
// cycle in progress ends there, and the lost time goes to the row's gap.
void meter_gap(meter *m, double seconds);

// Pairs and counts the frames put so far. True when a row ended on the
// way (at the first cycle boundary at or after frame cut, or after
// `every` cycles): *out gets it, and the call should be repeated with the
// next row's cut before more frames are put.
bool meter_next_row(meter *m, long long cut, meter_row *out);

// Ends the row in progress at a stop, with the cycles it has completed
// (the piece of the cycle under way is left out). True, with *out, when
// it holds any; call again until false.
bool meter_flush(meter *m, meter_row *out);

// The quantities of a row; power is signed only when the meter keeps the sign.
meter_values meter_read(const meter *m, const meter_row &r);

// The spectrum's quantities of a row from its windows' sums (hwin
// windows); the displacement power factor keeps its sign only with sign.
void meter_spectrum(int hwin, const double *hv2, const double *hi2, double dpf_sum, bool sign,
                    meter_values *x);
