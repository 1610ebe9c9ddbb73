#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>

#include "alsaname.h"

const char tarnok_usage[] =
    "Usage: tarnok --volts V (--watts W | --amps A) [--blocks N] [--man] [--rev]\n"
    "              [--file PATH] [--device NAME] [--mixer NAME] [--dry-run]\n"
    "       tarnok --check [--seconds N] [--man] [--rev] [--file PATH]\n"
    "              [--device NAME] [--mixer NAME]\n"
    "       tarnok --list-devices\n"
    "       tarnok --circuits FILE --circuit NAME --volts V (--watts W | --amps A)\n"
    "              [--blocks N] [--device NAME] [--dry-run]\n"
    "       tarnok --circuits FILE --voltage NAME --volts V [--blocks N]\n"
    "              [--device NAME] [--dry-run]\n"
    "       tarnok --check --circuits FILE [--seconds N] [--device NAME]\n"
    "       tarnok --zero [--file PATH | --circuits FILE] [--device NAME] [--dry-run]\n"
    "Calibrates the power meter with a resistive load of known power or current\n"
    "and writes the factors to the calibration file; with --check shows the\n"
    "input's levels and mains frequency once a second and writes nothing.\n"
    "With --circuits, calibrates one circuit or voltage of a multi-input card\n"
    "and writes its values into the circuits file.\n"
    "  --volts V     the mains voltage measured with a multimeter, V RMS\n"
    "  --watts W     the load's power, W\n"
    "  --amps A      or the load's current, A RMS\n"
    "  --blocks N    sample blocks to average, 1 to 1000 (default 20)\n"
    "  --man         leave the mixer alone\n"
    "  --rev         count the recording sources from the other end\n"
    "  --file PATH   the calibration file (default vorlencal.dat)\n"
    "  --device NAME ALSA capture device (default \"default\")\n"
    "  --mixer NAME  ALSA mixer (default: the card of --device)\n"
    "  --dry-run     measure and show the factors, write nothing\n"
    "  --check       show each channel's peak, RMS and frequency until stopped\n"
    "  --seconds N   with --check: stop after N seconds, 1 to 86400\n"
    "  --list-devices  list the devices that record and the names to give\n"
    "  --circuits FILE the circuits file of a multi-input card\n"
    "  --circuit NAME  calibrate this circuit's factor, phase and direction\n"
    "  --voltage NAME  calibrate this voltage's factor\n"
    "  --zero        with the voltage on and no current flowing (the CT off its\n"
    "                conductor, or the breaker off), measure what each current\n"
    "                input picks up of its voltage and its noise floor, for the\n"
    "                meter to take off: into vorlenzero.dat beside the calibration\n"
    "                file, or into the circuits file; refuses while a load is on\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n";

// The largest value taken for a voltage, power or current: far beyond any
// mains load, and small enough that every factor stays a finite float.
static const double maxvalue = 1e6;

// The attribute has the compiler check the arguments from the fourth on against the format in the
// third, as it does for printf.
static int bad(char *err, size_t errlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formats the message and hands back OPTS_BAD, so that a caller can report and leave in one return
// statement. A message longer than errlen is cut but still terminated, and with errlen 0 nothing
// is written.
static int bad(char *err, size_t errlen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (errlen > 0)
        vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
    return OPTS_BAD;
}

// A positive number up to maxvalue, the whole text and nothing else.
static bool positive(const char *s, double *out)
{
    // strtod reports overflow through errno but doesn't clear it on success, so it is zeroed
    // first. The end pointer catches empty text and leftovers: "230V" stops at the V and is
    // refused. The isfinite test is needed for "nan", which would pass both range comparisons
    // because any comparison with it is false. *out is left alone on failure.
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 || v > maxvalue)
        return false;
    *out = v;
    return true;
}

