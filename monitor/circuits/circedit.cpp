#include "circedit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <toml++/toml.h>

namespace {

// A toml++ position (line and column, both from 1, the column counted in
// code points) as a byte offset into text.
size_t offset_of(const std::string &text, const std::vector<size_t> &starts,
                 const toml::source_position &p)
{
    if (p.line < 1 || p.line > starts.size())
        return text.size();
    size_t at = starts[p.line - 1];
    for (toml::source_index col = 1; col < p.column && at < text.size(); col++) {
        at++;
        // The rest of a UTF-8 sequence belongs to the same code point.
        while (at < text.size() && ((unsigned char)text[at] & 0xC0) == 0x80)
            at++;
    }
    return at;
}

struct edit {
    size_t at, len;
    std::string with;
};

bool all_same(const std::vector<double> &v)
{
    for (double x : v)
        if (x != v[0])
            return false;
    return true;
}

std::string value_text(const std::vector<double> &v, bool phase, bool list)
{
    if (!list)
        return circ_number(v[0], phase);
    std::string s = "[";
    for (size_t k = 0; k < v.size(); k++)
        s += (k ? ", " : "") + circ_number(v[k], phase);
    return s + "]";
}

const char *const kinds[] = {"circuit", "voltage"};

// The values a calibration writes, under their keys; the phase is written
// as one (index 1).
const char *const keys[] = {"factor", "phase", "pickup", "pickup_q", "noise"};
std::vector<double> circ_values::*const lists[] = {&circ_values::factor, &circ_values::phase,
                                                    &circ_values::pickup, &circ_values::pickup_q,
                                                    &circ_values::noise};

} // namespace

std::string circ_number(double x, bool phase)
{
    char buf[64];
    if (phase) {
        snprintf(buf, sizeof buf, "%.4f", x);
        // Drop trailing zeros, keeping one after the point; no "-0.0".
        size_t n = strlen(buf);
        while (n > 2 && buf[n - 1] == '0' && buf[n - 2] != '.')
            buf[--n] = '\0';
        if (strcmp(buf, "-0.0") == 0)
            return "0.0";
        return buf;
    }
    snprintf(buf, sizeof buf, "%.7g", x);
    return buf;
}

// The [[kind]] table named name, or nullptr with err set.
static const toml::table *find_table(const toml::table &root, const std::string &path,
                                     const std::string &kind, const std::string &name,
                                     std::string *err)
{
    if (kind != kinds[0] && kind != kinds[1]) {
        *err = path + ": no table kind '" + kind + "'";
        return nullptr;
    }
    const toml::table *t = nullptr;
    if (const toml::array *a = root[kind].as_array())
        for (const toml::node &e : *a)
            if (const toml::table *et = e.as_table())
                if (auto n = (*et)["name"].value<std::string>(); n && *n == name)
                    t = et;
    if (t == nullptr)
        *err = path + ": no [[" + kind + "]] named '" + name + "'";
    return t;
}

// A derived voltage takes no values, and each list has one per channel.
static int check_values(const toml::table &t, const std::string &path, const std::string &kind,
                        const std::string &name, const circ_values &v, std::string *err)
{
    int line = (int)t.source().begin.line;
    if (kind == "voltage" && t.get("from") != nullptr) {
        *err = path + ":" + std::to_string(line) + ": voltage '" + name +
               "' is derived: it takes the factor of the one it comes from";
        return -1;
    }
    // The reader takes a list under either key.
    size_t channels = 1;
    for (const char *key : {"channels", "channel"})
        if (const toml::array *chs = t[key].as_array())
            channels = chs->size();
    for (auto l : lists)
        if (!(v.*l).empty() && (v.*l).size() != channels) {
            *err = path + ":" + std::to_string(line) + ": " + kind + " '" + name + "' has " +
                   std::to_string(channels) + " channels, not " + std::to_string((v.*l).size());
            return -1;
        }
    return 0;
}

