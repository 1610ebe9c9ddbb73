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

#include "capture.h"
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
#include "status.h"
#include "stream.h"

namespace {

enum { EXIT_CAPTURE = 3 };

// The sinks, in the order a record reaches them: the file first, so that
// a row is kept before it is sent anywhere; the upload reads it back from
// there. They stop in the reverse order, after the quality meter has
// ended an event under way at the stop.
const sink *const sinks[] = {&csv_sink, &push_sink, &mqtt_sink, &http_sink, &console_sink};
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
    capture *cap = nullptr;
    capture_spec spec;
    double start;               // boot-clock time of the first frame
    double now, wall;           // boot and wall time of the next frame after the last taken
    long long k;                // the rows in progress are due at start + k * interval
    std::vector<rowstate> rows; // by the meter's row index
    std::vector<cm_row> out;    // the meter's rows just ended
    logstats stats;
    bool up;                    // frames came since the capture was (re)opened
    bool first = true;          // no frame taken yet
    int level = 0;              // the mixer's recording level (the calibration file's)
};

// Turns the meter's rows (one per circuit, then the mains sum) into log
// rows and hands each to every sink.
void emit(run &r, const logconf &c, const cm_row *rows, double wall_end)
{
    r.stats.rows++;
    r.stats.gap_total += rows[0].gap;
    board_set(B_ROWS, (double)r.stats.rows);
    board_set(B_GAP, r.stats.gap_total);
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
        qlog_row(x, hp);
        for (int s = 0; s < nsinks; s++)
            if (running[s])
                sinks[s]->put(x, hp, r.stats);
    }
}

// A power-quality record to every sink that keeps them.
void put_quality(const logqual &q)
{
    for (int s = 0; s < nsinks; s++)
        if (running[s] && sinks[s]->quality)
            sinks[s]->quality(q);
}

// The capture's state to every sink that tells it.
void put_state(const logstate &st)
{
    for (int s = 0; s < nsinks; s++)
        if (running[s] && sinks[s]->state)
            sinks[s]->state(st);
}

// The capture's news other than frames, told in their place among them.
// -1 to go on, or the exit status.
int capture_news(run &r, const cap_chunk &k)
{
    switch (k.kind) {
    case CAP_FAILED:
        put_state({CAPTURE_FAILED, k.text, 0, r.stats.rows > 0});
        // A card that fails before a first row is not one to wait for.
        if (r.stats.rows == 0)
            return EXIT_CAPTURE;
        r.up = false;
        board_set(B_CAPTURE_UP, 0);
        return -1;
    case CAP_STILL:
        put_state({CAPTURE_STILL, k.text, 0, true});
        return -1;
    case CAP_BACK:
        // The time away is a gap: it is told, never filled in.
        cm_gap(&r.m, k.gap);
        qlog_gap(0);
        put_state({CAPTURE_BACK, "", k.gap, false});
        return -1;
    }
    return -1;
}

// Power quality on each measured voltage, with the meter's estimate of
// its offset.
void feed_quality(run &r, const cap_chunk &k, double rate)
{
    static double off[CM_MAXCH];
    int nv = 0;
    for (size_t v = 0; v < r.m.conf.voltages.size() && nv < CM_MAXCH; v++)
        if (r.m.conf.voltages[v].channel >= 0)
            off[nv++] = r.m.vs[v].off;
    qlog_feed(k.frames.data(), k.n, r.m.conf.channels, off, nv, rate,
              r.wall - (double)k.n / rate, r.now);
}

// Ends the rows whose slots the frames reached. 0 when the duration is
// over, else -1.
int end_rows(run &r, const logconf &c, double rate)
{
    const double ival = c.o.interval;
    for (;;) {
        double due = r.start + r.k * ival;
        long long cut = r.m.fin + (long long)std::floor((due - r.now) * rate);
        if (!cm_next_row(&r.m, cut, r.out.data()))
            return -1;
        double behind = (double)(r.m.fin - r.out[0].end) / rate;
        emit(r, c, r.out.data(), r.wall - behind);
        double end = r.now - behind;
        if (ival > 0) {
            // The next row is due at the next slot; a row that ended
            // past later slots (the device was away) took them in.
            r.k++;
            while (r.start + r.k * ival <= end)
                r.k++;
        }
        if (c.o.duration > 0 &&
            (ival > 0 ? (r.k - 1) * ival >= c.o.duration - 1e-9 : end - r.start >= c.o.duration))
            return 0;
    }
}

