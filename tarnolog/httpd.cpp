// The logger's web server: the live page, the readings of the last day as
// JSON, an event per row, the latest spectrum, and Prometheus metrics.
//
// cpp-httplib rather than libmicrohttpd: Debian's, already a dependency of
// the build, with connection pools we size and bound ourselves, and it
// answers /metrics in 0.1 ms (bench/bench_httpd.sh), so a second HTTP
// library would buy nothing measurable here. Connections are accepted by a
// gate of our own, which holds them without a thread until their request
// is in and keeps workers of their own for /metrics and the small answers.
//
// A row reaches the server through http_put, which formats the row's
// event, appends it to the history and wakes the event streams under one
// short lock; everything a client does happens on the server's threads.
#include "httpd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "buckets.h"
#include "console.h"
#include "csvlog.h"
#include "httpquery.h"
#include "mqttlink.h"
#include "push.h"
#include "watchdog.h"
#include "qualitylog.h"
#include "webassets.h"

namespace {

enum {
    HIST_MS = 24 * 3600 * 1000,     // the history's span
    AHEAD_MS = 60 * 1000,           // a row further ahead of the clock is not followed
    // One row a second for a day and some slack: rows faster than one a
    // second are merged into one a second (thin_add), so this cap only
    // guards against a clock that jumps.
    HIST_CAP = 86400 + 3600,
    EVENT_RING = 256,               // rows an event stream may fall behind
    MAX_STREAMS = 32,               // event streams at once; more get 503
    POOL_THREADS = MAX_STREAMS + 16,
    POOL_QUEUE = 64,                // accepted connections waiting for a thread
    READ_TIMEOUT_S = 3,
    WRITE_TIMEOUT_S = 5,
    KEEPALIVE_S = 3,
    // One request a connection: a connection kept open between requests
    // would hold its worker while idle, out of the gate's sight.
    KEEPALIVE_MAX = 1,
    QUICK_THREADS = 4,              // the small answers' own workers
    PARKED_MAX = 4096,              // connections held before their request is in
    HEADER_PEEK = 8192,             // a header this large goes on to be refused
    BODY_MAX = 4096,
    ROWS_PER_CHUNK = 2048,          // rows copied under the lock at a time
    POINTS_MAX = 8192,              // buckets an answer may ask for: a wide screen's pixels
};

// The small answers, served by workers of their own.
const char *const QUICK_PATHS[] = {"/metrics", "/api/latest", "/api/columns", "/api/harmonics"};

// A history row; n rows were merged into it, the first ending at t0.
struct histrow {
    logrec x;
    long long t0;
    int n;
};

// Connection threads of a fixed number and a bounded queue of accepted
// connections: when the queue is full the accepting thread waits, and
// further clients wait in the kernel's listen backlog, so a flood of
// connections costs neither memory nor threads.
struct boundedpool : httplib::TaskQueue {
    std::mutex m;
    std::condition_variable job, room;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool down = false;

    explicit boundedpool(int n)
    {
        for (int k = 0; k < n; k++)
            threads.emplace_back([this] { work(); });
    }
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lk(m);
                job.wait(lk, [&] { return down || !jobs.empty(); });
                if (jobs.empty())
                    return;
                fn = std::move(jobs.front());
                jobs.pop_front();
            }
            room.notify_one();
            fn();
        }
    }
    // Queues fn unless the queue is full; never waits.
    bool try_enqueue(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lk(m);
            if (down || jobs.size() >= POOL_QUEUE)
                return false;
            jobs.push_back(std::move(fn));
        }
        job.notify_one();
        return true;
    }
    void enqueue(std::function<void()> fn) override
    {
        {
            std::unique_lock<std::mutex> lk(m);
            room.wait(lk, [&] { return down || jobs.size() < POOL_QUEUE; });
            jobs.push_back(std::move(fn));
        }
        job.notify_one();
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lk(m);
            down = true;
        }
        job.notify_all();
        room.notify_all();
        for (auto &t : threads)
            t.join();
    }
};

// cpp-httplib listens with a backlog of 5 (CPPHTTPLIB_LISTEN_BACKLOG, fixed
// when the library was built). While the pool is busy with a flood of
// connections the kernel then drops the handshakes of further clients,
// which wait out its retransmissions: half a minute for one that a burst
// of others beat at each try. A deep backlog keeps them queued in the
// kernel instead, where the pool takes them in turn. The listening socket
// is reachable only from a class of its own.
struct server : httplib::Server {
    int deepen_backlog() { return ::listen(svr_sock_, SOMAXCONN); }
    int listening() const { return svr_sock_; }
    void close_listening()
    {
        if (svr_sock_ != INVALID_SOCKET)
            ::close(svr_sock_);
        svr_sock_ = INVALID_SOCKET;
    }
};

// cpp-httplib 0.11 serves a socket only from its own accept loop, through
// a private member. Its loop hands each connection to a worker as soon as
// it is accepted, and a worker then waits for the client's request: idle
// connections hold every worker and a scrape waits behind them. The gate
// below accepts instead, holds each connection without a thread until its
// request's header is in (or time is up), and gives it to a pool by what
// it asks for. An explicit instantiation may name a private member, which
// is how the gate reaches the library's processing of a socket.
typedef bool (httplib::Server::*process_fn)(socket_t);
process_fn process_socket;
template <process_fn M> struct reach {
    reach() { process_socket = M; }
    static reach once;
};
template <process_fn M> reach<M> reach<M>::once;
template struct reach<&httplib::Server::process_and_close_socket>;

