#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

const char tarnok_usage[] =
    "Usage: tarnok --volts V (--watts W | --amps A) [--blocks N] [--man] [--rev]\n"
    "              [--file PATH] [--dry-run]\n"
    "Calibrates the power meter with a resistive load of known power or current\n"
    "and writes the factors to the calibration file.\n"
    "  --volts V     the mains voltage measured with a multimeter, V RMS\n"
    "  --watts W     the load's power, W\n"
    "  --amps A      or the load's current, A RMS\n"
    "  --blocks N    sample blocks to average, 1 to 1000 (default 20)\n"
    "  --man         leave the mixer alone\n"
    "  --rev         count the recording sources from the other end\n"
    "  --file PATH   the calibration file (default vorlencal.dat)\n"
    "  --dry-run     measure and show the factors, write nothing\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n";

// The largest value taken for a voltage, power or current: far beyond any
// mains load, and small enough that every factor stays a finite float.
static const double maxvalue = 1e6;

static int bad(char *err, size_t errlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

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
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 || v > maxvalue)
        return false;
    *out = v;
    return true;
}

enum { OPT_VOLTS = 256, OPT_WATTS, OPT_AMPS, OPT_BLOCKS, OPT_MAN, OPT_REV, OPT_FILE, OPT_DRY,
       OPT_VERSION };

int parse_options(int argc, char **argv, tarnok_options *o, char *err, size_t errlen)
{
    static const struct option longopts[] = {
        {"volts", required_argument, nullptr, OPT_VOLTS},
        {"watts", required_argument, nullptr, OPT_WATTS},
        {"amps", required_argument, nullptr, OPT_AMPS},
        {"blocks", required_argument, nullptr, OPT_BLOCKS},
        {"man", no_argument, nullptr, OPT_MAN},
        {"rev", no_argument, nullptr, OPT_REV},
        {"file", required_argument, nullptr, OPT_FILE},
        {"dry-run", no_argument, nullptr, OPT_DRY},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };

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
    int c;
    while ((c = getopt_long(argc, argv, ":h", longopts, nullptr)) != -1) {
        const char *arg = optarg;
        double *value = nullptr;
        const char *name = nullptr;
        switch (c) {
        case OPT_VOLTS: value = &o->volts; name = "--volts"; break;
        case OPT_WATTS: value = &o->watts; name = "--watts"; break;
        case OPT_AMPS: value = &o->amps; name = "--amps"; break;
        case OPT_BLOCKS: {
            char *end;
            errno = 0;
            long n = strtol(arg, &end, 10);
            if (end == arg || *end != '\0' || errno != 0 || n < 1 || n > 1000)
                return bad(err, errlen, "--blocks needs a whole number from 1 to 1000, not '%s'",
                           arg);
            o->blocks = (int)n;
            break;
        }
        case OPT_MAN: o->manual = 1; break;
        case OPT_REV: o->rev = 1; break;
        case OPT_FILE:
            if (arg[0] == '\0')
                return bad(err, errlen, "--file needs a path");
            o->file = arg;
            break;
        case OPT_DRY: o->dry_run = 1; break;
        case 'h': result = OPTS_HELP; break;
        case OPT_VERSION:
            if (result == OPTS_RUN)
                result = OPTS_VERSION;
            break;
        case ':':
            return bad(err, errlen, "option '%s' needs a value", argv[optind - 1]);
        default:
            // A short option is named by its letter: inside a group such
            // as -hx, argv[optind - 1] is not the word that holds it.
            if (optopt > 0 && optopt < 256)
                return bad(err, errlen, "unknown option '-%c'", optopt);
            return bad(err, errlen, "unknown option '%s'", argv[optind - 1]);
        }
        if (value != nullptr) {
            if (*value != 0)
                return bad(err, errlen, "%s is given twice", name);
            if (!positive(arg, value))
                return bad(err, errlen, "%s needs a positive number up to 1000000, not '%s'",
                           name, arg);
        }
    }
    if (optind < argc)
        return bad(err, errlen, "unexpected argument '%s'", argv[optind]);
    if (result != OPTS_RUN)
        return result;
    if (o->volts == 0)
        return bad(err, errlen, "--volts is missing: give the mains voltage");
    if (o->watts != 0 && o->amps != 0)
        return bad(err, errlen, "give either --watts or --amps, not both");
    if (o->watts == 0 && o->amps == 0)
        return bad(err, errlen, "--watts or --amps is missing: give the load's power or current");
    return OPTS_RUN;
}