enum { OPT_VOLTS = 256, OPT_WATTS, OPT_AMPS, OPT_BLOCKS, OPT_MAN, OPT_REV, OPT_FILE, OPT_DRY,
       OPT_VERSION, OPT_CHECK, OPT_SECONDS, OPT_DEVICE, OPT_MIXER, OPT_LIST, OPT_CIRCUITS,
       OPT_CIRCUIT, OPT_ZERO };

// A whole number from lo to hi, the whole text and nothing else.
static bool whole(const char *s, long lo, long hi, int *out)
{
    // The range is tested on the long, before the cast, so a number too big for int can't wrap
    // into range. "20.5" leaves ".5" unread and is refused.
    char *end;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || n < lo || n > hi)
        return false;
    *out = (int)n;
    return true;
}

// --voltage shares --volts' value and is told apart by its index, so
// that getopt_long still takes "--vol" for --volts as it always did
// (two options with different values under one prefix are ambiguous).
static const struct option longopts[] = {
    {"volts", required_argument, nullptr, OPT_VOLTS},
    {"voltage", required_argument, nullptr, OPT_VOLTS},
    {"watts", required_argument, nullptr, OPT_WATTS},
    {"amps", required_argument, nullptr, OPT_AMPS},
    {"blocks", required_argument, nullptr, OPT_BLOCKS},
    {"man", no_argument, nullptr, OPT_MAN},
    {"rev", no_argument, nullptr, OPT_REV},
    {"file", required_argument, nullptr, OPT_FILE},
    {"dry-run", no_argument, nullptr, OPT_DRY},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"check", no_argument, nullptr, OPT_CHECK},
    {"seconds", required_argument, nullptr, OPT_SECONDS},
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"mixer", required_argument, nullptr, OPT_MIXER},
    {"list-devices", no_argument, nullptr, OPT_LIST},
    {"circuits", required_argument, nullptr, OPT_CIRCUITS},
    {"circuit", required_argument, nullptr, OPT_CIRCUIT},
    {"zero", no_argument, nullptr, OPT_ZERO},
    {nullptr, 0, nullptr, 0},
};

// --voltage NAME, once and not empty.
static int take_voltage(const char *arg, tarnok_options *o, char *err, size_t errlen)
{
    if (o->voltage != nullptr)
        return bad(err, errlen, "--voltage is given twice");
    if (arg[0] == '\0')
        return bad(err, errlen, "--voltage needs a name");
    o->voltage = arg;
    return OPTS_RUN;
}

// --volts, --watts and --amps: once each, a positive number.
static int take_number(int c, const char *arg, tarnok_options *o, char *err, size_t errlen)
{
    double *value = c == OPT_VOLTS ? &o->volts : c == OPT_WATTS ? &o->watts : &o->amps;
    const char *name = c == OPT_VOLTS ? "--volts" : c == OPT_WATTS ? "--watts" : "--amps";
    if (*value != 0)
        return bad(err, errlen, "%s is given twice", name);
    if (!positive(arg, value))
        return bad(err, errlen, "%s needs a positive number up to 1000000, not '%s'", name, arg);
    return OPTS_RUN;
}

// The options without a value. False when c is none of them.
static bool take_flag(int c, tarnok_options *o, int *result, bool *list, bool *mixer)
{
    switch (c) {
    case OPT_CHECK: o->check = 1; break;
    case OPT_ZERO: o->zero = 1; break;
    case OPT_LIST: *list = true; break;
    case OPT_MAN: o->manual = 1; *mixer = true; break;
    case OPT_REV: o->rev = 1; *mixer = true; break;
    case OPT_DRY: o->dry_run = 1; break;
    case 'h': *result = OPTS_HELP; break;
    case OPT_VERSION:
        if (*result == OPTS_RUN)
            *result = OPTS_VERSION;
        break;
    default: return false;
    }
    return true;
}

// Returned by take_text for an option that is not one of its own.
enum { NOT_TEXT = -1 };

