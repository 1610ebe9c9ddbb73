#include "csvlog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filewrite.h"
#include "say.h"

namespace {

// One file per row of the run (a circuit's, the mains sum's), and the
// power-quality events and ten-minute values beside the first.
std::vector<logfile> files;
logfile events, tenmin;
bool sign = false;              // rows carry the export register

// A file whose columns are not this run's (an older version's, or one
// kept without --signed) is set aside whole, so that no row lands under
// the wrong heading: NAME becomes NAME.YYYYmmddTHHMMSS.
int set_aside(const std::string &path)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, ".%Y%m%dT%H%M%S", &tm);
    std::string to = path + stamp;
    if (rename(path.c_str(), to.c_str()) != 0) {
        tell(1, "cannot set " + path + " aside (its columns differ from this run's): " +
                    strerror(errno));
        return 1;
    }
    tell(0, "the columns of " + path + " differ from this run's; it is kept as " + to +
                " and a new file begun");
    return 0;
}

bool csv_wanted(const logconf &)
{
    return true;
}

// Opens a file for appending under its header; an empty one gets the
// header at once when header_now, else with its first line.
int open_one(logfile &csv, bool header_now)
{
    for (int round = 0; round < 2; round++) {
        // Read and write: the header already there is read back.
        // Not through a link: one planted in the folder would have the
        // rows written wherever it points.
        if (logfile_open(&csv) != 0)
            return 1;
        struct stat st;
        if (fstat(csv.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            break;
        // A file without a header of a row's length is no CSV of ours.
        std::string head;
        off_t body;
        csv_read_header(csv.fd, &head, &body);
        if (head + "\n" == csv.header || round == 1) {
            // A file cut short by a crash: begin on a line of our own.
            char last = '\n';
            if (pread(csv.fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
                logfile_put(&csv, "\n");
            return 0;
        }
        close(csv.fd);
        csv.fd = -1;
        if (set_aside(csv.path) != 0)
            return 1;
    }
    if (header_now)
        logfile_put(&csv, "");
    return 0;
}

int csv_start(const logconf &c)
{
    sign = c.o.signed_;
    files.assign(c.circuits.size(), logfile());
    for (size_t k = 0; k < files.size(); k++) {
        logfile &csv = files[k];
        csv.path = c.circuits[k].csv;
        csv.header = csv_header(sign);
        csv.lacks = "the readings go on and the file lacks them until it works again";
        if (open_one(csv, true) != 0)
            return 1;
    }
    // Beside the first: a file under another heading is set aside too.
    events = logfile();
    tenmin = logfile();
    events.path = beside(c.csv, "events.csv");
    events.header = c.events_header;
    tenmin.path = beside(c.csv, "quality.csv");
    tenmin.header = c.tenmin_header;
    for (logfile *f : {&events, &tenmin}) {
        f->lacks = "the file lacks what comes until it works again";
        if ((f->header.empty() ? logfile_open(f) : open_one(*f, false)) != 0)
            return 1;
    }
    return 0;
}

void csv_put(const logrec &x, const logharm *, const logstats &)
{
    if (x.circuit < 0 || (size_t)x.circuit >= files.size())
        return;
    logfile_put(&files[(size_t)x.circuit], csv_row(x, sign));
}

void csv_quality(const logqual &q)
{
    logfile_put(q.event ? &events : &tenmin, q.csv);
}

void csv_stop(int)
{
    for (logfile &csv : files)
        logfile_close(&csv);
    logfile_close(&events);
    logfile_close(&tenmin);
}

}  // namespace

const sink csv_sink = {"CSV", csv_wanted, csv_start, csv_put, csv_quality, nullptr, csv_stop};

namespace {

// A row is some 250 bytes; a longer line is no row, and is stepped over
// without being held.
const size_t LINE_MAX_BYTES = 4096;
const size_t CHUNK = 65536;
// No household line carries more (400 A at 250 V); a register is held to
// what this power would have drawn.
const double POWER_CEILING_W = 100e3;
const long long DAY_MS = 24LL * 3600 * 1000;

ssize_t pread_full(int fd, char *buf, size_t n, off_t at)
{
    for (;;) {
        ssize_t r = pread(fd, buf, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Whether the register of x (and its export register where the file has
// that column) can be the meter's: a number, finite, not negative, and
// not above what the row's own power, or the ceiling, would have drawn
// from first (the file's first row with its register at e0) on, with a
// day's slack for a clock that stepped.
bool sane_register(const logrec &x, bool has_export, long long first_ms, double e0)
{
    double p = POWER_CEILING_W;
    for (int k : {Q_POWER, Q_POWER_MIN, Q_POWER_MAX, Q_APPARENT})
        if (std::isfinite(x.v[k]))
            p = std::max(p, std::fabs(x.v[k]));
    // Never more than the ceiling since 1970; with the file's first row
    // known, never more than its register and what came since.
    double most = p / 1000 * ((double)x.ms / 3.6e6);
    if (first_ms > 0) {
        long long span = std::max(x.ms - first_ms, 0LL) + DAY_MS;
        most = std::min(most, std::max(e0, 0.0) + p / 1000 * ((double)span / 3.6e6));
    }
    auto fits = [&](double e) { return std::isfinite(e) && e >= 0 && e <= most; };
    return fits(x.v[Q_ENERGY]) && (!has_export || fits(x.v[Q_ENERGY_EXPORT]));
}

// A damaged line as it may be shown: bytes other than printable ASCII as
// \xHH, so that NULs and stray bytes neither vanish nor reach a terminal.
std::string printable(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        char b[8];
        if (c >= 0x20 && c < 0x7f)
            o += (char)c;
        else {
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        }
    }
    return o;
}

}  // namespace

bool csv_read_header(int fd, std::string *head, off_t *body)
{
    char buf[LINE_MAX_BYTES + 1];
    ssize_t n = pread_full(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    const char *nl = (const char *)memchr(buf, '\n', (size_t)n);
    if (!nl)
        return false;
    head->assign(buf, (size_t)(nl - buf));
    *body = nl - buf + 1;
    return true;
}

off_t csv_lines(int fd, off_t from,
                const std::function<bool(off_t, off_t, const std::string &)> &f)
{
    // One buffer for the thread, kept between calls: a live row is read in
    // a few microseconds, without a fresh chunk's allocation each time.
    static thread_local std::string buf;
    if (buf.size() < CHUNK)
        buf.resize(CHUNK);
    std::string line;
    bool overlong = false;      // the line under way outgrew LINE_MAX_BYTES
    off_t at = from, done = from, begin = from;
    // A few lines first (a search by time wants one), then larger pieces.
    size_t piece = 4096;
    for (;; piece = std::min(piece * 2, CHUNK)) {
        ssize_t n = pread_full(fd, &buf[0], piece, at);
        if (n <= 0)
            return done;
        size_t i = 0;
        for (;;) {
            const char *p = (const char *)memchr(buf.data() + i, '\n', (size_t)n - i);
            size_t stop = p ? (size_t)(p - buf.data()) : (size_t)n;
            if (!overlong && line.size() + (stop - i) <= LINE_MAX_BYTES)
                line.append(buf, i, stop - i);
            else {
                overlong = true;
                line.clear();
            }
            if (!p)
                break;
            off_t end = at + (off_t)stop + 1;
            done = end;
            if (!overlong && !f(begin, end, line))
                return done;
            line.clear();
            overlong = false;
            begin = end;
            i = stop + 1;
        }
        at += n;
    }
}

namespace {

// The file's first row (looked for near the start only: past that the
// ceiling alone holds) and its register, when that fits the ceiling: what
// a later register is held to.
void first_register(int fd, off_t body, const std::vector<std::string> &cols, bool has_export,
                    long long *first_ms, double *e0)
{
    csv_lines(fd, body, [&](off_t at, off_t, const std::string &l) {
        logrec r;
        if (!parse_csv_row(cols, l, &r))
            return at < body + (off_t)(16 * CHUNK);
        *first_ms = r.ms;
        *e0 = sane_register(r, has_export, 0, 0) ? r.v[Q_ENERGY] : 0;
        return false;
    });
}

// Counts a line of len bytes (its line end included, when ended) that the
// last-row reader passed over; the newest whole one is kept as shown.
void passed_over(lastrow *h, const std::string &line, off_t len, bool ended, bool overlong)
{
    h->skipped_bytes += len;
    if (!ended) {
        h->cut = true;
        return;
    }
    h->skipped_lines++;
    bool nuls = !overlong && line.find_first_not_of('\0') == std::string::npos;
    if (h->last_bad.empty())
        h->last_bad = overlong || nuls ? std::to_string(len - 1) + (nuls ? " NUL bytes" : " bytes")
                                       : "\"" + printable(line.substr(0, 60)) + "\"";
}

}  // namespace

bool csv_last_row(const std::string &path, logrec *x, lastrow *how)
{
    lastrow dummy;
    lastrow &h = how ? *how : dummy;
    h = lastrow();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st = {};
    std::string head;
    off_t body = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !csv_read_header(fd, &head, &body)) {
        if (S_ISREG(st.st_mode))
            h.skipped_bytes = st.st_size;   // no header: nothing in it is a row
        close(fd);
        return false;
    }
    std::vector<std::string> cols = csv_columns(head);
    bool has_export =
        std::find(cols.begin(), cols.end(), quantities[Q_ENERGY_EXPORT].column) != cols.end();
    long long first_ms = 0;
    double e0 = 0;
    first_register(fd, body, cols, has_export, &first_ms, &e0);
    // Back from the end a chunk at a time, each line gathered (up to
    // LINE_MAX_BYTES) until the line end before it is met; the bytes after
    // the last line end are a row cut short.
    std::string buf(CHUNK, '\0'), line;
    char last = 0;
    bool ended = pread_full(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
    bool overlong = false, found = false;
    off_t line_end = st.st_size, scan = ended ? st.st_size - 1 : st.st_size;
    auto take = [&](off_t start) {
        logrec r;
        if (ended && !overlong && parse_csv_row(cols, line, &r) &&
            sane_register(r, has_export, first_ms, e0)) {
            *x = r;
            h.row_at = start;
            return true;
        }
        passed_over(&h, line, line_end - start, ended, overlong);
        line.clear();
        overlong = false;
        ended = true;
        line_end = start;
        return false;
    };
    while (!found && scan > body) {
        size_t n = (size_t)std::min<off_t>((off_t)CHUNK, scan - body);
        off_t pos = scan - (off_t)n;
        if (pread_full(fd, &buf[0], n, pos) != (ssize_t)n) {
            close(fd);
            return false;
        }
        size_t e = n;
        for (;;) {
            const char *p = (const char *)memrchr(buf.data(), '\n', e);
            size_t b = p ? (size_t)(p - buf.data()) + 1 : 0;
            if (!overlong && line.size() + (e - b) <= LINE_MAX_BYTES)
                line.insert(0, buf, b, e - b);
            else {
                overlong = true;
                line.clear();
            }
            if (!p || (found = take(pos + (off_t)b)))
                break;
            e = b - 1;
        }
        scan = pos;
    }
    if (!found && line_end > body)
        found = take(body);
    close(fd);
    return found;
}

std::string lastrow_news(const std::string &path, bool found, const logrec &x, const lastrow &h)
{
    if (h.skipped_bytes == 0)
        return "";     // the last line is the row, or the file holds none yet
    std::string what;
    if (h.skipped_lines > 0)
        what = std::to_string(h.skipped_lines) + (h.skipped_lines == 1 ? " line" : " lines") +
               " that hold no sane row (the newest: " + h.last_bad + ")";
    if (h.cut)
        what += std::string(what.empty() ? "" : " and ") + "a row cut short";
    if (what.empty())
        what = "without a header of a row's length";
    std::string said = path + ": its last " + std::to_string(h.skipped_bytes) + " bytes, " +
                       what + ", are passed over; ";
    if (!found)
        return said + "no row holds a sane energy register, which starts at 0";
    char reg[160];
    snprintf(reg, sizeof reg, "the energy register goes on from the row of %s at byte %lld: %.7f kWh",
             iso_time(x.ms).c_str(), (long long)h.row_at, x.v[Q_ENERGY]);
    return said + reg;
}

namespace {

// A line as a row is read from it: up to a NUL, without its \r.
std::string row_text(std::string l)
{
    while (!l.empty() && l.back() == '\r')
        l.pop_back();
    return l.substr(0, l.find('\0'));
}

// Whether the first row beginning at or after p ends at ms or later; *start
// is where that row begins, or the end of the last whole line when there
// is none (which counts as later).
bool from_on(int fd, off_t body, const std::vector<std::string> &cols, off_t p, long long ms,
             off_t *start)
{
    // From p - 1: the first line read is the rest of the one p falls in,
    // or an empty one when a line begins at p.
    bool skip = p > body, found = false, later = true;
    off_t end = csv_lines(fd, skip ? p - 1 : p, [&](off_t s, off_t, const std::string &l) {
        if (skip) {
            skip = false;
            return true;
        }
        logrec x;
        if (!parse_csv_row(cols, row_text(l), &x))
            return true;
        found = true;
        *start = s;
        later = x.ms >= ms;
        return false;
    });
    if (!found)
        *start = std::max(end, p);
    return later;
}

}  // namespace

off_t csv_find(int fd, off_t body, const std::vector<std::string> &cols, long long ms)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return body;
    off_t lo = body, hi = st.st_size, start = lo;
    if (from_on(fd, body, cols, lo, ms, &start))
        return start;
    // from_on(lo) is false and from_on(hi) true: halve until they meet.
    while (hi - lo > 1) {
        off_t mid = lo + (hi - lo) / 2, s = mid;
        if (from_on(fd, body, cols, mid, ms, &s))
            hi = mid;
        else
            lo = mid;
    }
    from_on(fd, body, cols, hi, ms, &start);
    return start;
}

void csv_tail(const std::string &path, long long since_ms,
              const std::function<void(const logrec &)> &row)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return;     // no file yet: no past to show
    struct stat st;
    std::string head;
    off_t body = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !csv_read_header(fd, &head, &body)) {
        close(fd);
        return;
    }
    std::vector<std::string> cols = csv_columns(row_text(head));
    if (std::find(cols.begin(), cols.end(), "unix_time") == cols.end()) {
        close(fd);
        return;
    }
    // A short file is read whole, so that rows out of order in it (a clock
    // stepped back) are still shown.
    off_t from = st.st_size - body > 65536 ? csv_find(fd, body, cols, since_ms) : body;
    csv_lines(fd, from, [&](off_t, off_t, const std::string &l) {
        logrec x;
        if (parse_csv_row(cols, row_text(l), &x) && x.ms >= since_ms)
            row(x);
        return true;
    });
    close(fd);
}