struct gate {
    int listen_fd = -1, ep = -1, wake = -1;
    std::map<int, double> parked;       // connection -> when it is given up
    boundedpool *quick = nullptr;       // /metrics and the other small answers
    boundedpool *rest = nullptr;        // the page, the history, event streams
    std::thread th;
};


struct httpstate {
    logconf conf;
    server svr;
    gate door;

    std::mutex m;                   // guards everything below
    std::condition_variable cv;     // a new row, or stopping
    std::deque<histrow> hist;
    bool have_latest = false, have_harm = false;
    logrec latest;
    logharm harm;
    // Every row's newest, for the metrics: by logrec::circuit.
    std::vector<logrec> newest;
    std::vector<char> have_newest;
    int page_row = 0;               // the row the page, history and events follow
    logstats stats = {0, 0};
    bool capture_up = false;
    std::deque<std::string> events;     // the last rows' JSON
    std::deque<long long> event_ms;     // and their times
    unsigned long long seq = 0;         // rows put so far; events.back() is row seq
    int streams = 0;
    bool stopping = false;
    // Every row's power over the day, for the stacked graph: one time
    // column, as the rows are cut on the same frames, and a column per
    // row (logrec::circuit) beside it; n counts the rows merged into a
    // second (rows faster than one a second).
    std::deque<long long> stack_t;
    std::vector<std::deque<float>> stack_p;
    std::vector<std::deque<unsigned short>> stack_n;

    bool told_step = false;         // a clock stepped back was told

    watchdog *watch = nullptr;
};

httpstate *st;

double mono_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Whether the request (its start, as peeked) is one of the small answers
// that the quick pool serves: they fit a socket's buffer, so a client that
// never reads holds none of its threads.
bool quick_request(const char *p, size_t n)
{
    std::string line(p, n);
    line = line.substr(0, line.find('\r'));
    for (const char *m : {"GET ", "HEAD "})
        if (line.rfind(m, 0) == 0) {
            std::string path = line.substr(strlen(m));
            for (const char *q : QUICK_PATHS) {
                size_t k = strlen(q);
                if (path.compare(0, k, q) == 0 && (path[k] == ' ' || path[k] == '?'))
                    return true;
            }
        }
    return false;
}

void drop(gate &g, int fd, const char *answer)
{
    epoll_ctl(g.ep, EPOLL_CTL_DEL, fd, nullptr);
    g.parked.erase(fd);
    if (answer && send(fd, answer, strlen(answer), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone: nothing to tell it.
    }
    close(fd);
}

// A connection whose header is in goes to its pool, blocking again as the
// library expects; with the pool's queue full it is told to come back.
void dispatch(gate &g, int fd, bool quick)
{
    epoll_ctl(g.ep, EPOLL_CTL_DEL, fd, nullptr);
    g.parked.erase(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    boundedpool *pool = quick ? g.quick : g.rest;
    if (!pool->try_enqueue([fd] { (st->svr.*process_socket)(fd); }))
        drop(g, fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                    "Connection: close\r\nRetry-After: 1\r\n\r\n");
}

void take_connections(gate &g)
{
    for (;;) {
        int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;     // none waiting (or the descriptors ran out: the rest wait)
        if (g.parked.size() >= PARKED_MAX) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &ev);
        g.parked[fd] = mono_s() + READ_TIMEOUT_S;
    }
}

// New bytes on a connection held: given on once its header is whole (or
// as large as a header may be, for the library to refuse).
void look_at(gate &g, int fd)
{
    char buf[HEADER_PEEK];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        return drop(g, fd, nullptr);
    std::string_view seen(buf, (size_t)n);
    if (seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos ||
        n == (ssize_t)sizeof buf)
        dispatch(g, fd, quick_request(buf, (size_t)n));
}

void gate_loop(gate &g)
{
    epoll_event evs[64];
    for (;;) {
        double now = mono_s(), next = now + 1;
        for (auto it = g.parked.begin(); it != g.parked.end();) {
            int fd = it->first;
            double until = it->second;
            ++it;
            if (until <= now)
                drop(g, fd, nullptr);   // no request in time
            else
                next = std::min(next, until);
        }
        int n = epoll_wait(g.ep, evs, 64, (int)std::ceil((next - now) * 1000));
        for (int k = 0; k < n; k++) {
            int fd = evs[k].data.fd;
            if (fd == g.wake)
                return;
            if (fd == g.listen_fd)
                take_connections(g);
            else if (g.parked.count(fd))
                look_at(g, fd);
        }
    }
}

int gate_start(gate &g, int listen_fd)
{
    g.listen_fd = listen_fd;
    fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    g.ep = epoll_create1(EPOLL_CLOEXEC);
    g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g.ep < 0 || g.wake < 0)
        return -1;
    for (int fd : {listen_fd, g.wake}) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &ev) != 0)
            return -1;
    }
    g.quick = new boundedpool(QUICK_THREADS);
    g.rest = new boundedpool(POOL_THREADS);
    g.th = std::thread([&g] { gate_loop(g); });
    return 0;
}

