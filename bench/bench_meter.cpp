// The circuit meter's arithmetic on one second of signal: the probe's card
// (44100 frames of two channels, fed in 10 ms reads) with and without the
// harmonics of every 200 ms window, and an 8-input card at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "circmeter.h"
#include "sampleunit.h"

namespace {

const int probe_rate = 44100;

std::vector<int32_t> second_of_signal(double freq)
{
    std::vector<int32_t> s(2 * probe_rate);
    for (int k = 0; k < probe_rate; k++) {
        double ph = 2 * M_PI * freq * k / probe_rate;
        s[2 * k] = sample_of_s16((int16_t)std::lround(12000 * std::sin(ph)));
        s[2 * k + 1] = sample_of_s16(
            (int16_t)std::lround(5000 * std::sin(ph - 0.44) + 900 * std::sin(3 * ph)));
    }
    return s;
}

void run(benchmark::State &state, bool harmonics)
{
    // 50 Hz: a second is 50 whole cycles, so the signal repeats seamlessly.
    std::vector<int32_t> sig = second_of_signal(50);
    cm_conf conf;
    conf.rate = probe_rate;
    conf.voltages = {{0, per_full_scale(0.0271)}};
    conf.circuits = {{{1, 0, per_full_scale(0.0005), 3}}};
    static circmeter m;
    std::string err;
    if (cm_init(&m, conf, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    harm_plan *plan = harmonics ? harm_plan_make() : nullptr;
    cm_harmonics(&m, plan);
    long long cut = probe_rate;
    cm_row row;
    for (auto _ : state) {
        for (int k = 0; k < probe_rate; k += 441) {
            cm_put(&m, &sig[2 * k], 441);
            while (cm_next_row(&m, cut, &row)) {
                benchmark::DoNotOptimize(row);
                cut += probe_rate;
            }
        }
    }
    state.counters["rows"] = (double)(cut / probe_rate - 1);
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
