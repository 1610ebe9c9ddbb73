// Calibrating a multi-input card's channels: pure functions from captured
// frames (any channel count, any rate, samples in units of full scale) to
// a voltage's factor and to a current's factor, phase correction in
// fractions of a sample and direction. The capture, the circuits file and
// the console are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"

// Channel ch of n interleaved frames of `channels` left-justified int32
// samples, in units of full scale (sample / 2^31).
std::vector<double> channel_of(const int32_t *frames, long n, int channels, int ch);

// The mains frequency on x (mean removed), from its rising zero crossings
// interpolated between samples: 45 to 65 Hz, or 0 when there is none.
double mains_freq(const double *x, long n, double rate);

// The span of the largest whole number of periods of freq in n samples
// (n when freq is 0 or a period does not fit).
long whole_periods(long n, double freq, double rate);

// The phase, radians, of x's component at freq over its first span
// samples (mean removed): x ~ a cos(w k + phase), w = 2 pi freq / rate.
double fundamental_phase(const double *x, long span, double freq, double rate);

// x delayed by d samples (d may be fractional or negative) by linear
// interpolation: out[k - *first] = x[k - d], for the k from 0 to n - 1
// where k - d lies inside x (*first the first of them), so that out pairs
// with x + *first sample by sample.
std::vector<double> delayed(const double *x, long n, double d, long *first);

// How far the current leads the voltage, in samples at rate: the delay d
// that, applied to the current (voltage k paired with current k - d),
// brings their fundamentals into phase. From the phase of both
// fundamentals at freq over span samples; a current at nearly half a
// cycle from the voltage runs against it: *reversed is set and d is taken
// for the current turned round. |d| is at most a quarter period.
double current_lead(const double *v, const double *i, long span, double freq, double rate,
                    bool *reversed);

// One block of one current channel against its voltage (both in units of
// full scale, the voltage already derived where it is).
struct input_block {
    int vclip, iclip;     // samples at either end of the range
    double vrms, irms;    // over whole periods, means removed
    double freq;          // the voltage's mains frequency, Hz; 0 when none
    double lead;          // current_lead, samples
    bool reversed;
    double pf0;           // |real power| / apparent power, unshifted
    double pf;            // the same with the current delayed by lead (turned round)
};
input_block analyse_input(const double *v, const double *i, long n, double rate);

// What the blocks of one channel give. factor is positive; phase is the
// whole correction in degrees of mains_hz (the voltage's and the
// channel's own together).
struct input_cal {
    double vrms, irms, vspread, ispread, freq, lead, pf0, pf;
    bool reversed;
    double phase;
    double vfactor, factor;   // V and A per unit of full scale
};

// Combines the blocks of one current channel against a known resistive
// load: amps its RMS current (0: only the voltage's factor, from volts).
// The checks and statuses of the stereo calibration (calib.h), with the
// channels' names in msg: a clipped or weak channel, no mains frequency
// on the voltage, an unsteady load, a power factor under pf_min after the
// correction or a correction beyond max_correction degrees.
// TK_OK with c filled, or the status with msg saying why.
int calibrate_input(const input_block *b, int nblocks, double volts, double amps, double rate,
                    int mains_hz, const char *vname, const char *iname, input_cal *c, char *msg,
                    size_t msglen);

// Statuses beyond calib.h's: the channels of one circuit disagree in
// direction (one CT turned round).
// --zero: a current flows that is no pickup (a load left on).
enum { TK_DIRECTION = 8, TK_LOAD = 9 };

extern const double max_correction;   // degrees: 20

// --check --circuits: one channel of a second's frames in units of full
// scale as the stereo check shows it (peak in % of full scale, RMS in %
// of a full-scale sine's RMS,
// frequency 45-65 Hz or 0, samples at the ends of the range, the share of
// the RMS at vfreq when vfreq > 0, else -1).
chan_level measure_input(const double *x, long n, double rate, double vfreq);

// The advice for one channel named name ("3 kitchen"): clipped, weak or
// silent; for a voltage, no mains frequency; for a current, a signal that
// looks like noise. One line each, with its line end; "" when all is well.
std::string input_advice(const char *name, const chan_level &c, bool voltage, int input);
