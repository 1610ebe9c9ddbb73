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
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "harmonics.h"
#include "csvlog.h"
#include "httpd.h"
#include "alsaname.h"
#include "circmeter.h"
#include "circuitset.h"
#include "mixapi.h"
#include "mixsetup.h"
#include "mqttlink.h"
#include "options.h"
#include "push.h"
#include "qualitylog.h"
#include "record.h"
#include "calparse.h"
#include "stream.h"

namespace {

enum { EXIT_CAPTURE = 3 };

// The sinks, in the order a row reaches them: the file first, so that a
// row is kept before it is sent anywhere; the upload reads it back from there.
// They stop in the reverse order: power quality, which ends an event under
// way at the stop, before MQTT and the page that carry its events.
const sink *const sinks[] = {&csv_sink, &push_sink, &mqtt_sink, &http_sink, &quality_sink,
                             &console_sink};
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

// The wall clock less the boot clock. A read taken apart by a preemption
// between the two clocks would stamp rows early by its length (a busy box
// stamps a row a millisecond before its slot): the boot clock is read on
// both sides of the wall clock and the tightest of a few pairs is kept.
double wall_less_boot(void)
{
    double best = 1e9, off = 0;
    for (int k = 0; k < 4; k++) {
        double b0 = clock_s(CLOCK_BOOTTIME), w = clock_s(CLOCK_REALTIME);
        double b1 = clock_s(CLOCK_BOOTTIME);
        if (b1 - b0 < best) {
            best = b1 - b0;
            off = w - (b0 + b1) / 2;
        }
        if (best < 20e-6)
            break;
    }
    return off;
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

// The mixer set-up's faults go through the console, on stderr with the
// program's name; its news as tarnoke words it, unless --quiet.
void mixer_faults(int error, const char *line)
{
    if (error)
        tell(1, line);
}

void mixer_lines(int error, const char *line)
{
    if (error)
        tell(1, line);
    else
        mixer_print(error, line);
}

// The calibration file's values, read as tarnoke reads them (with its
// notice when the path is cut). 0, or -1 when it can't be opened.
int read_calibration(const std::string &path, calfields *cal)
{
    FILE *fp = open_calfile(path.c_str());
    if (fp == NULL)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    fclose(fp);
    parse_cal(text, cal);
    if (cal->pathcut)
        printf("Data file path in vorlencal.dat is longer than 255 characters; "
               "using its first 255.\n");
    return 0;
}

// A row's register and this run's totals.
struct rowstate {
    double e_in, e_out;         // the register, kWh
    double run_e, run_t;        // this run's energy (J) and measured time (s)
};

// The run's state between rows.
struct run {
    circmeter m;
    stream st;
    double start;               // monotonic time of the first frame
    long long k;                // the rows in progress are due at start + k * interval
    std::vector<rowstate> rows; // by the meter's row index
    std::vector<cm_row> out;    // the meter's rows just ended
    logstats stats;
    bool up;                    // frames came since the capture was (re)opened
    bool multi;                 // a circuits file's card: any channels, int32 frames
    int channels;
    std::string device;
};

// Opens the capture: the stereo 16-bit stream of the calibration file's
// circuit, or the card's channels in its best format and rate.
int open_capture(run &r)
{
    if (!r.multi)
        return stream_open(&r.st, r.device.c_str());
    // Again after a fault, at the rate the meter was set up for.
    unsigned rate = r.m.conf.rate > 0 && r.m.nrows > 0 ? r.m.conf.rate : 0;
    return stream_open_multi(&r.st, r.device.c_str(), r.channels, rate);
}

// Turns the meter's rows (one per circuit, then the mains sum) into log
// rows and hands each to every sink.
void emit(run &r, const logconf &c, const cm_row *rows, double wall_end)
{
    r.stats.rows++;
    r.stats.gap_total += rows[0].gap;
    for (int n = 0; n < r.m.nrows; n++) {
        const cm_row &mr = rows[n];
        rowstate &st = r.rows[(size_t)n];
        meter_values v = cm_read(&r.m, mr);
        st.e_in += mr.e_in / 3.6e6;
        st.e_out += mr.e_out / 3.6e6;
        st.run_e += mr.e_in - mr.e_out;
        st.run_t += mr.seconds;

        logrec x;
        for (double &q : x.v)
            q = NAN;
        x.circuit = n;
        x.ms = (long long)std::llround(wall_end * 1000);
        x.v[Q_POWER] = v.power;
        x.v[Q_VOLTAGE] = v.vrms;
        x.v[Q_CURRENT] = v.irms;
        x.v[Q_APPARENT] = v.apparent;
        x.v[Q_PF] = v.pf;
        x.v[Q_FREQ] = v.freq;
        x.v[Q_ENERGY] = st.e_in;
        x.v[Q_POWER_MIN] = v.pmin;
        x.v[Q_POWER_MAX] = v.pmax;
        x.v[Q_GAP] = mr.gap;
        x.v[Q_ENERGY_EXPORT] = c.o.signed_ ? st.e_out : NAN;
        x.v[Q_VTHD] = v.vthd;
        x.v[Q_ITHD] = v.ithd;
        x.v[Q_DPF] = v.dpf;
        logharm h;
        h.ms = x.ms;
        h.circuit = n;
        std::copy(v.vh, v.vh + LOG_NHARM, h.v);
        std::copy(v.ih, v.ih + LOG_NHARM, h.i);
        const logharm *hp = mr.hwin > 0 ? &h : nullptr;
        for (int s = 0; s < nsinks; s++)
            if (running[s])
                sinks[s]->put(x, hp, r.stats);
    }
}

// Waits for the device to come back, trying once a second. The time away
// is a gap: it is told, never filled in. False when a stop signal came.
bool reopen(run &r, int sigfd)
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
        if (open_capture(r) == 0)
            break;
        if (r.st.err != why)
            tell(1, std::string("capture failed: ") + r.st.err);
        why = r.st.err;
    }
    double gap = r.st.next_due / 1e9 - away;
    cm_gap(&r.m, gap);
    qlog_gap(0);
    tell(0, "the capture is back after " + secs(gap) + "; that time is a gap in its row");
    return true;
}

