// Power quality of one voltage on one second of signal, fed in 10 ms
// reads: Urms(1/2) with its events, the aggregation, the 10-s frequency
// and the flickermeter together, at the card rates; and the same second
// with a dip in every second (the crossings' slow path each time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "quality.h"

namespace {

// A second of 50 Hz with 5 % THD and some noise: whole cycles, so it
// repeats seamlessly. dip: 100 ms at 60 % in it.
std::vector<float> second_of_signal(int rate, bool dip)
{
    std::vector<float> s(rate);
    unsigned x = 1;
    for (int k = 0; k < rate; k++) {
        double ph = 2 * M_PI * 50 * k / rate;
        double a = dip && k >= rate / 2 && k < rate / 2 + rate / 10 ? 0.6 : 1.0;
        x = x * 1664525u + 1013904223u;
        double n = ((x >> 8) / 16777216.0 - 0.5) * 2.3 * 3.46;
        s[k] = (float)(a * 325 * (std::sin(ph) + 0.04 * std::sin(3 * ph) + 0.03 * std::sin(5 * ph)) + n);
    }
    return s;
}

void run(benchmark::State &state, bool dip)
{
    const int rate = (int)state.range(0);
    std::vector<float> sig = second_of_signal(rate, dip);
    auto q = std::make_unique<quality>();
    quality_init(q.get(), qual_conf{230, 50, (double)rate, 0, "L1"});
    double wall = 1800000000;
    const int read = rate / 100;
    long outs = 0;
    for (auto _ : state) {
        for (int k = 0; k < rate; k += read) {
            quality_put(q.get(), &sig[k], read, wall + (double)k / rate);
            qual_out o;
            while (quality_next(q.get(), &o))
                outs++;
        }
        wall += 1;
    }
    state.counters["results"] = (double)outs;
}

void BM_QualityOneSecond(benchmark::State &state)
{
    run(state, false);
}
BENCHMARK(BM_QualityOneSecond)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

void BM_QualityOneSecondWithDip(benchmark::State &state)
{
    run(state, true);
}
BENCHMARK(BM_QualityOneSecondWithDip)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
