#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "alsaname.h"

const char usage_text[] =
    "Usage: tarnolog [--interval S] [--duration S] [--csv FILE] [--signed] [--reset-energy]\n"
    "                [--file PATH] [--device NAME] [--mixer NAME] [--man] [--rev] [--quiet]\n"
    "                [--mqtt HOST[:PORT]] [--mqtt-user U] [--mqtt-password-file F]\n"
    "                [--mqtt-cafile F] [--topic PREFIX]\n"
    "                [--discovery-prefix P | --no-discovery] [--node-id ID]\n"
    "                [--http [ADDR:]PORT] [--circuits FILE [--data DIR]]\n"
    "                [--push URL [--push-format influx|prometheus] [--push-token-file F]\n"
    "                 [--push-cafile F] [--push-tag KEY=VALUE]...]\n"
    "                [--declared V] [--start A]\n"
    "Meters every sample of the sound card's line input and logs a row per interval\n"
    "to a CSV file and, with --mqtt, to an MQTT broker, with --http to a web page.\n"
    "  --interval S            seconds a row covers (default 3; 0: 10 mains cycles)\n"
    "  --duration S            seconds to run (default 0: until stopped)\n"
    "  --csv FILE              CSV file to append to (default: the calibration file's\n"
    "                          data path with the extension .csv)\n"
    "  --signed                keep power's sign: energy fed back counts apart\n"
    "  --reset-energy          start the energy register at 0, not at the CSV's last row\n"
    "  --file PATH             the calibration file (default vorlencal.dat)\n"
    "  --circuits FILE         meter the circuits a circuits file describes on a card\n"
    "                          with several inputs, instead of the calibration file's\n"
    "  --data DIR              folder of the circuits' CSV files (default: the\n"
    "                          circuits file's data, else the current folder)\n"
    "  --device NAME           ALSA capture device (default \"default\")\n"
    "  --mixer NAME            ALSA mixer (default: the card of --device)\n"
    "  --man                   leave the mixer alone\n"
    "  --rev                   count the recording sources from the other end\n"
    "  --quiet                 print errors only\n"
    "  --mqtt HOST[:PORT]      broker (port 1883, or 8883 with --mqtt-cafile)\n"
    "  --mqtt-user U           user name for the broker\n"
    "  --mqtt-password-file F  file whose first line is the password\n"
    "  --mqtt-cafile F         CA certificate: connect with TLS\n"
    "  --topic PREFIX          topic prefix (default tarnoke/<node id>)\n"
    "  --discovery-prefix P    Home Assistant discovery prefix (default homeassistant)\n"
    "  --no-discovery          publish no discovery configs\n"
    "  --node-id ID            node id (default: the host name)\n"
    "  --http [ADDR:]PORT      serve the live page and metrics (address 127.0.0.1\n"
    "                          unless given: 0.0.0.0:PORT, [::]:PORT)\n"
    "  --push URL              send every row to a time-series database: InfluxDB\n"
    "                          line protocol to http(s)://HOST:PORT/write?db=DB or\n"
    "                          /api/v2/write?bucket=B&org=O; the CSV is the spool\n"
    "  --push-format F         influx (default) or prometheus (remote write)\n"
    "  --push-token-file F     file whose first line is the token (sent as Bearer,\n"
    "                          or as written after \"Token \" or \"Basic \")\n"
    "  --push-cafile F         CA certificate to check the server's against\n"
    "  --push-tag KEY=VALUE    one more tag (label) on every row, e.g. house=north\n"
    "  --declared V            the supply's declared voltage, against which dips,\n"
    "                          swells and interruptions are judged (default: the\n"
    "                          measured voltage's class, 230, 120 or 100 V)\n"
    "  --start A               starting current of the calibration file's circuit,\n"
    "                          A RMS: under it a cycle reads 0 W and 0 A (default:\n"
    "                          four times the noise floor the zero step measured)\n"
    "  --help                  print this text\n"
    "  --version               print the version\n";

