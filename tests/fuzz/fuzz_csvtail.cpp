// The CSV's readers on any file: the last-row reader (the energy register
// at a start) and the tail reader (the web page's past), against plain
// references written here from their rules.
//
// The input's first byte picks the tail's start time (bits 0-6: that many
// rows in, 127: none, every row) and whether the text after the header is
// repeated (bit 7) until the file outgrows the readers' pieces, so that
// the last-row reader's reading back and the tail reader's bisection both
// run. The references read each line once, as a view of the input.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csvlog.h"
#include "record.h"

namespace {

enum { PIECE = 65536, BISECT_ABOVE = 65536, LINE_MAX_BYTES = 4096 };

bool same(const logrec &a, const logrec &b)
{
    if (a.ms != b.ms)
        return false;
    for (int k = 0; k < NQ; k++)
        if (!(a.v[k] == b.v[k] || (std::isnan(a.v[k]) && std::isnan(b.v[k]))))
            return false;
    return true;
}

[[noreturn]] void fail(const char *what, const std::string &file)
{
    fprintf(stderr, "%s, on a file of %zu bytes:\n%.2000s\n", what, file.size(), file.c_str());
    abort();
}

struct line {
    size_t at;          // where it begins
    std::string text;   // without its line end
    bool whole;         // ended by a line end
    size_t size;        // of the text as in the file
};

std::vector<line> lines_of(const std::string &s)
{
    std::vector<line> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) {
            v.push_back({at, s.substr(at), false, s.size() - at});
            break;
        }
        v.push_back({at, s.substr(at, nl - at), true, nl - at});
        at = nl + 1;
    }
    return v;
}

// A register the last-row reader takes: finite, not negative, at most
// what 100 kW (or the row's larger power) draws since 1970, and with the
// file's first row known, since that row with its register and a day.
bool sane(const logrec &x, bool has_export, long long first_ms, double e0)
{
    double p = 100e3;
    for (int k : {Q_POWER, Q_POWER_MIN, Q_POWER_MAX, Q_APPARENT})
        if (std::isfinite(x.v[k]))
            p = std::max(p, std::fabs(x.v[k]));
    double most = p / 1000 * ((double)x.ms / 3.6e6);
    if (first_ms > 0)
        most = std::min(most, std::max(e0, 0.0) +
                                  p / 1000 * ((double)(std::max(x.ms - first_ms, 0LL) + 86400000LL) /
                                              3.6e6));
    auto fits = [&](double e) { return std::isfinite(e) && e >= 0 && e <= most; };
    return fits(x.v[Q_ENERGY]) && (!has_export || fits(x.v[Q_ENERGY_EXPORT]));
}

// The last-row reader's rule: the header is the first line when it ends
// within 4096 bytes; the row is the newest whole line of at most 4096
// bytes after it that reads as a row under it with a sane register. The
// first row is the first that reads as one, beginning within 1 MB.
bool ref_last_row(const std::string &s, const std::vector<line> &ls, logrec *x)
{
    if (ls.empty() || !ls[0].whole || ls[0].text.size() > LINE_MAX_BYTES)
        return false;
    std::vector<std::string> cols = csv_columns(ls[0].text);
    bool has_export = false;
    for (const std::string &c : cols)
        has_export = has_export || c == "energy_export_kwh";
    long long first_ms = 0;
    double e0 = 0;
    for (size_t k = 1; k < ls.size() && ls[k].at < ls[1].at + 16 * PIECE; k++) {
        logrec r;
        if (ls[k].whole && ls[k].text.size() <= LINE_MAX_BYTES &&
            parse_csv_row(cols, ls[k].text, &r)) {
            first_ms = r.ms;
            e0 = sane(r, has_export, 0, 0) ? r.v[Q_ENERGY] : 0;
            break;
        }
    }
    (void)s;
    for (size_t k = ls.size(); k-- > 1;) {
        const line &l = ls[k];
        if (l.whole && l.text.size() <= LINE_MAX_BYTES && parse_csv_row(cols, l.text, x) &&
            sane(*x, has_export, first_ms, e0))
            return true;
    }
    return false;
}

