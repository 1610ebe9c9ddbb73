// The upload to a database, against VictoriaMetrics and InfluxDB 1.x from
// Debian started here on loopback ports:
//
// - Backfill: a day of rows at 1 s (86 400) in a CSV without a cursor,
//   sent by the uploader's thread: rows per second from the start to the
//   last row acknowledged, the thread's CPU per row, the process's peak RSS.
// - Following live rows: a row appended and the uploader nudged, as the
//   logger does, then waited for until acknowledged, N times (300 unless
//   --rows): the uploader thread's CPU per row, which at 1 s rows is its
//   share of a core.
// Usage: bench_push [--rows N]   (about a minute)
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"
#include "push.h"
#include "record.h"
#include "tsdb.h"

namespace {

double now_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long wall_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

logrec row_at(long long ms, double e)
{
    logrec x;
    for (double &v : x.v)
        v = NAN;
    double t = ms / 1000.0;
    x.ms = ms;
    x.v[Q_POWER] = 100 + 50 * std::sin(t / 600);
    x.v[Q_VOLTAGE] = 230 + std::sin(t / 900);
    x.v[Q_CURRENT] = x.v[Q_POWER] / 230;
    x.v[Q_APPARENT] = x.v[Q_POWER] / 0.93;
    x.v[Q_PF] = 0.93;
    x.v[Q_FREQ] = 50;
    x.v[Q_ENERGY] = e;
    x.v[Q_POWER_MIN] = x.v[Q_POWER] * 0.95;
    x.v[Q_POWER_MAX] = x.v[Q_POWER] * 1.05;
    x.v[Q_GAP] = 0;
    x.v[Q_VTHD] = 2.1;
    x.v[Q_ITHD] = 18.5;
    x.v[Q_DPF] = 0.97;
    return x;
}

unsigned long long acked(void)
{
    auto st = push_stats();
    return st.empty() ? 0 : st[0].rows;
}

pushconf conf_for(const Tsdb &db, const std::string &csv)
{
    pushconf c;
    c.url = db.write_url();
    c.nodeid = "bench";
    c.srcs = {pushsrc{csv, ""}};
    return c;
}

void backfill(Tsdb &db)
{
    TmpDir d;
    std::string csv = d.file("day.csv");
    FILE *f = fopen(csv.c_str(), "w");
    fputs(csv_header(false).c_str(), f);
    const long long n = 86400, end = wall_ms() - 1000;
    for (long long k = 0; k < n; k++)
        fputs(csv_row(row_at(end - (n - 1 - k) * 1000, k * 1e-5), false).c_str(), f);
    fclose(f);
    double t0 = now_s();
    if (push_start(conf_for(db, csv)) != 0)
        exit(1);
    while (acked() < (unsigned long long)n && now_s() - t0 < 120)
        usleep(2000);
    double took = now_s() - t0, cpu = push_thread_cpu();
    unsigned long long got = acked();
    push_stop(3);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%-16s backfill: %llu rows in %.2f s = %.0f rows/s; uploader CPU %.2f s "
           "(%.1f us a row); peak RSS %ld kB\n",
           db.name(), got, took, got / took, cpu, cpu / got * 1e6, ru.ru_maxrss);
}

void live(Tsdb &db, int rows)
{
    TmpDir d;
    std::string csv = d.file("live.csv");
    FILE *f = fopen(csv.c_str(), "w");
    fputs(csv_header(false).c_str(), f);
    fflush(f);
    if (push_start(conf_for(db, csv)) != 0)
        exit(1);
    // The first request opens the connection: not part of following.
    double e = 0;
    fputs(csv_row(row_at(wall_ms(), e), false).c_str(), f);
    fflush(f);
    push_nudge();
    while (acked() < 1)
        usleep(1000);
    double cpu0 = push_thread_cpu(), t0 = now_s();
    for (int k = 0; k < rows; k++) {
        e += 1e-5;
        fputs(csv_row(row_at(wall_ms() + 1, e), false).c_str(), f);
        fflush(f);
        push_nudge();
        while (acked() < (unsigned long long)k + 2)
            usleep(1000);
        // Rows a few ms apart, as far as the wait above goes.
        usleep(5000);
    }
    double cpu = push_thread_cpu() - cpu0, took = now_s() - t0;
    push_stop(3);
    fclose(f);
    printf("%-16s live: %d rows in %.1f s; uploader CPU %.1f us a row = %.4f %% of a core "
           "at 1 s rows\n",
           db.name(), rows, took, cpu / rows * 1e6, cpu / rows * 100);
}

}  // namespace

int main(int argc, char **argv)
{
    int rows = 300;
    static const option opts[] = {{"rows", required_argument, nullptr, 'r'}, {}};
    for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;)
        if (c == 'r')
            rows = atoi(optarg);
    console_setup(false, true);
    for (Tsdb::kind k : {Tsdb::VICTORIA, Tsdb::INFLUX}) {
        Tsdb db(k);
        db.start();
        backfill(db);
        live(db, rows);
    }
    return 0;
}
