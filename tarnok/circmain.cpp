// tarnok --circuits: a multi-input card's circuit or voltage calibrated
// against a known load and its new values written into the circuits
// file, or every channel's level shown. The file is read and checked
// whole before the card is opened; the capture is the meter's own
// multi-channel stream.
#include "circmain.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "calfile.h"
#include "calib.h"
#include "circcal.h"
#include "circedit.h"
#include "circrun.h"
#include "circuits.h"
#include "stream.h"
#include "zero.h"

// A check writes nothing anyway: its refusals need not say so.
static bool checking;

static int refuse(int status, const char *why)
{
    fprintf(stderr, "tarnok: %s.\n%s", why, checking ? "" : "tarnok: nothing was written.\n");
    return status;
}

// The file's whole text, its permissions; TK_OK or TK_FILE (reported).
static int load_text(const char *path, std::string *text, mode_t *mode)
{
    char why[512];
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(why, sizeof why, "cannot read %s: %s", path, strerror(errno));
        return refuse(TK_FILE, why);
    }
    // Only a plain file can be replaced by renaming; a circuits file is a
    // few dozen lines.
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "%s is not a plain file", path);
        return refuse(TK_FILE, why);
    }
    if (st.st_size > 1 << 20) {
        snprintf(why, sizeof why, "%s is over 1 MiB, too large for a circuits file", path);
        return refuse(TK_FILE, why);
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        snprintf(why, sizeof why, "cannot read %s: %s", path, strerror(errno));
        return refuse(TK_FILE, why);
    }
    char buf[4096];
    size_t n;
    // Held to the size stat gave: a file that grows meanwhile is no bigger.
    while (text->size() <= (1u << 20) && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        text->append(buf, n);
    int bad = ferror(fp);
    fclose(fp);
    if (bad) {
        snprintf(why, sizeof why, "cannot read %s", path);
        return refuse(TK_FILE, why);
    }
    if (text->size() > 1u << 20) {
        snprintf(why, sizeof why, "%s is over 1 MiB, too large for a circuits file", path);
        return refuse(TK_FILE, why);
    }
    *mode = st.st_mode & 07777;
    return TK_OK;
}

static std::string names_of(const circuits_conf &conf, bool circuits)
{
    std::string s;
    if (circuits)
        for (const circ_circuit &c : conf.circuits)
            s += (s.empty() ? "" : ", ") + c.name;
    else
        for (const circ_voltage &v : conf.voltages)
            s += (s.empty() ? "" : ", ") + v.name;
    return s;
}

static const char *device_of(const tarnok_options &o, const circuits_conf &conf)
{
    if (o.device_set || conf.device.empty())
        return o.device;
    return conf.device.c_str();
}

// How many channels to open a device with: at least want; more when the
// device records only more at once (an 8-input card's hw device takes 8),
// or, for the check (all), every channel it has up to 32. want when the
// device will not say (the stream then says why it can't be opened).
static void quiet(const char *, int, const char *, int, const char *, ...) {}

static int channels_for(const char *device, int want, bool all, unsigned *most)
{
    // alsa-lib's own lines stay off the console; the stream's open that
    // follows reports a device that fails.
    snd_lib_error_set_handler(quiet);
    snd_pcm_t *pcm;
    if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
        return want;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned lo = 0, hi = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_get_channels_min(hw, &lo) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw, &hi) < 0)
        lo = hi = 0;
    snd_pcm_close(pcm);
    *most = hi;
    int n = want;
    if ((int)lo > n && lo <= 32)
        n = (int)lo;
    if (all && (int)hi > n && hi <= 32)
        n = (int)hi;
    return n;
}

// The channels the file uses (all the device has, for the check), at the
// card's preferred rate. TK_OK; TK_USAGE with s->err when the file names a
// channel beyond the card's, on the file's line, as the logger says it;
// or TK_CAPTURE with s->err.
static int open_card(stream *s, const tarnok_options &o, const circuits_conf &conf,
                     const std::string &text, bool all)
{
    const char *device = device_of(o, conf);
    unsigned most = 0;
    int channels = channels_for(device, std::max(2, conf.max_channel + 1), all, &most);
    if (most > 0 && (unsigned)conf.max_channel + 1 > most) {
        circuits_conf on_card;
        std::string err;
        if (parse_circuits(text, o.circuits, (int)most, &on_card, &err) == 0)
            err = std::string(o.circuits) + ": the card has " + std::to_string(most) +
                  " channels";
        snprintf(s->err, sizeof s->err, "%s", err.c_str());
        return TK_USAGE;
    }
    return stream_open_multi(s, device, channels, 0) == 0 ? TK_OK : TK_CAPTURE;
}

