#include "pipeline.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <poll.h>

#include "circuitset.h"
#include "console.h"
#include "csvlog.h"
#include "harmonics.h"
#include "httpd.h"
#include "mqttlink.h"
#include "push.h"
#include "qualitylog.h"
#include "status.h"

namespace {

// The sinks, in the order a record reaches them: the file first, so that
// a row is kept before it is sent anywhere; the upload reads it back from
// there. They stop in the reverse order, after the quality meter has
// ended an event under way at the stop.
const sink *const sinks[] = {&csv_sink, &push_sink, &mqtt_sink, &http_sink, &console_sink};
const int nsinks = sizeof sinks / sizeof sinks[0];
bool running[nsinks];

double clock_s(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// The wall clock less the boot clock. A read taken apart by a preemption
// between the two clocks would stamp rows early by its length (a busy box
// stamps a row a millisecond before its slot): the boot clock is read on
// both sides of the wall clock and the tightest of a few pairs is kept.
double wall_less_boot(void)
{
    double best = 1e9, off = 0;
    for (int k = 0; k < 4; k++) {
        double b0 = clock_s(CLOCK_BOOTTIME), w = clock_s(CLOCK_REALTIME);
        double b1 = clock_s(CLOCK_BOOTTIME);
        if (b1 - b0 < best) {
            best = b1 - b0;
            off = w - (b0 + b1) / 2;
        }
        if (best < 20e-6)
            break;
    }
    return off;
}

bool signalled(int sigfd, int ms)
{
    pollfd p = {sigfd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Tells once per episode which input reaches full scale, and when it is
// back under it: a clipped current or voltage reads low.
void tell_clipping(run &r, const cm_row *rows)
{
    uint32_t now = 0;
    for (int n = 0; n < r.m.nrows; n++)
        now |= rows[n].clipch;
    for (int ch = 0; ch < CM_MAXCH; ch++) {
        uint32_t bit = 1u << ch;
        if (!((now ^ r.clipping) & bit))
            continue;
        std::string name = (size_t)ch < r.chname.size() ? r.chname[(size_t)ch] : "";
        std::string what =
            "input " + std::to_string(ch + 1) + (name.empty() ? "" : " (" + name + ")");
        if (now & bit)
            tell(1, what + " is at full scale: its readings are low while it clips (turn its "
                           "gain down, or a CT of a higher rating)");
        else
            tell(0, what + " is back under full scale");
    }
    r.clipping = now;
}

// Turns the meter's rows (one per circuit, then the mains sum) into log
// rows and hands each to every sink.
void emit(run &r, const logconf &c, const cm_row *rows, double wall_end)
{
    r.stats.rows++;
    r.stats.gap_total += rows[0].gap;
    tell_clipping(r, rows);
    board_set(B_ROWS, (double)r.stats.rows);
    board_set(B_GAP, r.stats.gap_total);
    for (int n = 0; n < r.m.nrows; n++) {
        const cm_row &mr = rows[n];
        rowstate &st = r.rows[(size_t)n];
        meter_values v = cm_read(&r.m, mr);
        st.e_in += mr.e_in / 3.6e6;
        st.e_out += mr.e_out / 3.6e6;
        st.run_e += mr.e_in - mr.e_out;
        st.run_t += mr.seconds;

        logrec x;
        for (double &q : x.v)
            q = NAN;
        x.circuit = n;
        x.ms = (long long)std::llround(wall_end * 1000);
        x.v[Q_POWER] = v.power;
        x.v[Q_VOLTAGE] = v.vrms;
        x.v[Q_CURRENT] = v.irms;
        x.v[Q_APPARENT] = v.apparent;
        x.v[Q_PF] = v.pf;
        x.v[Q_FREQ] = v.freq;
        x.v[Q_ENERGY] = st.e_in;
        x.v[Q_POWER_MIN] = v.pmin;
        x.v[Q_POWER_MAX] = v.pmax;
        x.v[Q_GAP] = mr.gap;
        x.v[Q_ENERGY_EXPORT] = c.o.signed_ ? st.e_out : NAN;
        x.v[Q_VTHD] = v.vthd;
        x.v[Q_ITHD] = v.ithd;
        x.v[Q_DPF] = v.dpf;
        x.v[Q_CLIPPED] = mr.clipped;
        logharm h;
        h.ms = x.ms;
        h.circuit = n;
        std::copy(v.vh, v.vh + LOG_NHARM, h.v);
        std::copy(v.ih, v.ih + LOG_NHARM, h.i);
        const logharm *hp = mr.hwin > 0 ? &h : nullptr;
        qlog_row(x, hp);
        for (int s = 0; s < nsinks; s++)
            if (running[s])
                sinks[s]->put(x, hp, r.stats);
    }
}

// A power-quality record to every sink that keeps them.
void put_quality(const logqual &q)
{
    for (int s = 0; s < nsinks; s++)
        if (running[s] && sinks[s]->quality)
            sinks[s]->quality(q);
}

// The capture's state to every sink that tells it.
void put_state(const logstate &st)
{
    for (int s = 0; s < nsinks; s++)
        if (running[s] && sinks[s]->state)
            sinks[s]->state(st);
}

// The capture's news other than frames, told in their place among them.
// -1 to go on, or the exit status.
int capture_news(run &r, const cap_chunk &k)
{
    switch (k.kind) {
    case CAP_FAILED:
        put_state({CAPTURE_FAILED, k.text, 0, r.stats.rows > 0});
        // A card that fails before a first row is not one to wait for.
        if (r.stats.rows == 0)
            return EXIT_CAPTURE;
        r.up = false;
        board_set(B_CAPTURE_UP, 0);
        return -1;
    case CAP_STILL:
        put_state({CAPTURE_STILL, k.text, 0, true});
        return -1;
    case CAP_BACK:
        // The time away is a gap: it is told, never filled in.
        cm_gap(&r.m, k.gap);
        qlog_gap(0);
        put_state({CAPTURE_BACK, "", k.gap, false});
        return -1;
    }
    return -1;
}

// Power quality on each measured voltage, with the meter's estimate of
// its offset.
void feed_quality(run &r, const cap_chunk &k, double rate)
{
    static double off[CM_MAXCH];
    int nv = 0;
    for (size_t v = 0; v < r.m.conf.voltages.size() && nv < CM_MAXCH; v++)
        if (r.m.conf.voltages[v].channel >= 0)
            off[nv++] = r.m.vs[v].off;
    qlog_feed(k.frames.data(), k.n, r.m.conf.channels, off, nv, rate,
              r.wall - (double)k.n / rate, r.now);
}

// Ends the rows whose slots the frames reached. 0 when the duration is
// over, else -1.
int end_rows(run &r, const logconf &c, double rate)
{
    const double ival = c.o.interval;
    for (;;) {
        double due = r.start + r.k * ival;
        long long cut = r.m.fin + (long long)std::floor((due - r.now) * rate);
        if (!cm_next_row(&r.m, cut, r.out.data()))
            return -1;
        double behind = (double)(r.m.fin - r.out[0].end) / rate;
        emit(r, c, r.out.data(), r.wall - behind);
        double end = r.now - behind;
        if (ival > 0) {
            // The next row is due at the next slot; a row that ended
            // past later slots (the device was away) took them in.
            r.k++;
            while (r.start + r.k * ival <= end)
                r.k++;
        }
        if (c.o.duration > 0 &&
            (ival > 0 ? (r.k - 1) * ival >= c.o.duration - 1e-9 : end - r.start >= c.o.duration))
            return 0;
    }
}

// Meters a chunk of frames. 0 when the duration is over, else -1.
int meter_frames(run &r, const logconf &c, const cap_chunk &k)
{
    const double rate = r.m.conf.rate;
    // Times of frames come from the stream: it knows when the next frame
    // is recorded, on the boot clock, which runs on through a suspend as
    // the signal does; the wall clock is read beside it.
    r.now = k.due;
    r.wall = r.now + wall_less_boot();
    if (r.first) {
        r.start = r.now - (double)k.n / rate;
        r.first = false;
    }
    if (!r.up) {
        r.up = true;
        board_set(B_CAPTURE_UP, 1);
    }
    // A run with a duration ends on time even when the rows stall.
    if (c.o.duration > 0 && r.now - r.start > c.o.duration + 2 * std::max(c.o.interval, 0.5))
        return 0;
    if (k.lost > 0) {
        double g = (double)k.lost / rate;
        cm_gap(&r.m, g);
        qlog_gap(k.lost);
        put_state({CAPTURE_LOST, "", g, false});
    }
    cm_put(&r.m, k.frames.data(), k.n);
    feed_quality(r, k, rate);
    return end_rows(r, c, rate);
}

// Takes the capture's frames and news and ends rows on their slots until
// the duration is over or a signal comes. At a signal the capture stops
// and what it holds is metered still; the rows in progress are kept,
// shorter: every cycle measured reaches the registers. 0, or the exit
// status.
int meter_loop(run &r, const logconf &c, int sigfd)
{
    cap_chunk k;
    bool stopping = false;
    for (;;) {
        if (!stopping && signalled(sigfd, 0)) {
            capture_halt(r.cap);
            stopping = true;
        }
        if (capture_take(r.cap, &k, stopping ? -1 : sigfd, stopping ? 0 : 1000) == 0) {
            if (!stopping)
                continue;
            while (cm_flush(&r.m, r.out.data()))
                emit(r, c, r.out.data(),
                     r.wall - (double)(r.m.fin - r.out[0].end) / r.m.conf.rate);
            return 0;
        }
        int st = k.kind == CAP_FRAMES ? meter_frames(r, c, k) : capture_news(r, k);
        if (st >= 0)
            return st;
    }
}

}  // namespace

// Starts the sinks in their order. 0, or the exit status of the first
// that can't start.
int start_sinks(const logconf &c)
{
    for (int s = 0; s < nsinks; s++) {
        if (!sinks[s]->wanted(c))
            continue;
        int status = sinks[s]->start(c);
        running[s] = status == 0;
        if (status != 0)
            return status;
    }
    return 0;
}

void stop_sinks(int status)
{
    for (int s = nsinks - 1; s >= 0; s--)
        if (running[s])
            sinks[s]->stop(status);
}

// Opens the capture, sets the meter up at the card's rate and meters
// until the end. 0, or the exit status.
int capture_and_meter(run &r, const logconf &c, cm_conf mc, const circuits_conf &cc,
                      int sigfd)
{
    std::string err;
    // Planned before the capture starts: the card records from its open.
    harm_plan *plan = harm_plan_make();
    if (!plan)
        tell(1, "the FFT library could not plan the harmonics; the rows go without them");
    int status = 0;
    qlog_start(c, put_quality);
    r.cap = capture_start(r.spec, &err);
    if (!r.cap) {
        put_state({CAPTURE_FAILED, err, 0, false});
        status = EXIT_CAPTURE;
    } else {
        // The card's rate sets the delays in samples.
        if (!c.o.circuits.empty())
            mc = circuits_meter(cc, capture_rate(r.cap), r.spec.channels);
        mc.sign = c.o.signed_;
        mc.every = c.o.interval > 0 ? 0 : 10;
        if (cm_init(&r.m, mc, &err) != 0) {
            tell(1, "cannot meter this set-up: " + err);
            status = 1;
        }
    }
    if (status == 0) {
        r.out.resize((size_t)r.m.nrows);
        cm_harmonics(&r.m, plan);
        r.k = 1;
        status = meter_loop(r, c, sigfd);
    }
    // An event under way at the stop ends with the run, before the
    // outputs that carry it stop.
    qlog_end();
    capture_end(r.cap);
    r.cap = nullptr;
    if (plan)
        harm_plan_free(plan);
    return status;
}
