#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pcmformat.h"

namespace {

// An input silent this long is dead (a card whose clock stopped, a
// plug-in that never delivers).
const long long kDeadNs = 2000000000LL;
// Faults recovered in one read before the device counts as failed: a
// stream that overruns again the moment it starts would loop for ever.
const int kMaxRestarts = 5;
// How long such a stream is watched for its device going: a USB card's
// unplugging fails its transfers, so that the stream overruns at every
// start, for a moment before the handle says the device is gone. Looked
// at every kWatchMs.
const long long kWatchNs = 400000000LL;
const int kWatchMs = 20;
// A source is faster than real time when it has recorded more than this
// many times the rate, measured over at least kMeasureNs of the boot clock
// from a start (long enough that a device whose pointer moves a period or
// a shared capture's slave period at a time cannot look fast), or sooner
// when it has recorded a whole ring more than that: no card's pointer
// runs ahead by a ring. At speed 8 that is after 0.6 s of signal, before
// a logger's first row of 1 s is due.
const double kFast = 1.5;
const long long kMeasureNs = 250000000LL;

// alsa-lib's last message in this thread: the reason behind its bare
// error codes (a plug-in's complaint, an unknown device name).
thread_local char alsamsg[200];

void keep(const char *, int, const char *, int err, const char *fmt, ...)
{
    char text[sizeof alsamsg];
    va_list ap;
    va_start(ap, fmt);
    alsa_message_line(text, sizeof text, err, fmt, ap);
    va_end(ap);
    snprintf(alsamsg, sizeof alsamsg, "%s", text);
}

// The message into s->err, with alsa-lib's own words (if it said anything
// during this call) in brackets; -1 for the caller to return.
int fail(stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(stream *s, const char *fmt, ...)
{
    char text[sizeof s->err];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A reason too long for the line is cut; the bracket stays closed.
    int n = alsamsg[0] ? snprintf(s->err, sizeof s->err, "%s (ALSA: %s)", text, alsamsg)
                       : snprintf(s->err, sizeof s->err, "%s", text);
    if (n >= (int)sizeof s->err && alsamsg[0])
        memcpy(s->err + sizeof s->err - 2, ")", 2);
    return -1;
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// ns of signal in n frames at rate; exact for any count of a run.
long long frames_ns(unsigned long long n, unsigned rate)
{
    return (long long)((n / rate) * 1000000000ULL + (n % rate) * 1000000000ULL / rate);
}

// The device's format, period and ring (16-bit stereo at 44100 Hz unless
// multi: then s->channels at s->rate, 0 for the card's preference); 0, or
// ALSA's error with what the device offers instead in detail.
int setup(stream *s, bool multi, char *detail, size_t size)
{
    snd_pcm_t *pcm = s->pcm;
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    int err;

    if (multi)
        err = pcm_set_multi(pcm, hw, s->channels, &s->rate, &s->format, detail, size);
    else
        err = pcm_set_stereo16(pcm, hw, STREAM_RATE, detail, size);
    if (err < 0)
        return err;
    // A period of about 10 ms wakes the reader often enough to stay fresh
    // and seldom enough to cost nothing; half a second of ring rides out a
    // reader held up by a slow disk or network. Both are wishes: the
    // device rounds them to what it can.
    unsigned period = 10000, buffer = 500000;
    if ((err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, NULL)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, NULL)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0)
        return err;

    snd_pcm_uframes_t psize = 0, bsize = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw, &psize, NULL)) < 0 ||
        (err = snd_pcm_hw_params_get_buffer_size(hw, &bsize)) < 0)
        return err;
    s->period = psize ? (unsigned)psize : 1;
    s->buffer = (unsigned)bsize;
    // Woken once a whole period is in; started by hand, so that the start's
    // time is known.
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, s->period)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, bsize + 1)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return err;
    return 0;
}

// The PCM's poll descriptors, and a last slot for the stop descriptor.
int describe(stream *s)
{
    int n = snd_pcm_poll_descriptors_count(s->pcm);
    if (n <= 0)
        return n < 0 ? n : -EIO;
    s->pfd.assign((size_t)n + 1, pollfd{-1, 0, 0});
    int got = snd_pcm_poll_descriptors(s->pcm, s->pfd.data(), (unsigned)n);
    if (got <= 0 || got > n)
        return got < 0 ? got : -EIO;
    s->pfd.resize((size_t)got + 1);
    return 0;
}

// Starts the stream; the first frame is recorded from now. A fast
// source's signal clock is set by the caller.
int start(stream *s)
{
    long long before = now_ns();
    int err = snd_pcm_start(s->pcm);
    if (err < 0)
        return err;
    s->started = before;
    s->due_boot = s->last_news = now_ns();
    s->since_start = 0;
    if (!s->fast)
        s->next_due = s->base = s->due_boot;
    return 0;
}