// The tail reader's rule: the whole rows after the header (line ends of
// \r\n as of \n, a line read up to a NUL, a line of more than 4096 bytes
// none) that end at since or later, in order; none without a unix_time
// column.
std::vector<logrec> ref_tail(const std::vector<line> &ls, const std::vector<std::string> &cols,
                             long long since)
{
    std::vector<logrec> rows;
    logrec x;
    for (size_t k = 1; k < ls.size(); k++)
        if (ls[k].whole && ls[k].size <= LINE_MAX_BYTES &&
            parse_csv_row(cols, ls[k].text, &x) && x.ms >= since)
            rows.push_back(x);
    return rows;
}

std::string chomped(std::string s)
{
    while (!s.empty() && (s.back() == '\r'))
        s.pop_back();
    return s.substr(0, s.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int pick = data[0] & 0x7f;
    std::string file((const char *)data + 1, size - 1);
    if (data[0] & 0x80) {
        // Lines of a row's length or more, so that a grown file stays some
        // two thousand lines and a run quick.
        size_t nl = file.find('\n');
        std::string body = nl == std::string::npos ? "" : file.substr(nl + 1);
        size_t lines = 1;
        for (char c : body)
            lines += c == '\n';
        std::string grown = file;
        while (body.size() >= 40 * lines && grown.size() <= BISECT_ABOVE + PIECE / 4)
            grown += body;
        file.swap(grown);
    }

    // The file on a tmpfs, read by path as the logger reads its CSV (not
    // through /proc/self/fd: the readers follow no symbolic link).
    static std::string path;
    static int fd = -1;
    if (fd < 0) {
        char name[] = "/dev/shm/fuzz_csvtail.XXXXXX";
        fd = mkstemp(name);
        if (fd < 0) {
            perror("mkstemp");
            abort();
        }
        path = name;
        atexit([] { unlink(path.c_str()); });
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != (ssize_t)file.size()) {
        perror(path.c_str());
        abort();
    }

    std::vector<line> ls = lines_of(file);
    logrec got, want;
    bool r = csv_last_row(path, &got);
    bool w = ref_last_row(file, ls, &want);
    if (r != w || (r && !same(got, want)))
        fail(r != w ? "the last row found by one reader only" : "the readers' last rows differ",
             file);

    for (line &l : ls)
        l.text = chomped(l.text);
    bool header = !ls.empty() && ls[0].whole && ls[0].size <= LINE_MAX_BYTES;
    std::vector<std::string> cols = csv_columns(header ? ls[0].text : "");
    bool has_time = false;
    for (const std::string &c : cols)
        has_time = has_time || c == "unix_time";
    std::vector<logrec> every = has_time ? ref_tail(ls, cols, LLONG_MIN) : std::vector<logrec>();
    long long since = pick == 127 || every.empty() ? LLONG_MIN : every[pick % every.size()].ms;
    std::vector<logrec> want_rows;
    for (const logrec &x : every)
        if (x.ms >= since)
            want_rows.push_back(x);

    std::vector<logrec> rows;
    csv_tail(path, since, [&](const logrec &x) { rows.push_back(x); });

    // Every row handed over is one of the file's, at or after since, in
    // the file's order.
    size_t at = 0;
    for (const logrec &x : rows) {
        if (x.ms < since)
            fail("a row before since", file);
        while (at < every.size() && !same(every[at], x))
            at++;
        if (at == every.size())
            fail("a row not in the file, or out of its order", file);
        at++;
    }
    // The bisection may skip rows only where the file is not in order or
    // has lines that are no rows: in a short file, or one of rows alone in
    // time order, the tail is every row from since on.
    bool plain = true;
    for (size_t k = 1; k < every.size(); k++)
        plain = plain && every[k - 1].ms <= every[k].ms;
    size_t data_lines = ls.size() > 0 ? ls.size() - 1 : 0;
    plain = plain && every.size() == data_lines;
    if (file.size() <= BISECT_ABOVE || plain) {
        bool ok = rows.size() == want_rows.size();
        for (size_t k = 0; ok && k < rows.size(); k++)
            ok = same(rows[k], want_rows[k]);
        if (!ok)
            fail("the tail differs from every row from since on", file);
    }
    return 0;
}
