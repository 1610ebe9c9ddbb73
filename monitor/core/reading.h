// One reading from a sample block: a pure function of the two channels and
// the calibration values, shared by every program that measures.
#pragma once

struct reading {
    float power;        // real power, W (magnitude: the probe may be either way round)
    float vrms;         // voltage, V RMS
    float irms;         // current, A RMS
    float apparent;     // apparent power, VA (vrms * irms)
    float pf;           // power factor, power / apparent; 0 when apparent is 0
    float freq;         // mains frequency, Hz; 0 when the voltage shows none
    float preal;        // real power, W, with its sign: negative when the current
                        // runs against the voltage (a reversed probe, or power fed back)
};

// v and i hold n samples of the voltage and current channels (as captured,
// offsets included). Voltage sample k is paired with current sample
// k - pshift; a pshift outside (-n/2, n/2] is first reduced modulo n, so a
// shift of a whole block is none. The means are removed and the sums taken
// over the largest whole number of the voltage's periods that fits where
// both samples exist; with no periodic voltage (silence, DC, noise), over
// all of that span. Allocates nothing and keeps no state.
reading compute_reading(const float *v, const float *i, int n, float vfact, float curfact,
                        int pshift);

// A phase shift as it acts on a block of n samples: a whole block is
// none, and beyond half a block the nearer equivalent is the one meant.
// The result lies in (-n/2, n/2]: for tarnoke's 2205, -1102 to 1102.
// The reading and the gap-free meter both take their shift from here.
int reduce_shift(int s, int n);
