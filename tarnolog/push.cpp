// The uploader: a thread that walks the list of CSV files, sends each one's
// rows after its cursor and moves the cursor when the database has taken
// them. Every fault leaves the cursor where it was, so the rows wait in the
// file: a restart, an outage or a refused token loses nothing, and a batch
// sent again overwrites its own points.
#include "push.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "filewrite.h"
#include "say.h"
#include "status.h"

namespace {

// What the database said to one request.
enum outcome { SENT, RETRY, REFUSED, DENIED, STOPPED };

struct reply {
    outcome o;
    long code;              // HTTP status; 0: none came
    std::string why;        // the server's first line, or the transport's error
};

// One CSV and its cursor.
struct spool {
    pushsrc src;
    pushtags tags;
    std::string tagtext;                // line protocol ",node=...,circuit=..."
    spoolfile f;
    long long cursor = 0;               // the last row acknowledged, ms; 0: none
    off_t off = -1;                     // where the rows after it begin; -1: to be found
    bool cursor_failing = false;
    bool cursor_dirty = false;          // moved since it was last written
    double cursor_saved = -1e9;         // monotonic time it was last written
    std::atomic<unsigned long long> rows{0}, errors{0};
    std::atomic<long long> acked{0};    // cursor, for the metrics
    bool told_ahead = false, told_rows_ahead = false;
};

struct uploader {
    pushconf c;
    std::string url, shown;
    std::vector<std::unique_ptr<spool>> spools;
    CURL *h = nullptr;
    curl_slist *headers = nullptr;
    char curlerr[CURL_ERROR_SIZE];
    std::string answer;                 // the response body, bounded
    int wake = -1;                      // eventfd: rows appended, or stop
    std::atomic<bool> stopping{false};
    std::atomic<double> give_up{0};     // monotonic time a stopping request ends
    std::thread th;
    clockid_t cpu = CLOCK_THREAD_CPUTIME_ID;
    bool have_cpu = false;
    // The state of the link, for its messages.
    int failures = 0;                   // in a row
    bool behind = false;
    double told = -1e9;                 // when a fault was last told
    std::string told_key;
    bool taken_any = false;             // the server has taken a row in this run
    unsigned long long sent_behind = 0; // rows sent since it fell behind
    std::mt19937 rng{std::random_device{}()};
} U;

bool up_running = false;

// Rows waiting longer than this are a backlog worth telling.
const double behind_s = 30;

// A row or cursor further ahead of the clock than this is not followed.
const long long ahead_ms = 60 * 1000;

// Seconds between writes of a cursor that moves with live rows.
const double cursor_every_s = 5;

double mono(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string first_line(const std::string &s, size_t max = 300)
{
    std::string l = s.substr(0, s.find('\n'));
    while (!l.empty() && (l.back() == '\r' || l.back() == ' '))
        l.pop_back();
    if (l.size() > max)
        l = l.substr(0, max) + "...";
    return l;
}

size_t on_body(char *p, size_t size, size_t n, void *)
{
    size_t len = size * n;
    if (U.answer.size() < 4096)
        U.answer.append(p, std::min(len, 4096 - U.answer.size()));
    return len;
}

// Ends a request in flight once a stop has waited long enough.
int on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return U.stopping && mono() > U.give_up ? 1 : 0;
}

bool curl_ok(CURLcode e, const char *what)
{
    if (e == CURLE_OK)
        return true;
    tell(1, std::string("the upload's HTTP library refused ") + what + ": " +
                curl_easy_strerror(e));
    return false;
}

int link_open(void)
{
    U.h = curl_easy_init();
    if (!U.h) {
        tell(1, "the upload's HTTP library could not start");
        return 1;
    }
    CURL *h = U.h;
    bool ok = curl_ok(curl_easy_setopt(h, CURLOPT_URL, U.url.c_str()), "the URL") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "the protocols") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "no signals") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, U.curlerr), "an error buffer") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L), "a connect timeout") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_TIMEOUT, U.c.timeout_s), "a timeout") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnolog/1.0"), "a user agent") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "a body reader") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "progress calls") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress),
                      "a progress call") &&
              curl_ok(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L), "keep-alive");
    if (ok && !U.c.cafile.empty())
        ok = curl_ok(curl_easy_setopt(h, CURLOPT_CAINFO, U.c.cafile.c_str()), "the CA file");
    // No "Expect: 100-continue": a large batch goes at once.
    std::vector<std::string> hs = {"Expect:"};
    if (U.c.prom) {
        hs.push_back("Content-Type: application/x-protobuf");
        hs.push_back("Content-Encoding: snappy");
        hs.push_back("X-Prometheus-Remote-Write-Version: 0.1.0");
    } else {
        hs.push_back("Content-Type: text/plain; charset=utf-8");
    }
    if (!U.c.auth.empty())
        hs.push_back("Authorization: " + U.c.auth);
    for (const auto &s : hs) {
        curl_slist *n = curl_slist_append(U.headers, s.c_str());
        if (!n) {
            tell(1, "the upload's HTTP library is out of memory");
            return 1;
        }
        U.headers = n;
    }
    if (ok)
        ok = curl_ok(curl_easy_setopt(h, CURLOPT_HTTPHEADER, U.headers), "the headers");
    return ok ? 0 : 1;
}