// The options with a name, a path or a count for a value: OPTS_RUN, or
// OPTS_BAD with err filled in; NOT_TEXT when c is none of them.
static int take_text(int c, const char *arg, tarnok_options *o, bool *mixer, char *err,
                     size_t errlen)
{
    switch (c) {
    case OPT_CIRCUITS:
        if (arg[0] == '\0')
            return bad(err, errlen, "--circuits needs a path");
        o->circuits = arg;
        break;
    case OPT_CIRCUIT:
        if (arg[0] == '\0')
            return bad(err, errlen, "--circuit needs a name");
        o->circuit = arg;
        break;
    case OPT_BLOCKS:
        if (!whole(arg, 1, 1000, &o->blocks))
            return bad(err, errlen, "--blocks needs a whole number from 1 to 1000, not '%s'",
                       arg);
        break;
    case OPT_SECONDS:
        if (!whole(arg, 1, 86400, &o->seconds))
            return bad(err, errlen,
                       "--seconds needs a whole number from 1 to 86400, not '%s'", arg);
        break;
    case OPT_DEVICE:
        if (!alsa_name_ok(arg))
            return bad(err, errlen, "--device needs an ALSA device name, not '%s'", arg);
        o->device = arg;
        o->device_set = 1;
        break;
    case OPT_MIXER:
        if (!alsa_name_ok(arg))
            return bad(err, errlen, "--mixer needs an ALSA mixer name, not '%s'", arg);
        o->mixer = arg;
        *mixer = true;
        break;
    case OPT_FILE:
        if (arg[0] == '\0')
            return bad(err, errlen, "--file needs a path");
        o->file = arg;
        *mixer = true;
        break;
    default: return NOT_TEXT;
    }
    return OPTS_RUN;
}

// What getopt_long refused: a missing value, an unknown option, or a value
// given to an option that takes none.
static int bad_option(int c, char **argv, char *err, size_t errlen)
{
    if (c == ':')
        return bad(err, errlen, "option '%s' needs a value", argv[optind - 1]);
    // A short option is named by its letter: inside a group such as -hx,
    // argv[optind - 1] is not the word that holds it.
    if (optopt > 0 && optopt < 256)
        return bad(err, errlen, "unknown option '-%c'", optopt);
    // A known long option given a value it does not take.
    if (optopt >= OPT_VOLTS) {
        std::string w = argv[optind - 1];
        return bad(err, errlen, "option '%s' takes no value", w.substr(0, w.find('=')).c_str());
    }
    return bad(err, errlen, "unknown option '%s'", argv[optind - 1]);
}

// Takes one option that getopt_long returned: OPTS_RUN, or OPTS_BAD with
// err filled in.
static int take_option(int c, int index, char **argv, tarnok_options *o, int *result,
                       bool *list, bool *mixer, char *err, size_t errlen)
{
    const char *arg = optarg;
    if (c == OPT_VOLTS && index == 1)
        return take_voltage(arg, o, err, errlen);
    if (c == OPT_VOLTS || c == OPT_WATTS || c == OPT_AMPS)
        return take_number(c, arg, o, err, errlen);
    if (take_flag(c, o, result, list, mixer))
        return OPTS_RUN;
    int r = take_text(c, arg, o, mixer, err, errlen);
    if (r != NOT_TEXT)
        return r;
    return bad_option(c, argv, err, errlen);
}

static const char not_circuits[] =
    "--file, --mixer, --man and --rev go with the calibration file, not --circuits";

// --zero goes with no current flowing, and with either file.
static int check_zero(const tarnok_options *o, bool mixer, char *err, size_t errlen)
{
    if (o->check || o->circuit != nullptr || o->voltage != nullptr || o->volts != 0 ||
        o->watts != 0 || o->amps != 0)
        return bad(err, errlen,
                   "--zero measures with no current flowing: give no --check, circuit, "
                   "voltage or load");
    if (o->circuits != nullptr && mixer)
        return bad(err, errlen, "%s", not_circuits);
    return OPTS_RUN;
}

