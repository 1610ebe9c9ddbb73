// tarnolog: meters every sample of the line input without a display, for
// as long as it runs, and logs a row per interval to a CSV file and the
// sinks asked for (MQTT, the web server, the upload). This unit reads the
// options and sets the run up; the run itself is the pipeline's
// (pipeline.cpp).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "csvread.h"
#include "alsaname.h"
#include "circuitset.h"
#include "mixapi.h"
#include "mixsetup.h"
#include "mqttlink.h"
#include "options.h"
#include "pipeline.h"
#include "push.h"
#include "qualitylog.h"
#include "record.h"
#include "calparse.h"
#include "status.h"
#include "zerofile.h"

namespace {

std::string host_name(void)
{
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return clean_nodeid(h);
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

// The zero step's file beside the calibration file, when there is one:
// its pickup comes off the current, its noise floor sets the starting
// current (unless --start does). 0, or -1 when it cannot be read.
int take_zero(const logopts &o, cm_conf *mc)
{
    cm_input &in = mc->circuits[0][0];
    std::string path = zero_path(o.file);
    zero_values z;
    std::string text, why;
    int e = read_zero_file(path, &text);
    if (e == 0) {
        if (parse_zero(text, &z, &why) != 0) {
            fprintf(stderr, "tarnolog: %s:%s\n", path.c_str(), why.c_str());
            return -1;
        }
        in.pickup = z.pickup;
        in.pickup_q = z.pickup_q;
    } else if (e != ENOENT) {
        fprintf(stderr, "tarnolog: cannot read %s: %s\n", path.c_str(), strerror(e));
        return -1;
    }
    in.start = starting_current(o.start, z.noise, in.factor, 0);
    return 0;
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
    if (take_zero(o, mc) != 0)
        return 2;
    r.chname = {"voltage", "current"};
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
    if (make_folder(dir, &err) != 0) {
        fprintf(stderr, "tarnolog: %s\n", err.c_str());
        return 1;
    }
    c.circuits = circuit_rows(*cc, dir, c.prefix);
    r.chname.assign(CM_MAXCH, "");
    for (const circ_voltage &v : cc->voltages)
        if (v.channel >= 0)
            r.chname[(size_t)v.channel] = v.name;
    for (const circ_circuit &cr : cc->circuits)
        for (const circ_input &in : cr.inputs)
            r.chname[(size_t)in.channel] = cr.name;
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
        lastrow how;
        bool found = csv_last_row(c.circuits[k].csv, &last, &how);
        std::string news = lastrow_news(c.circuits[k].csv, found, last, how);
        if (!news.empty())
            tell(found ? 0 : 1, news);
        if (found) {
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
    if (status == 0) {
        set_up_mixer(o, r.spec.device, r.level);
        if (!o.quiet)
            tell(0, start_line(c, r));
        status = capture_and_meter(r, c, mc, cc, sigfd);
    }
    console_end();
    if (status == 0 && !o.quiet)
        summary(r, c);
    stop_sinks(status);
    return status;
}