namespace {

// An argument as a message shows it, in quotes: a long one cut, with its
// length, so that a refused megabyte is not echoed whole.
std::string quoted(const std::string &s)
{
    if (s.size() <= 60)
        return "'" + s + "'";
    return "'" + s.substr(0, 60) + "...' (" + std::to_string(s.size()) + " bytes)";
}

enum {
    o_interval = 256, o_duration, o_csv, o_man, o_rev, o_quiet, o_mqtt, o_user, o_pwfile,
    o_cafile, o_topic, o_discovery, o_nodisc, o_nodeid, o_help, o_version, o_signed, o_reset,
    o_file, o_device, o_mixer, o_http, o_circuits, o_data, o_push, o_push_format,
    o_push_token, o_push_ca, o_push_tag, o_declared, o_start
};

const option longopts[] = {
    {"interval", required_argument, nullptr, o_interval},
    {"duration", required_argument, nullptr, o_duration},
    {"csv", required_argument, nullptr, o_csv},
    {"man", no_argument, nullptr, o_man},
    {"rev", no_argument, nullptr, o_rev},
    {"quiet", no_argument, nullptr, o_quiet},
    {"mqtt", required_argument, nullptr, o_mqtt},
    {"mqtt-user", required_argument, nullptr, o_user},
    {"mqtt-password-file", required_argument, nullptr, o_pwfile},
    {"mqtt-cafile", required_argument, nullptr, o_cafile},
    {"topic", required_argument, nullptr, o_topic},
    {"discovery-prefix", required_argument, nullptr, o_discovery},
    {"no-discovery", no_argument, nullptr, o_nodisc},
    {"node-id", required_argument, nullptr, o_nodeid},
    {"help", no_argument, nullptr, o_help},
    {"version", no_argument, nullptr, o_version},
    {"signed", no_argument, nullptr, o_signed},
    {"reset-energy", no_argument, nullptr, o_reset},
    {"file", required_argument, nullptr, o_file},
    {"device", required_argument, nullptr, o_device},
    {"mixer", required_argument, nullptr, o_mixer},
    {"http", required_argument, nullptr, o_http},
    {"circuits", required_argument, nullptr, o_circuits},
    {"data", required_argument, nullptr, o_data},
    {"push", required_argument, nullptr, o_push},
    {"push-format", required_argument, nullptr, o_push_format},
    {"push-token-file", required_argument, nullptr, o_push_token},
    {"push-cafile", required_argument, nullptr, o_push_ca},
    {"push-tag", required_argument, nullptr, o_push_tag},
    {"declared", required_argument, nullptr, o_declared},
    {"start", required_argument, nullptr, o_start},
    {nullptr, 0, nullptr, 0},
};

// Seconds: a plain non-negative decimal number, at most a year.
bool seconds(const char *s, double *v)
{
    if (*s == '\0' || isspace((unsigned char)*s))
        return false;
    char *end;
    errno = 0;
    double d = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(d) || d < 0 || d > 366 * 86400.0)
        return false;
    *v = d;
    return true;
}

// HOST, HOST:PORT, [v6 address] or [v6 address]:PORT.
bool hostport(const std::string &s, std::string *host, int *port)
{
    std::string h = s, p;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos)
            return false;
        h = s.substr(1, close - 1);
        std::string rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            p = rest.substr(1);
            if (p.empty())
                return false;
        }
    } else {
        size_t colon = s.find(':');
        if (colon != std::string::npos) {
            if (s.find(':', colon + 1) != std::string::npos)
                return false;       // a bare v6 address needs brackets
            h = s.substr(0, colon);
            p = s.substr(colon + 1);
            if (p.empty())
                return false;
        }
    }
    if (h.empty() || h.find_first_of(" \t\r\n/") != std::string::npos)
        return false;
    int n = 0;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        n = atoi(p.c_str());
        if (n < 1 || n > 65535)
            return false;
    }
    *host = h;
    *port = n;
    return true;
}

// Whether a long option (or an abbreviation of one) needs a value.
bool takes_value(const std::string &name)
{
    for (const option *o = longopts; o->name; o++)
        if (strncmp(o->name, name.c_str(), name.size()) == 0 && o->has_arg == required_argument)
            return true;
    return false;
}

