// tarnok: calibrates the power meter. With a resistive load of known power
// or current on the probe and the mains voltage measured by the user, it
// captures blocks as tarnoke does, finds the factors that turn sample
// units into volts and amps and the shift that brings the current into
// phase, and writes them to line 2 of the calibration file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "alsaname.h"
#include "alsarec.h"
#include "calfile.h"
#include "calib.h"
#include "calparse.h"
#include "capture.h"
#include "check.h"
#include "circcal.h"
#include "circmain.h"
#include "circuits.h"
#include "mixsetup.h"
#include "options.h"
#include "reading.h"
#include "zero.h"
#include "zerofile.h"

// A new calibration file's level when the card's recording control gives
// no dB to find its 0 dB step by: the middle of the control's range.
static const int newlevel = 32768;

static int refuse(int status, const char *why)
{
    fprintf(stderr, "tarnok: %s.\ntarnok: nothing was written.\n", why);
    return status;
}

// The mixer set-up's lines: news on stdout as tarnoke words it, faults on
// stderr with the program's name.
static void mixer_lines(int error, const char *line)
{
    if (error)
        fprintf(stderr, "tarnok: %s\n", line);
    else
        printf("%s\n", line);
}

static void setup_mixer(int level, int reverse)
{
    HMIXER mixer;
    set_mixer(&mixer, level, reverse, mixer_lines);
}

// A calibration file's text as values, with tarnoke's notice when its
// data file path is cut.
static void parse_calfile(const std::string &text, calfields *cal)
{
    parse_cal(text, cal);
    if (cal->haspath && cal->pathcut)
        printf("Data file path in vorlencal.dat is longer than 255 characters; "
               "using its first 255.\n");
}

// One block of the line input: voltage and current.
static float vblock[npts3c], iblock[npts3c];

// The rest of fp appended to text, and closes it; false on a read error.
static bool read_all(FILE *fp, std::string *text)
{
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text->append(buf, n);
    bool bad = ferror(fp) != 0;
    fclose(fp);
    return !bad;
}

// Reads the calibration file as tarnoke does into cal (a new file's
// level when there is none). *existed tells whether there was one; old
// gets its whole text. TK_OK or TK_FILE (reported).
static int load_calfile(const char *path, bool *existed, std::string *old, mode_t *mode,
                        calfields *cal)
{
    char why[512];
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            snprintf(why, sizeof why, "cannot read %s: %s", path, strerror(errno));
            return refuse(TK_FILE, why);
        }
        *existed = false;
        cal->hasvol = true;
        cal->vol = newlevel;   // or the 0 dB step, found by the caller
        mode_t mask = umask(0);
        umask(mask);
        *mode = 0666 & ~mask;
        return TK_OK;
    }
    // Only a plain file can be replaced by renaming: a device or a pipe
    // would be swapped for a file (or block the read for ever).
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "%s is not a plain file: name a calibration file with --file",
                 path);
        return refuse(TK_FILE, why);
    }
    // Its whole text is kept in memory for the backup: a calibration file
    // is three short lines, so anything this large is another file.
    if (st.st_size > 1 << 20) {
        snprintf(why, sizeof why,
                 "%s is over 1 MiB, too large for a calibration file: name one with --file",
                 path);
        return refuse(TK_FILE, why);
    }
    FILE *fp = open_calfile(path);
    if (fp == NULL) {
        snprintf(why, sizeof why, "cannot read %s: %s", path, strerror(errno));
        return refuse(TK_FILE, why);
    }
    if (!read_all(fp, old)) {
        snprintf(why, sizeof why, "cannot read %s", path);
        return refuse(TK_FILE, why);
    }
    parse_calfile(*old, cal);
    *existed = true;
    *mode = st.st_mode & 07777;
    return TK_OK;
}

static double spread_pct(double s) { return 100.0 * s; }

