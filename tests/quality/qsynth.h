// A voltage made sample by sample for the quality tests: a wave (wave.h)
// whose amplitude and frequency follow the case, with harmonics and noise,
// fed to a quality state in blocks the way the meter feeds it.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quality.h"
#include "wave.h"

struct qsig {
    double rate = 48000;        // samples a second, as the card records them
    double true_rate = 0;       // the card's real rate (0: rate)
    double f = 50;              // Hz
    double volts = 230;         // RMS of the fundamental at amplitude 1
    double phase = 0;           // rad, at t = 0
    double noise = 0;           // RMS, fraction of volts
    std::vector<std::pair<int, double>> harm;   // order, fraction of the fundamental
    std::function<double(double)> amp;          // amplitude at time t (null: 1)
    std::function<double(double)> freq;         // frequency at time t (null: f)
};

inline std::unique_ptr<quality> make_quality(double declared, double hz, double rate)
{
    auto q = std::make_unique<quality>();
    qual_conf c{declared, hz, rate, 0, "L1"};
    quality_init(q.get(), c);
    return q;
}

// Gaussian noise, cheap: the sum of four uniforms, scaled to unit RMS.
struct qnoise {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    double next()
    {
        double a = 0;
        for (int k = 0; k < 4; k++) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            a += (double)(s >> 11) * 0x1p-53 - 0.5;
        }
        return a * std::sqrt(3.0);
    }
};

// Runs seconds of signal from wall time t0 through every quality state
// given (each gets the same samples), calling take after each block.
inline void run_signal(const qsig &g, double t0, double seconds, std::vector<quality *> qs,
                       const std::function<void()> &take = nullptr)
{
    const double tr = g.true_rate > 0 ? g.true_rate : g.rate;
    const long long total = (long long)std::llround(seconds * tr);
    const double peak = g.volts * std::sqrt(2.0);
    std::vector<float> buf(2048);
    qnoise nz;
    wave shape;
    shape.amp = 1;
    for (auto &h : g.harm)
        shape.tones.push_back({(double)h.first, h.second, 0});
    double ph = g.phase;
    for (long long i = 0; i < total;) {
        int n = (int)std::min<long long>((long long)buf.size(), total - i);
        for (int k = 0; k < n; k++) {
            double t = (double)(i + k) / tr;
            double a = g.amp ? g.amp(t) : 1.0;
            double v = shape.at_phase(ph) * a * peak;
            if (g.noise > 0)
                v += g.noise * g.volts * nz.next();
            buf[k] = (float)v;
            double f = g.freq ? g.freq(t) : g.f;
            ph += 2 * M_PI * f / tr;
            if (ph > 2 * M_PI * 64)
                ph -= 2 * M_PI * 64;
        }
        // The wall time is the true time of the block's first sample.
        for (quality *q : qs)
            quality_put(q, buf.data(), n, t0 + (double)i / tr);
        i += n;
        if (take)
            take();
    }
}

inline std::vector<qual_out> drain(quality *q)
{
    std::vector<qual_out> v;
    qual_out o;
    while (quality_next(q, &o))
        v.push_back(o);
    return v;
}