static std::string card_text(const stream &s)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%u channels, %s, %u Hz", s.channels,
             snd_pcm_format_name(s.format), s.rate);
    return buf;
}

// Reads n frames after a settling tenth of a second. A lost stretch (an
// overrun) would join two pieces of signal: the frames start again. 0;
// 1 when stopfd (may be -1) ended it; TK_CAPTURE with why.
static int capture(stream *s, long n, int stopfd, std::vector<int32_t> *out, char *why,
                   size_t whylen)
{
    out->assign((size_t)n * s->channels, 0);
    long skip = s->rate / 10, have = -skip;
    std::vector<int32_t> buf((size_t)s->period * s->channels + s->channels);
    int restarts = 0;
    while (have < n) {
        long long lost = 0;
        int got = stream_read32(s, buf.data(), (int)s->period, stopfd, 5000, &lost);
        if (got < 0) {
            snprintf(why, whylen, "%s", s->err);
            return TK_CAPTURE;
        }
        if (got == 0 && stopfd >= 0)
            return 1;
        if (got == 0) {
            snprintf(why, whylen, "Sound input \"%s\" delivered nothing for 5 s",
                     s->device.c_str());
            return TK_CAPTURE;
        }
        if (lost > 0) {
            if (++restarts > 3) {
                snprintf(why, whylen,
                         "Sound input \"%s\" lost frames again and again (%lld the last time): "
                         "is the machine busy?",
                         s->device.c_str(), lost);
                return TK_CAPTURE;
            }
            have = -skip;
        }
        for (int k = 0; k < got && have < n; k++, have++)
            if (have >= 0)
                std::copy(buf.begin() + (long)k * s->channels,
                          buf.begin() + (long)(k + 1) * s->channels,
                          out->begin() + have * s->channels);
    }
    return 0;
}

static int stopfd = -1;

static void on_stop(int)
{
    uint64_t one = 1;
    ssize_t r = write(stopfd, &one, sizeof one);
    (void)r;
}

// --check --circuits: every channel's level, once a second.
static int run_check(const tarnok_options &o, const circuits_conf &conf, const std::string &text)
{
    stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopfd < 0) {
        fprintf(stderr, "tarnok: cannot make an event descriptor: %s.\n", strerror(errno));
        return TK_CAPTURE;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    stream s;
    int status = open_card(&s, o, conf, text, true);
    if (status != TK_OK) {
        fprintf(stderr, "tarnok: %s.\n", s.err);
        return status;
    }
    bool tty = isatty(STDOUT_FILENO) != 0;
    printf("Levels of \"%s\" (%s), once a second%s.\n"
           "Peak: %% of full scale.\n"
           "RMS: %% of a full-scale sine's RMS, so a sine reads alike in both.\n",
           s.device.c_str(), card_text(s).c_str(), o.seconds > 0 ? "" : " (Ctrl-C ends)");
    std::vector<int32_t> frames;
    char why[512];
    for (int n = 0; o.seconds == 0 || n < o.seconds; n++) {
        int rc = capture(&s, s.rate, stopfd, &frames, why, sizeof why);
        if (rc == 1)
            break;
        if (rc != 0) {
            stream_close(&s);
            fprintf(stderr, "tarnok: %s.\n", why);
            return rc;
        }
        std::string text =
            check_text(conf, {frames.data(), (long)s.rate, (int)s.channels, (double)s.rate}, tty);
        fputs(text.c_str(), stdout);
    }
    stream_close(&s);
    return TK_OK;
}

// The voltage paired with the inputs on voltage vi: its channel, or for
// a derived one the measured one a share of the nominal cycle earlier.
static std::vector<double> voltage_samples(const circuits_conf &conf, int vi,
                                           const circ_frames &cap)
{
    const circ_voltage &v = conf.voltages[(size_t)vi];
    if (v.from < 0)
        return channel_of(cap.frames, cap.n, cap.channels, v.channel);
    std::vector<double> src =
        channel_of(cap.frames, cap.n, cap.channels, conf.voltages[(size_t)v.from].channel);
    double share = std::fmod(-v.shift / 360.0, 1.0);
    if (share < 0)
        share += 1;
    long first = 0;
    std::vector<double> d = delayed(src.data(), cap.n, share * cap.rate / conf.mains_hz, &first);
    std::vector<double> out((size_t)cap.n, 0.0);
    std::copy(d.begin(), d.end(), out.begin() + first);
    return out;
}