// --check's line of the current's noise floor and its copy of the voltage
// in this block, with the zero step's figures from the zero file, and the
// advice on them.
static std::string zero_check(const tarnok_options &o, const calfields &cal,
                              const chan_level &v)
{
    std::vector<double> x(npts3c), y(npts3c);
    for (int k = 0; k < npts3c; k++) {
        x[(size_t)k] = (vblock[k] - 32768.0) / 32768;
        y[(size_t)k] = (iblock[k] - 32768.0) / 32768;
    }
    zero_acc a;
    zero_add(&a, x.data(), y.data(), npts3c, 44100, 50);
    zero_fit now;
    char msg[512];
    bool idle = zero_result(a, check_names[1], &now, msg, sizeof msg) == TK_OK;
    zero_values z;
    bool rec = false;
    std::string path = zero_path(link_target(o.file)), text, why;
    if (read_zero_file(path, &text) == 0)
        rec = parse_zero(text, &z, &why) == 0;
    // Without a calibration there are no amperes to tell.
    double start =
        cal.curfact > 0 ? starting_current(0, z.noise, 32768.0 * cal.curfact, 0) : -1;
    // Named apart from the level's line, which starts with the channel's name.
    std::string out = zero_check_line("noise (right)", now, v.peak / 100, rec, z.pickup,
                                      z.pickup_q, z.noise, start) +
                      zero_advice(check_names[1], now, start, 0);
    if (!rec && idle)
        out += zero_missing(check_names[1], "tarnok --zero");
    return out;
}

static volatile sig_atomic_t stop_check;

static void on_stop(int) { stop_check = 1; }

// --check: a line per channel and the advice, once a second, until
// stopped or for o.seconds line sets. Writes nothing; the mixer gets the
// calibration file's level when there is one (and not --man).
static int run_check(const tarnok_options &o)
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;   // no SA_RESTART: a sleep ends at the signal
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    // The factors give the starting current in amperes; the level goes to
    // the mixer unless --man.
    calfields cal;
    FILE *fp = open_calfile(o.file);
    if (fp != NULL) {
        std::string text;
        read_all(fp, &text);
        parse_calfile(text, &cal);
        if (!o.manual)
            setup_mixer(cal.hasvol ? cal.vol : 0, o.rev);
    } else if (!o.manual) {
        printf("No calibration file %s: the mixer is left as it is.\n", o.file);
    }
    bool tty = isatty(STDOUT_FILENO) != 0;
    printf("Levels of \"%s\", once a second%s.\n%s\n", alsarec_device(),
           o.seconds > 0 ? "" : " (Ctrl-C ends)", check_legend);
    init_sound_input();
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int n = 0; !stop_check && (o.seconds == 0 || n < o.seconds); n++) {
        int S = start_capture();
        if (collect_block_into(S, vblock, iblock) != 0) {
            if (stop_check)
                break;
            fprintf(stderr, "tarnok: %s.\n", capmsg);
            return TK_CAPTURE;
        }
        chan_level v = measure_channel(vblock, npts3c, 0);
        chan_level i = measure_channel(iblock, npts3c, v.freq);
        std::string text = level_line(check_names[0], v, tty) + "\n" +
                           level_line(check_names[1], i, tty) + "\n" + zero_check(o, cal, v) +
                           level_advice(v, i);
        fputs(text.c_str(), stdout);
        if (o.seconds > 0 && n + 1 == o.seconds)
            break;
        next.tv_sec += 1;
        while (!stop_check && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
        }
    }
    return TK_OK;
}

