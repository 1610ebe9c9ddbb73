// Redraw of the live graph as a measurement run does it once per reading,
// with the run's own drawing code: clear the page, axes, the curve through
// every reading so far, the figures line, endgrf (hand-over to the
// 779 x 467 draw widget and event dispatch).
#include "dislin.h"
#include "run.h"
#include "shared.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    swgpop("NOOK");
    swgtit("Bench");
    swgwin(112, 0, 800, 680);
    int imain = wgini("FORM");
    swgwin(6, 160, 779, 467);
    int idr = wgdraw(imain);
    setxid(idr, "WIDGET");
    metafl("CONS");
    page(3048, 1825);
}

void BM_RedrawLiveGraph(benchmark::State &state)
{
    setup();
    int n = (int)state.range(0);
    std::vector<float> t(n), p(n);
    for (int i = 0; i < n; i++) {
        t[i] = 3.0f * i;
        p[i] = 100 + 50 * sinf(i * 0.001f) + 10 * sinf(i * 0.37f);
    }
    interval = 3;
    timefact = 1.0f;
    snprintf(timelabel, sizeof timelabel, "s");
    const char line[] = "230.1 V  1.612 A  352.4 W  370.9 VA  PF 0.950  50.00 Hz";
    disini();
    run_graph_setup();
    for (auto _ : state)
        run_graph(t.data(), p.data(), n - 1, line);
    disfin();
}
BENCHMARK(BM_RedrawLiveGraph)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