// Stops taking connections, drops those held, and ends the pools once
// their requests are done (event streams end when told to stop).
void gate_stop(gate &g)
{
    if (g.th.joinable()) {
        uint64_t one = 1;
        if (write(g.wake, &one, sizeof one) < 0) {
            // An eventfd's write fails only on overflow: it is set already.
        }
        g.th.join();
    }
    while (!g.parked.empty())
        drop(g, g.parked.begin()->first, nullptr);
    for (boundedpool *p : {g.quick, g.rest})
        if (p) {
            p->shutdown();
            delete p;
        }
    g.quick = g.rest = nullptr;
    for (int fd : {g.ep, g.wake})
        if (fd >= 0)
            close(fd);
    g.ep = g.wake = -1;
}

const char JSON_TYPE[] = "application/json; charset=utf-8";

// n buckets from t0 to t1 of each series v[c] at the times t, and in
// count the rows each bucket holds.
std::vector<std::vector<bucket>> bucket_all(const std::vector<long long> &t,
                                            const std::vector<std::vector<double>> &v,
                                            long long t0, long long t1, long n,
                                            std::vector<bucket> *count)
{
    count->assign((size_t)n, bucket());
    std::vector<double> zero(t.size(), 0.0);
    bucket_series(t.data(), zero.data(), t.size(), t0, t1, (int)n, count->data());
    std::vector<std::vector<bucket>> b(v.size(), std::vector<bucket>((size_t)n));
    for (size_t c = 0; c < v.size(); c++)
        bucket_series(t.data(), v[c].data(), t.size(), t0, t1, (int)n, b[c].data());
    return b;
}

// The row's fields with the CSV's rounding, null where not measured: as
// a JSON object keyed by the CSV's columns, or (keyed false) as an array
// in the order of colsel's names. By hand: a day of rows is 86,400 of them.
void append_fields(std::string &o, const logrec &x, const colsel &c, bool keyed)
{
    char b[64];
    const char *sep = keyed ? "{" : "[";
    auto key = [&](const char *name) {
        o += sep;
        if (keyed)
            o += std::string("\"") + name + "\":";
        sep = ",";
    };
    if (c.time) {
        key("time");
        o += "\"" + iso_time(x.ms) + "\"";
    }
    if (c.unix_time) {
        key("unix_time");
        snprintf(b, sizeof b, "%lld.%03lld", x.ms / 1000, x.ms % 1000);
        o += b;
    }
    for (int k = 0; k < NQ; k++) {
        if (!c.q[k])
            continue;
        key(quantities[k].column);
        o += fixed_or(rounded_value(x, k), quantities[k].decimals, "null");
    }
    if (*sep != ',')
        o += sep;
    o += keyed ? "}" : "]";
}

// The names of colsel's fields, as a JSON array.
std::string column_names(const colsel &c)
{
    std::string o = "[";
    auto add = [&](const char *n) {
        o += (o.size() > 1 ? ",\"" : "\"") + std::string(n) + "\"";
    };
    if (c.time)
        add("time");
    if (c.unix_time)
        add("unix_time");
    for (int k = 0; k < NQ; k++)
        if (c.q[k])
            add(quantities[k].column);
    return o + "]";
}

// Appends a row to the history. With rows faster than one a second
// (--interval under 1 s) the rows of each second are merged into one, so
// that a day is at most 86,400 rows at any interval; rows older than a
// day before the newest go.
void hist_add(std::deque<histrow> &hist, const logrec &x, bool thin)
{
    if (!hist.empty() && x.ms <= hist.back().x.ms)
        return;     // a row from before the latest: the CSV's tail overlapping
    if (thin && !hist.empty() && x.ms - hist.back().t0 < 1000)
    {
        merge_rows(&hist.back().x, hist.back().n, x);
        hist.back().n++;
    }
    else
        hist.push_back({x, x.ms, 1});
    while (!hist.empty() &&
           (hist.size() > HIST_CAP || hist.front().x.ms < x.ms - HIST_MS))
        hist.pop_front();
}

// Puts a row's power into the stacked series: a new time column when it
// is the newest, else the column of its time (the other rows cut on the
// same frame, or the CSVs read back one after the other). With rows
// faster than one a second, the rows of each second share its column,
// their mean power in it. A day is kept, as the history.
void stack_add(httpstate &s, const logrec &x, bool thin)
{
    if (x.circuit < 0 || (size_t)x.circuit >= s.stack_p.size())
        return;
    long long t = thin ? (x.ms + 999) / 1000 * 1000 : x.ms;
    size_t i;
    if (s.stack_t.empty() || t > s.stack_t.back()) {
        s.stack_t.push_back(t);
        for (size_t c = 0; c < s.stack_p.size(); c++) {
            s.stack_p[c].push_back(NAN);
            s.stack_n[c].push_back(0);
        }
        while (s.stack_t.size() > HIST_CAP || s.stack_t.front() < t - HIST_MS) {
            s.stack_t.pop_front();
            for (size_t c = 0; c < s.stack_p.size(); c++) {
                s.stack_p[c].pop_front();
                s.stack_n[c].pop_front();
            }
        }
        i = s.stack_t.size() - 1;
    } else {
        auto it = std::lower_bound(s.stack_t.begin(), s.stack_t.end(), t);
        if (it == s.stack_t.end() || *it != t)
            return;
        i = (size_t)(it - s.stack_t.begin());
    }
    double p = x.v[Q_POWER];
    if (!std::isfinite(p))
        return;
    float &v = s.stack_p[(size_t)x.circuit][i];
    unsigned short &n = s.stack_n[(size_t)x.circuit][i];
    v = n ? (float)(v + (p - v) / (n + 1)) : (float)p;
    if (n < USHRT_MAX)
        n++;
}