bool nodeid_ok(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (unsigned char c : s)
        if (!isalnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

// A topic to publish under: no wildcards, no empty text, no NUL (argv has
// none), within MQTT's length.
bool topic_ok(const std::string &s)
{
    return !s.empty() && s.size() < 1024 && s.find_first_of("+#") == std::string::npos &&
           s.front() != '/' && s.back() != '/';
}

// PORT, ADDR:PORT or [v6 ADDR]:PORT; 127.0.0.1 when no address is given,
// so the meter is not on the network unless asked.
bool listen_addr(const std::string &s, std::string *addr, int *port)
{
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) {
        if (s.size() > 5 || atoi(s.c_str()) < 1 || atoi(s.c_str()) > 65535)
            return false;
        *addr = "127.0.0.1";
        *port = atoi(s.c_str());
        return true;
    }
    if (!hostport(s, addr, port) || *port == 0)
        return false;
    return true;
}

// An http or https URL with a host: a credential in it would show in the
// process list, so user:password@ is refused (the token file takes it).
bool push_url_ok(const std::string &u, std::string *why)
{
    size_t scheme = u.find("://");
    std::string s = scheme == std::string::npos ? "" : u.substr(0, scheme);
    if (s != "http" && s != "https") {
        *why = "--push needs an http:// or https:// URL, not " + quoted(u);
        return false;
    }
    std::string rest = u.substr(scheme + 3);
    std::string auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auth.empty() || auth[0] == ':' || auth[0] == '/') {
        *why = "--push needs a URL with a host, not " + quoted(u);
        return false;
    }
    if (auth.find('@') != std::string::npos) {
        *why = "--push takes no user or password in its URL (they would show in the process "
               "list); put the credential in --push-token-file";
        return false;
    }
    for (unsigned char c : u)
        if (c <= ' ' || c == 0x7f) {
            *why = "--push needs a URL without spaces or control characters";
            return false;
        }
    return true;
}

int bad(std::string *err, const std::string &why)
{
    *err = why;
    return OPT_BAD;
}

}  // namespace

bool push_tag_key_ok(const std::string &k)
{
    if (k.empty() || k.size() > 64 || isdigit((unsigned char)k[0]) || k.compare(0, 2, "__") == 0 ||
        k == "node" || k == "circuit")
        return false;
    for (unsigned char c : k)
        if (!isalnum(c) && c != '_')
            return false;
    return true;
}

bool push_tag_value_ok(const std::string &v)
{
    if (v.empty() || v.size() > 256)
        return false;
    for (unsigned char c : v)
        if (c < ' ' || c == 0x7f || c == '\\')
            return false;
    return true;
}

std::string clean_nodeid(const std::string &s)
{
    std::string r;
    for (unsigned char c : s.substr(0, 64))
        r += isalnum(c) || c == '_' || c == '-' ? (char)c : '_';
    return r.empty() ? "tarnolog" : r;
}

