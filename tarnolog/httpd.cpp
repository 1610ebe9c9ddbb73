// The logger's web server: the live page, the readings of the last day as
// JSON, an event per row, the latest spectrum, and Prometheus metrics.
//
// cpp-httplib rather than libmicrohttpd: Debian's, already a dependency of
// the build, with a connection pool we size and bound ourselves, and it
// answers /metrics in 0.1 ms (bench/bench_httpd.sh), so a second HTTP
// library would buy nothing measurable here.
//
// A row reaches the server through http_put, which formats the row's
// event, appends it to the history and wakes the event streams under one
// short lock; everything a client does happens on the server's threads.
#include "httpd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "buckets.h"
#include "console.h"
#include "csvlog.h"
#include "httpquery.h"
#include "mqttlink.h"
#include "push.h"
#include "qualitylog.h"
#include "webassets.h"

namespace {

enum {
    HIST_MS = 24 * 3600 * 1000,     // the history's span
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
    KEEPALIVE_MAX = 100,            // requests on one connection
    BODY_MAX = 4096,
    // A request still being read after this many bytes or seconds is cut:
    // cpp-httplib bounds a header line but not their number.
    HEAD_BYTES_MAX = 65536,
    HEAD_SECONDS_MAX = 10,
    WATCH_MS = 100,
    ROWS_PER_CHUNK = 2048,          // rows copied under the lock at a time
    POINTS_MAX = 8192,              // buckets an answer may ask for: a wide screen's pixels
};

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
};

struct httpstate {
    logconf conf;
    server svr;
    std::thread thread;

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

    // The watchdog's view of the connections, by peer "addr:port".
    std::thread watch;
    std::mutex wm;                              // guards serving and done
    std::set<std::string> serving;              // a request read, being answered
    std::set<std::string> done;                 // answered since the last look
};

httpstate *st;

const char JSON_TYPE[] = "application/json; charset=utf-8";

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
        double v = rounded_value(x, k);
        if (std::isfinite(v))
            snprintf(b, sizeof b, "%.*f", quantities[k].decimals, v);
        else
            snprintf(b, sizeof b, "null");
        o += b;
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

// Mean of n values and one more; a value not measured leaves it be.
void mean_add(double *a, int n, double b)
{
    if (!std::isfinite(b))
        return;
    *a = std::isfinite(*a) ? *a + (b - *a) / (n + 1) : b;
}

// RMS values combine as the root of the mean of their squares.
void rms_add(double *a, int n, double b)
{
    if (!std::isfinite(b))
        return;
    *a = std::isfinite(*a) ? std::sqrt((*a * *a * n + b * b) / (n + 1)) : b;
}

// Merges row b into h, which holds h->n rows: what the merged second
// would read had it been one row.
void merge_row(histrow *h, const logrec &b)
{
    logrec &a = h->x;
    int n = h->n;
    for (int k : {Q_POWER, Q_APPARENT, Q_FREQ, Q_VTHD, Q_ITHD, Q_DPF})
        mean_add(&a.v[k], n, b.v[k]);
    for (int k : {Q_VOLTAGE, Q_CURRENT})
        rms_add(&a.v[k], n, b.v[k]);
    if (std::isfinite(a.v[Q_POWER]) && std::isfinite(a.v[Q_APPARENT]) && a.v[Q_APPARENT] > 0)
        a.v[Q_PF] = a.v[Q_POWER] / a.v[Q_APPARENT];
    else
        mean_add(&a.v[Q_PF], n, b.v[Q_PF]);
    a.v[Q_POWER_MIN] = std::fmin(a.v[Q_POWER_MIN], b.v[Q_POWER_MIN]);
    a.v[Q_POWER_MAX] = std::fmax(a.v[Q_POWER_MAX], b.v[Q_POWER_MAX]);
    for (int k : {Q_ENERGY, Q_ENERGY_EXPORT})
        if (std::isfinite(b.v[k]))
            a.v[k] = b.v[k];
    if (std::isfinite(b.v[Q_GAP]))
        a.v[Q_GAP] = std::isfinite(a.v[Q_GAP]) ? a.v[Q_GAP] + b.v[Q_GAP] : b.v[Q_GAP];
    a.ms = b.ms;
    h->n = n + 1;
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
        merge_row(&hist.back(), x);
    else
        hist.push_back({x, x.ms, 1});
    while (!hist.empty() &&
           (hist.size() > HIST_CAP || hist.front().x.ms < x.ms - HIST_MS))
        hist.pop_front();
}

long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Prometheus' text format: a label value escapes \, " and newlines.
std::string label_value(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\\' || c == '"')
            r += '\\';
        if (c == '\n') {
            r += "\\n";
            continue;
        }
        r += c;
    }
    return r;
}