// With --circuits: a check, a circuit or a voltage. Sets *done when the
// checks of the calibration file's forms are not wanted after it.
static int check_circuits(const tarnok_options *o, bool mixer, bool *done, char *err,
                          size_t errlen)
{
    *done = true;
    // A multi-input card has no calibration file, and its gains are its
    // own knobs.
    if (mixer)
        return bad(err, errlen, "%s", not_circuits);
    if (o->check) {
        if (o->circuit != nullptr || o->voltage != nullptr || o->volts != 0 ||
            o->watts != 0 || o->amps != 0 || o->dry_run)
            return bad(err, errlen,
                       "--check measures levels only: give no circuit, voltage or load and "
                       "no --dry-run");
        return OPTS_RUN;
    }
    if (o->circuit != nullptr && o->voltage != nullptr)
        return bad(err, errlen, "give either --circuit or --voltage, not both");
    if (o->circuit == nullptr && o->voltage == nullptr)
        return bad(err, errlen, "--circuits needs --circuit NAME, --voltage NAME or --check");
    if (o->volts == 0)
        return bad(err, errlen, "--volts is missing: give the mains voltage");
    if (o->voltage != nullptr) {
        if (o->watts != 0 || o->amps != 0)
            return bad(err, errlen, "--voltage needs the voltage only: give no --watts or --amps");
        return OPTS_RUN;
    }
    *done = false;
    return OPTS_RUN;
}

// The options together, once each has been taken.
static int check_together(const tarnok_options *o, bool mixer, char *err, size_t errlen)
{
    if (o->seconds != 0 && !o->check)
        return bad(err, errlen, "--seconds goes with --check");
    if (o->zero)
        return check_zero(o, mixer, err, errlen);
    if ((o->circuit != nullptr || o->voltage != nullptr) && o->circuits == nullptr)
        return bad(err, errlen, "%s goes with --circuits FILE",
                   o->circuit != nullptr ? "--circuit" : "--voltage");
    if (o->circuits != nullptr) {
        bool done;
        int r = check_circuits(o, mixer, &done, err, errlen);
        if (done)
            return r;
    }
    if (o->check) {
        if (o->volts != 0 || o->watts != 0 || o->amps != 0 || o->dry_run)
            return bad(err, errlen, "--check measures levels only: give no load and no --dry-run");
        return OPTS_RUN;
    }
    if (o->volts == 0)
        return bad(err, errlen, "--volts is missing: give the mains voltage");
    if (o->watts != 0 && o->amps != 0)
        return bad(err, errlen, "give either --watts or --amps, not both");
    if (o->watts == 0 && o->amps == 0)
        return bad(err, errlen, "--watts or --amps is missing: give the load's power or current");
    return OPTS_RUN;
}

int parse_options(int argc, char **argv, tarnok_options *o, char *err, size_t errlen)
{
    *o = tarnok_options();
    if (errlen > 0)
        err[0] = '\0';
    if (argc < 1 || argv == nullptr)
        return bad(err, errlen, "no arguments");

    // optind 0 makes glibc start afresh on every call; opterr 0 keeps its
    // own messages off stderr, since the caller prints ours.
    optind = 0;
    opterr = 0;
    int result = OPTS_RUN;
    bool list = false;
    bool mixer = false;
    int c, index = -1;
    while ((c = getopt_long(argc, argv, ":h", longopts, &index)) != -1) {
        int r = take_option(c, index, argv, o, &result, &list, &mixer, err, errlen);
        index = -1;
        if (r != OPTS_RUN)
            return r;
    }
    if (optind < argc)
        return bad(err, errlen, "unexpected argument '%s'", argv[optind]);
    if (result != OPTS_RUN)
        return result;
    if (list)
        return OPTS_LIST;
    return check_together(o, mixer, err, errlen);
}