reply post(const std::string &body)
{
    U.answer.clear();
    U.curlerr[0] = '\0';
    reply r{RETRY, 0, ""};
    CURLcode e = curl_easy_setopt(U.h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
    if (e == CURLE_OK)
        e = curl_easy_setopt(U.h, CURLOPT_POSTFIELDS, body.data());
    if (e == CURLE_OK)
        e = curl_easy_perform(U.h);
    if (e != CURLE_OK) {
        if (e == CURLE_ABORTED_BY_CALLBACK) {
            r.o = STOPPED;
            return r;
        }
        r.why = U.curlerr[0] ? U.curlerr : curl_easy_strerror(e);
        return r;
    }
    curl_easy_getinfo(U.h, CURLINFO_RESPONSE_CODE, &r.code);
    r.why = first_line(U.answer);
    if (r.code >= 200 && r.code < 300)
        r.o = SENT;
    else if (r.code == 400 || r.code == 413 || r.code == 422)
        r.o = REFUSED;
    else if (r.code == 408 || r.code == 429 || r.code >= 500)
        r.o = RETRY;
    else
        r.o = DENIED;     // 401, 403, 404 (no such database) and the rest: a person must act
    return r;
}

std::string body_of(const spool &s, const std::vector<logrec> &rows, size_t a, size_t b)
{
    if (U.c.prom)
        return prom_body(s.tags, rows, a, b);
    std::string body;
    for (size_t k = a; k < b; k++)
        body += influx_line(s.tags, rows[k]);
    return body;
}

// A fault is told when it is new, and once a minute while it lasts.
void tell_fault(const std::string &key, const std::string &what)
{
    double now = mono();
    if (key == U.told_key && now - U.told < 60)
        return;
    U.told = now;
    U.told_key = key;
    tell(1, what);
}

std::string status_text(const reply &r)
{
    if (r.code == 0)
        return r.why;
    std::string s = "HTTP " + std::to_string(r.code);
    return r.why.empty() ? s : s + ": " + r.why;
}

// Writes the cursor beside the CSV: a file of its own renamed over the
// old one, so a crash leaves the old cursor or the new, never half of one.
void save_cursor(spool &s)
{
    s.cursor_dirty = false;
    s.cursor_saved = mono();
    std::string path = s.src.csv + ".pushed", tmp = path + ".tmp";
    std::string text = cursor_text(s.cursor);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = 0;
    if (fd < 0) {
        e = errno;
    } else {
        e = write_whole(fd, text);
        if (close(fd) != 0 && !e)
            e = errno;
        if (!e && rename(tmp.c_str(), path.c_str()) != 0)
            e = errno;
        if (e)
            unlink(tmp.c_str());
    }
    if (e && !s.cursor_failing)
        tell(1, "cannot write " + path + ": " + strerror(e) +
                    "; the upload goes on, and a restart sends again the rows since the last "
                    "cursor written");
    else if (!e && s.cursor_failing)
        tell(0, "writing " + path + " works again");
    s.cursor_failing = e != 0;
}

void load_cursor(spool &s)
{
    std::string path = s.src.csv + ".pushed";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            tell(1, "cannot read " + path + ": " + strerror(errno) +
                        "; sending the whole of " + s.src.csv);
        return;
    }
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    s.cursor = cursor_parse(buf);
    if (s.cursor == 0)
        tell(1, path + " holds no row time; sending the whole of " + s.src.csv);
    s.acked = s.cursor;
}