void metric(std::string &o, const char *name, const char *type, const char *help,
            const std::string &labels, double v)
{
    char b[64];
    snprintf(b, sizeof b, "%.15g", v);
    o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + labels + " " + b + "\n";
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
            std::string labels = "{node=\"" + label_value(nodeid) + "\"";
            if (!p.circuit.empty())
                labels += ",circuit=\"" + label_value(p.circuit) + "\"";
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

// Each row's newest quantities that have a metric, in base units, then
// the running totals. A quantity not measured is left out. The rows of a
// circuits file carry a `circuit` label; the single circuit of the
// calibration file none.
std::string metrics_text(const logconf &c, const std::vector<logrec> &rows,
                         const std::vector<char> &have, const logstats &s, bool mqtt,
                         size_t queued, bool up)
{
    std::string node = "node=\"" + label_value(c.nodeid) + "\"";
    std::string labels = "{" + node + "}";
    auto row_labels = [&](size_t k) {
        if (k >= c.circuits.size() || c.circuits[k].name.empty())
            return labels;
        return "{" + node + ",circuit=\"" + label_value(c.circuits[k].name) + "\"}";
    };
    std::string o;
    char b[64];
    auto family = [&](const char *name, const char *type, const char *help, auto value) {
        std::string samples;
        for (size_t k = 0; k < rows.size(); k++) {
            double v = k < have.size() && have[k] ? value(rows[k]) : NAN;
            if (!std::isfinite(v))
                continue;
            snprintf(b, sizeof b, "%.15g", v);
            samples += name + row_labels(k) + " " + b + "\n";
        }
        if (!samples.empty())
            o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                 "\n" + samples;
    };
    for (int k = 0; k < NQ; k++) {
        const quantity &q = quantities[k];
        if (!q.metric || !present(k, c.o.signed_))
            continue;
        family(q.metric, q.metric_type, q.help,
               [&](const logrec &x) { return rounded_value(x, k) * q.metric_factor; });
    }
    // The values above stay while the card is away: these two tell their age.
    family("tarnoke_last_row_timestamp_seconds", "gauge",
           "End of the latest row's interval, Unix time.",
           [](const logrec &x) { return x.ms / 1000.0; });
    metric(o, "tarnoke_capture_up", "gauge",
           "1 while the capture delivers frames, 0 while it is failing or reopening.", labels,
           up ? 1 : 0);
    metric(o, "tarnoke_readings_total", "counter", "Rows taken since the logger started.",
           labels, (double)s.rows);
    metric(o, "tarnoke_gap_seconds_total", "counter",
           "Seconds not measured since the logger started.", labels, s.gap_total);
    if (mqtt)
        metric(o, "tarnoke_mqtt_queued_readings", "gauge",
               "Readings not yet acknowledged by the MQTT broker.", labels, (double)queued);
    push_metrics(o, c.nodeid);
    o += qlog_metrics("node=\"" + label_value(c.nodeid) + "\"");
    return o;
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
    res.set_content(metrics_text(st->conf, rows, have, s, mqtt, mqtt ? mqtt_queued() : 0, up),
                    "text/plain; version=0.0.4; charset=utf-8");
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
void on_buckets(const httplib::Request &req, httplib::Response &res, const colsel &cols)
{
    std::string a = req.get_param_value("points");
    char *end;
    long n = strtol(a.c_str(), &end, 10);
    if (a.empty() || *end != '\0' || n < 1 || n > POINTS_MAX)
        return bad_request(res, "points wants a whole number from 1 to " +
                                    std::to_string(POINTS_MAX) + ", not \"" + a + "\"");
    double since = NAN, until = NAN;
    if (!time_param(req, "since", &since) || !time_param(req, "until", &until))
        return bad_request(res, "since and until want a Unix time in seconds");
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
    std::vector<bucket> count(n);
    std::vector<double> zero(t.size(), 0.0);
    bucket_series(t.data(), zero.data(), t.size(), t0, t1, (int)n, count.data());
    std::vector<std::vector<bucket>> b(qs.size(), std::vector<bucket>(n));
    for (size_t c = 0; c < qs.size(); c++)
        bucket_series(t.data(), v[c].data(), t.size(), t0, t1, (int)n, b[c].data());

    char buf[96];
    auto secs = [&](long long ms) {
        snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
        return std::string(buf);
    };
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
            for (double x : {b[c][k].min, b[c][k].max, b[c][k].mean}) {
                if (std::isfinite(x))
                    snprintf(buf, sizeof buf, ",%.*f", d, x);
                else
                    snprintf(buf, sizeof buf, ",null");
                o += buf;
            }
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

std::string peer_key(const std::string &addr, int port)
{
    return addr + ":" + std::to_string(port);
}

// glibc's tcp_info stops at tcpi_total_retrans; the kernel's goes on
// (an append-only ABI) with the counts of bytes, of which we want the
// bytes received.
struct tcp_info_bytes {
    struct tcp_info base;
    uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};

// A connection being read: since when, and the bytes it had then.
struct reading {
    int fd;
    double since;
    unsigned long long bytes0;
    bool cut;
    bool seen;
};

double mono_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Looks at the server's connections every WATCH_MS and cuts one whose
// request has not been read after HEAD_BYTES_MAX bytes or
// HEAD_SECONDS_MAX seconds (endless headers, a dribbling client). A
// connection answering (an event stream) is left alone. The sockets are
// found among the process' open descriptors by their local port, the only
// handle cpp-httplib leaves us.
void watch_loop(int port)
{
    std::map<std::string, reading> conns;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(st->m);
            if (st->cv.wait_for(lk, std::chrono::milliseconds(WATCH_MS),
                                [] { return st->stopping; }))
                return;
        }
        std::set<std::string> serving, done;
        {
            std::lock_guard<std::mutex> lk(st->wm);
            serving = st->serving;
            done.swap(st->done);
        }
        double now = mono_s();
        for (auto &c : conns)
            c.second.seen = false;
        // The open descriptors only: a high limit on them costs nothing.
        std::vector<int> fds;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    fds.push_back(atoi(e->d_name));
            closedir(d);
        }
        for (int fd : fds) {
            sockaddr_storage a, b;
            socklen_t la = sizeof a, lb = sizeof b;
            if (getsockname(fd, (sockaddr *)&a, &la) != 0 ||
                (a.ss_family != AF_INET && a.ss_family != AF_INET6))
                continue;
            int lport = ntohs(a.ss_family == AF_INET ? ((sockaddr_in *)&a)->sin_port
                                                     : ((sockaddr_in6 *)&a)->sin6_port);
            if (lport != port || getpeername(fd, (sockaddr *)&b, &lb) != 0)
                continue;
            char host[NI_MAXHOST], serv[NI_MAXSERV];
            if (getnameinfo((sockaddr *)&b, lb, host, sizeof host, serv, sizeof serv,
                            NI_NUMERICHOST | NI_NUMERICSERV) != 0)
                continue;
            std::string key = peer_key(host, atoi(serv));
            tcp_info_bytes ti = {};
            socklen_t lt = sizeof ti;
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &lt) != 0 || lt < sizeof ti)
                continue;
            unsigned long long bytes = ti.bytes_received;
            auto it = conns.find(key);
            if (it == conns.end() || it->second.fd != fd)
                it = conns.insert_or_assign(key, reading{fd, now, bytes, false, true}).first;
            reading &r = it->second;
            r.seen = true;
            if (serving.count(key) || done.count(key)) {
                r.since = now;      // answering, or the next request begins
                r.bytes0 = bytes;
                continue;
            }
            if (!r.cut && (bytes - r.bytes0 > HEAD_BYTES_MAX || now - r.since > HEAD_SECONDS_MAX)) {
                shutdown(fd, SHUT_RDWR);
                r.cut = true;
            }
        }
        for (auto it = conns.begin(); it != conns.end();)
            it = it->second.seen ? std::next(it) : conns.erase(it);
    }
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
    svr.Get("/api/quality", on_quality);
    svr.Get("/events", on_events);
    svr.Post(".*", not_allowed);
    svr.Put(".*", not_allowed);
    svr.Patch(".*", not_allowed);
    svr.Delete(".*", not_allowed);
    svr.Options(".*", not_allowed);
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
    // The page, its history and its events follow one row: the single
    // circuit, or with a circuits file the mains sum (the last row) when
    // there is one, else the first circuit.
    st->page_row = !c.circuits.empty() && c.circuits.back().sum ? (int)nrows - 1 : 0;
    // The rows of the last day back from the CSV, so that a restart keeps
    // the page's past.
    bool thin = c.o.interval < 1;
    csv_tail(c.circuits.empty() ? c.csv : c.circuits[(size_t)st->page_row].csv,
             now_ms() - HIST_MS, [thin](const logrec &x) { hist_add(st->hist, x, thin); });

    server &svr = st->svr;
    svr.new_task_queue = [] { return new boundedpool(POOL_THREADS); };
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
        std::lock_guard<std::mutex> lk(st->wm);
        st->serving.insert(peer_key(req.remote_addr, req.remote_port));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_logger([](const httplib::Request &req, const httplib::Response &) {
        std::string key = peer_key(req.remote_addr, req.remote_port);
        std::lock_guard<std::mutex> lk(st->wm);
        st->serving.erase(key);
        st->done.insert(key);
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
    st->thread = std::thread([] { st->svr.listen_after_bind(); });
    st->watch = std::thread(watch_loop, c.o.http_port);
    return 0;
}

void http_put(const logrec &x, const logharm *h, const logstats &s)
{
    if (!st)
        return;
    if (x.circuit >= 0 && (size_t)x.circuit < st->newest.size()) {
        std::lock_guard<std::mutex> lk(st->m);
        st->newest[(size_t)x.circuit] = x;
        st->have_newest[(size_t)x.circuit] = 1;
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
    // stop() does nothing before the listening thread has begun its loop.
    for (int k = 0; k < 2000 && !st->svr.is_running(); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st->svr.stop();
    if (st->thread.joinable())
        st->thread.join();
    if (st->watch.joinable())
        st->watch.join();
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
