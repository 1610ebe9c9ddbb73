#include "circuits.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>
#include <sys/stat.h>

#include <toml++/toml.h>

// The most channels a card is opened with, and the largest phase
// correction taken: a CT or a voltage adapter leads by a few degrees, so
// anything near a quarter cycle is a wrong sign or a wrong unit.
static const int max_channels = 32;
static const double max_phase = 45;
static const size_t max_name = 32;

// Bounds the text is held to before the TOML library reads it: a circuits
// file is a few dozen short lines, and the library's parser recurses on a
// dotted key's parts and on nesting (a 62 kB key of 30,000 parts ends it
// with a stack overflow).
static const size_t max_line = 1024;
static const int max_depth = 8;         // [ and { open at once
static const int max_key_parts = 8;     // a.b.c: 3
static const int max_keys = 128;        // keys of one table

// The names of the files and topics the logger keeps beside the circuits'
// (the power-quality log's events.csv and quality.csv, its MQTT topic
// "quality"): a circuit of such a name would write into them. Compared
// without regard to case, as a FAT card's folder does.
static const char *const reserved_names[] = {"events", "quality", nullptr};

namespace {

// Where the first fault was found; the rest of the file is not looked at.
struct checker {
    const std::string &path;
    std::string *err;
    bool failed = false;
};

int line_of(const toml::node *n)
{
    return n != nullptr ? (int)n->source().begin.line : 0;
}

bool fail(checker &c, int line, const std::string &why)
{
    if (!c.failed) {
        *c.err = c.path + ":" + std::to_string(line > 0 ? line : 1) + ": " + why;
        c.failed = true;
    }
    return false;
}

std::string shown(const std::string &s);

// The keys a table may hold; a key not listed is a mistake (a misspelt
// optional key would otherwise be ignored without a word).
bool known_keys(checker &c, const toml::table &t, const char *const *keys, const char *where)
{
    // The table is kept in the keys' order: report the first in the file.
    const toml::key *first = nullptr;
    for (auto &&[k, v] : t) {
        bool ok = false;
        for (const char *const *p = keys; *p != nullptr; p++)
            ok = ok || k.str() == *p;
        if (!ok && (first == nullptr || k.source().begin.line < first->source().begin.line))
            first = &k;
    }
    if (first != nullptr)
        return fail(c, (int)first->source().begin.line,
                    "unknown key " + shown(std::string(first->str())) + where);
    return true;
}

bool safe_name(const std::string &s)
{
    if (s.empty() || s.size() > max_name)
        return false;
    for (char ch : s)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-'))
            return false;
    return true;
}

bool get_string(checker &c, const toml::node *n, const char *key, std::string *out)
{
    if (n == nullptr)
        return true;
    if (!n->is_string())
        return fail(c, line_of(n), std::string(key) + " must be a string in quotes");
    *out = **n->as_string();
    // A device or a folder name is handed on as a C string, which would
    // end at the NUL.
    if (out->find('\0') != std::string::npos)
        return fail(c, line_of(n), std::string(key) + " holds a NUL (\\u0000)");
    return true;
}

// A name as a message shows it: a long one cut, with its length.
std::string shown(const std::string &s)
{
    if (s.size() <= 40)
        return "'" + s + "'";
    return "'" + s.substr(0, 40) + "...' (" + std::to_string(s.size()) + " bytes)";
}

bool same_name(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Why a circuit may not be called name: "" when it may.
std::string reserved_for(const std::string &name)
{
    for (const char *const *p = reserved_names; *p != nullptr; p++)
        if (same_name(name, *p))
            return "name '" + name + "' is the logger's own (its power-quality log's " + *p +
                   ".csv and MQTT topic); call the circuit otherwise";
    return "";
}

bool get_bool(checker &c, const toml::node *n, const char *key, bool *out)
{
    if (n == nullptr)
        return true;
    if (!n->is_boolean())
        return fail(c, line_of(n), std::string(key) + " must be true or false");
    *out = **n->as_boolean();
    return true;
}

// A number, whole or not, finite; positive when asked.
bool get_number(checker &c, const toml::node *n, const char *key, bool positive, double *out)
{
    if (!n->is_number())
        return fail(c, line_of(n), std::string(key) + " must be a number");
    double v = n->is_integer() ? (double)**n->as_integer() : **n->as_floating_point();
    if (!std::isfinite(v))
        return fail(c, line_of(n), std::string(key) + " must be a finite number");
    if (positive && v <= 0)
        return fail(c, line_of(n), std::string(key) + " must be greater than 0");
    *out = v;
    return true;
}

bool get_phase(checker &c, const toml::node *n, double *out)
{
    if (!get_number(c, n, "phase", false, out))
        return false;
    if (fabs(*out) > max_phase) {
        char why[96];
        snprintf(why, sizeof why, "phase must be from -%g to %g degrees", max_phase, max_phase);
        return fail(c, line_of(n), why);
    }
    return true;
}

// The zero step's figures: shares of a full scale, within a tenth.
bool get_share(checker &c, const toml::node *n, const char *key, double *out)
{
    if (!get_number(c, n, key, false, out))
        return false;
    if (fabs(*out) > 0.1)
        return fail(c, line_of(n), std::string(key) + " must be from -0.1 to 0.1");
    return true;
}

bool get_channel(checker &c, const toml::node *n, const char *key, int channels, int *out)
{
    if (!n->is_integer())
        return fail(c, line_of(n), std::string(key) + " must be a whole number");
    long long v = **n->as_integer();
    int top = channels > 0 ? channels : max_channels;
    if (v < 1 || v > top) {
        if (channels > 0 && v > channels)
            return fail(c, line_of(n),
                        "channel " + std::to_string(v) + " is beyond the card's " +
                            std::to_string(channels) + " channels (1 to " +
                            std::to_string(channels) + ")");
        return fail(c, line_of(n), std::string(key) + " must be from 1 to " + std::to_string(top));
    }
    *out = (int)v - 1;
    return true;
}

// A key given either alone (key) or as a list (keys): the nodes, one per
// element, or one node for a single value. *list tells which form.
bool one_or_many(checker &c, const toml::table &t, const char *key, const char *keys,
                 std::vector<const toml::node *> *out, const toml::node **at)
{
    const toml::node *one = t.get(key);
    const toml::node *many = keys != nullptr ? t.get(keys) : nullptr;
    if (one != nullptr && many != nullptr)
        return fail(c, line_of(many),
                    std::string("give ") + key + " or " + keys + ", not both");
    const toml::node *n = many != nullptr ? many : one;
    *at = n;
    out->clear();
    if (n == nullptr)
        return true;
    if (const toml::array *a = n->as_array()) {
        if (a->empty())
            return fail(c, line_of(n), std::string(many != nullptr ? keys : key) + " is empty");
        for (const toml::node &e : *a)
            out->push_back(&e);
    } else {
        if (many != nullptr)
            return fail(c, line_of(n), std::string(keys) + " must be a list in [ ]");
        out->push_back(n);
    }
    return true;
}

int find_voltage(const circuits_conf &conf, const std::string &name)
{
    for (size_t k = 0; k < conf.voltages.size(); k++)
        if (conf.voltages[k].name == name)
            return (int)k;
    return -1;
}

// The tables of [[key]]: an array of tables, or nothing.
bool table_list(checker &c, const toml::table &root, const char *key,
                std::vector<const toml::table *> *out)
{
    const toml::node *n = root.get(key);
    if (n == nullptr)
        return true;
    const toml::array *a = n->as_array();
    if (a == nullptr || !a->is_array_of_tables())
        return fail(c, line_of(n), std::string(key) + " must be given as [[" + key + "]] tables");
    for (const toml::node &e : *a)
        out->push_back(e.as_table());
    return true;
}

// Which voltage or circuit uses each channel, for the second user's fault.
struct channel_use {
    std::string by[max_channels];
};

bool claim(checker &c, channel_use &use, int ch, const std::string &who, const toml::node *n)
{
    if (!use.by[ch].empty())
        return fail(c, line_of(n),
                    "channel " + std::to_string(ch + 1) + " is already " + use.by[ch]);
    use.by[ch] = who;
    return true;
}

bool read_voltage(checker &c, const toml::table &t, int channels, circuits_conf *conf,
                  channel_use &use)
{
    static const char *const keys[] = {"name", "channel", "factor", "phase", "from", "shift",
                                       nullptr};
    if (!known_keys(c, t, keys, " in [[voltage]]"))
        return false;
    circ_voltage v;
    v.line = line_of(&t);
    const toml::node *name = t.get("name");
    if (name == nullptr)
        return fail(c, v.line, "[[voltage]] without a name");
    if (!get_string(c, name, "name", &v.name))
        return false;
    if (!safe_name(v.name))
        return fail(c, line_of(name),
                    "name " + shown(v.name) + " must be 1 to 32 letters, digits, '_' or '-'");
    if (find_voltage(*conf, v.name) >= 0)
        return fail(c, line_of(name), "voltage '" + v.name + "' is defined twice");

    const toml::node *from = t.get("from");
    if (from != nullptr) {
        // A derived phase: the measured one shifted by a third of its cycle.
        for (const char *k : {"channel", "factor", "phase"})
            if (t.get(k) != nullptr)
                return fail(c, line_of(t.get(k)),
                            std::string(k) + " does not go with from: voltage '" + v.name +
                                "' is derived from another");
        std::string src;
        if (!get_string(c, from, "from", &src))
            return false;
        v.from = find_voltage(*conf, src);
        if (v.from < 0)
            return fail(c, line_of(from), "voltage '" + src + "' is not defined above");
        const circ_voltage &m = conf->voltages[(size_t)v.from];
        if (m.from >= 0)
            return fail(c, line_of(from),
                        "voltage '" + src + "' is itself derived: derive from a measured one");
        const toml::node *shift = t.get("shift");
        if (shift == nullptr)
            return fail(c, v.line, "voltage '" + v.name + "' has from but no shift (120 or -120)");
        if (!get_number(c, shift, "shift", false, &v.shift))
            return false;
        if (v.shift != 120 && v.shift != -120)
            return fail(c, line_of(shift), "shift must be 120 or -120");
        v.factor = m.factor;
        v.phase = m.phase;
    } else {
        if (t.get("shift") != nullptr)
            return fail(c, line_of(t.get("shift")), "shift goes only with from");
        const toml::node *ch = t.get("channel");
        if (ch == nullptr)
            return fail(c, v.line, "voltage '" + v.name + "' has no channel (or from)");
        if (!get_channel(c, ch, "channel", channels, &v.channel) ||
            !claim(c, use, v.channel, "voltage '" + v.name + "'", ch))
            return false;
        const toml::node *f = t.get("factor");
        if (f == nullptr)
            return fail(c, v.line, "voltage '" + v.name + "' has no factor");
        if (!get_number(c, f, "factor", true, &v.factor))
            return false;
        if (t.get("phase") != nullptr && !get_phase(c, t.get("phase"), &v.phase))
            return false;
        conf->max_channel = std::max(conf->max_channel, v.channel);
    }
    conf->voltages.push_back(v);
    return true;
}

// A circuit's name: of the letters allowed, none of the logger's own, and
// none another circuit has in any case (their files would be one on a FAT
// card).
bool circuit_name_ok(checker &c, const circuits_conf &conf, const std::string &n,
                     const toml::node *at)
{
    if (!safe_name(n))
        return fail(c, line_of(at),
                    "name " + shown(n) + " must be 1 to 32 letters, digits, '_' or '-'");
    if (!reserved_for(n).empty())
        return fail(c, line_of(at), reserved_for(n));
    for (const circ_circuit &o : conf.circuits)
        if (same_name(o.name, n))
            return fail(c, line_of(at),
                        o.name == n ? "circuit '" + n + "' is defined twice"
                                    : "circuits '" + o.name + "' and '" + n +
                                          "' differ only in case: their files would be one on "
                                          "a FAT card");
    return true;
}

// A circuit's keys, line and name.
bool circuit_head(checker &c, const toml::table &t, const circuits_conf &conf, circ_circuit *cc)
{
    static const char *const keys[] = {"name",   "channel", "channels", "voltage", "voltages",
                                       "factor", "phase",   "reverse",  "rating",  "mains",
                                       "pickup", "pickup_q", "noise", "start", nullptr};
    if (!known_keys(c, t, keys, " in [[circuit]]"))
        return false;
    cc->line = line_of(&t);
    const toml::node *name = t.get("name");
    if (name == nullptr)
        return fail(c, cc->line, "[[circuit]] without a name");
    if (!get_string(c, name, "name", &cc->name))
        return false;
    if (!circuit_name_ok(c, conf, cc->name, name))
        return false;
    return true;
}

using nodes = std::vector<const toml::node *>;

// Input k's phase, pickup and noise: from its own place in a list, or
// from a single value given for every channel.
bool input_shares(checker &c, size_t k, const nodes &ps, const nodes &xs, const nodes &qs,
                  const nodes &ns, circ_input *in)
{
    if (!ps.empty() && !get_phase(c, ps[ps.size() == 1 ? 0 : k], &in->phase))
        return false;
    if (!xs.empty() && !get_share(c, xs[xs.size() == 1 ? 0 : k], "pickup", &in->pickup))
        return false;
    if (!qs.empty() && !get_share(c, qs[qs.size() == 1 ? 0 : k], "pickup_q", &in->pickup_q))
        return false;
    if (!ns.empty() && !get_share(c, ns[ns.size() == 1 ? 0 : k], "noise", &in->noise))
        return false;
    if (in->noise < 0)
        return fail(c, line_of(ns[ns.size() == 1 ? 0 : k]), "noise must be 0 or more");
    return true;
}

bool read_circuit(checker &c, const toml::table &t, int channels, circuits_conf *conf,
                  channel_use &use)
{
    circ_circuit cc;
    if (!circuit_head(c, t, *conf, &cc))
        return false;

    std::vector<const toml::node *> chs, vs, fs, ps, xs, qs, ns;
    const toml::node *chat, *vat, *fat, *pat, *xat, *qat, *nat;
    if (!one_or_many(c, t, "channel", "channels", &chs, &chat) ||
        !one_or_many(c, t, "voltage", "voltages", &vs, &vat) ||
        !one_or_many(c, t, "factor", nullptr, &fs, &fat) ||
        !one_or_many(c, t, "phase", nullptr, &ps, &pat) ||
        !one_or_many(c, t, "pickup", nullptr, &xs, &xat) ||
        !one_or_many(c, t, "pickup_q", nullptr, &qs, &qat) ||
        !one_or_many(c, t, "noise", nullptr, &ns, &nat))
        return false;
    if (chs.empty())
        return fail(c, cc.line, "circuit '" + cc.name + "' has no channel");
    if (vs.empty())
        return fail(c, cc.line, "circuit '" + cc.name + "' has no voltage");
    if (fs.empty())
        return fail(c, cc.line, "circuit '" + cc.name + "' has no factor");
    // A single value holds for every channel; a list gives one per channel.
    const char *what[] = {"voltages", "factor", "phase", "pickup", "pickup_q", "noise"};
    const std::vector<const toml::node *> *lists[] = {&vs, &fs, &ps, &xs, &qs, &ns};
    const toml::node *ats[] = {vat, fat, pat, xat, qat, nat};
    for (int k = 0; k < 6; k++)
        if (ats[k] != nullptr && ats[k]->is_array() && lists[k]->size() != chs.size())
            return fail(c, line_of(ats[k]),
                        std::string(what[k]) + " has " + std::to_string(lists[k]->size()) +
                            " values for " + std::to_string(chs.size()) + " channels");
    if (!get_bool(c, t.get("reverse"), "reverse", &cc.reverse) ||
        !get_bool(c, t.get("mains"), "mains", &cc.mains))
        return false;
    if (t.get("rating") != nullptr && !get_number(c, t.get("rating"), "rating", true, &cc.rating))
        return false;
    if (t.get("start") != nullptr && !get_number(c, t.get("start"), "start", true, &cc.start))
        return false;

    for (size_t k = 0; k < chs.size(); k++) {
        circ_input in;
        if (!get_channel(c, chs[k], chat->is_array() ? "channels" : "channel", channels,
                         &in.channel) ||
            !claim(c, use, in.channel, "circuit '" + cc.name + "'", chs[k]))
            return false;
        const toml::node *vn = vs[vs.size() == 1 ? 0 : k];
        std::string vname;
        if (!get_string(c, vn, vat->is_array() ? "voltages" : "voltage", &vname))
            return false;
        in.voltage = find_voltage(*conf, vname);
        if (in.voltage < 0)
            return fail(c, line_of(vn), "voltage '" + vname + "' is not defined");
        if (!get_number(c, fs[fs.size() == 1 ? 0 : k], "factor", true, &in.factor))
            return false;
        if (cc.reverse)
            in.factor = -in.factor;
        if (!input_shares(c, k, ps, xs, qs, ns, &in))
            return false;
        conf->max_channel = std::max(conf->max_channel, in.channel);
        cc.inputs.push_back(in);
    }
    conf->circuits.push_back(cc);
    return true;
}

bool read_top(checker &c, const toml::table &root, int channels, circuits_conf *conf)
{
    static const char *const keys[] = {"device", "data", "mains_hz", "voltage", "circuit", nullptr};
    if (!known_keys(c, root, keys, ""))
        return false;
    if (!get_string(c, root.get("device"), "device", &conf->device) ||
        !get_string(c, root.get("data"), "data", &conf->data))
        return false;
    const toml::node *dev = root.get("device");
    if (dev != nullptr && conf->device.empty())
        return fail(c, line_of(dev), "device is empty");
    const toml::node *data = root.get("data");
    if (data != nullptr && conf->data.empty())
        return fail(c, line_of(data), "data is empty");
    const toml::node *hz = root.get("mains_hz");
    if (hz != nullptr) {
        if (!hz->is_integer() || (**hz->as_integer() != 50 && **hz->as_integer() != 60))
            return fail(c, line_of(hz), "mains_hz must be 50 or 60");
        conf->mains_hz = (int)**hz->as_integer();
    }

    // The voltages first, wherever they stand in the file: the circuits
    // name them. toml++ keeps [[voltage]] tables in the file's order.
    std::vector<const toml::table *> vt, ct;
    if (!table_list(c, root, "voltage", &vt) || !table_list(c, root, "circuit", &ct))
        return false;
    channel_use use;
    for (const toml::table *t : vt)
        if (!read_voltage(c, *t, channels, conf, use))
            return false;
    for (const toml::table *t : ct)
        if (!read_circuit(c, *t, channels, conf, use))
            return false;
    if (conf->voltages.empty())
        return fail(c, 1, "no [[voltage]]: a circuit needs a voltage to pair with");
    if (conf->circuits.empty())
        return fail(c, 1, "no [[circuit]]: nothing to measure");
    return true;
}

// The text held to the bounds above; false with *line and *why at the
// first line past one. Strings and comments are stepped over, so a dot or
// a bracket in them counts for nothing.
bool within_bounds(const std::string &text, int *line, std::string *why)
{
    std::vector<char> open;     // the [ and { open, innermost last
    char ml = 0;                // in a multi-line string: its quote
    int keys = 0;
    size_t at = 0;
    for (*line = 1; at <= text.size(); (*line)++) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (end - at > max_line) {
            *why = "a line of " + std::to_string(end - at) + " bytes, over the " +
                   std::to_string(max_line) + " a circuits file's line may have";
            return false;
        }
        size_t i = at;
        while (i < end && (text[i] == ' ' || text[i] == '\t'))
            i++;
        bool header = !ml && open.empty() && i < end && text[i] == '[';
        bool key = !ml && open.empty();     // a key may begin the line
        int parts = 1;
        for (; i < end; i++) {
            char ch = text[i];
            if (ml) {
                if (ch == '\\' && ml == '"')
                    i++;
                else if (ch == ml && text.compare(i, 3, std::string(3, ml)) == 0) {
                    ml = 0;
                    i += 2;
                }
                continue;
            }
            if (ch == '#')
                break;
            if (ch == '"' || ch == '\'') {
                if (text.compare(i, 3, std::string(3, ch)) == 0) {
                    ml = ch;
                    i += 2;
                    continue;
                }
                for (i++; i < end && text[i] != ch; i++)
                    if (ch == '"' && text[i] == '\\')
                        i++;
                continue;
            }
            if (ch == '[' || ch == '{') {
                open.push_back(ch);
                if ((int)open.size() > max_depth) {
                    *why = "nested more than " + std::to_string(max_depth) + " deep";
                    return false;
                }
                key = ch == '{';
                parts = 1;
            } else if (ch == ']' || ch == '}') {
                if (!open.empty())
                    open.pop_back();
                key = false;
            } else if (ch == ',' && !open.empty()) {
                key = open.back() == '{';
                parts = 1;
            } else if (ch == '.' && (key || header) && ++parts > max_key_parts) {
                *why = "a key of more than " + std::to_string(max_key_parts) + " dotted parts";
                return false;
            } else if (ch == '=' && key) {
                key = false;
                if (++keys > max_keys) {
                    *why = "more than " + std::to_string(max_keys) + " keys in one table";
                    return false;
                }
            }
        }
        if (header)
            keys = 0;
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return true;
}

} // namespace

int parse_circuits(const std::string &text, const std::string &path, int channels,
                   circuits_conf *out, std::string *err)
{
    *out = circuits_conf();
    out->path = path;
    checker c{path, err};
    int line;
    std::string why;
    if (!within_bounds(text, &line, &why)) {
        fail(c, line, why);
        return -1;
    }
    toml::table root;
    try {
        root = toml::parse(std::string_view(text), std::string_view(path));
    } catch (const toml::parse_error &e) {
        std::string why(e.description());
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
            why[0] = (char)(why[0] - 'A' + 'a');
        fail(c, (int)e.source().begin.line, why);
        return -1;
    }
    if (!read_top(c, root, channels, out)) {
        circuits_conf none;
        none.path = path;
        *out = none;
        return -1;
    }
    return 0;
}

double phase_to_samples(double deg, double rate, int mains_hz)
{
    return deg / 360.0 * rate / mains_hz;
}

double samples_to_phase(double samples, double rate, int mains_hz)
{
    return samples * 360.0 * mains_hz / rate;
}

// A circuits file is a few dozen lines: anything this large is another file.
static const long max_file = 1 << 20;

int read_circuits(const std::string &path, int channels, circuits_conf *out, std::string *err)
{
    *out = circuits_conf();
    out->path = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = path + ": " + strerror(errno);
        return -1;
    }
    // A pipe or a device would block the read or never end.
    if (!S_ISREG(st.st_mode)) {
        *err = path + ": not a plain file";
        return -1;
    }
    if (st.st_size > max_file) {
        *err = path + ": over 1 MiB, too large for a circuits file";
        return -1;
    }
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        *err = path + ": " + strerror(errno);
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Held to the size stat gave: a file that grows meanwhile is no bigger.
    while (text.size() <= (size_t)max_file && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    bool bad = ferror(fp) != 0;
    int e = errno;
    fclose(fp);
    if (bad) {
        *err = path + ": " + strerror(e);
        return -1;
    }
    if (text.size() > (size_t)max_file) {
        *err = path + ": over 1 MiB, too large for a circuits file";
        return -1;
    }
    return parse_circuits(text, path, channels, out, err);
}

double starting_current(double start, double noise, double factor, double rating)
{
    if (start > 0)
        return start;
    double fs = std::fabs(factor) / std::sqrt(2.0);   // a full-scale sine's RMS, A
    if (noise > 0)
        return 4 * noise * std::fabs(factor);
    if (rating > 0)
        return 2e-4 * rating;
    return 1e-4 * fs;
}