// --zero: the current input with no current flowing, over 60 blocks (3 s),
// paired with the voltage as the meter pairs them; its pickup and noise
// floor into the zero file beside the calibration file.
static int run_zero(const tarnok_options &o)
{
    FILE *fp = open_calfile(o.file);
    if (fp == NULL) {
        char why[512];
        snprintf(why, sizeof why, "cannot read %s: %s (calibrate first)", o.file,
                 strerror(errno));
        return refuse(TK_FILE, why);
    }
    std::string caltext;
    read_all(fp, &caltext);
    calfields cal;
    parse_calfile(caltext, &cal);
    std::string path = zero_path(link_target(o.file));
    char why[768];
    if (!o.dry_run && folder_writable(path, why, sizeof why) != 0)
        return refuse(TK_FILE, why);
    if (!o.manual)
        setup_mixer(cal.hasvol ? cal.vol : 0, o.rev);
    printf("Measuring for 3 s with no current flowing...\n");
    init_sound_input();
    zero_acc a;
    double d = reduce_shift(cal.pshift, npts3c);
    std::vector<double> v(npts3c), i(npts3c);
    for (int b = 0; b < 60; b++) {
        int S = start_capture();
        if (collect_block_into(S, vblock, iblock) != 0)
            return refuse(TK_CAPTURE, capmsg);
        for (int k = 0; k < npts3c; k++) {
            v[(size_t)k] = (vblock[k] - 32768.0) / 32768;
            i[(size_t)k] = (iblock[k] - 32768.0) / 32768;
        }
        long first = 0;
        std::vector<double> paired = delayed(i.data(), npts3c, d, &first);
        zero_add(&a, v.data() + first, paired.data(), (long)paired.size(), 44100, 50);
        // A sample at either end of the range on either input.
        for (int k = 0; k < npts3c; k++)
            a.clipped +=
                vblock[k] <= 0 || vblock[k] >= 65535 || iblock[k] <= 0 || iblock[k] >= 65535;
    }
    zero_fit z;
    int status = zero_result(a, "current (right)", &z, why, sizeof why);
    if (status != TK_OK)
        return refuse(status, why);
    printf("current (right): picks up %.1f dB of the voltage (in phase %.3e, ahead %.3e)\n"
           "noise floor: %.1f dB of full scale (%.5f A)\n",
           zero_db(std::hypot(z.pickup, z.pickup_q)), z.pickup, z.pickup_q, zero_db(z.noise),
           z.noise * 32768 * cal.curfact);
    printf("odd harmonics, dB of full scale in phase/ahead:");
    for (int h = 0; h < ZERO_NH; h++)
        printf(" %d: %.0f/%.0f", 2 * h + 1, zero_db(std::fabs(z.h_in[h])),
               zero_db(std::fabs(z.h_q[h])));
    printf("\n");
    zero_values zv;
    zv.pickup = z.pickup;
    zv.pickup_q = z.pickup_q;
    zv.noise = z.noise;
    if (o.dry_run) {
        printf("Dry run: %s is left as it is.\n", path.c_str());
        return TK_OK;
    }
    std::string old;
    int e = read_zero_file(path, &old);
    if (e != 0 && e != ENOENT) {
        snprintf(why, sizeof why, "cannot read %s: %s", path.c_str(), strerror(e));
        return refuse(TK_FILE, why);
    }
    bool existed = e == 0;
    mode_t mask = umask(0);
    umask(mask);
    if (replace_file(path.c_str(), zero_text(zv), existed ? &old : nullptr, 0666 & ~mask, why,
                     sizeof why) != 0)
        return refuse(TK_FILE, why);
    printf("Wrote %s.\n", path.c_str());
    return TK_OK;
}

// What the options alone answer: help, version, a usage error or the
// device list. Returns the exit status, or -1 when the run goes on.
static int answer_options(int parsed, const char *err)
{
    switch (parsed) {
    case OPTS_HELP:
        fputs(tarnok_usage, stdout);
        return TK_OK;
    case OPTS_VERSION:
        printf("tarnok version 1.0\n");
        return TK_OK;
    case OPTS_BAD:
        fprintf(stderr, "tarnok: %s\n%s", err, tarnok_usage);
        return TK_USAGE;
    case OPTS_LIST: {
        std::string why;
        std::string list = list_capture_devices(&why);
        if (list.empty()) {
            fprintf(stderr, "tarnok: %s.\n", why.c_str());
            return TK_CAPTURE;
        }
        printf("Devices that record (give the name with --device):\n%s", list.c_str());
        return TK_OK;
    }
    }
    return -1;
}

// A calibration file still to be made: the level it will start from.
static void tell_new_file(const tarnok_options &o, calfields *cal)
{
    char why[128], from[192];
    if (zero_db_level(&cal->vol, why, sizeof why) == 0)
        snprintf(from, sizeof from, "the recording control's 0 dB step");
    else
        snprintf(from, sizeof from, "%s: the middle of the range", why);
    printf("%s not found: %s level %d (%s) and an empty data file path.\n", o.file,
           o.dry_run ? "calibrating with" : "it will be made with", cal->vol, from);
}

// Captures and checks o.blocks blocks; a block that fails ends the run.
static int capture_scans(const tarnok_options &o, const char *knob,
                         std::vector<block_scan> *scans)
{
    char why[768];
    printf("Capturing %d blocks...\n", o.blocks);
    scans->assign((size_t)o.blocks, block_scan());
    init_sound_input();
    for (int b = 0; b < o.blocks; b++) {
        int S = start_capture();
        if (collect_block_into(S, vblock, iblock) != 0)
            return refuse(TK_CAPTURE, capmsg);
        scan_block(vblock, iblock, npts3c, &(*scans)[(size_t)b]);
        int status = check_block((*scans)[(size_t)b], knob, why, sizeof why);
        if (status != TK_OK)
            return refuse(status, why);
    }
    return TK_OK;
}