long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The upload's counters, a series per file uploaded (a circuit's carries
// its name), each family under one HELP and TYPE.
void push_metrics(std::string &o, const std::string &nodeid)
{
    std::vector<push_status> ps = push_stats();
    if (ps.empty())
        return;
    auto family = [&](const char *name, const char *type, const char *help,
                      double (*value)(const push_status &)) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        for (const auto &p : ps) {
            double v = value(p);
            if (!std::isfinite(v))
                continue;
            std::string labels = "{node=\"" + prom_label_value(nodeid) + "\"";
            if (!p.circuit.empty())
                labels += ",circuit=\"" + prom_label_value(p.circuit) + "\"";
            char b[64];
            snprintf(b, sizeof b, "%.15g", v);
            o += std::string(name) + labels + "} " + b + "\n";
        }
    };
    family("tarnoke_push_rows_total", "counter", "Rows the database acknowledged since the start.",
           [](const push_status &p) { return (double)p.rows; });
    family("tarnoke_push_errors_total", "counter",
           "Upload requests that failed and rows the database refused, since the start.",
           [](const push_status &p) { return (double)p.errors; });
    family("tarnoke_push_lag_seconds", "gauge",
           "Age of the newest row the database acknowledged.",
           [](const push_status &p) { return p.lag; });
}

void on_metrics(const httplib::Request &, httplib::Response &res)
{
    bool up;
    std::vector<logrec> rows;
    std::vector<char> have;
    logstats s;
    {
        std::lock_guard<std::mutex> lk(st->m);
        rows = st->newest;
        have = st->have_newest;
        s = st->stats;
        up = st->capture_up;
    }
    bool mqtt = !st->conf.o.host.empty();
    std::vector<std::string> names;
    for (const logcircuit &c : st->conf.circuits)
        names.push_back(c.name);
    std::string o = prom_text(st->conf.nodeid, names, rows, have, st->conf.o.signed_,
                              {up, s.rows, s.gap_total, mqtt, mqtt ? mqtt_queued() : 0});
    push_metrics(o, st->conf.nodeid);
    o += qlog_metrics("node=\"" + prom_label_value(st->conf.nodeid) + "\"");
    res.set_content(o, "text/plain; version=0.0.4; charset=utf-8");
}

// The power-quality events (newest first) and 10-minute values.
void on_quality(const httplib::Request &, httplib::Response &res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_content(qlog_json() + "\n", JSON_TYPE);
}

