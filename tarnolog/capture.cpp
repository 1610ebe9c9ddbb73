#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "stream.h"

namespace {

// Seconds of signal the ring holds: far more than a disk or a network
// holds a write up, however slow.
const double kRingSeconds = 32;
// Frames a read takes at most (a period is about 10 ms).
const int kChunkFrames = 1024;

}  // namespace

struct capture {
    capture_spec spec;
    stream st;
    std::thread thread;
    std::mutex lock;
    std::deque<cap_chunk> ring;
    std::vector<std::vector<int32_t>> spare;    // buffers of chunks taken, for reuse
    long long queued = 0;       // frames in the ring
    long long limit = 0;        // frames the ring holds at most
    unsigned rate = 0;          // as first opened: a reopen asks for it again
    long long dropped = 0;      // frames the ring had no room for, not yet told
    long long batch = 0;        // frames in the ring that wake the metering loop
    int wake = -1;              // eventfd: a chunk came, or the thread ended
    int halt = -1;              // eventfd: stop reading
    bool ended = false;         // the thread is over: take no longer waits
};

namespace {

int open_card(capture *c)
{
    if (c->spec.stereo16)
        return stream_open(&c->st, c->spec.device.c_str());
    return stream_open_multi(&c->st, c->spec.device.c_str(), c->spec.channels, c->spec.rate);
}

void signal_fd(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Hands a chunk to the ring, or counts its frames lost when the ring is
// full. The metering loop is woken once some 50 ms of frames are in (it
// then takes them all; rows are timed by their frames, not by when they
// are taken), or at once for news.
void publish(capture *c, cap_chunk &&k)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (k.kind == CAP_FRAMES && c->queued + k.n > c->limit) {
            c->dropped += k.n + k.lost;
            c->spare.push_back(std::move(k.frames));
            return;
        }
        if (k.kind == CAP_FRAMES) {
            k.lost += c->dropped;
            c->dropped = 0;
            c->queued += k.n;
        }
        wake = k.kind != CAP_FRAMES || c->queued >= c->batch;
        c->ring.push_back(std::move(k));
    }
    if (wake)
        signal_fd(c->wake);
}

cap_chunk note(int kind, const std::string &text, double gap = 0)
{
    cap_chunk k;
    k.kind = kind;
    k.text = text;
    k.gap = gap;
    return k;
}

bool halted(const capture *c, int ms)
{
    pollfd p = {c->halt, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// After a failure: the device tried again once a second until it opens
// or the capture is halted. False when halted.
bool reopen(capture *c)
{
    double away = c->st.next_due / 1e9;
    std::string why = c->st.err;
    publish(c, note(CAP_FAILED, why));
    stream_close(&c->st);
    for (;;) {
        if (halted(c, 1000))
            return false;
        if (open_card(c) == 0)
            break;
        if (c->st.err != why)
            publish(c, note(CAP_STILL, c->st.err));
        why = c->st.err;
    }
    publish(c, note(CAP_BACK, "", c->st.next_due / 1e9 - away));
    return true;
}

// Frames a read takes: a period, so that a full ring's buffers hold
// about its frames and no more.
int chunk_frames(const capture *c)
{
    return std::max(1, std::min<int>(kChunkFrames, (int)c->st.period));
}

cap_chunk fresh_chunk(capture *c)
{
    cap_chunk k;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->spare.empty()) {
            k.frames = std::move(c->spare.back());
            c->spare.pop_back();
        }
    }
    size_t want = (size_t)chunk_frames(c) * c->spec.channels;
    if (k.frames.size() < want)
        k.frames.resize(want);
    return k;
}

void reader(capture *c)
{
    for (;;) {
        // Asked before every read: a source that always has frames (a
        // probe faster than its machine) never waits where the read would
        // see the halt.
        if (halted(c, 0))
            break;
        cap_chunk k = fresh_chunk(c);
        int n = stream_read32(&c->st, k.frames.data(), chunk_frames(c), c->halt, 2500, &k.lost);
        if (n == 0 && halted(c, 0))
            break;
        if (n < 0 && !reopen(c))
            break;
        if (n <= 0)
            continue;
        k.n = n;
        k.due = c->st.next_due / 1e9;
        publish(c, std::move(k));
    }
    std::lock_guard<std::mutex> g(c->lock);
    c->ended = true;
    signal_fd(c->wake);
}

}  // namespace

capture *capture_start(const capture_spec &spec, std::string *err)
{
    capture *c = new capture;
    c->spec = spec;
    if (open_card(c) != 0) {
        *err = c->st.err;
        delete c;
        return nullptr;
    }
    // Again after a fault at the rate the meter is set up for.
    c->spec.rate = c->rate = c->st.rate;
    c->limit = (long long)(kRingSeconds * c->st.rate);
    c->batch = c->st.rate / 20;
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->halt = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->thread = std::thread(reader, c);
    return c;
}

unsigned capture_rate(const capture *c)
{
    return c->rate;
}

int capture_channels(const capture *c)
{
    return c->spec.channels;
}

int capture_take(capture *c, cap_chunk *out, int stopfd, int timeout_ms)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(c->lock);
            if (!c->ring.empty()) {
                if (!out->frames.empty())
                    c->spare.push_back(std::move(out->frames));
                *out = std::move(c->ring.front());
                c->ring.pop_front();
                if (out->kind == CAP_FRAMES)
                    c->queued -= out->n;
                return 1;
            }
            if (c->ended)
                return 0;
        }
        pollfd p[2] = {{c->wake, POLLIN, 0}, {stopfd, POLLIN, 0}};
        int got = poll(p, stopfd >= 0 ? 2 : 1, timeout_ms);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || p[1].revents)
            return 0;
        uint64_t v;
        if (read(c->wake, &v, sizeof v) < 0) {
            // Another wake-up took it; the ring says what came.
        }
    }
}

void capture_halt(capture *c)
{
    if (!c->thread.joinable())
        return;
    signal_fd(c->halt);
    c->thread.join();
}

void capture_end(capture *c)
{
    if (!c)
        return;
    capture_halt(c);
    stream_close(&c->st);
    close(c->wake);
    close(c->halt);
    delete c;
}