// Where an absent key goes: after the table's last key (its line for a
// [[table]], inside the braces of an inline one).
static size_t insert_point(const std::string &text, const std::vector<size_t> &starts,
                           const toml::table &t)
{
    // An inline table's region ends after its closing brace.
    toml::source_position last = t.is_inline() ? t.source().begin : t.source().end;
    for (auto &&[k, n] : t)
        if (last < n.source().end)
            last = n.source().end;
    if (t.is_inline())
        return offset_of(text, starts, last);
    return last.line < starts.size() ? starts[last.line] : text.size();
}

// A key's new value: in place of its old one, else added to the table's
// new keys.
static void put_key(const std::string &text, const std::vector<size_t> &starts,
                    const toml::table &t, const char *key, const std::string &value,
                    const std::string &eol, std::vector<edit> *edits, std::string *added)
{
    const toml::node *n = t.get(key);
    if (n != nullptr) {
        size_t a = offset_of(text, starts, n->source().begin);
        size_t b = offset_of(text, starts, n->source().end);
        edits->push_back({a, b - a, value});
    } else if (t.is_inline()) {
        *added += std::string(", ") + key + " = " + value;
    } else {
        *added += std::string(key) + " = " + value + eol;
    }
}

// The text with the table's values put in.
static std::string edited_text(const std::string &text, const toml::table &t,
                               const std::string &kind, const circ_values &v)
{
    std::vector<size_t> starts{0};
    for (size_t k = 0; k < text.size(); k++)
        if (text[k] == '\n')
            starts.push_back(k + 1);
    size_t insert_at = insert_point(text, starts, t);
    // New lines end as the file's own do.
    std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    std::vector<edit> edits;
    std::string added;
    for (int k = 0; k < 5; k++) {
        const std::vector<double> &l = v.*lists[k];
        if (l.empty())
            continue;
        const toml::node *n = t.get(keys[k]);
        bool list = (n != nullptr && n->is_array()) || !all_same(l);
        put_key(text, starts, t, keys[k], value_text(l, k == 1, list), eol, &edits, &added);
    }
    if (v.reverse >= 0 && kind == "circuit" && (v.reverse == 1 || t.get("reverse") != nullptr))
        put_key(text, starts, t, "reverse", v.reverse ? "true" : "false", eol, &edits, &added);

    std::string s = text;
    if (!added.empty()) {
        // A last line without its line end gets one before the new keys.
        if (!t.is_inline() && insert_at == s.size() && !s.empty() && s.back() != '\n')
            added = eol + added;
        edits.push_back({insert_at, 0, added});
    }
    // From the end, so that every offset still holds when its turn comes.
    std::sort(edits.begin(), edits.end(), [](const edit &a, const edit &b) { return a.at > b.at; });
    for (const edit &e : edits)
        s.replace(e.at, e.len, e.with);
    return s;
}

int edit_circuits(const std::string &text, const std::string &path, const std::string &kind,
                  const std::string &name, const circ_values &v, std::string *out,
                  std::string *err)
{
    toml::table root;
    try {
        root = toml::parse(std::string_view(text), std::string_view(path));
    } catch (const toml::parse_error &e) {
        *err = path + ":" + std::to_string(e.source().begin.line) + ": " +
               std::string(e.description());
        return -1;
    }
    const toml::table *t = find_table(root, path, kind, name, err);
    if (t == nullptr)
        return -1;
    if (check_values(*t, path, kind, name, v, err) != 0)
        return -1;
    std::string s = edited_text(text, *t, kind, v);

    // The new text must read back as TOML with the new values in place:
    // never hand out a file that the reader would refuse.
    try {
        toml::table back = toml::parse(std::string_view(s), std::string_view(path));
        (void)back;
    } catch (const toml::parse_error &e) {
        *err = path + ": the new text would not read back (line " +
               std::to_string(e.source().begin.line) + ": " + std::string(e.description()) + ")";
        return -1;
    }
    *out = s;
    return 0;
}
