// One capture through Allegro, the ALSA driver and the virtual probe:
// the time from start_capture to a filled block, and the processor time
// it costs: the caller's thread alone, and the whole process (the
// recorder thread and the plug-in too). A dead input shows what waiting
// out the bound costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "alsarec.h"
#include "capture.h"
#include "port.h"

namespace {

std::string deadconf;   // an ALSA configuration whose probe never delivers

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

// An input that delivers nothing: the capture waits out its bound (about
// 2.1 s) and fails. The figure is the processor time that wait costs.
void BM_dead_input(benchmark::State &state)
{
    const char *saved = getenv("ALSA_CONFIG_PATH");
    std::string keep = saved ? saved : "";
    setenv("ALSA_CONFIG_PATH", deadconf.c_str(), 1);
    init_sound_input();
    for (auto _ : state) {
        int S = start_capture();
        if (collect_block(S) == 0) {
            state.SkipWithError("a dead input delivered a block");
            break;
        }
    }
    setenv("ALSA_CONFIG_PATH", keep.c_str(), 1);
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
BENCHMARK(BM_dead_input)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(3);

// Writes text to a new scratch file; its name, or "" on failure.
static std::string scratch(const std::string &text)
{
    char name[] = "/tmp/bench_capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!ok) {
        unlink(name);
        return "";
    }
    return name;
}

int main(int argc, char **argv)
{
    // A probe card of its own, so the figures don't depend on the machine.
    std::string lib = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n";
    std::string conf = scratch(lib + "pcm.default { type probe\n"
                                     "  left { amplitude 12000 frequency 60 }\n"
                                     "  right { amplitude 6000 frequency 60 phase -30 noise 20 } }\n");
    deadconf = scratch(lib + "pcm.default { type probe dead_ms 0 }\n");
    if (conf.empty() || deadconf.empty())
        return 1;
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(conf.c_str());
    unlink(deadconf.c_str());
    return 0;
}
