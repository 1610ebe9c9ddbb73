#include "watchdog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct watchdog {
    std::mutex m;                               // guards everything below
    std::condition_variable cv;                 // stopping
    bool stopping = false;
    std::set<std::string> serving;              // a request read, being answered
    std::set<std::string> done;                 // answered since the last look
    std::thread thread;
};

namespace {

enum {
    // A request still being read after this many bytes or seconds is cut:
    // cpp-httplib bounds a header line but not their number.
    HEAD_BYTES_MAX = 65536,
    HEAD_SECONDS_MAX = 10,
    WATCH_MS = 100,
};

// The watchdog's view of the connections, by peer "addr:port".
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
void watch_loop(watchdog *w, int port)
{
    std::map<std::string, reading> conns;
    for (;;) {
        std::set<std::string> serving, done;
        {
            std::unique_lock<std::mutex> lk(w->m);
            if (w->cv.wait_for(lk, std::chrono::milliseconds(WATCH_MS),
                               [w] { return w->stopping; }))
                return;
            serving = w->serving;
            done.swap(w->done);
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

}  // namespace

watchdog *watchdog_start(int port)
{
    watchdog *w = new watchdog;
    w->thread = std::thread(watch_loop, w, port);
    return w;
}

void watchdog_serving(watchdog *w, const std::string &addr, int port)
{
    std::lock_guard<std::mutex> lk(w->m);
    w->serving.insert(peer_key(addr, port));
}

void watchdog_done(watchdog *w, const std::string &addr, int port)
{
    std::string key = peer_key(addr, port);
    std::lock_guard<std::mutex> lk(w->m);
    w->serving.erase(key);
    w->done.insert(key);
}

void watchdog_stop(watchdog *w)
{
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> lk(w->m);
        w->stopping = true;
    }
    w->cv.notify_all();
    if (w->thread.joinable())
        w->thread.join();
    delete w;
}
