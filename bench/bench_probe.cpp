// One second of signal of an eight-input card at 48 kHz read through
// alsa-lib from the probe plug-in at speed 200, per iteration: the
// process's CPU for it, which is the stream's (poll, read, conversion to
// 32 bits) and the probe's synthesis, which runs in the reader's thread.
// Time codes cost the probe nothing, so that case is the stream alone; the
// others add the synthesis of sines, and of a rectifier's current with
// its 24 odd harmonics on seven inputs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "stream.h"

namespace {

double cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::string rectifier()
{
    std::string h = "harmonics [ ";
    for (int k = 3; k <= 49; k += 2)
        h += "{ order " + std::to_string(k) + " amplitude " + std::to_string(6000 / k) + " } ";
    return h + "]";
}

void run(benchmark::State &state, const std::string &first, const std::string &rest)
{
    char path[] = "/tmp/bench_probe_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::string conf = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                       "pcm.default { type probe formats [ S24_3LE ] rate 48000 speed 200 inputs [ " +
                       first;
    for (int c = 1; c < 8; c++)
        conf += " " + rest;
    conf += " ] }\n";
    if (write(fd, conf.data(), conf.size()) != (ssize_t)conf.size()) {
        state.SkipWithError("cannot write the configuration");
        close(fd);
        return;
    }
    close(fd);
    setenv("ALSA_CONFIG_PATH", path, 1);
    static stream s;
    if (stream_open_multi(&s, nullptr, 8, 0) < 0) {
        state.SkipWithError(s.err);
        unlink(path);
        return;
    }
    std::vector<int32_t> buf(8 * 4800);
    for (auto _ : state) {
        double c0 = cpu_s();
        long got = 0;
        while (got < 48000) {
            int n = stream_read32(&s, buf.data(), 4800, -1, 2000, nullptr);
            if (n <= 0) {
                state.SkipWithError(s.err);
                break;
            }
            got += n;
        }
        state.SetIterationTime(cpu_s() - c0);
    }
    stream_close(&s);
    unlink(path);
}

void BM_StreamAlone(benchmark::State &state)
{
    run(state, "{ counter 1 }", "{ counter 1 }");
}
BENCHMARK(BM_StreamAlone)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_EightSines(benchmark::State &state)
{
    run(state, "{ amplitude 12000 frequency 50 }", "{ amplitude 3000 frequency 50 phase -20 }");
}
BENCHMARK(BM_EightSines)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_SevenRectifiers(benchmark::State &state)
{
    run(state, "{ amplitude 12000 frequency 50 }",
        "{ amplitude 6000 frequency 50 " + rectifier() + " }");
}
BENCHMARK(BM_SevenRectifiers)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
