// The gap-free meter for a multi-input card: one voltage or several (some
// measured, some derived from a measured phase), any number of circuits,
// each of one current input or of three (a three-phase load), at the rate
// the card runs. Every circuit's row is cut at the same frame, so the
// house and its circuits cover the same time and add up.
//
// The cycles are those of the reference voltage (the first measured one):
// on one sample clock every phase has the same period, so a whole cycle of
// the reference is a whole cycle of every phase, and each circuit's power
// over it is exact whatever its voltage's angle.
//
// Every sample is counted once: energy is the sum over the cycles of their
// power times their duration. The stereo probe is one circuit on a
// 2-channel card. Pure arithmetic: no clock and no I/O; the caller owns
// the state, feeds the frames and says at which frame the rows in progress
// are due; they end at the first cycle boundary from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crossings.h"
#include "harmonics.h"

enum {
    CM_MAXCH = 32,              // channels of a card
    CM_MAXIN = 12,              // inputs of one row (the mains sum gathers its circuits')
    CM_RING = 16384,            // frames held per channel, a power of two
    CM_MAXFEED = 4096,          // frames per cm_put at most
};

// A voltage: measured on a channel, or derived from a measured one by
// shift degrees of its measured cycle (-120: lagging by a third of a
// cycle, +120: leading by a third), as a delayed copy of it.
struct cm_voltage {
    int channel = -1;           // 0-based; -1 when derived
    double factor = 0;          // V per unit of full scale
    int from = -1;              // the measured voltage it is derived from
    double shift = 0;           // degrees, derived only
};

// A current input: paired with voltage sample k is the current at k - delay
// (fractional samples, interpolated).
struct cm_input {
    int channel = -1;
    int voltage = 0;            // index into cm_conf::voltages
    double factor = 0;          // A per unit of full scale, sign included
    double delay = 0;           // samples
    // What the input picks up from its voltage with no current flowing,
    // as the zero step measured it: the paired current holds pickup times
    // the voltage input plus pickup_q times the voltage a quarter of its
    // nominal cycle ahead (both in units of the voltage input's samples).
    // It is taken off every sample before anything is counted.
    double pickup = 0, pickup_q = 0;
    double start = 0;           // A RMS: a cycle under it reads no current; 0: none
};

struct cm_conf {
    unsigned rate = 48000;
    int channels = 2;           // interleaved in each frame put
    int mains_hz = 50;
    std::vector<cm_voltage> voltages;
    std::vector<std::vector<cm_input>> circuits;
    std::vector<bool> mains;    // per circuit: part of the grid connection
    bool sign = false;          // keep power's sign; else magnitudes
    int every = 0;              // > 0: a row per this many cycles, no cut
};

// One row of one circuit: what its interval held. Energies in joules,
// times in seconds.
struct cm_row {
    long long start, end;       // its frames: from start up to end (exclusive)
    double seconds;             // time measured (its samples)
    double gap;                 // time in the row not measured
    double e_in, e_out;         // energy drawn and fed back (>= 0 each); with
                                // magnitudes only, everything is e_in
    int nin;
    double v2[CM_MAXIN], i2[CM_MAXIN];  // per input, integrals of v² and i² (V²s, A²s)
    double pmin, pmax;          // whole cycles' power extremes, W
    double qmin, qmax;          // pieces' (not whole cycles) extremes, W
    int cycles;                 // whole mains cycles, crossing to crossing
    double cycle_time;          // their total duration, s
    // Harmonics of the first input over the row's windows (whole cycles
    // nearest 200 ms): sums of the squares of each order's RMS, and of the
    // displacement power factor, over hwin windows.
    int hwin;
    double hv2[NHARM], hi2[NHARM];
    double dpf_sum;
    double clipped;             // s: the cycles with a sample at full scale on any input
    uint32_t clipch;            // the card's channels that were (bit c: channel c)
};

// What a row reads as: the quantities of one line of the log.
struct meter_values {
    double power, vrms, irms, apparent, pf, freq, pmin, pmax;
    double vthd, ithd, dpf;     // NaN without a harmonics window
    float vh[NHARM], ih[NHARM]; // RMS of orders 1..50 over the row's windows
};