// The source's speed from what it recorded since the start (delivered and
// left in the ring); once fast, for the rest of the open.
void measure(stream *s, long long t, long long left)
{
    long long el = t - s->started;
    double recorded = (double)(s->since_start + (unsigned long long)left);
    double real = (double)el * 1e-9 * s->rate;  // frames a card records in el
    if (!s->fast && (recorded > kFast * real + s->buffer || (el >= kMeasureNs && recorded > kFast * real)))
        s->fast = true;
    if (s->fast && el > 0)
        s->speed = recorded / real;
}

// A stream stopped by a fault as the error a read would give: some
// plug-ins report the state but not the error in their avail.
snd_pcm_sframes_t fault_of(snd_pcm_state_t state, snd_pcm_sframes_t avail)
{
    switch (state) {
    case SND_PCM_STATE_XRUN:
        return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
        return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
        return -ENODEV;
    default:
        return avail;
    }
}

// The next frame's time after a read of got frames. A fast source's
// follows its frames. Until it is known to be fast, the boot clock's,
// except that the first read after a start is taken at its frames when
// they are more than the boot clock allows (a source that began fast; on
// a card the two differ by the pointer's granularity, either way), the
// clock then waiting for the boot clock to catch up: so a reader that
// marks its start at the first read marks it right at any speed.
long long next_due(const stream *s, unsigned long long got)
{
    long long by_frames = s->base + frames_ns(s->since_start, s->rate);
    if (s->fast)
        return by_frames;
    long long due = s->due_boot;
    if (s->since_start == got)
        due = std::max(due, by_frames);
    return std::max(due, s->next_due);
}

// After an overrun (-EPIPE) or a suspend (-ESTRPIPE): the stream running
// again, and the frames between the last one delivered and the restart
// added to *lost. A suspended stream is prepared anew rather than resumed:
// a card that resumes keeps the frames of before the sleep in its ring and
// does not say when the first one after it was recorded; a fresh start does.
int restart(stream *s, long long *lost)
{
    long long from_boot = s->due_boot, from_signal = s->next_due;
    int err = snd_pcm_prepare(s->pcm);
    if (err < 0 || (err = start(s)) < 0)
        return err;
    long long d = s->due_boot - from_boot;
    if (!s->fast) {
        *lost += stream_frames_at(d, s->rate);
        return 0;
    }
    // A fast source lost its speed's worth of frames for each second away,
    // and the signal clock moves on by them.
    long long n = d > 0 ? std::llround(d * 1e-9 * s->rate * s->speed) : 0;
    *lost += n;
    s->next_due = s->base = from_signal + frames_ns((unsigned long long)n, s->rate);
    return 0;
}

// A stream that overruns again as soon as it starts, restarted every
// kWatchMs for up to kWatchNs while it overruns at once: 1 once its device
// turns out gone (its state says so, or a call fails with -ENODEV), 0 when
// it is still there (running, or overrunning still at the end), 2 when the stop descriptor is readable (the stream running again),
// -1 with s->err when a call fails otherwise.
int watch_for_unplug(stream *s, int stopfd, long long *lost)
{
    const char *name = s->device.c_str();
    const long long until = now_ns() + kWatchNs;
    for (;;) {
        if (snd_pcm_state(s->pcm) == SND_PCM_STATE_DISCONNECTED)
            return 1;
        int err = restart(s, lost);
        if (err >= 0) {
            snd_pcm_sframes_t avail = snd_pcm_avail(s->pcm);
            if (avail >= 0)
                avail = fault_of(snd_pcm_state(s->pcm), avail);
            // Running: the device is there, and its overruns were its own.
            if (avail >= 0)
                return 0;
            err = (int)avail;
        }
        if (err == -ENODEV)
            return 1;
        if (err < 0 && err != -EPIPE && err != -ESTRPIPE)
            return fail(s, "Sound input \"%s\" failed while recording: %s", name, snd_strerror(err));
        long long left = until - now_ns();
        if (left <= 0)
            return 0;
        pollfd stop{stopfd, POLLIN, 0};
        if (poll(&stop, 1, (int)std::min<long long>(kWatchMs, (left + 999999LL) / 1000000LL)) < 0) {
            if (errno == EINTR)
                continue;
            return fail(s, "Sound input \"%s\" cannot be polled: %s", name, strerror(errno));
        }
        if (stop.revents & POLLNVAL)
            return fail(s, "Sound input \"%s\": the stop descriptor %d is not open", name, stopfd);
        if (stop.revents)
            return 2;
    }
}

