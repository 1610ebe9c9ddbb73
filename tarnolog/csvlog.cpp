#include "csvlog.h"

#include <algorithm>
#include <cerrno>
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

// The first line of a file, without its line end; "" when it has none.
std::string first_line(int fd)
{
    char buf[1024];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return "";
    std::string s(buf, (size_t)n);
    size_t nl = s.find('\n');
    return nl == std::string::npos ? "" : s.substr(0, nl);
}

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
        if (logfile_open(&csv) != 0)
            return 1;
        struct stat st;
        if (fstat(csv.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            break;
        std::string head = first_line(csv.fd);
        if (head + "\n" == csv.header || head.empty() || round == 1) {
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

bool csv_last_row(const std::string &path, logrec *x)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        close(fd);
        return false;
    }
    std::vector<std::string> cols = csv_columns(first_line(fd));
    // A row is far shorter than this; the tail holds the last whole one.
    const off_t tail = 8192;
    off_t from = st.st_size > tail ? st.st_size - tail : 0;
    std::string s((size_t)(st.st_size - from), '\0');
    ssize_t n = pread(fd, &s[0], s.size(), from);
    close(fd);
    if (n <= 0)
        return false;
    s.resize((size_t)n);
    // Only lines with their line end are whole; a crash may have cut the last.
    size_t end = s.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = s.rfind('\n', end - 1);
        if (begin == std::string::npos && from > 0)
            break;
        std::string line = s.substr(begin == std::string::npos ? 0 : begin + 1,
                                    end - (begin == std::string::npos ? 0 : begin + 1));
        if (parse_csv_row(cols, line, x))
            return true;
        if (begin == std::string::npos)
            break;
        end = begin;
    }
    return false;
}

void csv_tail(const std::string &path, long long since_ms,
              const std::function<void(const logrec &)> &row)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return;     // no file yet: no past to show
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = getline(&line, &cap, f);
    std::vector<std::string> cols;
    auto chomp = [&](ssize_t n) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        return n;
    };
    if (len > 0) {
        chomp(len);
        cols = csv_columns(line);
    }
    if (std::find(cols.begin(), cols.end(), "unix_time") == cols.end()) {
        free(line);
        fclose(f);
        return;
    }
    long lo = ftell(f);
    long start = lo;
    fseek(f, 0, SEEK_END);
    long hi = ftell(f);
    logrec x;
    while (hi - lo > 65536) {
        long mid = lo + (hi - lo) / 2;
        fseek(f, mid, SEEK_SET);
        bool old = true;
        if (getline(&line, &cap, f) > 0 && (len = getline(&line, &cap, f)) > 0) {
            chomp(len);
            old = !parse_csv_row(cols, line, &x) || x.ms < since_ms;
        }
        if (old)
            lo = mid;
        else
            hi = mid;
    }
    fseek(f, lo, SEEK_SET);
    if (lo != start)
        getline(&line, &cap, f);    // the rest of a line cut by the seek
    while ((len = getline(&line, &cap, f)) > 0) {
        chomp(len);
        if (parse_csv_row(cols, line, &x) && x.ms >= since_ms)
            row(x);
    }
    free(line);
    fclose(f);
}
