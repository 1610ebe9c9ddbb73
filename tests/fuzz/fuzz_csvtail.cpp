// The CSV's readers on any file: the last-row reader (the energy register
// at a start) and the tail reader (the web page's past), against plain
// references written here from their rules.
//
// The input's first byte picks the tail's start time (bits 0-6: that many
// rows in, 127: none, every row) and whether the text after the header is
// repeated (bit 7) until the file outgrows the readers' windows, so that
// the last-row reader's tail and the tail reader's bisection both run.
#include <sys/mman.h>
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

enum { LAST_ROW_TAIL = 8192, BISECT_ABOVE = 65536 };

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
};

std::vector<line> lines_of(const std::string &s)
{
    std::vector<line> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) {
            v.push_back({at, s.substr(at), false});
            break;
        }
        v.push_back({at, s.substr(at, nl - at), true});
        at = nl + 1;
    }
    return v;
}

// The last-row reader's rule: the header is the first line when it ends
// within the first 1024 bytes; the row is the last whole line that reads
// as a row under it, among the lines wholly within the file's last 8192
// bytes (all of a shorter file).
bool ref_last_row(const std::string &s, logrec *x)
{
    size_t nl = s.find('\n');
    std::string head = nl != std::string::npos && nl < 1024 ? s.substr(0, nl) : "";
    std::vector<std::string> cols = csv_columns(head);
    size_t from = s.size() > LAST_ROW_TAIL ? s.size() - LAST_ROW_TAIL : 0;
    std::vector<line> ls = lines_of(s);
    for (size_t k = ls.size(); k-- > 0;) {
        const line &l = ls[k];
        if (!l.whole || l.text.empty() || (from > 0 && l.at <= from))
            continue;
        if (parse_csv_row(cols, l.text, x))
            return true;
    }
    return false;
}

// The tail reader's rule: the rows after the header (a line cut short at
// the end included, line ends of \r\n as of \n, a line read up to a NUL)
// that end at since or later, in order; none without a unix_time column.
std::vector<logrec> ref_tail(const std::vector<line> &ls, const std::vector<std::string> &cols,
                             long long since)
{
    std::vector<logrec> rows;
    logrec x;
    for (size_t k = 1; k < ls.size(); k++)
        if (parse_csv_row(cols, ls[k].text, &x) && x.ms >= since)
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
        while (body.size() >= 40 * lines && file.size() <= BISECT_ABOVE + 2 * LAST_ROW_TAIL)
            file += body;
    }

    // The file in memory, read by path as the logger reads its CSV.
    int fd = memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != (ssize_t)file.size()) {
        perror("memfd");
        abort();
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    logrec got, want;
    bool r = csv_last_row(path, &got);
    bool w = ref_last_row(file, &want);
    if (r != w || (r && !same(got, want)))
        fail(r != w ? "the last row found by one reader only" : "the readers' last rows differ",
             file);

    std::vector<line> ls = lines_of(file);
    for (line &l : ls)
        l.text = chomped(l.text);
    std::vector<std::string> cols = csv_columns(ls.empty() ? "" : ls[0].text);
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
    close(fd);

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
