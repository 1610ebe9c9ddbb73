// Blocks made as the virtual probe makes them: waves with harmonics and
// noise (wave.h), rounded to 16 bits and offset to the unsigned samples
// the capture delivers.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "wave.h"

const double kPi = 3.14159265358979323846;
const double kRate = 44100.0;

struct Wave {
    std::vector<tone> tones;          // the fundamental is order 1
    double noise;                     // RMS, sample units
};

// One channel of n frames; the signal is advanced by lead samples, as a
// probe whose channel runs ahead of the true waveform.
inline std::vector<float> synth(const Wave &w, double freq, double start, int n, double lead,
                                std::mt19937 &rng)
{
    wave x;
    x.amp = 0;
    x.freq = freq;
    x.phase_deg = start;
    x.tones = w.tones;
    x.late = -lead;
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> out(n);
    for (int k = 0; k < n; k++) {
        double s = x.sample(k, kRate);
        if (w.noise > 0.0)
            s += w.noise * gauss(rng);
        out[k] = (float)(count16(s) + 32768.0);
    }
    return out;
}