// One input's zero step, its current paired with its voltage as the meter
// pairs them. TK_OK with *z, or the status with msg.
static int zero_input(const circuits_conf &conf, const circ_circuit &c, const circ_input &in,
                      const circ_frames &cap, zero_fit *z, char *msg, size_t msglen)
{
    std::vector<double> v = voltage_samples(conf, in.voltage, cap);
    std::vector<double> i = channel_of(cap.frames, cap.n, cap.channels, in.channel);
    double d = phase_to_samples(conf.voltages[(size_t)in.voltage].phase + in.phase, cap.rate,
                                conf.mains_hz);
    long first = 0;
    std::vector<double> paired = delayed(i.data(), cap.n, d, &first);
    zero_acc a;
    zero_add(&a, v.data() + first, paired.data(), (long)paired.size(), cap.rate, conf.mains_hz);
    // Clipping counts on the input as recorded.
    a.clipped = 0;
    for (double x : i)
        a.clipped += std::fabs(x) >= 0.99997;
    std::string name = std::to_string(in.channel + 1) + " " + c.name;
    return zero_result(a, name.c_str(), z, msg, msglen);
}

// The lines of one input's zero step.
static std::string zero_lines(const char *name, const zero_fit &z, double factor)
{
    char b[512];
    snprintf(b, sizeof b,
             "%s: picks up %.1f dB of its voltage (in phase %.3e, ahead %.3e); "
             "noise floor %.1f dB of full scale (%.4f A)\n",
             name, zero_db(std::hypot(z.pickup, z.pickup_q)), z.pickup, z.pickup_q,
             zero_db(z.noise), z.noise * std::fabs(factor));
    std::string s = b;
    s += "    odd harmonics, dB of full scale in phase/ahead:";
    for (int h = 0; h < ZERO_NH; h++) {
        snprintf(b, sizeof b, " %d: %.0f/%.0f", 2 * h + 1, zero_db(std::fabs(z.h_in[h])),
                 zero_db(std::fabs(z.h_q[h])));
        s += b;
    }
    return s + "\n";
}

// Writes the edited circuits file (through its link, at target), keeping
// the old one as .bak; a dry run leaves it alone.
static int write_circuits(const tarnok_options &o, const std::string &target,
                          const std::string &out, const std::string &text, mode_t mode)
{
    char why[768];
    if (o.dry_run) {
        printf("Dry run: %s is left as it is.\n", o.circuits);
        return TK_OK;
    }
    int rc = replace_file(target.c_str(), out, &text, mode, why, sizeof why);
    if (rc != 0) {
        fprintf(stderr, "tarnok: %s.\ntarnok: %s is left as it was.\n", why, o.circuits);
        return TK_FILE;
    }
    printf("Wrote %s; the old one is kept as %s.bak.\n", o.circuits, o.circuits);
    return TK_OK;
}

// --zero --circuits: every circuit's inputs at once, written in one go.
static int run_zero(const tarnok_options &o, const circuits_conf &conf, const std::string &text,
                    mode_t mode)
{
    char why[768];
    std::string target = link_target(o.circuits);
    if (!o.dry_run && folder_writable(target, why, sizeof why) != 0)
        return refuse(TK_FILE, why);
    stream s;
    int status = open_card(&s, o, conf, text, false);
    if (status != TK_OK)
        return refuse(status, s.err);
    printf("Measuring for 3 s with no current flowing, from \"%s\" (%s)...\n",
           s.device.c_str(), card_text(s).c_str());
    std::vector<int32_t> frames;
    long n = 3 * (long)s.rate;
    status = capture(&s, n, -1, &frames, why, sizeof why);
    stream_close(&s);
    if (status != 0)
        return refuse(TK_CAPTURE, why);
    circ_frames cap = {frames.data(), n, (int)s.channels, (double)s.rate};
    std::string out = text, err;
    for (const circ_circuit &c : conf.circuits) {
        circ_values v;
        for (const circ_input &in : c.inputs) {
            zero_fit z;
            status = zero_input(conf, c, in, cap, &z, why, sizeof why);
            if (status != TK_OK)
                return refuse(status, why);
            std::string name = std::to_string(in.channel + 1) + " " + c.name;
            fputs(zero_lines(name.c_str(), z, in.factor).c_str(), stdout);
            v.pickup.push_back(z.pickup);
            v.pickup_q.push_back(z.pickup_q);
            v.noise.push_back(z.noise);
        }
        std::string next;
        if (edit_circuits(out, o.circuits, "circuit", c.name, v, &next, &err) != 0)
            return refuse(TK_FILE, err.c_str());
        out = next;
    }
    return write_circuits(o, target, out, text, mode);
}

