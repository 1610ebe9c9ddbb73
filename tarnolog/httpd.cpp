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
// This unit is the server loop (its gate, pools, start, records and
// stop); the routes are httpapi.cpp's and httpstream.cpp's.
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

#include "csvread.h"
#include "httpquery.h"
#include "say.h"
#include "status.h"
#include "watchdog.h"

#include "httpstate.h"

httpstate *web;
const char JSON_TYPE[] = "application/json; charset=utf-8";

long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace {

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
    v = (float)mean_merged(v, n, p);
    if (n < USHRT_MAX)
        n++;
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
            if ((int)k == web->page_row)
                hist_add(web->hist, x, thin);
            stack_add(*web, x, thin);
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
    if (web)
        http_stop();
    web = new httpstate;
    web->conf = c;
    size_t nrows = c.circuits.empty() ? 1 : c.circuits.size();
    web->newest.assign(nrows, logrec());
    web->have_newest.assign(nrows, 0);
    web->stack_p.assign(nrows, {});
    web->stack_n.assign(nrows, {});
    // The page, its history and its events follow one row: the single
    // circuit, or with a circuits file the mains sum (the last row) when
    // there is one, else the first circuit.
    web->page_row = !c.circuits.empty() && c.circuits.back().sum ? (int)nrows - 1 : 0;
    load_history(c, nrows);

    server &svr = web->svr;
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
        watchdog_serving(web->watch, req.remote_addr, req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_logger([](const httplib::Request &req, const httplib::Response &) {
        watchdog_done(web->watch, req.remote_addr, req.remote_port);
    });
    if (!svr.bind_to_port(c.o.http_addr, c.o.http_port)) {
        std::string why = bind_error(c.o.http_addr, c.o.http_port);
        bool v6 = c.o.http_addr.find(':') != std::string::npos;
        *err = "--http " + (v6 ? "[" + c.o.http_addr + "]" : c.o.http_addr) + ":" +
               std::to_string(c.o.http_port) + ": " + why;
        delete web;
        web = nullptr;
        return 1;
    }
    if (svr.deepen_backlog() != 0) {
        *err = std::string("--http: can't queue connections: ") + strerror(errno);
        delete web;
        web = nullptr;
        return 1;
    }
    if (gate_start(web->door, svr.listening()) != 0) {
        *err = std::string("--http: can't wait for connections: ") + strerror(errno);
        gate_stop(web->door);
        delete web;
        web = nullptr;
        return 1;
    }
    web->watch = watchdog_start(c.o.http_port);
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
    if (!web)
        return;
    if (x.circuit >= 0 && (size_t)x.circuit < web->newest.size()) {
        std::lock_guard<std::mutex> lk(web->m);
        drop_ahead(*web, x.ms);
        web->newest[(size_t)x.circuit] = x;
        web->have_newest[(size_t)x.circuit] = 1;
        stack_add(*web, x, web->conf.o.interval < 1);
        web->stats = s;
    }
    if (x.circuit != web->page_row)
        return;
    std::string ev;
    row_json(ev, x, all_columns(web->conf.o.signed_), true);
    {
        std::lock_guard<std::mutex> lk(web->m);
        hist_add(web->hist, x, web->conf.o.interval < 1);
        web->latest = x;
        web->have_latest = true;
        if (h) {
            web->harm = *h;
            web->have_harm = true;
        }
        web->stats = s;
        web->events.push_back(std::move(ev));
        web->event_ms.push_back(x.ms);
        if (web->events.size() > EVENT_RING) {
            web->events.pop_front();
            web->event_ms.pop_front();
        }
        web->seq++;
    }
    web->cv.notify_all();
}

void http_quality(const logqual &q)
{
    if (!web)
        return;
    // The last 100 events of each voltage (and of the polyphase ones of
    // several), a day of 10-minute values of each.
    const size_t nv = std::max<size_t>(web->conf.voltages.size(), 1);
    std::lock_guard<std::mutex> lk(web->m);
    if (q.event) {
        web->qevents.push_front(q.json);
        if (web->qevents.size() > 100 * (nv + (nv > 1)))
            web->qevents.pop_back();
    } else {
        web->qtenmin.push_back(q.json);
        if (web->qtenmin.size() > 144 * nv)
            web->qtenmin.pop_front();
    }
}

void http_stop(void)
{
    if (!web)
        return;
    {
        std::lock_guard<std::mutex> lk(web->m);
        web->stopping = true;
    }
    web->cv.notify_all();
    gate_stop(web->door);
    web->svr.close_listening();
    watchdog_stop(web->watch);
    delete web;
    web = nullptr;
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

const sink http_sink = {"HTTP", sink_wanted, sink_start, http_put, http_quality, nullptr, sink_stop};

