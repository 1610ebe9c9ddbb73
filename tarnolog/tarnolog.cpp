// tarnolog: meters every sample of the line input without a display, for
// as long as it runs, and logs a row per interval to a CSV file and the
// sinks asked for (MQTT, the web server).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "console.h"
#include "harmonics.h"
#include "csvlog.h"
#include "httpd.h"
#include "alsaname.h"
#include "meter.h"
#include "mixapi.h"
#include "mixsetup.h"
#include "mqttlink.h"
#include "options.h"
#include "qualitylog.h"
#include "record.h"
#include "shared.h"
#include "startup.h"
#include "stream.h"

namespace {

enum { EXIT_CAPTURE = 3 };

// The sinks, in the order a row reaches them: the file first, so that a
// row is kept before it is sent anywhere.
const sink *const sinks[] = {&csv_sink, &quality_sink, &mqtt_sink, &http_sink, &console_sink};
const int nsinks = sizeof sinks / sizeof sinks[0];
bool running[nsinks];

std::string host_name(void)
{
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return clean_nodeid(h);
}

double clock_s(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

bool signalled(int sigfd, int ms)
{
    pollfd p = {sigfd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

std::string secs(double s)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

// The mixer set-up's lines under --quiet: its faults only, as it words them.
void mixer_faults(int error, const char *line)
{
    if (error)
        mixer_print(error, line);
}

// The run's state between rows.
struct run {
    meter m;
    stream st;
    double start;               // monotonic time of the first frame
    long long k;                // the row in progress is due at start + k * interval
    double e_in, e_out;         // the register, kWh
    double run_e, run_t;        // this run's energy (J) and measured time (s)
    bool up;                    // frames came since the capture was (re)opened
    logstats stats;
};

// Turns a meter row into a log row and hands it to every sink.
void emit(run &r, const logconf &c, const meter_row &mr, double wall_end)
{
    meter_values v = meter_read(&r.m, mr);
    r.e_in += mr.e_in / 3.6e6;
    r.e_out += mr.e_out / 3.6e6;
    r.run_e += mr.e_in - mr.e_out;
    r.run_t += mr.seconds;
    r.stats.rows++;
    r.stats.gap_total += mr.gap;

    logrec x;
    for (double &q : x.v)
        q = NAN;
    x.ms = (long long)std::llround(wall_end * 1000);
    x.v[Q_POWER] = v.power;
    x.v[Q_VOLTAGE] = v.vrms;
    x.v[Q_CURRENT] = v.irms;
    x.v[Q_APPARENT] = v.apparent;
    x.v[Q_PF] = v.pf;
    x.v[Q_FREQ] = v.freq;
    x.v[Q_ENERGY] = r.e_in;
    x.v[Q_POWER_MIN] = v.pmin;
    x.v[Q_POWER_MAX] = v.pmax;
    x.v[Q_GAP] = mr.gap;
    x.v[Q_ENERGY_EXPORT] = c.o.signed_ ? r.e_out : NAN;
    x.v[Q_VTHD] = v.vthd;
    x.v[Q_ITHD] = v.ithd;
    x.v[Q_DPF] = v.dpf;
    logharm h;
    h.ms = x.ms;
    std::copy(v.vh, v.vh + LOG_NHARM, h.v);
    std::copy(v.ih, v.ih + LOG_NHARM, h.i);
    const logharm *hp = mr.hwin > 0 ? &h : nullptr;
    for (int s = 0; s < nsinks; s++)
        if (running[s])
            sinks[s]->put(x, hp, r.stats);
}

// Waits for the device to come back, trying once a second. The time away
// is a gap: it is told, never filled in. False when a stop signal came.
bool reopen(run &r, const logconf &c, int sigfd)
{
    double away = r.st.next_due / 1e9;
    std::string why = r.st.err;
    tell(1, "capture failed: " + why + "; trying again every second");
    r.up = false;
    http_capture(false);
    stream_close(&r.st);
    for (;;) {
        if (signalled(sigfd, 1000))
            return false;
        if (stream_open(&r.st, c.o.device.empty() ? "default" : c.o.device.c_str()) == 0)
            break;
        if (r.st.err != why)
            tell(1, std::string("capture failed: ") + r.st.err);
        why = r.st.err;
    }
    double gap = r.st.next_due / 1e9 - away;
    meter_gap(&r.m, gap);
    qlog_gap(0);
    tell(0, "the capture is back after " + secs(gap) + "; that time is a gap in its row");
    return true;
}

// Reads the stream, counts it and ends rows on their slots until the
// duration is over or a signal comes. 0, or the exit status.
int meter_loop(run &r, const logconf &c, int sigfd)
{
    const double ival = c.o.interval;
    static int16_t buf[2 * METER_MAXFEED];
    bool first = true;
    for (;;) {
        long long lost = 0;
        int n = stream_read(&r.st, buf, 1024, sigfd, 2500, &lost);
        // Times of frames come from the stream: it knows when the next
        // frame is recorded, on the boot clock, which runs on through a
        // suspend as the signal does; the wall clock is read beside it.
        double wall = clock_s(CLOCK_REALTIME), boot = clock_s(CLOCK_BOOTTIME);
        double now = r.st.next_due / 1e9;
        wall -= boot - now;
        if (n == 0) {
            if (signalled(sigfd, 0)) {
                // The row in progress is kept, shorter: every cycle
                // measured reaches the register.
                meter_row mr;
                while (meter_flush(&r.m, &mr))
                    emit(r, c, mr, wall - (double)(r.m.fin - mr.end) / METER_RATE);
                return 0;
            }
            continue;
        }
        if (n < 0) {
            // A card that fails before a first row is not one to wait for.
            if (r.stats.rows == 0) {
                tell(1, std::string("capture failed: ") + r.st.err);
                return EXIT_CAPTURE;
            }
            if (!reopen(r, c, sigfd))
                return 0;
            continue;
        }
        if (first) {
            r.start = now - (double)n / METER_RATE;
            first = false;
        }
        if (!r.up) {
            r.up = true;
            http_capture(true);
        }
        // A run with a duration ends on time even when the rows stall.
        if (c.o.duration > 0 && now - r.start > c.o.duration + 2 * std::max(ival, 0.5))
            return 0;

        if (lost > 0) {
            double g = (double)lost / METER_RATE;
            meter_gap(&r.m, g);
            qlog_gap(lost);
            tell(1, "the capture lost " + secs(g) + " of signal (an overrun); that time is a "
                    "gap in its row");
        }
        meter_put(&r.m, buf, n);
        qlog_feed(buf, n, r.m.vfact, r.m.voff, wall - (double)n / METER_RATE, now);
        meter_row mr;
        for (;;) {
            double due = r.start + r.k * ival;
            long long cut = r.m.fin + (long long)std::floor((due - now) * METER_RATE);
            if (!meter_next_row(&r.m, cut, &mr))
                break;
            double behind = (double)(r.m.fin - mr.end) / METER_RATE;
            emit(r, c, mr, wall - behind);
            double end = now - behind;
            if (ival > 0) {
                // The next row is due at the next slot; a row that ended
                // past later slots (the device was away) took them in.
                r.k++;
                while (r.start + r.k * ival <= end)
                    r.k++;
            }
            if (c.o.duration > 0 &&
                (ival > 0 ? (r.k - 1) * ival >= c.o.duration - 1e-9
                          : end - r.start >= c.o.duration))
                return 0;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);

    logconf c;
    std::string err;
    int st = parse_options(argc, argv, &c.o, &err);
    if (st == OPT_HELP) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (st == OPT_VERSION) {
        printf("tarnolog 1.0\n");
        return 0;
    }
    if (st == OPT_BAD) {
        fprintf(stderr, "tarnolog: %s\n%s", err.c_str(), usage_text);
        return 2;
    }
    const logopts &o = c.o;
    console_setup(isatty(STDOUT_FILENO), o.quiet);

    if (o.man) {
        manual = 1;
        if (!o.quiet)
            printf("Manual mode selected, mixer settings will not be changed.\n");
    }
    if (o.rev) {
        revcnt = 1;
        if (!o.quiet)
            printf("Reverse count mode set for mixer channel enumeration.\n");
    }
    FILE *cal = open_calfile(o.file.c_str());
    if (cal == NULL) {
        printf("error opening %s....exiting program\n", o.file.c_str());
        return EXIT_NOCAL;
    }
    read_cal(cal);
    fclose(cal);

    c.csv = o.csv.empty() ? default_csv(defsavfil) : o.csv;
    c.nodeid = o.nodeid.empty() ? host_name() : o.nodeid;
    c.prefix = o.topic.empty() ? "tarnoke/" + c.nodeid : o.topic;
    if (mqtt_setup(c) != 0)
        return 1;
    if (!o.host.empty() && !o.discovery.empty())
        mqtt_add_discovery(quality_discovery(o.discovery, c.nodeid, c.prefix));

    static run r;
    logrec last;
    if (!o.reset_energy && csv_last_row(c.csv, &last)) {
        r.e_in = std::isfinite(last.v[Q_ENERGY]) ? last.v[Q_ENERGY] : 0;
        r.e_out = std::isfinite(last.v[Q_ENERGY_EXPORT]) ? last.v[Q_ENERGY_EXPORT] : 0;
    }

    signal(SIGPIPE, SIG_IGN);
    // A file size limit then fails a write like a full disk, instead of
    // ending the program.
    signal(SIGXFSZ, SIG_IGN);
    // Stop signals are taken from a descriptor by the main loop alone, so
    // no thread of the libraries is interrupted by them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int sigfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);

    int status = 0;
    harm_plan *plan = nullptr;
    for (int s = 0; s < nsinks && status == 0; s++) {
        if (!sinks[s]->wanted(c))
            continue;
        status = sinks[s]->start(c);
        running[s] = status == 0;
    }
    // The mixer of the card recorded from, unless --mixer names another.
    const std::string device = o.device.empty() ? "default" : o.device;
    mixerSetAlsaName(o.mixer.empty() ? mixer_for_device(device).c_str() : o.mixer.c_str());
    if (status == 0 && manual == 0)
        set_mixer_reporting(c.o.quiet ? mixer_faults : mixer_print);
    if (status == 0 && !o.quiet) {
        std::string what = "logging to " + c.csv;
        char ival[32];
        snprintf(ival, sizeof ival, "%g", o.interval);
        what += o.interval > 0 ? std::string(", a row every ") + ival + " s"
                               : std::string(", a row every 10 mains cycles");
        if (!o.reset_energy && (r.e_in > 0 || r.e_out > 0)) {
            char reg[64];
            snprintf(reg, sizeof reg, ", energy from %.7f kWh", r.e_in);
            what += reg;
        }
        if (!o.host.empty())
            what += ", MQTT " + o.host + ":" + std::to_string(o.port) + " topic " + c.prefix +
                    "/state";
        tell(0, what);
    }

    if (status == 0) {
        meter_init(&r.m, vfact, curfact, pshift, o.signed_, o.interval > 0 ? 0 : 10);
        plan = harm_plan_make();
        if (!plan)
            tell(1, "the FFT library could not plan the harmonics; the rows go without them");
        meter_harmonics(&r.m, plan);
        r.k = 1;
        if (stream_open(&r.st, device.c_str()) != 0) {
            tell(1, std::string("capture failed: ") + r.st.err);
            status = EXIT_CAPTURE;
        } else {
            status = meter_loop(r, c, sigfd);
        }
        stream_close(&r.st);
        if (plan)
            harm_plan_free(plan);
    }

    console_end();
    if (status == 0 && !o.quiet) {
        char buf[256];
        unsigned long n = r.stats.rows;
        snprintf(buf, sizeof buf, "%lu reading%s, energy %.6f kWh, mean power %.3f W", n,
                 n == 1 ? "" : "s", r.run_e / 3.6e6, r.run_t > 0 ? r.run_e / r.run_t : 0.0);
        tell(0, buf);
    }
    for (int s = nsinks - 1; s >= 0; s--)
        if (running[s])
            sinks[s]->stop(status);
    return status;
}