// Up to max frames of the capture as the meter takes them: int32,
// left-justified. The stereo 16-bit stream is widened.
int read_frames(run &r, int32_t *buf, int max, int sigfd, long long *lost)
{
    if (r.multi)
        return stream_read32(&r.st, buf, max, sigfd, 2500, lost);
    static int16_t lr[2 * 1024];
    int n = stream_read(&r.st, lr, std::min(max, 1024), sigfd, 2500, lost);
    for (int k = 0; k < 2 * n; k++)
        buf[k] = (int32_t)lr[k] * 65536;
    return n;
}

// Reads the stream, counts it and ends rows on their slots until the
// duration is over or a signal comes. 0, or the exit status.
int meter_loop(run &r, const logconf &c, int sigfd)
{
    const double ival = c.o.interval;
    const double rate = r.m.conf.rate;
    static int32_t buf[CM_MAXCH * 1024];
    bool first = true;
    for (;;) {
        long long lost = 0;
        int n = read_frames(r, buf, 1024, sigfd, &lost);
        // Times of frames come from the stream: it knows when the next
        // frame is recorded, on the boot clock, which runs on through a
        // suspend as the signal does; the wall clock is read beside it.
        double now = r.st.next_due / 1e9;
        double wall = now + wall_less_boot();
        if (n == 0) {
            if (signalled(sigfd, 0)) {
                // The rows in progress are kept, shorter: every cycle
                // measured reaches the registers.
                while (cm_flush(&r.m, r.out.data()))
                    emit(r, c, r.out.data(),
                         wall - (double)(r.m.fin - r.out[0].end) / rate);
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
            if (!reopen(r, sigfd))
                return 0;
            continue;
        }
        if (first) {
            r.start = now - (double)n / rate;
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
            double g = (double)lost / rate;
            cm_gap(&r.m, g);
            qlog_gap(lost);
            tell(1, "the capture lost " + secs(g) + " of signal (an overrun); that time is a "
                    "gap in its row");
        }
        cm_put(&r.m, buf, n);
        {
            // Power quality on each measured voltage, with the meter's
            // estimate of its offset.
            static double off[CM_MAXCH];
            int nv = 0;
            for (size_t v = 0; v < r.m.conf.voltages.size() && nv < CM_MAXCH; v++)
                if (r.m.conf.voltages[v].channel >= 0)
                    off[nv++] = r.m.vs[v].off;
            qlog_feed(buf, n, r.m.conf.channels, off, nv, rate, wall - (double)n / rate, now);
        }
        for (;;) {
            double due = r.start + r.k * ival;
            long long cut = r.m.fin + (long long)std::floor((due - now) * rate);
            if (!cm_next_row(&r.m, cut, r.out.data()))
                break;
            double behind = (double)(r.m.fin - r.out[0].end) / rate;
            emit(r, c, r.out.data(), wall - behind);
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
        if (!o.quiet)
            printf("Manual mode selected, mixer settings will not be changed.\n");
    }
    if (o.rev) {
        if (!o.quiet)
            printf("Reverse count mode set for mixer channel enumeration.\n");
    }
    c.nodeid = o.nodeid.empty() ? host_name() : o.nodeid;
    c.prefix = o.topic.empty() ? "tarnoke/" + c.nodeid : o.topic;
    static run r;
    cm_conf mc;
    circuits_conf cc;
    std::string device = o.device.empty() ? "default" : o.device;
    int level = 0;              // the mixer's recording level
    if (o.circuits.empty()) {
        calfields cal;
        if (read_calibration(o.file, &cal) != 0) {
            printf("error opening %s....exiting program\n", o.file.c_str());
            return 1;           // as tarnoke ends without its file
        }
        level = cal.hasvol ? cal.vol : 0;
        c.csv = o.csv.empty() ? default_csv(cal.path) : o.csv;
        c.circuits = {{"", c.csv, c.prefix}};
        mc = calibration_meter(cal);
        logvoltage mains;
        mains.name = "mains";
        mains.channel = mc.voltages[0].channel;
        mains.factor = mc.voltages[0].factor;
        c.voltages = {mains};
    } else {
        // The whole file is checked, and the card's channels against it,
        // before anything is written.
        if (load_circuits(o.circuits, &cc, &err) != 0) {
            fprintf(stderr, "tarnolog: %s\n", err.c_str());
            return 2;
        }
        if (o.device.empty() && !cc.device.empty())
            device = cc.device;
        unsigned cmin = 0, cmax = 0;
        r.channels = cc.max_channel + 1;
        if (card_channels(device, &cmin, &cmax, &err) == 0) {
            if ((unsigned)r.channels > cmax) {
                if (read_circuits(o.circuits, (int)cmax, &cc, &err) == 0)
                    err = o.circuits + ": the card has " + std::to_string(cmax) + " channels";
                fprintf(stderr, "tarnolog: %s\n", err.c_str());
                return 2;
            }
            // A card records all its inputs or a set of them: the fewest
            // it takes that hold the file's.
            r.channels = std::max(r.channels, (int)cmin);
        }
        r.channels = std::max(r.channels, 2);
        r.multi = true;
        std::string dir = !o.data.empty() ? o.data : !cc.data.empty() ? cc.data : ".";
        if (make_folder(dir, &err) != 0) {
            fprintf(stderr, "tarnolog: %s\n", err.c_str());
            return 1;
        }
        c.circuits = circuit_rows(cc, dir, c.prefix);
        c.voltages = measured_voltages(cc);
        c.csv = c.circuits[0].csv;
    }
    if (mqtt_setup(c) != 0)
        return 1;
    if (!o.host.empty() && !o.discovery.empty()) {
        std::vector<std::string> names;
        for (const logvoltage &v : c.voltages)
            names.push_back(v.name);
        mqtt_add_discovery(quality_discovery(o.discovery, c.nodeid, c.prefix, names));
    }

    r.rows.assign(c.circuits.size(), rowstate());
    for (size_t k = 0; k < c.circuits.size(); k++) {
        logrec last;
        lastrow how;
        bool found = !o.reset_energy && csv_last_row(c.circuits[k].csv, &last, &how);
        if (!o.reset_energy && !lastrow_news(c.circuits[k].csv, found, last, how).empty())
            tell(found ? 0 : 1, lastrow_news(c.circuits[k].csv, found, last, how));
        if (found) {
            r.rows[k].e_in = std::isfinite(last.v[Q_ENERGY]) ? last.v[Q_ENERGY] : 0;
            r.rows[k].e_out =
                std::isfinite(last.v[Q_ENERGY_EXPORT]) ? last.v[Q_ENERGY_EXPORT] : 0;
        }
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
    // The mixer of the card recorded from, unless --mixer names another. A
    // card of several inputs keeps its own levels (its gain knobs): the
    // circuits' factors hold for them as they are.
    mixerSetAlsaName(o.mixer.empty() ? mixer_for_device(device).c_str() : o.mixer.c_str());
    if (status == 0 && !o.man && !r.multi) {
        HMIXER mixer;
        set_mixer(&mixer, level, o.rev, c.o.quiet ? mixer_faults : mixer_lines);
    }
    if (status == 0 && !o.quiet && r.multi) {
        std::string what = "logging " + std::to_string(c.circuits.size()) + " rows to ";
        size_t cut = c.circuits[0].csv.rfind('/');
        what += c.circuits[0].csv.substr(0, cut + 1) + "{";
        for (size_t k = 0; k < c.circuits.size(); k++)
            what += (k ? "," : "") + c.circuits[k].name;
        what += "}.csv";
        char ival[32];
        snprintf(ival, sizeof ival, "%g", o.interval);
        what += o.interval > 0 ? std::string(", a row every ") + ival + " s"
                               : std::string(", a row every 10 mains cycles");
        if (!o.host.empty())
            what += ", MQTT " + o.host + ":" + std::to_string(o.port) + " topics " + c.prefix +
                    "/NAME/state";
        tell(0, what);
    } else if (status == 0 && !o.quiet) {
        std::string what = "logging to " + c.csv;
        char ival[32];
        snprintf(ival, sizeof ival, "%g", o.interval);
        what += o.interval > 0 ? std::string(", a row every ") + ival + " s"
                               : std::string(", a row every 10 mains cycles");
        if (!o.reset_energy && (r.rows[0].e_in > 0 || r.rows[0].e_out > 0)) {
            char reg[64];
            snprintf(reg, sizeof reg, ", energy from %.7f kWh", r.rows[0].e_in);
            what += reg;
        }
        if (!o.host.empty())
            what += ", MQTT " + o.host + ":" + std::to_string(o.port) + " topic " + c.prefix +
                    "/state";
        if (!o.push_url.empty())
            what += std::string(", upload to ") + push_url_shown(o.push_url) +
                    (o.push_prom ? " (remote write)" : " (line protocol)");
        tell(0, what);
    }

    if (status == 0) {
        r.device = device;
        // Planned before the capture starts: the card records from its
        // open, and its ring of half a second must not fill meanwhile.
        plan = harm_plan_make();
        if (!plan)
            tell(1, "the FFT library could not plan the harmonics; the rows go without them");
        if (open_capture(r) != 0) {
            tell(1, std::string("capture failed: ") + r.st.err);
            status = EXIT_CAPTURE;
        } else {
            // The card's rate sets the delays in samples.
            if (r.multi)
                mc = circuits_meter(cc, r.st.rate, r.channels);
            mc.sign = o.signed_;
            mc.every = o.interval > 0 ? 0 : 10;
            if (cm_init(&r.m, mc, &err) != 0) {
                tell(1, "cannot meter this set-up: " + err);
                status = 1;
            }
        }
        if (status == 0) {
            r.out.resize((size_t)r.m.nrows);
            cm_harmonics(&r.m, plan);
            r.k = 1;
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
        for (size_t k = 0; k < r.rows.size(); k++) {
            const rowstate &t = r.rows[k];
            const std::string &name = c.circuits[k].name;
            snprintf(buf, sizeof buf, "%s%s%lu reading%s, energy %.6f kWh, mean power %.3f W",
                     name.c_str(), name.empty() ? "" : ": ", n, n == 1 ? "" : "s",
                     t.run_e / 3.6e6, t.run_t > 0 ? t.run_e / t.run_t : 0.0);
            tell(0, buf);
        }
    }
    for (int s = nsinks - 1; s >= 0; s--)
        if (running[s])
            sinks[s]->stop(status);
    return status;
}
