// The web server's own state, shared by its units: the server loop and
// its gate (httpd.cpp), the JSON API (httpapi.cpp) and the event stream
// and route table (httpstream.cpp). Nothing outside the web server
// includes this.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "record.h"
#include "sink.h"
#include "watchdog.h"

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
    // The power-quality records of every voltage, as JSON: events newest
    // first, 10-minute values oldest first.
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

    bool told_step = false;         // a clock stepped back was told

    watchdog *watch = nullptr;
};

extern httpstate *web;

// Starts the gate on the listening socket: 0, or -1 with errno.
int gate_start(gate &g, int listen_fd);
// Stops it and its pools; the connections it held are closed.
void gate_stop(gate &g);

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
