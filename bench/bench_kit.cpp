// Redraw of the live graph as a measurement run does it once per reading:
// clear the page, axes, the curve through every reading so far, endgrf
// (hand-over to the 779 x 467 draw widget and event dispatch).
#include "dislin.h"

#include <cmath>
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
    float ymax = 0;
    for (int i = 0; i < n; i++) {
        t[i] = 3.0f * i;
        p[i] = 100 + 50 * sinf(i * 0.001f) + 10 * sinf(i * 0.37f);
        ymax = std::max(ymax, p[i]);
    }
    ymax *= 1.33f;
    float xmax = t[n - 1];
    disini();
    pagfll(0);
    axspos(365, 1580);
    axslen(2385, 1400);
    ticpos("REVERS", "XYZ");
    labdig(2, "XYZ");
    name("Time, s", "x");
    name("Power, W", "y");
    for (auto _ : state) {
        pagfll(0);
        graf(0, xmax, 0, xmax / 4, 0, ymax, 0, ymax / 4);
        color("red");
        curve(t.data(), p.data(), n);
        color("FORE");
        endgrf();
    }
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
