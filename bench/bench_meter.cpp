// The circuit meter's arithmetic on one second of signal in 10 ms reads:
// the probe's card (44100 frames of two channels) with and without the
// harmonics of every 200 ms window, and an 8-input card at 48 kHz. The
// figure is the meter's CPU per second of signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "circmeter.h"
#include "sampleunit.h"

namespace {

// Feeds one second of sig (conf.channels interleaved, whole cycles, so
// that it repeats seamlessly) each iteration, rows cut every second.
void run(benchmark::State &state, const cm_conf &conf, const std::vector<int32_t> &sig,
         bool harmonics)
{
    static circmeter m;
    std::string err;
    if (cm_init(&m, conf, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    harm_plan *plan = harmonics ? harm_plan_make() : nullptr;
    cm_harmonics(&m, plan);
    const int rate = (int)conf.rate, read = rate / 100, nch = conf.channels;
    std::vector<cm_row> out(m.nrows);
    long long cut = rate;
    for (auto _ : state) {
        for (int k = 0; k < rate; k += read) {
            cm_put(&m, &sig[(size_t)k * nch], read);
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

// The probe: 50 Hz at 44100 Hz, the current 25 degrees behind with a third
// harmonic, calibrated with a shift of 3 samples.
void probe(benchmark::State &state, bool harmonics)
{
    const int rate = 44100;
    std::vector<int32_t> sig(2 * rate);
    for (int k = 0; k < rate; k++) {
        double ph = 2 * M_PI * 50 * k / rate;
        sig[2 * k] = sample_of_s16((int16_t)std::lround(12000 * std::sin(ph)));
        sig[2 * k + 1] = sample_of_s16(
            (int16_t)std::lround(5000 * std::sin(ph - 0.44) + 900 * std::sin(3 * ph)));
    }
    cm_conf conf;
    conf.rate = rate;
    conf.voltages = {{0, per_full_scale(0.0271)}};
    conf.circuits = {{{1, 0, per_full_scale(0.0005), 3}}};
    run(state, conf, sig, harmonics);
}

// An 8-input card at 48 kHz: one voltage and seven circuits, every circuit
// paired with a fractional delay, the first the mains; zeroed: each with
// a pickup to take off and a starting current, as after the zero step.
void card(benchmark::State &state, bool harmonics, bool zeroed = false)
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
    for (int c = 1; c < nch; c++) {
        cm_input in{c, 0, 60, 0.37 * c};
        if (zeroed) {
            in.pickup = 3.2e-4;
            in.pickup_q = -2e-5;
            in.start = 0.02;
        }
        conf.circuits.push_back({in});
    }
    conf.mains.assign(nch - 1, false);
    conf.mains[0] = true;
    run(state, conf, sig, harmonics);
}

void BM_OneSecond(benchmark::State &state)
{
    probe(state, false);
}
BENCHMARK(BM_OneSecond)->Unit(benchmark::kMicrosecond);

void BM_OneSecondWithHarmonics(benchmark::State &state)
{
    probe(state, true);
}
BENCHMARK(BM_OneSecondWithHarmonics)->Unit(benchmark::kMicrosecond);

void BM_EightInputsOneSecond(benchmark::State &state)
{
    card(state, false);
}
BENCHMARK(BM_EightInputsOneSecond)->Unit(benchmark::kMicrosecond);

void BM_EightInputsOneSecondWithHarmonics(benchmark::State &state)
{
    card(state, true);
}
BENCHMARK(BM_EightInputsOneSecondWithHarmonics)->Unit(benchmark::kMicrosecond);

void BM_EightInputsOneSecondZeroed(benchmark::State &state)
{
    card(state, false, true);
}
BENCHMARK(BM_EightInputsOneSecondZeroed)->Unit(benchmark::kMicrosecond);

void BM_EightInputsOneSecondZeroedWithHarmonics(benchmark::State &state)
{
    card(state, true, true);
}
BENCHMARK(BM_EightInputsOneSecondZeroedWithHarmonics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