// Per input, its pairing and its cycle's sums.
struct cm_pair {
    int vi;                     // its voltage, an index into circmeter::vs
    int islot;                  // the ring slot of its current
    int d0;                     // whole part of the delay (floor)
    float frac;                 // the rest, 0 <= frac < 1
    double vf, cf;              // factors per sample unit
    double ioff;
    float xa, xq;               // the pickup on the sample and on the centred difference
    bool xon;                   // any pickup to take off
    double start2;              // the starting current squared, A²
    bool idle;                  // the last cycle was under it
    int ich;                    // its card channel
    double si, sii, svi;        // the cycle in progress
    double p;                   // the last cycle's power, W
    double vv, ii;              // and its mean squares through the factors
};

struct cm_vstate {
    int slot;                   // ring slot
    int ch = -1;                // its card channel; -1 when derived
    double off;                 // offset estimate
    double sv, svv;             // the cycle in progress
    double mv, vv;              // the last cycle's mean and mean square
    // With a pickup to take off its currents: the run's centred
    // differences, and the run's sums for them.
    bool xon = false;
    std::vector<float> diff;
    double rsv, rsvv, rsd, rsvd, rsdd;
    // Derived: the source's slot and the share of a cycle it lags.
    int src = -1;
    double lag = 0;
};

struct cm_window {
    int wn, wcycles;
    double wt0;
    std::vector<float> wv, wi;
};

struct circmeter {
    cm_conf conf;
    int nslots;                 // channels held (used ones and derived ones)
    int slot_of[CM_MAXCH];      // a card channel's slot, or -1
    int nmeasured;              // slots filled from the frames
    int ref;                    // the reference voltage's slot
    std::vector<float> ring;    // nslots x 2 * CM_RING, each run mirrored
    long long fin, fpos;
    // Per card channel, the latest stretch of frames put with a sample at
    // full scale in it: [clip_at, clip_to).
    long long clip_at[CM_MAXCH], clip_to[CM_MAXCH];
    int lead, lag;              // frames before/after a voltage frame its pairs need
    int mincyc, maxcyc;
    double period;              // the reference's cycle, samples (smoothed)

    std::vector<cm_vstate> vs;
    std::vector<cm_pair> in;             // every input of every circuit
    std::vector<int> first_in;           // per circuit, its first input; one more at the end
    int nrows;                           // circuits, and the mains sum when any

    double vamp, last_cross;
    rising xing;                // the reference's crossings, offset removed
    bool have_off, whole_seen, started;
    bool after_gap;             // the cycle in progress began at a gap: a piece
    long long start_by, cstart;
    int cn, row_cycles_all;

    std::vector<cm_row> row;             // the rows in progress
    harm_plan *plan;
    std::vector<cm_window> win;          // per circuit
    int window_len;
};

// Sets the meter up for conf. 0, or -1 with *err (a channel beyond the
// frame, a delay beyond what the ring holds, a row of too many inputs).
int cm_init(circmeter *m, const cm_conf &conf, std::string *err);

// Harmonics of every row's first input, over windows of whole cycles
// nearest 200 ms; plan made by the caller, null: none.
void cm_harmonics(circmeter *m, harm_plan *plan);

// Adds n interleaved frames of conf.channels int32 samples, left-justified
// (full scale 2^31), n <= CM_MAXFEED.
void cm_put(circmeter *m, const int32_t *frames, int n);

// Frames lost before the next cm_put; the lost time goes to every row's gap.
void cm_gap(circmeter *m, double seconds);

// Pairs and counts the frames put so far. True when the rows ended on the
// way (at the first reference cycle boundary at or after frame cut, or
// after `every` cycles): out[0..nrows) gets them (the circuits in order,
// then the mains sum), and the call should be repeated.
bool cm_next_row(circmeter *m, long long cut, cm_row *out);

// Ends the rows in progress at a stop with their whole cycles; call again
// until false.
bool cm_flush(circmeter *m, cm_row *out);

// The quantities of a row (a circuit's or the mains sum's). With several
// inputs: the voltage and current are the
// means of the inputs' RMS, the apparent power the sum of their products.
meter_values cm_read(const circmeter *m, const cm_row &r);

// Power over apparent power, 0 without apparent power; clamped to 1 only
// within the sums' rounding, NaN beyond it (a fault).
double cm_power_factor(double power, double apparent);