static void show_calibration(const tarnok_options &o, const calibration &c, float vf, float cf)
{
    printf("Mains frequency: %.2f Hz\n", c.freq);
    printf("Voltage channel: RMS %.2f, spread %.3f %%\n", c.vrms, spread_pct(c.vspread));
    printf("Current channel: RMS %.2f, spread %.3f %%\n", c.irms, spread_pct(c.ispread));
    printf("Shift: %d samples, power factor %.4f before, %.4f after\n", c.lag, c.pf0, c.pf);
    if (o.amps > 0)
        printf("Load: %g V, %g A\n", o.volts, o.amps);
    else
        printf("Load: %g V, %g W (%g A)\n", o.volts, o.watts, o.watts / o.volts);
    printf("vfact = %e\ncurfact = %e\npshift = %d\n", vf, cf, c.lag);
}

// Replaces the calibration file (through its link, at target) with text.
static int write_calfile(const tarnok_options &o, const std::string &target,
                         const std::string &text, bool existed, const std::string &old,
                         mode_t mode, bool reshaped)
{
    char why[768];
    int rc = replace_file(target.c_str(), text, existed ? &old : nullptr, mode, why, sizeof why);
    if (rc != 0) {
        if (!existed)
            return refuse(TK_FILE, why);
        fprintf(stderr, "tarnok: %s.\ntarnok: %s is left as it was.\n", why, o.file);
        return TK_FILE;
    }
    if (!existed)
        printf("Wrote %s.\n", o.file);
    else
        printf("Wrote %s%s; the old one is kept as %s.bak.\n", o.file,
               reshaped ? " as three lines" : "", o.file);
    return TK_OK;
}

// Calibrates with the stereo card and its calibration file.
static int run_calibration(const tarnok_options &o)
{
    bool existed = false;
    std::string old;
    mode_t mode = 0644;
    calfields cal;
    int status = load_calfile(o.file, &existed, &old, &mode, &cal);
    if (status != TK_OK)
        return status;
    if (!existed)
        tell_new_file(o, &cal);
    const int level = cal.hasvol ? cal.vol : 0;

    std::string target = existed ? link_target(o.file) : o.file;

    char why[768];
    // Found out now rather than after the measurement.
    if (!o.dry_run && folder_writable(target, why, sizeof why) != 0)
        return refuse(TK_FILE, why);

    if (!o.manual)
        setup_mixer(level, o.rev);

    char knob[320];
    if (o.manual)
        snprintf(knob, sizeof knob, "the line-in recording level (alsamixer, F4)");
    else
        snprintf(knob, sizeof knob, "the recording level (line 1 of %s, now %d)", o.file, level);

    std::vector<block_scan> scans;
    status = capture_scans(o, knob, &scans);
    if (status != TK_OK)
        return status;

    calibration c;
    status = calibrate(scans.data(), o.blocks, o.volts, o.watts, o.amps, &c, why, sizeof why);
    if (status != TK_OK)
        return refuse(status, why);

    float vf = (float)c.vfact, cf = (float)c.curfact;
    show_calibration(o, c, vf, cf);

    bool reshaped = false;
    std::string text = new_caltext(old, existed, level, cal.path, vf, cf, c.lag, &reshaped);
    if (o.dry_run) {
        printf("Dry run: %s is left as it is.\n", o.file);
        return TK_OK;
    }
    return write_calfile(o, target, text, existed, old, mode, reshaped);
}

int main(int argc, char **argv)
{
    // Lines must reach a pipe or the journal as they come.
    setvbuf(stdout, NULL, _IOLBF, 0);
    // Past a file size limit a write must fail and be reported, not kill
    // the program with a temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);

    tarnok_options o;
    char err[256];
    int answered = answer_options(parse_options(argc, argv, &o, err, sizeof err), err);
    if (answered >= 0)
        return answered;

    // A multi-input card: its circuits file instead of the calibration
    // file, its own gains instead of a mixer.
    if (o.circuits != nullptr)
        return run_circuits(o);

    // The card: the capture device and its mixer, the one the device's
    // name addresses unless named apart.
    alsarec_set_device(o.device);
    mixerSetAlsaName(o.mixer != nullptr ? o.mixer : mixer_for_device(o.device).c_str());

    if (o.manual)
        printf("Manual mode selected, mixer settings will not be changed.\n");
    if (o.rev)
        printf("Reverse count mode set for mixer channel enumeration.\n");
    if (o.check)
        return run_check(o);
    if (o.zero)
        return run_zero(o);
    return run_calibration(o);
}