// After a fault (avail, -EPIPE or -ESTRPIPE) in a read: 1 with the stream
// running again, 0 for the read to return 0 (stopped), -1 with s->err. A
// stream that overruns again as soon as it starts is told as a device
// gone when it turns out to be one.
int recover(stream *s, snd_pcm_sframes_t avail, int *restarts, int stopfd, long long *lost)
{
    const char *name = s->device.c_str();
    if (++*restarts <= kMaxRestarts) {
        int err = restart(s, lost);
        if (err < 0)
            return fail(s, "Sound input \"%s\" failed while recording: %s", name, snd_strerror(err));
        return 1;
    }
    int gone = watch_for_unplug(s, stopfd, lost);
    if (gone < 0 || gone == 2)
        return gone < 0 ? -1 : 0;
    if (gone == 1)
        return fail(s, "Sound input \"%s\" failed while recording: %s", name, snd_strerror(-ENODEV));
    return fail(s, "Sound input \"%s\" overruns again as soon as it starts: %s", name,
                snd_strerror((int)avail));
}

} // namespace

long long stream_frames_at(long long ns, unsigned rate)
{
    if (ns <= 0 || rate == 0)
        return 0;
    return (ns / 1000000000LL) * rate + ((ns % 1000000000LL) * rate + 500000000LL) / 1000000000LL;
}

long long stream_frames_in(long long ns)
{
    return stream_frames_at(ns, STREAM_RATE);
}

namespace {

// stream_open and stream_open_multi: channels and rate are the multi
// stream's wishes.
int open_as(stream *s, const char *device, bool multi, int channels, unsigned rate)
{
    stream_close(s);
    s->device = device && *device ? device : "default";
    s->err[0] = '\0';
    s->frames = 0;
    s->period = s->buffer = 0;
    s->channels = multi ? (unsigned)channels : 2;
    s->rate = multi ? rate : (unsigned)STREAM_RATE;
    s->format = SND_PCM_FORMAT_S16_LE;
    s->fast = false;
    s->speed = 1.0;
    snd_lib_error_set_handler(keep);
    alsamsg[0] = '\0';
    const char *name = s->device.c_str();
    if (multi && (channels < 2 || channels > 32))
        return fail(s, "Sound input \"%s\": %d channels asked for; 2 to 32 can be recorded", name,
                    channels);

    int err = snd_pcm_open(&s->pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        s->pcm = nullptr;
        return fail(s, "Cannot open sound input \"%s\": %s", name, snd_strerror(err));
    }
    char detail[80];
    if ((err = setup(s, multi, detail, sizeof detail)) < 0) {
        if (!multi)
            fail(s, "Sound input \"%s\" cannot record %d Hz 16-bit stereo: %s%s%s", name,
                 STREAM_RATE, snd_strerror(err), detail[0] ? "; " : "", detail);
        else if (rate)
            fail(s, "Sound input \"%s\" cannot record %d channels at %u Hz: %s%s%s", name,
                 channels, rate, snd_strerror(err), detail[0] ? "; " : "", detail);
        else
            fail(s, "Sound input \"%s\" cannot record %d channels at 48000, 44100 or 96000 Hz: %s%s%s",
                 name, channels, snd_strerror(err), detail[0] ? "; " : "", detail);
        stream_close(s);
        return -1;
    }
    if ((err = describe(s)) < 0) {
        fail(s, "Sound input \"%s\" cannot be polled: %s", name, snd_strerror(err));
        stream_close(s);
        return -1;
    }
    if ((err = start(s)) < 0) {
        fail(s, "Cannot start sound input \"%s\": %s", name, snd_strerror(err));
        stream_close(s);
        return -1;
    }
    return 0;
}

// The reads' common part: up to max frames as the card gives them into
// buf. The caller has cleared *lost and alsamsg and checked the stream.
int read_frames(stream *s, void *buf, int max, int stopfd, int timeout_ms, long long *lost)
{
    const char *name = s->device.c_str();

    const long long deadline = timeout_ms >= 0 ? now_ns() + timeout_ms * 1000000LL : -1;
    const nfds_t n = s->pfd.size() - 1;
    s->pfd[n] = pollfd{stopfd, POLLIN, 0};
    bool woke = false;  // the device said it has frames
    int restarts = 0;

    for (;;) {
        snd_pcm_sframes_t avail = snd_pcm_avail(s->pcm);
        long long t = now_ns();
        if (avail >= 0)
            avail = fault_of(snd_pcm_state(s->pcm), avail);
        // A whole period at once; less only when the device woke us with it.
        if (avail >= (snd_pcm_sframes_t)s->period || (woke && avail > 0)) {
            snd_pcm_sframes_t got = snd_pcm_readi(s->pcm, buf, std::min<snd_pcm_sframes_t>(avail, max));
            if (got > 0) {
                // The frames left in the ring were recorded after the last
                // one read: the next one is theirs.
                long long left = avail - got;
                s->since_start += (unsigned long long)got;
                s->due_boot = s->fast ? t - std::llround(left * 1e9 / (s->rate * s->speed))
                                      : t - left * 1000000000LL / s->rate;
                measure(s, t, left);
                s->next_due = next_due(s, (unsigned long long)got);
                s->last_news = t;
                s->frames += (unsigned long long)got;
                return (int)got;
            }
            avail = got;
        }
        if (avail == -EPIPE || avail == -ESTRPIPE) {
            int r = recover(s, avail, &restarts, stopfd, lost);
            if (r <= 0)
                return r;
            woke = false;
            continue;
        }
        if (avail < 0 && avail != -EAGAIN)
            return fail(s, "Sound input \"%s\" failed while recording: %s", name,
                        snd_strerror((int)avail));

        // Nothing yet: sleep until the device, the stop descriptor, the
        // caller's timeout or the dead-input bound.
        long long now = now_ns();
        if (now - s->last_news > kDeadNs)
            return fail(s, "Sound input \"%s\" stopped delivering: no sound for %.1f s", name,
                        (now - s->last_news) / 1e9);
        if (deadline >= 0 && now >= deadline)
            return 0;
        long long until = s->last_news + kDeadNs + 1000000LL;
        if (deadline >= 0 && deadline < until)
            until = deadline;
        int ms = (int)((until - now + 999999LL) / 1000000LL);
        if (poll(s->pfd.data(), n + 1, ms) < 0) {
            if (errno == EINTR)
                continue;
            return fail(s, "Sound input \"%s\" cannot be polled: %s", name, strerror(errno));
        }
        if (s->pfd[n].revents & POLLNVAL)
            return fail(s, "Sound input \"%s\": the stop descriptor %d is not open", name, stopfd);
        if (s->pfd[n].revents)
            return 0;
        // What the device's descriptors mean; a fault shows in the next avail.
        unsigned short rev = 0;
        int err = snd_pcm_poll_descriptors_revents(s->pcm, s->pfd.data(), (unsigned)n, &rev);
        if (err < 0)
            return fail(s, "Sound input \"%s\" cannot be polled: %s", name, snd_strerror(err));
        woke = (rev & POLLIN) != 0;
    }
}

} // namespace

