// The web server's own state, shared by its units: the server loop
// (httpd.cpp), the JSON API (httpapi.cpp) and the event stream and route
// table (httpstream.cpp). Nothing outside the web server includes this.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <httplib.h>

#include "record.h"
#include "sink.h"
#include "watchdog.h"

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
    ROWS_PER_CHUNK = 2048,          // rows copied under the lock at a time
    POINTS_MAX = 8192,              // buckets an answer may ask for: a wide screen's pixels
};

// A history row; n rows were merged into it, the first ending at t0.
struct histrow {
    logrec x;
    long long t0;
    int n;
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
    // The power-quality records of every voltage, as JSON: the last 100
    // events a voltage (of all together, newest first) and a day of
    // 10-minute values of each (oldest first).
    std::deque<std::string> qevents, qtenmin;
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

    watchdog *watch = nullptr;
};

extern httpstate *web;

extern const char JSON_TYPE[];

// The wall clock, ms since 1970.
long long now_ms(void);

// The routes, on svr.
void routes(httplib::Server &svr);

// The JSON API's routes (httpapi.cpp) and the event stream (httpstream.cpp).
void on_metrics(const httplib::Request &, httplib::Response &res);
void on_quality(const httplib::Request &, httplib::Response &res);
void on_readings(const httplib::Request &req, httplib::Response &res);
void on_latest(const httplib::Request &, httplib::Response &res);
void on_stack(const httplib::Request &req, httplib::Response &res);
void on_harmonics(const httplib::Request &, httplib::Response &res);
void on_columns(const httplib::Request &, httplib::Response &res);
void on_events(const httplib::Request &req, httplib::Response &res);
void bad_request(httplib::Response &res, const std::string &why);