// The index of the circuit or voltage to calibrate; a name the file lacks,
// or a derived voltage, is refused.
static int find_target(const tarnok_options &o, const circuits_conf &conf, int *index)
{
    char why[768];
    *index = -1;
    if (o.circuit != nullptr) {
        for (size_t k = 0; k < conf.circuits.size(); k++)
            if (conf.circuits[k].name == o.circuit)
                *index = (int)k;
    } else {
        for (size_t k = 0; k < conf.voltages.size(); k++)
            if (conf.voltages[k].name == o.voltage)
                *index = (int)k;
    }
    if (*index < 0) {
        snprintf(why, sizeof why, "%s has no %s named '%s' (it has %s)", o.circuits,
                 o.circuit != nullptr ? "circuit" : "voltage",
                 o.circuit != nullptr ? o.circuit : o.voltage,
                 names_of(conf, o.circuit != nullptr).c_str());
        return refuse(TK_USAGE, why);
    }
    if (o.voltage != nullptr && conf.voltages[(size_t)*index].from >= 0) {
        const std::string &m = conf.voltages[(size_t)conf.voltages[(size_t)*index].from].name;
        snprintf(why, sizeof why, "voltage '%s' is derived from '%s': calibrate '%s'", o.voltage,
                 m.c_str(), m.c_str());
        return refuse(TK_USAGE, why);
    }
    return TK_OK;
}

// Captures o.blocks blocks and calibrates the circuit or voltage at index
// from them, showing the report.
static int measure_target(const tarnok_options &o, const circuits_conf &conf,
                          const std::string &text, int index, circ_values *v)
{
    char why[768];
    stream s;
    int status = open_card(&s, o, conf, text, false);
    if (status != TK_OK)
        return refuse(status, s.err);
    long block = circ_block_frames(s.rate, conf.mains_hz);
    printf("Capturing %d blocks of %ld ms from \"%s\" (%s)...\n", o.blocks,
           block * 1000 / (long)s.rate, s.device.c_str(), card_text(s).c_str());
    std::vector<int32_t> frames;
    status = capture(&s, block * o.blocks, -1, &frames, why, sizeof why);
    stream_close(&s);
    if (status != 0)
        return refuse(TK_CAPTURE, why);

    circ_frames cap = {frames.data(), block * o.blocks, (int)s.channels, (double)s.rate};
    std::string report;
    if (o.circuit != nullptr)
        status = calibrate_circuit(conf, index, cap, o.volts, o.watts, o.amps, v, &report, why,
                                   sizeof why);
    else
        status = calibrate_voltage(conf, index, cap, o.volts, v, &report, why, sizeof why);
    if (status != TK_OK)
        return refuse(status, why);
    fputs(report.c_str(), stdout);
    return TK_OK;
}

int run_circuits(const tarnok_options &o)
{
    checking = o.check != 0;
    std::string text;
    mode_t mode = 0644;
    int status = load_text(o.circuits, &text, &mode);
    if (status != TK_OK)
        return status;
    circuits_conf conf;
    std::string err;
    if (parse_circuits(text, o.circuits, 0, &conf, &err) != 0)
        return refuse(TK_USAGE, err.c_str());
    if (o.check)
        return run_check(o, conf, text);
    if (o.zero)
        return run_zero(o, conf, text, mode);

    int index;
    status = find_target(o, conf, &index);
    if (status != TK_OK)
        return status;
    char why[768];
    std::string target = link_target(o.circuits);
    if (!o.dry_run && folder_writable(target, why, sizeof why) != 0)
        return refuse(TK_FILE, why);

    circ_values v;
    status = measure_target(o, conf, text, index, &v);
    if (status != TK_OK)
        return status;

    std::string out;
    if (edit_circuits(text, o.circuits, o.circuit != nullptr ? "circuit" : "voltage",
                      o.circuit != nullptr ? o.circuit : o.voltage, v, &out, &err) != 0)
        return refuse(TK_FILE, err.c_str());
    return write_circuits(o, target, out, text, mode);
}
