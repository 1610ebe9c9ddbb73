// One reading of a block: the whole record, and the run's real power over
// the shared block, at 60 and 50 Hz and three shifts.
#include <benchmark/benchmark.h>

#include <cmath>

#include "power.h"
#include "reading.h"
#include "shared.h"

static void fill(double freq)
{
    for (int k = 0; k < npts3c; k++) {
        double w = 2.0 * 3.14159265358979 * freq * k / 44100.0;
        ch1[k] = (float)nearbyint(32768.0 + 12000.0 * sin(w));
        ch2[k] = (float)nearbyint(32768.0 + 9000.0 * sin(w - 0.4));
    }
}

static void BM_compute_reading(benchmark::State &state)
{
    fill((double)state.range(0));
    int ps = (int)state.range(1);
    for (auto _ : state) {
        reading r = compute_reading(ch1, ch2, npts3c, 0.01f, 0.002f, ps);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_compute_reading)->ArgsProduct({{60, 50}, {0, -3, 1100}});

static void BM_compute_power(benchmark::State &state)
{
    fill(60.0);
    vfact = 0.01f;
    curfact = 0.002f;
    pshift = (int)state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_power());
}
BENCHMARK(BM_compute_power)->Arg(0)->Arg(-3)->Arg(1100);

BENCHMARK_MAIN();