// Meters a chunk of frames. 0 when the duration is over, else -1.
int meter_frames(run &r, const logconf &c, const cap_chunk &k)
{
    const double rate = r.m.conf.rate;
    // Times of frames come from the stream: it knows when the next frame
    // is recorded, on the boot clock, which runs on through a suspend as
    // the signal does; the wall clock is read beside it.
    r.now = k.due;
    r.wall = r.now + wall_less_boot();
    if (r.first) {
        r.start = r.now - (double)k.n / rate;
        r.first = false;
    }
    if (!r.up) {
        r.up = true;
        board_set(B_CAPTURE_UP, 1);
    }
    // A run with a duration ends on time even when the rows stall.
    if (c.o.duration > 0 && r.now - r.start > c.o.duration + 2 * std::max(c.o.interval, 0.5))
        return 0;
    if (k.lost > 0) {
        double g = (double)k.lost / rate;
        cm_gap(&r.m, g);
        qlog_gap(k.lost);
        put_state({CAPTURE_LOST, "", g, false});
    }
    cm_put(&r.m, k.frames.data(), k.n);
    feed_quality(r, k, rate);
    return end_rows(r, c, rate);
}

// Takes the capture's frames and news and ends rows on their slots until
// the duration is over or a signal comes. At a signal the capture stops
// and what it holds is metered still; the rows in progress are kept,
// shorter: every cycle measured reaches the registers. 0, or the exit
// status.
int meter_loop(run &r, const logconf &c, int sigfd)
{
    cap_chunk k;
    bool stopping = false;
    for (;;) {
        if (!stopping && signalled(sigfd, 0)) {
            capture_halt(r.cap);
            stopping = true;
        }
        if (capture_take(r.cap, &k, stopping ? -1 : sigfd, stopping ? 0 : 1000) == 0) {
            if (!stopping)
                continue;
            while (cm_flush(&r.m, r.out.data()))
                emit(r, c, r.out.data(),
                     r.wall - (double)(r.m.fin - r.out[0].end) / r.m.conf.rate);
            return 0;
        }
        int st = k.kind == CAP_FRAMES ? meter_frames(r, c, k) : capture_news(r, k);
        if (st >= 0)
            return st;
    }
}

// The program's answer to its options: -1 to go on, or the exit status.
int answer_options(int argc, char **argv, logopts *o)
{
    std::string err;
    int st = parse_options(argc, argv, o, &err);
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
    return -1;
}

// The calibration file's single circuit. -1 to go on, or the exit status.
int set_up_calibrated(logconf &c, run &r, cm_conf *mc)
{
    const logopts &o = c.o;
    calfields cal;
    if (read_calibration(o.file, &cal) != 0) {
        printf("error opening %s....exiting program\n", o.file.c_str());
        return 1;           // as tarnoke ends without its file
    }
    r.level = cal.hasvol ? cal.vol : 0;
    c.csv = o.csv.empty() ? default_csv(cal.path) : o.csv;
    c.circuits = {{"", c.csv, c.prefix}};
    *mc = calibration_meter(cal);
    logvoltage mains;
    mains.name = "mains";
    mains.channel = mc->voltages[0].channel;
    mains.factor = mc->voltages[0].factor;
    c.voltages = {mains};
    r.spec.stereo16 = true;
    return -1;
}