// The rows of a batch, sent in halves when the server refuses the batch
// so that the rows it refuses are found. A row refused alone is left out
// only once the server has taken a row in this run (this batch's or an
// earlier one's, live rows too): then the fault is in the row, not in the
// set-up. Until then the batch waits like one a refused token holds up;
// and when the first two rows tried alone are both refused with none
// taken, the server refuses everything and halving stops.
struct split {
    int lone_refused = 0;       // rows refused alone before any was taken
    std::vector<std::pair<size_t, std::string>> refused;   // row, the server's text
    reply last{SENT, 0, ""};
};

bool send_range(spool &s, const std::vector<logrec> &rows, size_t a, size_t b, split &sp)
{
    std::string body = body_of(s, rows, a, b);
    reply r = body.empty() ? reply{SENT, 204, ""} : post(body);
    if (r.o == SENT) {
        U.taken_any = true;
        return true;
    }
    s.errors++;
    sp.last = r;
    if (r.o != REFUSED)
        return false;
    if (b - a > 1) {
        size_t mid = a + (b - a) / 2;
        return send_range(s, rows, a, mid, sp) && send_range(s, rows, mid, b, sp);
    }
    if (!U.taken_any && ++sp.lone_refused >= 2)
        return false;
    sp.refused.push_back({a, status_text(r)});
    return true;
}

// A cursor ahead of the clock (saved while the clock was set wrong, or
// a clock stepped back since) would hold every new row back until the
// clock caught up with it: it is not followed. The rows after the place
// it was reached in the file go (at a start, when that is not known, the
// whole file: a row the database has is only written again).
void cursor_ahead(spool &s, long long now)
{
    if (!s.told_ahead)
        tell(1, "the upload's cursor of " + s.src.csv + " (" + iso_time(s.cursor) +
                    ") is ahead of the clock by " + std::to_string((s.cursor - now) / 1000) +
                    " s; it is not followed: " +
                    (s.off < 0 ? "sending the whole of " + s.src.csv
                               : std::string("sending the rows after it in the file")));
    s.told_ahead = true;
    s.cursor = 0;
    if (s.off < 0)
        s.off = s.f.body;
}

// Rows stamped ahead of the clock by more than a minute are left out of
// the upload (the CSV keeps them), told once: sent, they would move the
// cursor past every row to come.
void rows_ahead(spool &s, long long now, std::vector<logrec> *rows, std::vector<off_t> *ends)
{
    size_t k = 0, left = 0;
    long long first = 0;
    for (size_t i = 0; i < rows->size(); i++) {
        if ((*rows)[i].ms > now + ahead_ms) {
            if (left++ == 0)
                first = (*rows)[i].ms;
            continue;
        }
        (*rows)[k] = (*rows)[i];
        (*ends)[k++] = (*ends)[i];
    }
    rows->resize(k);
    ends->resize(k);
    if (left > 0 && !s.told_rows_ahead)
        tell(1, s.src.csv + " holds rows ahead of the clock by more than a minute (the first of " +
                    iso_time(first) + "); the upload leaves them out");
    s.told_rows_ahead = s.told_rows_ahead || left > 0;
}

