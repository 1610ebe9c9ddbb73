// The web server's gate: it accepts the connections itself, holds each
// without a thread until its request's header is in (or time is up), and
// hands it to the pool for what it asks: /metrics and the small answers
// have workers of their own, so idle or slow clients never hold a scrape.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "httpstate.h"

namespace {

// The small answers, served by workers of their own.
const char *const QUICK_PATHS[] = {"/metrics", "/api/latest", "/api/columns", "/api/harmonics"};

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
    if (!pool->try_enqueue([fd] { (web->svr.*process_socket)(fd); }))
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

}  // namespace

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


