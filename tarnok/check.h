// tarnok --check: a look at the raw signal before calibrating. Pure
// functions from a captured block to the levels and the advice; the loop
// that captures and prints is in tarnok.cpp.
#pragma once

#include <string>

// One channel of a block, as a share of the 16-bit range.
struct chan_level {
    double peak;      // largest distance from the block's mean, % of full scale (32768)
    double rms;       // RMS about the mean, % of a full-scale sine's RMS (23170.5)
    double freq;      // the periodic signal's frequency, Hz; 0 when none in 45-65 Hz
    int clipped;      // samples at either end of the range
    double share;     // the share of the RMS at the voltage's frequency (0..1); -1 unknown
};

// x holds n captured samples (0 to 65535); vfreq is the voltage's
// frequency (0: none), for the share.
chan_level measure_channel(const float *x, int n, double vfreq);

// "voltage (left):  peak  50.0 %  RMS  50.0 %  50.00 Hz" (a sine), with a meter bar
// of the peak after the name when bar is set. No line end.
std::string level_line(const char *name, const chan_level &c, bool bar);

// The advice for a block: a clipped or weak or silent channel, no mains
// frequency on the voltage, a current that looks like noise. One line each
// (with its line end), "" when all is well.
std::string level_advice(const chan_level &v, const chan_level &i);

// The advice for a weak channel of peak % that a gain ("the level") can
// raise; a current's burden is advised to grow only within
// burden_growth_max, and more turns through the CT beyond it.
std::string growth_advice(const char *name, double peak, const char *gain, bool current);

// What the two percentages are of, printed above the levels.
extern const char *const check_legend;
extern const char *const check_names[2];   // "voltage (left)", "current (right)"
extern const double weak_pct;               // a peak under this is weak: 5 %
extern const double target_pct;             // a weak channel is advised to grow to: 70 %
extern const double burden_growth_max;      // the most a burden may grow: 1.8
extern const double silent_pct;             // a peak under this is no signal: 0.05 %
extern const double noise_share;            // a current with less at the mains frequency is noise