// Sends the next batch of one file's rows after its cursor. *backlog: a
// whole batch went and more may wait; *first: the time of the batch's first
// row. The reply that ended it: SENT when all of the batch is in.
reply pass(spool &s, bool *backlog, long long *first, size_t *sent)
{
    *backlog = false;
    *sent = 0;
    *first = 0;
    if (spool_open(&s.f) != 0)
        return reply{SENT, 0, ""};
    struct stat st;
    // Not yet sought, or cut short under us (restored from a copy): look
    // by time.
    long long now = (long long)(wall() * 1000);
    if (s.cursor > now + ahead_ms)
        cursor_ahead(s, now);
    if (s.off < 0 || (fstat(s.f.fd, &st) == 0 && st.st_size < s.off))
        s.off = spool_find(s.f, s.cursor);
    static std::vector<logrec> rows;
    static std::vector<off_t> ends;
    off_t next = spool_read(s.f, s.off, s.cursor, U.c.batch, &rows, &ends);
    // Past the rows read, those left out included.
    off_t read_to = ends.empty() ? next : ends.back();
    rows_ahead(s, now, &rows, &ends);
    if (rows.empty()) {
        s.off = read_to;
        return reply{SENT, 0, ""};
    }
    *first = rows.front().ms;
    *backlog = rows.size() >= U.c.batch;
    split sp;
    if (!send_range(s, rows, 0, rows.size(), sp) || (!sp.refused.empty() && !U.taken_any))
        return sp.last.o == REFUSED ? reply{DENIED, sp.last.code, sp.last.why} : sp.last;
    // Told once the batch is in: until then a row refused may yet be held.
    for (const auto &f : sp.refused) {
        const logrec &x = rows[f.first];
        std::string line = U.c.prom ? csv_row(x, true) : influx_line(s.tags, x);
        // Told whole, its time included, so that it can be sent again by hand;
        // a row's line is bounded by the quantity table and the names' bounds.
        tell(1, "the database refused the row of " + iso_time(x.ms) + " in " + s.src.csv +
                    " (" + first_line(f.second, 200) + "); it is left out: " + first_line(line, std::string::npos));
    }
    size_t n = rows.size() - sp.refused.size();
    s.cursor = rows.back().ms;
    s.off = read_to;
    s.rows += n;
    s.acked = s.cursor;
    *sent = n;
    // Live rows move the cursor every second; the file is written every
    // few seconds (and at the end), which spares a small disk a rename a
    // row. A crash then sends those few rows again: they overwrite.
    s.cursor_dirty = true;
    if (mono() - s.cursor_saved >= cursor_every_s)
        save_cursor(s);
    return reply{SENT, 0, ""};
}

// Waits up to seconds for a nudge. With hold, a nudge does not end the
// wait (rows keep coming while the database is away): only a stop does.
void wait_wake(double seconds, bool hold)
{
    double until = mono() + seconds;
    for (;;) {
        double left = until - mono();
        if (left <= 0 || U.stopping)
            return;
        pollfd p = {U.wake, POLLIN, 0};
        if (poll(&p, 1, (int)std::ceil(std::min(left, 3600.0) * 1000)) <= 0)
            return;
        uint64_t n;
        if (read(U.wake, &n, sizeof n) < 0) {
            // Non-blocking: another wake took it.
        }
        if (!hold)
            return;
    }
}

void fell_behind(const spool &s, long long first)
{
    if (U.behind)
        return;
    U.behind = true;
    U.sent_behind = 0;
    tell(0, "the upload to " + U.shown + " is behind: " + s.src.csv + " holds rows since " +
                iso_time(first) + " not yet sent");
}

void caught_up(void)
{
    if (!U.behind)
        return;
    U.behind = false;
    long long newest = 0;
    for (const auto &s : U.spools)
        newest = std::max(newest, s->cursor);
    tell(0, "the upload to " + U.shown + " has caught up: " + std::to_string(U.sent_behind) +
                " row" + (U.sent_behind == 1 ? "" : "s") + " sent" +
                (newest ? ", the newest of " + iso_time(newest) : std::string()));
}