void bad_request(httplib::Response &res, const std::string &why)
{
    res.status = 400;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// A Unix time in seconds from parameter name; false when it is there and
// not one.
bool time_param(const httplib::Request &req, const char *name, double *t)
{
    if (!req.has_param(name))
        return true;
    std::string a = req.get_param_value(name);
    char *end;
    *t = strtod(a.c_str(), &end);
    return !a.empty() && *end == '\0' && std::isfinite(*t);
}

// ?points=N: the history from since up to until cut into N equal buckets,
// each with its rows' count and, per column, the lowest, highest and mean
// value: what a graph N pixels wide can show, at a small part of the size
// of the rows. Only buckets with rows are listed, by their index:
// {"columns":[...],"since":S,"until":U,"points":N,"last":T,
//  "buckets":[[index,rows,min,max,mean,...],...]}
// until defaults to just after the latest row, since to a day before it.
// ?points=N&since=S&until=U: "" with them read (since and until NaN when
// not given), or why the request is bad.
std::string span_params(const httplib::Request &req, long *n, double *since, double *until)
{
    std::string a = req.get_param_value("points");
    char *end;
    *n = strtol(a.c_str(), &end, 10);
    if (a.empty() || *end != '\0' || *n < 1 || *n > POINTS_MAX)
        return "points wants a whole number from 1 to " + std::to_string(POINTS_MAX) +
               ", not \"" + a + "\"";
    *since = *until = NAN;
    if (!time_param(req, "since", since) || !time_param(req, "until", until))
        return "since and until want a Unix time in seconds";
    return "";
}

// A time in ms as Unix seconds with its ms: "1765000000.123".
std::string secs(long long ms)
{
    char b[48];
    snprintf(b, sizeof b, "%lld.%03lld", ms / 1000, ms % 1000);
    return b;
}

void on_buckets(const httplib::Request &req, httplib::Response &res, const colsel &cols)
{
    long n;
    double since, until;
    std::string why = span_params(req, &n, &since, &until);
    if (!why.empty())
        return bad_request(res, why);
    std::vector<int> qs;
    for (int k = 0; k < NQ; k++)
        if (cols.q[k])
            qs.push_back(k);
    std::vector<long long> t;
    std::vector<std::vector<double>> v(qs.size());
    long long t0, t1, last = 0;
    {
        std::lock_guard<std::mutex> lk(st->m);
        long long newest = st->hist.empty() ? now_ms() : st->hist.back().x.ms;
        t1 = std::isnan(until) ? newest + 1 : (long long)std::ceil(until * 1000);
        t0 = std::isnan(since) ? t1 - HIST_MS : (long long)std::floor(since * 1000);
        auto it = std::lower_bound(st->hist.begin(), st->hist.end(), t0,
                                   [](const histrow &h, long long x) { return h.x.ms < x; });
        auto stop = std::lower_bound(it, st->hist.end(), t1,
                                     [](const histrow &h, long long x) { return h.x.ms < x; });
        size_t rows = (size_t)(stop - it);
        t.resize(rows);
        for (auto &c : v)
            c.resize(rows);
        // The values as kept: the figures are rounded once, on the way out.
        for (size_t r = 0; it != stop; ++it, ++r) {
            t[r] = it->x.ms;
            for (size_t c = 0; c < qs.size(); c++)
                v[c][r] = it->x.v[qs[c]];
        }
    }
    if (t1 <= t0)
        return bad_request(res, "until must come after since");
    if (!t.empty())
        last = t.back();
    // The rows of each bucket, then each column's figures.
    std::vector<bucket> count;
    std::vector<std::vector<bucket>> b = bucket_all(t, v, t0, t1, n, &count);

    std::string o = "{\"columns\":[";
    for (size_t c = 0; c < qs.size(); c++)
        o += std::string(c ? ",\"" : "\"") + quantities[qs[c]].column + "\"";
    o += "],\"since\":" + secs(t0) + ",\"until\":" + secs(t1) +
         ",\"points\":" + std::to_string(n) + ",\"last\":" + (last ? secs(last) : "null") +
         ",\"buckets\":[";
    bool first = true;
    for (long k = 0; k < n; k++) {
        if (count[k].n == 0)
            continue;
        o += first ? "\n[" : ",\n[";
        first = false;
        o += std::to_string(k) + "," + std::to_string(count[k].n);
        for (size_t c = 0; c < qs.size(); c++) {
            int d = quantities[qs[c]].decimals;
            for (double x : {b[c][k].min, b[c][k].max, b[c][k].mean})
                o += "," + fixed_or(x, d, "null");
        }
        o += "]";
    }
    o += "]}\n";
    res.set_header("Cache-Control", "no-store");
    res.set_content(o, JSON_TYPE);
}

// The history from ?since= on, as a JSON array of objects keyed by the
// CSV's columns, or with form=table as {"columns":[...],"rows":[[...]]}
// (half the size and quicker to parse: the page's day of rows). Written a
// chunk at a time: each chunk is found by the last row's time and copied
// under the lock, so a day of rows neither holds the lock nor sits in
// memory.
void on_readings(const httplib::Request &req, httplib::Response &res)
{
    auto param = [&](const char *name, std::string *v) {
        if (!req.has_param(name))
            return (std::string *)nullptr;
        *v = req.get_param_value(name);
        return v;
    };
    // ?points= serves buckets instead of rows, whatever the form.
    bool points = req.has_param("points");
    std::string since, columns, form;
    readings_query q;
    std::string why =
        parse_readings_query(param("since", &since), param("columns", &columns),
                             points ? nullptr : param("form", &form), st->conf.o.signed_, &q);
    if (!why.empty())
        return bad_request(res, why);
    colsel cols = q.cols;
    if (points)
        return on_buckets(req, res, cols);
    bool table = q.table;
    long long after = q.after_ms;
    bool first = true;
    res.set_header("Cache-Control", "no-store");
    // With a charset the type is one cpp-httplib leaves uncompressed: its
    // brotli takes some 14 s over a day of rows, for 8 MB sent at once on
    // a local network.
    res.set_chunked_content_provider(
        JSON_TYPE, [=](size_t, httplib::DataSink &sink) mutable {
            std::vector<logrec> rows;
            {
                std::lock_guard<std::mutex> lk(st->m);
                auto it = std::upper_bound(
                    st->hist.begin(), st->hist.end(), after,
                    [](long long t, const histrow &h) { return t < h.x.ms; });
                for (; it != st->hist.end() && rows.size() < ROWS_PER_CHUNK; ++it)
                    rows.push_back(it->x);
            }
            std::string o;
            if (first)
                o = table ? "{\"columns\":" + column_names(cols) + ",\"rows\":[" : "[";
            for (const logrec &x : rows) {
                if (!first)
                    o += ',';
                first = false;
                o += '\n';
                if (table)
                    append_fields(o, x, cols, false);
                else
                    append_fields(o, x, cols, true);
            }
            if (rows.size() < ROWS_PER_CHUNK) {
                o += first ? "]" : "\n]";
                o += table ? "}\n" : "\n";
                bool ok = sink.write(o.data(), o.size());
                sink.done();
                return ok;
            }
            after = rows.back().ms;
            return sink.write(o.data(), o.size());
        });
}

// The rows' names as JSON objects: {"circuit":NAME,"sum":false}, the
// name "" for the calibration file's single circuit.
std::string row_head(size_t k)
{
    const std::vector<logcircuit> &cs = st->conf.circuits;
    std::string name = k < cs.size() ? cs[k].name : "";
    bool sum = k < cs.size() && cs[k].sum;
    return "{\"circuit\":" + nlohmann::json(name).dump() +
           ",\"sum\":" + (sum ? "true" : "false");
}

// Every row's newest, in the meter's order: the circuits, then the mains
// sum when there is one. A row not taken yet is null.
// [{"circuit":NAME,"sum":false,"row":{...}},...]
void on_latest(const httplib::Request &, httplib::Response &res)
{
    std::vector<logrec> rows;
    std::vector<char> have;
    {
        std::lock_guard<std::mutex> lk(st->m);
        rows = st->newest;
        have = st->have_newest;
    }
    colsel cols = all_columns(st->conf.o.signed_);
    std::string o = "[";
    for (size_t k = 0; k < rows.size(); k++) {
        o += (k ? ",\n" : "\n") + row_head(k) + ",\"row\":";
        if (have[k])
            append_fields(o, rows[k], cols, true);
        else
            o += "null";
        o += "}";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(o + "\n]\n", JSON_TYPE);
}

// Every row's power over a span cut into N buckets (?points=N, since and
// until as for /api/readings), for a graph of the circuits stacked:
// {"rows":[{"circuit":NAME,"sum":false},...],"since":S,"until":U,
//  "points":N,"last":T,"buckets":[[index,times,mean0,mean1,...],...]}
// with each row's mean power in the bucket (null: none), in the order of
// rows. Only buckets with rows are listed.
void on_stack(const httplib::Request &req, httplib::Response &res)
{
    long n;
    double since, until;
    std::string why = span_params(req, &n, &since, &until);
    if (!why.empty())
        return bad_request(res, why);
    std::vector<long long> t;
    std::vector<std::vector<double>> v;
    long long t0, t1;
    {
        std::lock_guard<std::mutex> lk(st->m);
        const auto &st_t = st->stack_t;
        long long newest = st_t.empty() ? now_ms() : st_t.back();
        t1 = std::isnan(until) ? newest + 1 : (long long)std::ceil(until * 1000);
        t0 = std::isnan(since) ? t1 - HIST_MS : (long long)std::floor(since * 1000);
        size_t a = (size_t)(std::lower_bound(st_t.begin(), st_t.end(), t0) - st_t.begin());
        size_t b = (size_t)(std::lower_bound(st_t.begin(), st_t.end(), t1) - st_t.begin());
        if (b < a)
            b = a;
        t.assign(st_t.begin() + (long)a, st_t.begin() + (long)b);
        for (const auto &p : st->stack_p)
            v.emplace_back(p.begin() + (long)a, p.begin() + (long)b);
    }
    if (t1 <= t0)
        return bad_request(res, "until must come after since");
    std::vector<bucket> count;
    std::vector<std::vector<bucket>> b = bucket_all(t, v, t0, t1, n, &count);
    std::string o = "{\"rows\":[";
    for (size_t c = 0; c < v.size(); c++)
        o += (c ? "," : "") + row_head(c) + "}";
    o += "],\"since\":" + secs(t0) + ",\"until\":" + secs(t1) +
         ",\"points\":" + std::to_string(n) +
         ",\"last\":" + (t.empty() ? "null" : secs(t.back())) + ",\"buckets\":[";
    bool first = true;
    for (long k = 0; k < n; k++) {
        if (count[k].n == 0)
            continue;
        o += first ? "\n[" : ",\n[";
        first = false;
        o += std::to_string(k) + "," + std::to_string(count[k].n);
        for (size_t c = 0; c < v.size(); c++) {
            o += "," + fixed_or(b[c][k].mean, quantities[Q_POWER].decimals, "null");
        }
        o += "]";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(o + "]}\n", JSON_TYPE);
}

void on_harmonics(const httplib::Request &, httplib::Response &res)
{
    logharm h;
    {
        std::lock_guard<std::mutex> lk(st->m);
        if (!st->have_harm) {
            res.status = 404;
            res.set_content("{\"error\":\"no spectrum yet\"}\n", JSON_TYPE);
            return;
        }
        h = st->harm;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(harmonics_json(h) + "\n", JSON_TYPE);
}

// What the page needs of the table: the columns, their rounding and units.
void on_columns(const httplib::Request &, httplib::Response &res)
{
    std::string o = "[";
    for (int k = 0; k < NQ; k++) {
        if (!present(k, st->conf.o.signed_))
            continue;
        const quantity &q = quantities[k];
        char b[256];
        snprintf(b, sizeof b, "%s{\"column\":\"%s\",\"key\":\"%s\",\"decimals\":%d,\"unit\":\"%s\"}",
                 o.size() > 1 ? "," : "", q.column, q.key, q.decimals, q.unit);
        o += b;
    }
    res.set_content(o + "]\n", JSON_TYPE);
}

// One event per row as it is taken, its id the row's Unix time in ms. A
// client that gives ?after=T (Unix seconds) or a Last-Event-ID (a reconnecting
// EventSource) first gets the rows after it that are still in the ring,
// so nothing is lost across a reconnection. A stream that falls more than
// EVENT_RING rows behind skips to the newest; a comment every 15 s finds
// clients that went away.
void on_events(const httplib::Request &req, httplib::Response &res)
{
    bool id = req.has_header("Last-Event-ID");
    std::string a = id                       ? req.get_header_value("Last-Event-ID")
                    : req.has_param("after") ? req.get_param_value("after")
                                             : "";
    long long after;
    std::string why = parse_events_after(a, id, &after);
    if (!why.empty())
        return bad_request(res, why);
    unsigned long long next;
    {
        std::lock_guard<std::mutex> lk(st->m);
        if (st->streams >= MAX_STREAMS || st->stopping) {
            res.status = 503;
            res.set_header("Retry-After", "10");
            res.set_content("too many event streams\n", "text/plain; charset=utf-8");
            return;
        }
        st->streams++;
        next = st->seq;
        unsigned long long oldest = st->seq - st->events.size();
        while (after >= 0 && next > oldest && st->event_ms[next - 1 - oldest] > after)
            next--;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");  // a reverse proxy passes events at once
    res.set_chunked_content_provider(
        "text/event-stream",
        [next](size_t, httplib::DataSink &sink) mutable {
            std::string o;
            {
                std::unique_lock<std::mutex> lk(st->m);
                st->cv.wait_for(lk, std::chrono::seconds(15),
                                [&] { return st->stopping || st->seq > next; });
                if (st->stopping)
                    return false;
                unsigned long long oldest = st->seq - st->events.size();
                if (next < oldest)
                    next = oldest;
                for (; next < st->seq; next++)
                    o += "id: " + std::to_string(st->event_ms[next - oldest]) + "\ndata: " +
                         st->events[next - oldest] + "\n\n";
            }
            if (o.empty())
                o = ":\n\n";
            return sink.write(o.data(), o.size());
        },
        [](bool) {
            std::lock_guard<std::mutex> lk(st->m);
            st->streams--;
        });
}

void not_allowed(const httplib::Request &, httplib::Response &res)
{
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
}

// Why host:port can't be bound, as the system says it: cpp-httplib
// only says that it failed.
std::string bind_error(const std::string &host, int port)
{
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai);
    if (r != 0)
        return gai_strerror(r);
    std::string why = "can't listen";
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    int one = 1;
    if (fd < 0)
        why = strerror(errno);
    else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
             bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1) != 0)
        why = strerror(errno);
    if (fd >= 0)
        close(fd);
    freeaddrinfo(ai);
    return why;
}

void routes(httplib::Server &svr)
{
    for (int k = 0; k < n_web_assets; k++) {
        const webasset &a = web_assets[k];
        std::string pattern;
        for (const char *p = a.path; *p; p++)
            pattern += std::strchr(".+*?()[]{}|^$\\", *p) ? std::string("\\") + *p
                                                          : std::string(1, *p);
        svr.Get(pattern, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
        });
    }
    svr.Get("/metrics", on_metrics);
    svr.Get("/api/readings", on_readings);
    svr.Get("/api/harmonics", on_harmonics);
    svr.Get("/api/columns", on_columns);
    svr.Get("/api/latest", on_latest);
    svr.Get("/api/stack", on_stack);
    svr.Get("/api/quality", on_quality);
    svr.Get("/events", on_events);
    svr.Post(".*", not_allowed);
    svr.Put(".*", not_allowed);
    svr.Patch(".*", not_allowed);
    svr.Delete(".*", not_allowed);
    svr.Options(".*", not_allowed);
}

}  // namespace

