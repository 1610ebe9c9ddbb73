// One capture through Allegro, the ALSA driver and the virtual probe:
// the time from start_capture to a filled block, and the processor time
// it costs. The poll loop is busy by design, so the caller's thread uses
// about the whole wall time; the recorder thread and the plug-in add the
// rest of the process's share.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "alsarec.h"
#include "capture.h"
#include "port.h"

namespace {

// Start and collect back to back, as the waveform check does.
void BM_start_to_block(benchmark::State &state)
{
    alsarec_set_bufsize((int)state.range(0));
    init_sound_input();
    for (auto _ : state) {
        int S = start_capture();
        if (collect_block(S) != 0) {
            state.SkipWithError(capmsg);
            break;
        }
    }
    alsarec_set_bufsize(8820);
}

// The run's case: recording runs through the caller's wait, and only
// collect_block counts. The waits spread over a buffer's length, since
// the time to the next whole buffer depends on where the wait ends.
void BM_collect_after_wait(benchmark::State &state)
{
    init_sound_input();
    long i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int S = start_capture();
        Sleep(200 + 13 * i++ % 50);
        state.ResumeTiming();
        if (collect_block(S) != 0) {
            state.SkipWithError(capmsg);
            break;
        }
    }
}

} // namespace

// CPU of the caller's thread (the poll loop) ...
BENCHMARK(BM_start_to_block)->Name("start_to_block/thread_cpu")->Arg(8820)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
// ... and of the whole process.
BENCHMARK(BM_start_to_block)->Name("start_to_block/process_cpu")->Arg(8820)->Arg(17640)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(20);
BENCHMARK(BM_collect_after_wait)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(20);

int main(int argc, char **argv)
{
    // A probe card of its own, so the figures don't depend on the machine.
    char conf[] = "/tmp/bench_capture-XXXXXX";
    int fd = mkstemp(conf);
    if (fd < 0)
        return 1;
    std::string text = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                       "pcm.default { type probe\n"
                       "  left { amplitude 12000 frequency 60 }\n"
                       "  right { amplitude 6000 frequency 60 phase -30 noise 20 } }\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!ok)
        return 1;
    setenv("ALSA_CONFIG_PATH", conf, 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(conf);
    return 0;
}