void fault(const spool &s, const reply &r, long long first)
{
    U.failures++;
    fell_behind(s, first);
    std::string key = std::to_string((int)r.o) + "/" + std::to_string(r.code);
    std::string text;
    if (r.o == RETRY)
        text = "the upload to " + U.shown + " failed (" + status_text(r) +
               "); trying again with back-off, the rows wait in " + s.src.csv;
    else
        text = "the database at " + U.shown + " refuses the upload (" + status_text(r) +
               "); the rows wait in " + s.src.csv + " (check the URL and the token)";
    tell_fault(key, text);
}

void follow(void);

void run(void)
{
    follow();
    for (auto &s : U.spools)
        if (s->cursor_dirty)
            save_cursor(*s);
}

void follow(void)
{
    pthread_setname_np(pthread_self(), "tarnolog-push");
    if (pthread_getcpuclockid(pthread_self(), &U.cpu) == 0)
        U.have_cpu = true;
    for (auto &s : U.spools)
        load_cursor(*s);
    double wait = 0;
    bool hold = false;
    for (;;) {
        if (wait > 0)
            wait_wake(wait, hold);
        // After a stop, one more round of sending, within its time.
        bool stop = U.stopping;
        bool backlog = false, failed = false;
        for (auto &sp : U.spools) {
            spool &s = *sp;
            bool more = true;
            long long first = 0;
            size_t sent = 0;
            while (more && !failed) {
                reply r = pass(s, &more, &first, &sent);
                if (r.o == STOPPED)
                    return;
                if (r.o != SENT) {
                    fault(s, r, first);
                    failed = true;
                } else if (more || (first > 0 && wall() - first / 1000.0 > behind_s)) {
                    // A whole batch, or rows older than a live row would be.
                    fell_behind(s, first);
                    backlog = true;
                }
                U.sent_behind += sent;
                if (U.stopping && mono() > U.give_up)
                    return;
            }
            if (failed)
                break;
        }
        if (stop)
            return;
        if (failed) {
            wait = push_backoff(U.failures, std::uniform_real_distribution<double>(0, 1)(U.rng));
            hold = true;
            continue;
        }
        // Every file is sent to its end.
        (void)backlog;
        for (auto &s : U.spools)
            if (s->cursor_dirty && mono() - s->cursor_saved >= cursor_every_s)
                save_cursor(*s);
        U.told_key.clear();
        caught_up();
        U.failures = 0;
        // Rows come with a nudge; a look now and then finds any that did
        // not, and writes a cursor left behind.
        wait = cursor_every_s;
        hold = false;
    }
}

}  // namespace

