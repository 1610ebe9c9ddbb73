// The gap-free meter's arithmetic on one second of signal (44100 frames of
// both channels, fed in 10 ms reads): pairing, cycles, offsets and rows,
// with and without the harmonics of every 200 ms window; and the meter of
// many circuits on an 8-input card at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "circmeter.h"
#include "meter.h"

namespace {

std::vector<int16_t> second_of_signal(double freq)
{
    std::vector<int16_t> s(2 * METER_RATE);
    for (int k = 0; k < METER_RATE; k++) {
        double ph = 2 * M_PI * freq * k / METER_RATE;
        s[2 * k] = (int16_t)std::lround(12000 * std::sin(ph));
        s[2 * k + 1] = (int16_t)std::lround(5000 * std::sin(ph - 0.44) + 900 * std::sin(3 * ph));
    }
    return s;
}

void run(benchmark::State &state, bool harmonics)
{
    // 50 Hz: a second is 50 whole cycles, so the signal repeats seamlessly.
    std::vector<int16_t> sig = second_of_signal(50);
    static meter m;
    meter_init(&m, 0.0271f, 0.0005f, 3, false, 0);
    harm_plan *plan = harmonics ? harm_plan_make() : nullptr;
    meter_harmonics(&m, plan);
    long long cut = METER_RATE;
    meter_row row;
    for (auto _ : state) {
        for (int k = 0; k < METER_RATE; k += 441) {
            meter_put(&m, &sig[2 * k], 441);
            while (meter_next_row(&m, cut, &row)) {
                benchmark::DoNotOptimize(row);
                cut += METER_RATE;
            }
        }
    }
    state.counters["rows"] = (double)(cut / METER_RATE - 1);
    if (plan)
        harm_plan_free(plan);
}

void BM_OneSecond(benchmark::State &state)
{
    run(state, false);
}
BENCHMARK(BM_OneSecond)->Unit(benchmark::kMicrosecond);

void BM_OneSecondWithHarmonics(benchmark::State &state)
{
    run(state, true);
}
BENCHMARK(BM_OneSecondWithHarmonics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

namespace {

// An 8-input card at 48 kHz: one voltage and seven circuits, one second
// of signal in 10 ms reads, every circuit paired with a fractional delay.
void run_card(benchmark::State &state, bool harmonics)
{
    const int rate = 48000, nch = 8;
    std::vector<int32_t> sig((size_t)rate * nch);
    for (int k = 0; k < rate; k++) {
        double ph = 2 * M_PI * 50 * k / rate;
        sig[(size_t)k * nch] = (int32_t)std::lround(1.6e9 * std::sin(ph));
        for (int c = 1; c < nch; c++)
            sig[(size_t)k * nch + c] = (int32_t)std::lround(
                1e8 * c * std::sin(ph - 0.2 * c) + 2e7 * std::sin(3 * ph + c));
    }
    cm_conf conf;
    conf.rate = rate;
    conf.channels = nch;
    conf.voltages = {{0, 400}};
    for (int c = 1; c < nch; c++)
        conf.circuits.push_back({{c, 0, 60, 0.37 * c}});
    conf.mains.assign(nch - 1, false);
    conf.mains[0] = true;
    static circmeter m;
    std::string err;
    if (cm_init(&m, conf, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    harm_plan *plan = harmonics ? harm_plan_make() : nullptr;
    cm_harmonics(&m, plan);
    std::vector<cm_row> out(m.nrows);
    long long cut = rate;
    for (auto _ : state) {
        for (int k = 0; k < rate; k += 480) {
            cm_put(&m, &sig[(size_t)k * nch], 480);
            while (cm_next_row(&m, cut, out.data())) {
                benchmark::DoNotOptimize(out.data());
                cut += rate;
            }
        }
    }
    state.counters["rows"] = (double)(cut / rate - 1);
    if (plan)
        harm_plan_free(plan);
}

void BM_EightInputsOneSecond(benchmark::State &state)
{
    run_card(state, false);
}
BENCHMARK(BM_EightInputsOneSecond)->Unit(benchmark::kMicrosecond);

void BM_EightInputsOneSecondWithHarmonics(benchmark::State &state)
{
    run_card(state, true);
}
BENCHMARK(BM_EightInputsOneSecondWithHarmonics)->Unit(benchmark::kMicrosecond);

}  // namespace
