// The tests' signal synthesiser: one channel's waveform as a function of
// time (a fundamental with its third harmonic, any further orders and
// interharmonics, a rectifier's pulses, a load switched on a schedule, an
// offset, a probe's lateness) and its samples in a card's formats, rounded
// and clipped as the virtual probe makes them (probe_synth.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "probe_synth.h"

struct tone {
    double order, amplitude, phase_deg;     // amplitude in the wave's units
};

struct wave {
    double amp = 0.3, phase_deg = 0, freq = 50;
    double h3 = 0;              // third harmonic, share of amp
    bool rectifier = false;     // pulses at the voltage's peaks instead of a sine
    double on_s = 0, period_s = 0;      // on for on_s of every period_s; period 0: always
    double late = 0;            // samples it arrives late (the probe's delay)
    double offset = 0;          // DC, there while the load is off too
    std::vector<tone> tones = {};       // more orders, of the fundamental's phase

    double at(double t) const
    {
        if (period_s > 0 && std::fmod(t, period_s) >= on_s)
            return offset;
        return at_phase(2 * M_PI * freq * t + phase_deg * M_PI / 180);
    }
    // The value where the fundamental stands at ph radians (a frequency
    // that changes in time is the caller's phase).
    double at_phase(double ph) const
    {
        double x = offset;
        if (rectifier) {
            double s = std::sin(ph), a = std::fabs(s);
            return x + (a > 0.8 ? amp * (a - 0.8) / 0.2 * (s > 0 ? 1 : -1) : 0);
        }
        if (amp != 0)
            x += amp * (std::sin(ph) + h3 * std::sin(3 * ph));
        for (const tone &o : tones)
            x += o.amplitude * std::sin(o.order * ph + o.phase_deg * M_PI / 180);
        return x;
    }
    // The value recorded at frame k.
    double sample(long long k, double fs) const
    {
        return at((k - late) / fs);
    }
};

// A value in units of full scale as a left-justified sample of a format of
// bits bits.
inline int32_t quantise(double x, int bits)
{
    return (int32_t)((long long)synth_quantise(x * 32768, bits) * (1LL << (32 - bits)));
}

// A value in 16-bit counts as a 16-bit sample.
inline int16_t count16(double x)
{
    return (int16_t)synth_quantise(x, 16);
}