namespace {

// Options that take a text that must not be empty.
struct text_opt {
    int id;
    std::string logopts::*field;
    const char *need;
};
const text_opt text_opts[] = {
    {o_csv, &logopts::csv, "--csv needs a file name"},
    {o_user, &logopts::user, "--mqtt-user needs a name"},
    {o_pwfile, &logopts::pwfile, "--mqtt-password-file needs a file name"},
    {o_cafile, &logopts::cafile, "--mqtt-cafile needs a file name"},
    {o_file, &logopts::file, "--file needs a path"},
    {o_circuits, &logopts::circuits, "--circuits needs a file name"},
    {o_data, &logopts::data, "--data needs a folder"},
    {o_push_token, &logopts::push_tokenfile, "--push-token-file needs a file name"},
    {o_push_ca, &logopts::push_cafile, "--push-cafile needs a file name"},
};

// Options that set a flag.
struct flag_opt {
    int id;
    bool logopts::*field;
};
const flag_opt flag_opts[] = {
    {o_man, &logopts::man},         {o_rev, &logopts::rev},
    {o_quiet, &logopts::quiet},     {o_help, &logopts::help},
    {o_version, &logopts::version}, {o_signed, &logopts::signed_},
    {o_reset, &logopts::reset_energy},
};

// What the options say of each other, beside the values.
struct seen {
    bool disc_set = false, nodisc = false, fmt_set = false;
};

// No short options: a single-dash word is named whole (getopt would name
// its first letter), so "-man" reads as what was typed.
int single_dash(int argc, char *const argv[], std::string *err)
{
    for (int k = 1; k < argc; k++) {
        std::string w = argv[k];
        if (w == "--")
            break;
        if (w.size() > 1 && w[0] == '-' && w[1] != '-')
            return bad(err, "unknown option " + quoted(w));
        if (w.size() > 2 && w.compare(0, 2, "--") == 0 && w.find('=') == std::string::npos &&
            takes_value(w.substr(2)))
            k++;    // its value may begin with a dash
    }
    return OPT_RUN;
}

int push_tag(const std::string &a, logopts *o, std::string *err)
{
    size_t eq = a.find('=');
    std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (eq == std::string::npos || !push_tag_key_ok(k))
        return bad(err, "--push-tag needs KEY=VALUE with a key of letters, digits and _ "
                        "(not node or circuit), not " + quoted(a));
    if (!push_tag_value_ok(v))
        return bad(err, "--push-tag " + k + " needs a value of 1 to 256 printable "
                        "characters without a backslash");
    for (const auto &t : o->push_tags)
        if (t.first == k)
            return bad(err, "--push-tag " + k + " is given twice");
    if (o->push_tags.size() >= 16)
        return bad(err, "--push-tag: at most 16 tags");
    o->push_tags.push_back({k, v});
    return OPT_RUN;
}

// A topic option's value: the same words for --topic and --discovery-prefix.
int topic_value(const char *name, const std::string &a, std::string *to, std::string *err)
{
    if (!topic_ok(a))
        return bad(err, std::string(name) + " needs a topic without + or # and without a "
                                            "leading or trailing /, not " + quoted(a));
    *to = a;
    return OPT_RUN;
}

// The options of the MQTT link. -1: not one of them.
int mqtt_option(int c, const std::string &a, logopts *o, seen *f, std::string *err)
{
    switch (c) {
    case o_mqtt:
        if (!hostport(a, &o->host, &o->port))
            return bad(err, "--mqtt needs HOST or HOST:PORT, not " + quoted(a));
        return OPT_RUN;
    case o_topic:
        // An unset variable in a unit file gives an empty word: state
        // would go to "/state".
        if (a.empty())
            return bad(err, "--topic needs a topic prefix, not an empty text");
        return topic_value("--topic", a, &o->topic, err);
    case o_discovery:
        if (a.empty())
            return bad(err, "--discovery-prefix needs a prefix, not an empty text "
                            "(--no-discovery publishes no discovery configs)");
        f->disc_set = true;
        return topic_value("--discovery-prefix", a, &o->discovery, err);
    case o_nodisc:
        f->nodisc = true;
        return OPT_RUN;
    case o_nodeid:
        if (!nodeid_ok(a))
            return bad(err, "--node-id needs 1 to 64 letters, digits, _ or -, not '" + a + "'");
        o->nodeid = a;
        return OPT_RUN;
    }
    return -1;
}

// The options with a value to check, other than the MQTT link's. -1: not
// one of them.
int value_option(int c, const char *optarg, logopts *o, seen *f, std::string *err)
{
    std::string a = optarg ? optarg : "", why;
    switch (c) {
    case o_interval:
        if (!seconds(optarg, &o->interval))
            return bad(err, "--interval needs seconds from 0 up, not " + quoted(a));
        return OPT_RUN;
    case o_duration:
        if (!seconds(optarg, &o->duration))
            return bad(err, "--duration needs seconds from 0 up, not " + quoted(a));
        return OPT_RUN;
    case o_device:
    case o_mixer:
        if (!alsa_name_ok(a))
            return bad(err, std::string(c == o_device ? "--device needs an ALSA device name"
                                                      : "--mixer needs an ALSA mixer name") +
                                ", not " + quoted(a));
        (c == o_device ? o->device : o->mixer) = a;
        return OPT_RUN;
    case o_http:
        if (!listen_addr(a, &o->http_addr, &o->http_port))
            return bad(err, "--http needs PORT, ADDR:PORT or [ADDR]:PORT, not " + quoted(a));
        return OPT_RUN;
    case o_declared:
        if (!seconds(optarg, &o->declared) || o->declared < 1 || o->declared > 1000)
            return bad(err, "--declared needs volts from 1 to 1000, not " + quoted(a));
        return OPT_RUN;
    case o_start:
        if (!seconds(optarg, &o->start) || o->start <= 0 || o->start > 10000)
            return bad(err, "--start needs amperes greater than 0, up to 10000, not " +
                                quoted(a));
        return OPT_RUN;
    case o_push:
        if (!push_url_ok(a, &why))
            return bad(err, why);
        o->push_url = a;
        return OPT_RUN;
    case o_push_format:
        if (a != "influx" && a != "prometheus")
            return bad(err, "--push-format needs influx or prometheus, not " + quoted(a));
        o->push_prom = a == "prometheus";
        f->fmt_set = true;
        return OPT_RUN;
    case o_push_tag:
        return push_tag(a, o, err);
    }
    return mqtt_option(c, a, o, f, err);
}

// One option getopt returned: OPT_RUN, or OPT_BAD with err.
int take_option(int c, char *const args[], logopts *o, seen *f, std::string *err)
{
    for (const flag_opt &k : flag_opts)
        if (k.id == c) {
            o->*k.field = true;
            return OPT_RUN;
        }
    std::string a = optarg ? optarg : "";
    for (const text_opt &k : text_opts)
        if (k.id == c) {
            if (a.empty())
                return bad(err, k.need);
            o->*k.field = a;
            return OPT_RUN;
        }
    int st = value_option(c, optarg, o, f, err);
    if (st >= 0)
        return st;
    // Only long options are left; getopt has stepped past the word.
    std::string w = args[optind - 1];
    if (optopt >= o_interval) {
        if (w.find('=') != std::string::npos)
            return bad(err, "option '" + w.substr(0, w.find('=')) + "' takes no value");
        return bad(err, "option '" + w + "' needs a value");
    }
    return bad(err, "unknown option " + quoted(w));
}

// What the options say together, once all are read.
int check_together(logopts *o, const seen &f, std::string *err)
{
    if (f.disc_set && f.nodisc)
        return bad(err, "--discovery-prefix and --no-discovery exclude each other");
    if (f.nodisc)
        o->discovery.clear();
    if (o->host.empty() && (!o->user.empty() || !o->pwfile.empty() || !o->cafile.empty()))
        return bad(err, "--mqtt-user, --mqtt-password-file and --mqtt-cafile need --mqtt");
    if (!o->pwfile.empty() && o->user.empty())
        return bad(err, "--mqtt-password-file needs --mqtt-user");
    if (!o->data.empty() && o->circuits.empty())
        return bad(err, "--data needs --circuits (the single circuit's file is --csv)");
    if (!o->circuits.empty() && !o->csv.empty())
        return bad(err, "--csv and --circuits exclude each other: with --circuits each "
                        "circuit has its file NAME.csv in the data folder (--data)");
    if (o->push_url.empty() && (f.fmt_set || !o->push_tokenfile.empty() ||
                                !o->push_cafile.empty() || !o->push_tags.empty()))
        return bad(err, "--push-format, --push-token-file, --push-cafile and --push-tag need "
                        "--push");
    if (o->port == 0 && !o->host.empty())
        o->port = o->cafile.empty() ? 1883 : 8883;
    return OPT_RUN;
}

}  // namespace

int parse_options(int argc, char *const argv[], logopts *o, std::string *err)
{
    *o = logopts();
    err->clear();
    // getopt_long permutes the vector it is given and keeps its place in
    // globals: give it a copy and start it afresh.
    std::vector<char *> args(argv, argv + (argc > 0 ? argc : 0));
    if (args.empty())
        return OPT_RUN;
    args.push_back(nullptr);
    if (single_dash(argc, argv, err) != OPT_RUN)
        return OPT_BAD;
    optind = 0;
    opterr = 0;
    seen f;
    int c;
    while ((c = getopt_long(argc, args.data(), "", longopts, nullptr)) != -1)
        if (take_option(c, args.data(), o, &f, err) != OPT_RUN)
            return OPT_BAD;
    if (optind < argc)
        return bad(err, "unexpected argument " + quoted(args[optind]));
    if (o->help)
        return OPT_HELP;
    if (o->version)
        return OPT_VERSION;
    return check_together(o, f, err);
}