// A circuits file's rows, checked whole (and the card's channels against
// it) before anything is written. -1 to go on, or the exit status.
int set_up_circuits(logconf &c, run &r, circuits_conf *cc)
{
    const logopts &o = c.o;
    std::string err;
    if (load_circuits(o.circuits, cc, &err) != 0) {
        fprintf(stderr, "tarnolog: %s\n", err.c_str());
        return 2;
    }
    if (o.device.empty() && !cc->device.empty())
        r.spec.device = cc->device;
    unsigned cmin = 0, cmax = 0;
    int channels = cc->max_channel + 1;
    if (card_channels(r.spec.device, &cmin, &cmax, &err) == 0) {
        if ((unsigned)channels > cmax) {
            if (read_circuits(o.circuits, (int)cmax, cc, &err) == 0)
                err = o.circuits + ": the card has " + std::to_string(cmax) + " channels";
            fprintf(stderr, "tarnolog: %s\n", err.c_str());
            return 2;
        }
        // A card records all its inputs or a set of them: the fewest it
        // takes that hold the file's.
        channels = std::max(channels, (int)cmin);
    }
    r.spec.channels = std::max(channels, 2);
    std::string dir = !o.data.empty() ? o.data : !cc->data.empty() ? cc->data : ".";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "tarnolog: cannot make the data folder %s: %s\n", dir.c_str(),
                strerror(errno));
        return 1;
    }
    c.circuits = circuit_rows(*cc, dir, c.prefix);
    c.voltages = measured_voltages(*cc);
    c.csv = c.circuits[0].csv;
    return -1;
}

// Each row's register as its CSV's last row left it, unless it starts afresh.
void restore_registers(run &r, const logconf &c)
{
    r.rows.assign(c.circuits.size(), rowstate());
    for (size_t k = 0; k < c.circuits.size() && !c.o.reset_energy; k++) {
        logrec last;
        if (csv_last_row(c.circuits[k].csv, &last)) {
            r.rows[k].e_in = std::isfinite(last.v[Q_ENERGY]) ? last.v[Q_ENERGY] : 0;
            r.rows[k].e_out =
                std::isfinite(last.v[Q_ENERGY_EXPORT]) ? last.v[Q_ENERGY_EXPORT] : 0;
        }
    }
}