int stream_open(stream *s, const char *device)
{
    return open_as(s, device, false, 2, STREAM_RATE);
}

int stream_open_multi(stream *s, const char *device, int channels, unsigned rate)
{
    return open_as(s, device, true, channels, rate);
}

namespace {

// The checks both reads make first; 0 to go on.
int check_read(stream *s, const void *buf, int max, long long **lost, long long *unused)
{
    if (!*lost)
        *lost = unused;
    **lost = 0;
    alsamsg[0] = '\0';
    const char *name = s->device.empty() ? "default" : s->device.c_str();
    if (!s->pcm)
        return fail(s, "Sound input \"%s\" is not open", name);
    if (!buf || max <= 0)
        return fail(s, "Sound input \"%s\": no room to read into (%d frames)", name, max);
    return 0;
}

} // namespace

int stream_read(stream *s, int16_t *buf, int max, int stopfd, int timeout_ms, long long *lost)
{
    long long unused;
    if (check_read(s, buf, max, &lost, &unused) < 0)
        return -1;
    if (s->channels != 2 || s->format != SND_PCM_FORMAT_S16_LE)
        return fail(s, "Sound input \"%s\" records %u channels of %s: read it in 32 bits", s->device.c_str(),
                    s->channels, snd_pcm_format_name(s->format));
    return read_frames(s, buf, max, stopfd, timeout_ms, lost);
}

int stream_read32(stream *s, int32_t *buf, int max, int stopfd, int timeout_ms, long long *lost)
{
    long long unused;
    if (check_read(s, buf, max, &lost, &unused) < 0)
        return -1;
    if (s->format == SND_PCM_FORMAT_S32_LE) {
        // In place: little-endian to the machine's order (nothing to do on
        // most machines, and the compiler makes it a plain copy).
        int n = read_frames(s, buf, max, stopfd, timeout_ms, lost);
        if (n > 0)
            pcm_to_s32(s->format, buf, buf, (size_t)n * s->channels);
        return n;
    }
    size_t bytes = (size_t)snd_pcm_format_physical_width(s->format) / 8 * s->channels;
    if (s->raw.size() < bytes * (size_t)max)
        s->raw.resize(bytes * (size_t)max);
    int n = read_frames(s, s->raw.data(), max, stopfd, timeout_ms, lost);
    if (n > 0)
        pcm_to_s32(s->format, s->raw.data(), buf, (size_t)n * s->channels);
    return n;
}

void stream_close(stream *s)
{
    if (!s->pcm)
        return;
    // The stream is over either way: a device that vanished fails these
    // too, and has nothing more to say.
    snd_pcm_drop(s->pcm);
    snd_pcm_close(s->pcm);
    s->pcm = nullptr;
    s->pfd.clear();
}
