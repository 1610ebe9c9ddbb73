// tarnok --zero: with the voltage on and no current flowing, what a
// current input picks up of its voltage (in phase, and a quarter of the
// nominal cycle ahead: the meter's model, fitted by least squares over
// the fundamental and every harmonic the voltage carries), each odd
// harmonic's pickup, and the noise left. Pure: samples in, figures out.
#pragma once

#include <cstddef>
#include <string>

enum { ZERO_NH = 5 };           // harmonics shown: 1, 3, 5, 7, 9

// Sums over the blocks measured, for zero_result.
struct zero_acc {
    double vv = 0, vq = 0, qq = 0, vi = 0, qi = 0, ii = 0, n = 0;
    double hc[ZERO_NH] = {}, hs[ZERO_NH] = {}, hn = 0;   // projections on the voltage's phase
    double freq_sum = 0;
    int blocks = 0, nomains = 0, clipped = 0;
};

// Adds a block: v the voltage and i the current paired with it (current
// k with voltage k, the meter's delay applied), in units of full scale,
// n samples at rate; mains_hz the nominal frequency of the quadrature.
void zero_add(zero_acc *a, const double *v, const double *i, long n, double rate, int mains_hz);

struct zero_fit {
    double pickup, pickup_q;    // shares of the voltage input
    double noise;               // RMS of full scale left after the pickup
    double freq;                // the mains frequency, Hz
    double h_in[ZERO_NH], h_q[ZERO_NH];   // pickup at order 2k+1, of full scale
};

// The fit. TK_OK with *z; TK_NOMAINS (no mains on the voltage), TK_LEVEL
// (a sample at full scale) or TK_LOAD (a current flows that is no pickup:
// more than -60 dB of the voltage, or a floor above -60 dB of full
// scale), with msg saying why; name names the input in it.
int zero_result(const zero_acc &a, const char *name, zero_fit *z, char *msg, size_t msglen);

// 20 log10 of x, a share of full scale; -200 for nothing.
double zero_db(double x);

// What --check shows of a current input: its noise floor and its
// voltage's copy this second (now, with the voltage's peak vpeak in units
// of full scale), and what the zero step recorded (recorded false: none)
// with the starting current it gives (A; < 0: not known). One line with
// its line end.
std::string zero_check_line(const char *name, const zero_fit &now, double vpeak, bool recorded,
                            double pickup, double pickup_q, double noise, double start);

// Its advice: a high noise floor, a starting current above 0.4 % of a
// tenth of rating (0: none). One line each with its line end, "" when all
// is well.
std::string zero_advice(const char *name, const zero_fit &now, double start, double rating);

// The advice for the inputs named (", " between them) that have no zero
// step and carry no current now: how is the command that makes one. With
// its line end.
std::string zero_missing(const std::string &names, const char *how);