int push_setup(const logconf &c, pushconf *pc)
{
    const logopts &o = c.o;
    pc->url = o.push_url;
    pc->prom = o.push_prom;
    pc->cafile = o.push_cafile;
    pc->nodeid = c.nodeid;
    pc->tags = o.push_tags;
    // A file per circuit (the circuit's name as a tag), or the one CSV.
    pc->srcs.clear();
    for (const auto &k : c.circuits)
        pc->srcs.push_back(pushsrc{k.csv, k.name});
    if (pc->srcs.empty())
        pc->srcs.push_back(pushsrc{c.csv, ""});
    if (!o.push_cafile.empty() && access(o.push_cafile.c_str(), R_OK) != 0) {
        tell(1, "cannot read the CA file " + o.push_cafile + ": " + strerror(errno));
        return 1;
    }
    if (o.push_tokenfile.empty())
        return 0;
    // The token is the file's first line; it is never printed.
    int fd = open(o.push_tokenfile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        tell(1, "cannot read the token file " + o.push_tokenfile + ": " + strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    if (st.st_mode & S_IROTH) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        tell(1, "the token file " + o.push_tokenfile + " can be read by every user (mode " +
                    mode + "); chmod 600 it");
    }
    std::string text(4096, '\0');
    ssize_t n = read(fd, &text[0], text.size());
    int e = errno;
    close(fd);
    if (n < 0) {
        tell(1, "cannot read the token file " + o.push_tokenfile + ": " + strerror(e));
        return 1;
    }
    text.resize((size_t)n);
    pc->auth = push_auth_value(text.substr(0, text.find('\n')));
    if (pc->auth.empty()) {
        tell(1, "the token file " + o.push_tokenfile + " has no token on its first line");
        return 1;
    }
    return 0;
}

int push_start(const pushconf &c)
{
    U.c = c;
    U.url = push_write_url(c.url, c.prom);
    U.shown = push_url_shown(c.url);
    for (const auto &src : c.srcs) {
        std::unique_ptr<spool> s(new spool);
        s->src = src;
        s->tags = push_tags_of(c, src);
        s->f.path = src.csv;
        U.spools.push_back(std::move(s));
    }
    CURLcode e = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (e != CURLE_OK) {
        tell(1, std::string("the upload's HTTP library could not start: ") +
                    curl_easy_strerror(e));
        return 1;
    }
    if (link_open() != 0)
        return 1;
    U.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (U.wake < 0) {
        tell(1, std::string("cannot make the upload's wake-up: ") + strerror(errno));
        return 1;
    }
    U.th = std::thread(run);
    up_running = true;
    return 0;
}

void push_nudge(void)
{
    uint64_t one = 1;
    if (U.wake >= 0 && write(U.wake, &one, sizeof one) < 0) {
        // Full counter or none: a wake is pending anyway.
    }
}

void push_stop(double wait_s)
{
    if (!up_running)
        return;
    U.give_up = mono() + wait_s;
    U.stopping = true;
    push_nudge();
    U.th.join();
    up_running = false;
    curl_slist_free_all(U.headers);
    U.headers = nullptr;
    curl_easy_cleanup(U.h);
    U.h = nullptr;
    close(U.wake);
    U.wake = -1;
    for (auto &s : U.spools)
        spool_close(&s->f);
    curl_global_cleanup();
    // Ready for another start (the benchmark starts several).
    U.spools.clear();
    U.stopping = false;
    U.failures = 0;
    U.behind = false;
    U.taken_any = false;
    U.told_key.clear();
    U.have_cpu = false;
}

std::vector<push_status> push_stats(void)
{
    std::vector<push_status> r;
    if (!up_running)
        return r;
    double now = wall();
    for (const auto &s : U.spools) {
        long long a = s->acked;
        r.push_back({s->src.circuit, s->rows, s->errors, a > 0 ? now - a / 1000.0 : NAN});
    }
    return r;
}

double push_thread_cpu(void)
{
    struct timespec ts;
    if (!U.have_cpu || clock_gettime(U.cpu, &ts) != 0)
        return 0;
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {

bool push_wanted(const logconf &c)
{
    return !c.o.push_url.empty();
}

int push_sink_start(const logconf &c)
{
    pushconf pc;
    if (push_setup(c, &pc) != 0 || push_start(pc) != 0)
        return 1;
    // Each file's counters, read from the uploader when the board is read.
    for (size_t k = 0; k < pc.srcs.size(); k++) {
        const std::string &name = pc.srcs[k].circuit;
        std::string labels = name.empty() ? "" : "circuit=\"" + prom_label_value(name) + "\"";
        auto of = [k](double (*value)(const push_status &)) {
            return [k, value] {
                std::vector<push_status> ps = push_stats();
                return k < ps.size() ? value(ps[k]) : NAN;
            };
        };
        board_source(B_PUSH_ROWS, of([](const push_status &p) { return (double)p.rows; }), labels);
        board_source(B_PUSH_ERRORS, of([](const push_status &p) { return (double)p.errors; }),
                     labels);
        board_source(B_PUSH_LAG, of([](const push_status &p) { return p.lag; }), labels);
    }
    return 0;
}

void push_put(const logrec &, const logharm *, const logstats &)
{
    push_nudge();
}

void push_sink_stop(int)
{
    push_stop(3);
}

}  // namespace

const sink push_sink = {"upload",   push_wanted, push_sink_start, push_put, nullptr, nullptr,
                        push_sink_stop};