namespace {

// The rows of the last day back from the CSV, so that a restart keeps the
// page's past.
void load_history(const logconf &c, size_t nrows)
{
    // A row stamped ahead of the clock (a clock set wrong, then put right)
    // would be the history's newest for as long as it is ahead: left out.
    bool thin = c.o.interval < 1;
    long long now = now_ms();
    for (size_t k = 0; k < nrows; k++) {
        const std::string &path = c.circuits.empty() ? c.csv : c.circuits[k].csv;
        long ahead = 0;
        long long first_ahead = 0;
        csv_tail(path, now - HIST_MS, [&](const logrec &r) {
            if (r.ms > now + AHEAD_MS) {
                if (ahead++ == 0)
                    first_ahead = r.ms;
                return;
            }
            logrec x = r;
            x.circuit = (int)k;
            if ((int)k == st->page_row)
                hist_add(st->hist, x, thin);
            stack_add(*st, x, thin);
        });
        if (ahead > 0)
            tell(1, path + " holds " + std::to_string(ahead) +
                        (ahead == 1 ? " row" : " rows") +
                        " ahead of the clock by more than a minute (the first of " +
                        iso_time(first_ahead) + "); the history leaves them out");
    }
}

}  // namespace

int http_start(const logconf &c, std::string *err)
{
    if (st)
        http_stop();
    st = new httpstate;
    st->conf = c;
    size_t nrows = c.circuits.empty() ? 1 : c.circuits.size();
    st->newest.assign(nrows, logrec());
    st->have_newest.assign(nrows, 0);
    st->stack_p.assign(nrows, {});
    st->stack_n.assign(nrows, {});
    // The page, its history and its events follow one row: the single
    // circuit, or with a circuits file the mains sum (the last row) when
    // there is one, else the first circuit.
    st->page_row = !c.circuits.empty() && c.circuits.back().sum ? (int)nrows - 1 : 0;
    load_history(c, nrows);

    server &svr = st->svr;
    svr.set_read_timeout(READ_TIMEOUT_S, 0);
    svr.set_write_timeout(WRITE_TIMEOUT_S, 0);
    svr.set_keep_alive_timeout(KEEPALIVE_S);
    svr.set_keep_alive_max_count(KEEPALIVE_MAX);
    // Accepted sockets inherit TCP_NODELAY from the listening one: an
    // answer's header and body, written apart, then leave at once instead
    // of waiting out the client's delayed ACK (some 40 ms a scrape).
    svr.set_socket_options([](socket_t fd) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    svr.set_payload_max_length(BODY_MAX);
    svr.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    routes(svr);
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        watchdog_serving(st->watch, req.remote_addr, req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_logger([](const httplib::Request &req, const httplib::Response &) {
        watchdog_done(st->watch, req.remote_addr, req.remote_port);
    });
    if (!svr.bind_to_port(c.o.http_addr, c.o.http_port)) {
        std::string why = bind_error(c.o.http_addr, c.o.http_port);
        bool v6 = c.o.http_addr.find(':') != std::string::npos;
        *err = "--http " + (v6 ? "[" + c.o.http_addr + "]" : c.o.http_addr) + ":" +
               std::to_string(c.o.http_port) + ": " + why;
        delete st;
        st = nullptr;
        return 1;
    }
    if (svr.deepen_backlog() != 0) {
        *err = std::string("--http: can't queue connections: ") + strerror(errno);
        delete st;
        st = nullptr;
        return 1;
    }
    if (gate_start(st->door, svr.listening()) != 0) {
        *err = std::string("--http: can't wait for connections: ") + strerror(errno);
        gate_stop(st->door);
        delete st;
        st = nullptr;
        return 1;
    }
    st->watch = watchdog_start(c.o.http_port);
    return 0;
}

namespace {

// A clock stepped back: the rows kept from before the step are ahead of
// the new row by more than a minute, and would hold up every row until
// the clock caught up with them. They go from the history and the stack
// (the CSV keeps them), told once a run.
void drop_ahead(httpstate &s, long long ms)
{
    long long newest = std::max(s.hist.empty() ? 0 : s.hist.back().x.ms,
                                s.stack_t.empty() ? 0 : s.stack_t.back());
    if (newest <= ms + AHEAD_MS)
        return;
    size_t n = 0;
    while (!s.hist.empty() && s.hist.back().x.ms > ms) {
        s.hist.pop_back();
        n++;
    }
    while (!s.stack_t.empty() && s.stack_t.back() > ms) {
        s.stack_t.pop_back();
        for (size_t c = 0; c < s.stack_p.size(); c++) {
            s.stack_p[c].pop_back();
            s.stack_n[c].pop_back();
        }
    }
    if (!s.told_step)
        tell(1, "the clock stepped back " + std::to_string((newest - ms) / 1000) +
                    " s behind the newest row; the history leaves out the " + std::to_string(n) +
                    " rows after " + iso_time(ms) + " (the CSV keeps them)");
    s.told_step = true;
}

}  // namespace

void http_put(const logrec &x, const logharm *h, const logstats &s)
{
    if (!st)
        return;
    if (x.circuit >= 0 && (size_t)x.circuit < st->newest.size()) {
        std::lock_guard<std::mutex> lk(st->m);
        drop_ahead(*st, x.ms);
        st->newest[(size_t)x.circuit] = x;
        st->have_newest[(size_t)x.circuit] = 1;
        stack_add(*st, x, st->conf.o.interval < 1);
        st->stats = s;
    }
    if (x.circuit != st->page_row)
        return;
    std::string ev;
    append_fields(ev, x, all_columns(st->conf.o.signed_), true);
    {
        std::lock_guard<std::mutex> lk(st->m);
        hist_add(st->hist, x, st->conf.o.interval < 1);
        st->latest = x;
        st->have_latest = true;
        if (h) {
            st->harm = *h;
            st->have_harm = true;
        }
        st->stats = s;
        st->events.push_back(std::move(ev));
        st->event_ms.push_back(x.ms);
        if (st->events.size() > EVENT_RING) {
            st->events.pop_front();
            st->event_ms.pop_front();
        }
        st->seq++;
    }
    st->cv.notify_all();
}

void http_capture(bool up)
{
    if (!st)
        return;
    std::lock_guard<std::mutex> lk(st->m);
    st->capture_up = up;
}

void http_stop(void)
{
    if (!st)
        return;
    {
        std::lock_guard<std::mutex> lk(st->m);
        st->stopping = true;
    }
    st->cv.notify_all();
    gate_stop(st->door);
    st->svr.close_listening();
    watchdog_stop(st->watch);
    delete st;
    st = nullptr;
}

namespace {

bool sink_wanted(const logconf &c)
{
    return c.o.http_port != 0;
}

int sink_start(const logconf &c)
{
    std::string err;
    if (http_start(c, &err) != 0) {
        tell(1, err);
        return 1;
    }
    return 0;
}

void sink_stop(int)
{
    http_stop();
}

}  // namespace

const sink http_sink = {"HTTP", sink_wanted, sink_start, http_put, sink_stop};