// Stop signals are taken from a descriptor by the main loop alone, so no
// thread of the libraries is interrupted by them. The descriptor.
int stop_signals(void)
{
    signal(SIGPIPE, SIG_IGN);
    // A file size limit then fails a write like a full disk, instead of
    // ending the program.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The start line: what is logged where, and everything else that runs.
std::string start_line(const logconf &c, const run &r)
{
    const logopts &o = c.o;
    std::string what;
    if (!o.circuits.empty()) {
        what = "logging " + std::to_string(c.circuits.size()) + " rows to ";
        size_t cut = c.circuits[0].csv.rfind('/');
        what += c.circuits[0].csv.substr(0, cut + 1) + "{";
        for (size_t k = 0; k < c.circuits.size(); k++)
            what += (k ? "," : "") + c.circuits[k].name;
        what += "}.csv";
    } else {
        what = "logging to " + c.csv;
    }
    char b[64];
    snprintf(b, sizeof b, "%g", o.interval);
    what += o.interval > 0 ? std::string(", a row every ") + b + " s"
                           : std::string(", a row every 10 mains cycles");
    if (o.circuits.empty() && !o.reset_energy && (r.rows[0].e_in > 0 || r.rows[0].e_out > 0)) {
        snprintf(b, sizeof b, ", energy from %.7f kWh", r.rows[0].e_in);
        what += b;
    }
    if (!o.host.empty())
        what += ", MQTT " + o.host + ":" + std::to_string(o.port) +
                (o.circuits.empty() ? " topic " + c.prefix + "/state"
                                    : " topics " + c.prefix + "/NAME/state");
    if (!o.push_url.empty())
        what += std::string(", upload to ") + push_url_shown(o.push_url) +
                (o.push_prom ? " (remote write)" : " (line protocol)");
    if (o.http_port > 0)
        what += ", web server on " +
                (o.http_addr.find(':') != std::string::npos ? "[" + o.http_addr + "]"
                                                             : o.http_addr) +
                ":" + std::to_string(o.http_port);
    return what;
}

// Starts the sinks in their order. 0, or the exit status of the first
// that can't start.
int start_sinks(const logconf &c)
{
    for (int s = 0; s < nsinks; s++) {
        if (!sinks[s]->wanted(c))
            continue;
        int status = sinks[s]->start(c);
        running[s] = status == 0;
        if (status != 0)
            return status;
    }
    return 0;
}

// The mixer of the card recorded from, unless --mixer names another. A
// card of several inputs keeps its own levels (its gain knobs): the
// circuits' factors hold for them as they are.
void set_up_mixer(const logopts &o, const std::string &device, int level)
{
    mixerSetAlsaName(o.mixer.empty() ? mixer_for_device(device).c_str() : o.mixer.c_str());
    if (!o.man && o.circuits.empty()) {
        HMIXER mixer;
        set_mixer(&mixer, level, o.rev, o.quiet ? mixer_faults : mixer_lines);
    }
}

// --man and --rev, told first.
void mixer_modes(const logopts &o)
{
    if (o.man) {
        if (!o.quiet)
            printf("Manual mode selected, mixer settings will not be changed.\n");
    }
    if (o.rev) {
        if (!o.quiet)
            printf("Reverse count mode set for mixer channel enumeration.\n");
    }
}

// Opens the capture, sets the meter up at the card's rate and meters
// until the end. 0, or the exit status.
int capture_and_meter(run &r, const logconf &c, cm_conf mc, const circuits_conf &cc,
                      int sigfd)
{
    std::string err;
    // Planned before the capture starts: the card records from its open.
    harm_plan *plan = harm_plan_make();
    if (!plan)
        tell(1, "the FFT library could not plan the harmonics; the rows go without them");
    int status = 0;
    r.cap = capture_start(r.spec, &err);
    if (!r.cap) {
        put_state({CAPTURE_FAILED, err, 0, false});
        status = EXIT_CAPTURE;
    } else {
        // The card's rate sets the delays in samples.
        if (!c.o.circuits.empty())
            mc = circuits_meter(cc, capture_rate(r.cap), r.spec.channels);
        mc.sign = c.o.signed_;
        mc.every = c.o.interval > 0 ? 0 : 10;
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
    capture_end(r.cap);
    r.cap = nullptr;
    if (plan)
        harm_plan_free(plan);
    return status;
}

// The run's last words: each row's readings, energy and mean power.
void summary(const run &r, const logconf &c)
{
    char buf[256];
    unsigned long n = r.stats.rows;
    for (size_t k = 0; k < r.rows.size(); k++) {
        const rowstate &t = r.rows[k];
        const std::string &name = c.circuits[k].name;
        snprintf(buf, sizeof buf, "%s%s%lu reading%s, energy %.6f kWh, mean power %.3f W",
                 name.c_str(), name.empty() ? "" : ": ", n, n == 1 ? "" : "s", t.run_e / 3.6e6,
                 t.run_t > 0 ? t.run_e / t.run_t : 0.0);
        tell(0, buf);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    logconf c;
    int st = answer_options(argc, argv, &c.o);
    if (st >= 0)
        return st;
    const logopts &o = c.o;
    console_setup(isatty(STDOUT_FILENO), o.quiet);
    mixer_modes(o);
    c.nodeid = o.nodeid.empty() ? host_name() : o.nodeid;
    c.prefix = o.topic.empty() ? "tarnoke/" + c.nodeid : o.topic;
    static run r;
    r.spec.device = o.device.empty() ? "default" : o.device;
    cm_conf mc;
    circuits_conf cc;
    st = o.circuits.empty() ? set_up_calibrated(c, r, &mc) : set_up_circuits(c, r, &cc);
    if (st >= 0)
        return st;
    if (mqtt_setup(c) != 0)
        return 1;
    if (!o.host.empty() && !o.discovery.empty()) {
        std::vector<std::string> names;
        for (const logvoltage &v : c.voltages)
            names.push_back(v.name);
        mqtt_add_discovery(quality_discovery(o.discovery, c.nodeid, c.prefix, names));
    }
    restore_registers(r, c);
    c.events_header = events_csv_header();
    c.tenmin_header = quality_csv_header();
    board_set(B_CAPTURE_UP, 0);
    board_set(B_ROWS, 0);
    board_set(B_GAP, 0);
    int sigfd = stop_signals();
    int status = start_sinks(c);
    qlog_start(c, put_quality);
    if (status == 0) {
        set_up_mixer(o, r.spec.device, r.level);
        if (!o.quiet)
            tell(0, start_line(c, r));
        status = capture_and_meter(r, c, mc, cc, sigfd);
    }
    qlog_end();
    console_end();
    if (status == 0 && !o.quiet)
        summary(r, c);
    for (int s = nsinks - 1; s >= 0; s--)
        if (running[s])
            sinks[s]->stop(status);
    return status;
}
