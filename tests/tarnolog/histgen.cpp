// Writes a logger's CSV with a past of synthetic rows ending now: a base
// load, a fridge that cycles and a kettle now and then, each row with its
// band of single-cycle power. For the web server's tests and benchmarks,
// which need a day of history without waiting a day.
// Usage: histgen FILE SECONDS INTERVAL_S
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "record.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: histgen FILE SECONDS INTERVAL_S\n");
        return 2;
    }
    double span = atof(argv[2]), ival = atof(argv[3]);
    FILE *f = fopen(argv[1], "w");
    if (!f || span <= 0 || ival <= 0) {
        fprintf(stderr, "histgen: can't write %s\n", argv[1]);
        return 1;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long end = (long long)ts.tv_sec * 1000 - 2000;
    long long step = (long long)std::llround(ival * 1000);
    long long n = (long long)(span * 1000) / step;
    fputs(csv_header(false).c_str(), f);
    double e = 0;
    srand(1);
    for (long long k = 0; k < n; k++) {
        logrec x;
        std::fill(x.v, x.v + NQ, NAN);     // what a row of this age lacks stays unmeasured
        x.ms = end - (n - 1 - k) * step;
        double t = x.ms / 1000.0;
        double p = 95 + 8 * std::sin(t / 900);
        if (std::fmod(t, 3000) < 1200)
            p += 110;                       // the fridge's compressor
        if (std::fmod(t, 7200) < 180)
            p += 1900;                      // the kettle
        double r = (rand() % 1000) / 1000.0;
        p += 4 * r;
        x.v[Q_POWER] = p;
        x.v[Q_POWER_MIN] = p * (0.93 - 0.03 * r);
        x.v[Q_POWER_MAX] = p * (1.06 + 0.04 * r);
        x.v[Q_VOLTAGE] = 230 + 2 * std::sin(t / 1300);
        x.v[Q_APPARENT] = p / 0.93;
        x.v[Q_CURRENT] = x.v[Q_APPARENT] / x.v[Q_VOLTAGE];
        x.v[Q_PF] = 0.93;
        x.v[Q_FREQ] = 50 + 0.02 * std::sin(t / 300);
        e += p * ival / 3.6e6;
        x.v[Q_ENERGY] = e;
        x.v[Q_GAP] = 0;
        x.v[Q_CLIPPED] = 0;
        x.v[Q_ENERGY_EXPORT] = NAN;
        x.v[Q_VTHD] = 2.1;
        x.v[Q_ITHD] = 18.5;
        x.v[Q_DPF] = 0.97;
        fputs(csv_row(x, false).c_str(), f);
    }
    return fclose(f) == 0 ? 0 : 1;
}
