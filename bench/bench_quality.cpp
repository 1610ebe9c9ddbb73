// Power quality of one voltage on one second of signal, fed in 10 ms
// reads: Urms(1/2) with its events, the aggregation, the 10-s frequency
// and the flickermeter together, at the card rates; and the same second
// with a dip in every second (the crossings' slow path each time). Then
// the logger's unit itself on the card's interleaved frames, for one
// voltage and for three: CPU per second of signal, as a share of a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quality.h"
#include "csvlog.h"
#include "qualitylog.h"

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

// The logger's unit as the logger runs it: a second of card frames (int32,
// left-justified) of nv voltages a third of a cycle apart, and a current,
// in its reads of up to 1024 frames; each read converts every voltage's
// channel to volts and feeds its analyser; the card clock is fed once.
void BM_QualityLogFeed(benchmark::State &state)
{
    const int nv = (int)state.range(0), rate = (int)state.range(1);
    const int channels = nv == 1 ? 2 : nv + 1;
    const double factor = 532.5;        // V per unit of full scale
    std::vector<float> sig = second_of_signal(rate, false);
    std::vector<int32_t> frames((size_t)rate * channels, 0);
    for (int k = 0; k < rate; k++)
        for (int v = 0; v < nv; v++) {
            double s = sig[(size_t)((k + v * rate / 150) % rate)];
            frames[(size_t)k * channels + v] = (int32_t)std::lround(s / factor * 2147483648.0);
        }
    char dir[] = "/tmp/bench_qlogXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("cannot make a folder for the files");
        return;
    }
    logconf c;
    c.csv = std::string(dir) + "/run.csv";
    c.circuits = {{"", c.csv, "tarnoke/bench"}};
    for (int v = 0; v < nv; v++) {
        logvoltage x;
        x.name = nv == 1 ? "mains" : "L" + std::to_string(v + 1);
        x.channel = v;
        x.factor = factor;
        c.voltages.push_back(x);
    }
    // Its records go to the files, as in the logger.
    c.events_header = events_csv_header();
    c.tenmin_header = quality_csv_header();
    if (csv_sink.start(c) != 0) {
        state.SkipWithError("the files did not open");
        return;
    }
    qlog_start(c, csv_sink.quality);
    std::vector<double> off((size_t)nv, 0.0);
    double t = 0;
    auto second = [&] {
        for (int k = 0; k < rate; k += 1024) {
            int n = std::min(1024, rate - k);
            t += (double)n / rate;
            qlog_feed(&frames[(size_t)k * channels], n, channels, off.data(), nv, rate,
                      1800000000 + t - (double)n / rate, 1000 + t);
        }
    };
    // The first row's frequency sets the analysers up.
    second();
    logrec row;
    for (double &q : row.v)
        q = NAN;
    row.circuit = 0;
    row.v[Q_FREQ] = 50;
    qlog_row(row, nullptr);
    struct timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (auto _ : state)
        second();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    qlog_end();
    csv_sink.stop(0);
    // Each iteration is a second of signal: its CPU time in % of a core.
    double cpu = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    state.counters["core_pct"] = 100 * cpu / (double)state.iterations();
    for (const char *f : {"events.csv", "quality.csv", "run.csv"})
        std::remove((std::string(dir) + "/" + f).c_str());
    std::remove(dir);
}
BENCHMARK(BM_QualityLogFeed)
    ->ArgNames({"voltages", "rate"})
    ->Args({1, 44100})
    ->Args({1, 48000})
    ->Args({3, 48000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
