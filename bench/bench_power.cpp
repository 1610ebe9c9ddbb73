// One power reading: conditioning, rotation and product sum of a block.
#include <benchmark/benchmark.h>

#include <cmath>

#include "power.h"
#include "shared.h"

static void fill(void)
{
    for (int k = 0; k < npts3c; k++) {
        double w = 2.0 * 3.14159265358979 * 60.0 * k / 44100.0;
        ch1[k] = (float)(32768.0 + 12000.0 * sin(w));
        ch2[k] = (float)(32768.0 + 9000.0 * sin(w - 0.4));
    }
}

static void BM_compute_power(benchmark::State &state)
{
    vfact = 0.01f;
    curfact = 0.002f;
    pshift = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        fill();
        state.ResumeTiming();
        benchmark::DoNotOptimize(compute_power());
    }
}
BENCHMARK(BM_compute_power)->Arg(0)->Arg(-3)->Arg(1100);

BENCHMARK_MAIN();
