#include "qualitylog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cardclock.h"
#include "console.h"
#include "csvlog.h"
#include "mqttlink.h"
#include "polyphase.h"
#include "sampleunit.h"

namespace {

// The header is kept with the file because put_line may need it at a later write, not just after
// opening. The failing flag holds the outcome of the last write, so a lasting fault is told once
// and its end once.
struct qfile {
    std::string path, header;
    int fd = -1;
    bool failing = false;
};

// One measured voltage's analysis.
struct qvolt {
    std::string name, topic;    // its MQTT subtopic of the 10-minute values
    int channel = 0;
    double vpc = 0;             // volts per 16-bit count
    quality q;                  // set up once the nominal frequency is known
    double thd2 = 0;            // its rows' THD² since the last 10-minute value
    int nthd = 0;
    double thd40sq = 0;         // the same to order 40, from the rows' spectra
    int nthd40 = 0;
    double pending_plt = NAN;
    std::vector<float> pre;     // its samples until the analysis starts
    double dc = 0;              // what remains of the offset in its volts
    // What the web server reads, under the lock.
    unsigned long count[4] = {0, 0, 0, 0};     // by kind
    double pst = NAN;
};

struct qstate {
    logconf conf;
    bool running = false;
    bool ready = false;         // the nominal frequency is known
    double declared = 0, nominal = 0;
    double pre_wall = 0;        // the wall time of the first sample held in pre
    double upto = 0;            // the wall time of the end of the last feed
    // The measured voltages, made at the start and swapped in under the
    // lock: the web server's thread reads their names and counts under it.
    std::vector<qvolt> v;
    cardclock clock;            // one card, one clock, whatever its voltages
    // With several voltages, the polyphase events made of theirs.
    bool poly = false;
    qpoly pe;
    unsigned long poly_count[4] = {0, 0, 0, 0};     // by kind, under the lock
    long long frames = 0;       // fed and lost
    double rate = 0;            // of the frames fed
    std::vector<float> volts;
    qfile events, tenmin;

    // What the web server reads, under the lock.
    std::mutex m;
    double ppm = NAN;
    std::deque<std::string> recent_events;     // JSON, newest first
    std::deque<std::string> recent_tenmin;     // JSON, oldest first
};

// Allocated once and not destroyed at exit, so a thread still running then finds the mutex and the
// lists intact.
qstate &S = *new qstate;

void put_line(qfile &f, const std::string &line)
{
    if (f.fd < 0)
        return;
    std::string text = line;
    struct stat st;
    // The size is looked at before each write, so a file emptied while open gets its header again.
    // Header and row go out in one write. A pipe or device is not a regular file and gets no
    // header.
    if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        text = f.header + line;
    ssize_t n = write(f.fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as a full disk.
    int e = n == (ssize_t)text.size() ? 0 : n < 0 ? errno : ENOSPC;
    if (e && !f.failing)
        tell(1, "cannot write " + f.path + ": " + strerror(e) +
                    "; the file lacks what comes until it works again");
    else if (!e && f.failing)
        tell(0, "writing " + f.path + " works again");
    f.failing = e != 0;
}

// A file under another heading (an older version's columns) is set aside
// whole, NAME becoming NAME.YYYYmmddTHHMMSS, so that no line lands under
// the wrong one.
void set_aside_other(const std::string &path, const std::string &header)
{
    char buf[512];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    std::string head = n > 0 ? std::string(buf, (size_t)n) : "";
    if (head.empty() || head.compare(0, header.size(), header) == 0 ||
        head.find('\n') == std::string::npos)
        return;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, ".%Y%m%dT%H%M%S", &tm);
    if (rename(path.c_str(), (path + stamp).c_str()) != 0)
        tell(1, "cannot set " + path + " aside (its columns differ from this run's): " +
                    strerror(errno));
    else
        tell(0, "the columns of " + path + " differ from this run's; it is kept as " + path +
                    stamp + " and a new file begun");
}

int open_file(qfile &f, const std::string &path, const std::string &header)
{
    f.path = path;
    f.header = header;
    set_aside_other(path, header);
    f.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f.fd < 0) {
        tell(1, "cannot open " + path + ": " + file_open_error(path, errno));
        return 1;
    }
    return 0;
}

long long ms_of(double s)
{
    return (long long)std::llround(s * 1000);
}

// A CSV field to d decimals, empty when not measured.
std::string field(double v, int d)
{
    return fixed_or(v, d, "");
}

nlohmann::json jnum(double v, int d)
{
    return std::isfinite(v) ? nlohmann::json(rounded(v, d)) : nlohmann::json(nullptr);
}

// An event, a voltage's or a polyphase one, to every output; counted
// under count.
void put_event(const qual_event &e, unsigned long *count)
{
    put_line(S.events, events_csv_row(e));
    std::string j = event_json(e);
    if (!S.conf.o.host.empty())
        mqtt_push_message("event", j, false);
    std::lock_guard<std::mutex> g(S.m);
    count[e.kind & 3]++;
    S.recent_events.push_front(j);
    if (S.recent_events.size() > 100 * (S.v.size() + S.poly))
        S.recent_events.pop_back();
}

// The polyphase events judged since; all of those in progress with flush.
void poly_take(bool flush)
{
    if (!S.poly)
        return;
    if (flush) {
        qpoly_flush(&S.pe);
    } else {
        bool busy[QPOLY_PHASES];
        double upto[QPOLY_PHASES];
        for (int k = 0; k < S.pe.n; k++) {
            busy[k] = quality_busy(&S.v[(size_t)k].q);
            upto[k] = S.upto;
        }
        qpoly_tick(&S.pe, busy, upto);
    }
    qual_event e;
    while (qpoly_next(&S.pe, &e))
        put_event(e, S.poly_count);
}

void take(qvolt &V, const qual_out &o)
{
    // What the page and /api/quality keep: the last 100 events a voltage
    // (of all together) and a day of 10-minute values of each.
    if (o.type == QO_EVENT) {
        put_event(o.ev, V.count);
        if (S.poly)
            qpoly_event(&S.pe, (int)(&V - S.v.data()), o.ev);
        return;
    }
    if (o.type == QO_PLT) {
        V.pending_plt = o.value;
        return;
    }
    if (o.type != QO_10MIN)
        return;
    qual_thd thd = {V.nthd ? std::sqrt(V.thd2 / V.nthd) : NAN,
                    V.nthd40 ? std::sqrt(V.thd40sq / V.nthd40) : NAN};
    V.thd2 = V.thd40sq = 0;
    V.nthd = V.nthd40 = 0;
    double ppm = cardclock_ppm(&S.clock);
    // A Plt closes with the 10-minute value on the same tick: it comes
    // right after it, so the tick's line waits for it.
    double plt = V.pending_plt;
    V.pending_plt = NAN;
    put_line(S.tenmin, quality_csv_row(o, V.name.c_str(), thd, plt));
    std::string j = quality_json(o, V.name.c_str(), thd, plt, ppm);
    if (!S.conf.o.host.empty())
        mqtt_push_message(V.topic, j, true);
    std::lock_guard<std::mutex> g(S.m);
    if (std::isfinite(o.pst))
        V.pst = o.pst;
    S.recent_tenmin.push_back(j);
    if (S.recent_tenmin.size() > 144 * S.v.size())
        S.recent_tenmin.pop_front();
}

// Empties the queue of one voltage while holding one result back. A queue of 10-minute value, Plt,
// event is taken as Plt, 10-minute value, event, so that take finds the Plt pending when it writes
// the line.
void drain(qvolt &V)
{
    // A Plt is queued after the 10-minute value of its tick: look ahead.
    qual_out o, next;
    bool have = quality_next(&V.q, &o);
    while (have) {
        bool more = quality_next(&V.q, &next);
        if (o.type == QO_10MIN && more && next.type == QO_PLT) {
            take(V, next);
            take(V, o);
            // Both results held have been used up here, so a new one must be fetched; in the other
            // case the one looked at moves up.
            have = quality_next(&V.q, &o);
            continue;
        }
        take(V, o);
        o = next;
        have = more;
    }
}

bool q_wanted(const logconf &)
{
    return true;
}

int q_start(const logconf &c)
{
    S.conf = c;
    S.ready = false;
    S.rate = 0;
    S.frames = 0;
    std::vector<qvolt> v(c.voltages.size());
    for (size_t k = 0; k < c.voltages.size(); k++) {
        qvolt &V = v[k];
        V.name = c.voltages[k].name;
        V.topic = quality_topic(V.name, c.voltages.size());
        V.channel = c.voltages[k].channel;
        V.vpc = per_count(c.voltages[k].factor);
    }
    {
        // The web server may be reading them already.
        std::lock_guard<std::mutex> g(S.m);
        S.ppm = NAN;
        S.recent_events.clear();
        S.recent_tenmin.clear();
        S.v.swap(v);
        S.poly = false;
        std::fill(S.poly_count, S.poly_count + 4, 0);
    }
    S.running = true;
    if (open_file(S.events, beside(c.csv, "events.csv"), events_csv_header()) != 0 ||
        open_file(S.tenmin, beside(c.csv, "quality.csv"), quality_csv_header()) != 0)
        return 1;
    return 0;
}

// THD to order 40 (EN 50160's) of a spectrum's voltage, %; NaN without
// a fundamental.
double thd40_of(const logharm &h)
{
    double s = 0;
    for (int k = 1; k < 40 && k < LOG_NHARM; k++)
        s += (double)h.v[k] * h.v[k];
    return h.v[0] > 0 ? 100 * std::sqrt(s) / h.v[0] : NAN;
}

void q_put(const logrec &x, const logharm *h, const logstats &)
{
    // A row's voltage THD is of its voltage, or of the one that is derived from.
    int vi = x.circuit >= 0 && x.circuit < (int)S.conf.circuits.size()
                 ? S.conf.circuits[(size_t)x.circuit].voltage
                 : -1;
    if (vi >= 0 && vi < (int)S.v.size() && std::isfinite(x.v[Q_VTHD])) {
        S.v[(size_t)vi].thd2 += x.v[Q_VTHD] * x.v[Q_VTHD];
        S.v[(size_t)vi].nthd++;
    }
    double t40 = h && vi >= 0 && vi < (int)S.v.size() ? thd40_of(*h) : NAN;
    if (std::isfinite(t40)) {
        S.v[(size_t)vi].thd40sq += t40 * t40;
        S.v[(size_t)vi].nthd40++;
    }
}

void q_stop(int)
{
    if (S.ready) {
        // An event in progress ends with the run.
        for (qvolt &V : S.v) {
            quality_gap(&V.q);
            drain(V);
        }
        poly_take(true);
    }
    for (qfile *f : {&S.events, &S.tenmin})
        if (f->fd >= 0) {
            close(f->fd);
            f->fd = -1;
        }
    S.running = false;
}

// Voltage j's samples of the frames in volts: (sample / 65536 - offset) *
// vpc, as one multiply and add (no offset without offsets). False when its
// channel is not there.
bool to_volts(const qvolt &V, int j, const int32_t *frames, int n, int channels,
              const double *offsets, float *out)
{
    if (V.channel < 0 || V.channel >= channels)
        return false;
    const double a = V.vpc / sample_per_count, b = offsets ? offsets[j] * V.vpc : 0;
    const int32_t *f = frames + V.channel;
    for (int k = 0; k < n; k++)
        out[k] = (float)(f[(size_t)k * channels] * a - b);
    return true;
}

// The meter's offset is first guessed from one cycle, which a dip may
// cut, and then follows whole cycles' means with a weight of about two
// seconds: what its guess missed at the start (the held samples' own mean
// less it) is taken out too, less and less as the meter's catches up.
void settle_dc(qvolt &V, float *v, int n)
{
    V.dc *= std::exp(-n / (2 * S.rate));
    const float b = (float)V.dc;
    for (int k = 0; k < n; k++)
        v[k] -= b;
}

// The analysis starts from what was held, once its first half second
// tells the mains' frequency and, unless --declared gives it, the
// supply's class: false while it does not (no signal yet). The held
// samples are taken less the meter's offsets of now and what remains in
// their own mean.
bool start_analysis(const double *offsets, int nv)
{
    double hz = NAN, top = 0;
    for (int j = 0; j < nv; j++) {
        qvolt &V = S.v[(size_t)j];
        if (V.pre.empty())
            continue;
        double m = 0;
        for (float x : V.pre)
            m += x;
        V.dc = m / (double)V.pre.size() - offsets[j] * V.vpc;
        const float b = (float)(offsets[j] * V.vpc + V.dc);
        double s = 0;
        for (float &x : V.pre) {
            x -= b;
            s += (double)x * x;
        }
        double u = std::sqrt(s / (double)V.pre.size());
        if (u > top) {
            top = u;
            hz = qual_rough_hz(V.pre.data(), (int)V.pre.size(), S.rate, 0.1 * u);
        }
    }
    double cls = qual_declared_class(top);
    bool given = S.conf.o.declared > 0;
    if (!(hz > 40 && hz < 70) || (!given && cls == 0))
        return false;
    S.nominal = hz > 55 ? 60 : 50;
    S.declared = given ? S.conf.o.declared : cls;
    char what[200];
    snprintf(what, sizeof what,
             "power quality from the first sample: declared %g V (%s %.1f V measured), %g Hz "
             "mains",
             S.declared, given ? "--declared;" : "the nominal class of the", top, S.nominal);
    tell(0, what);
    for (qvolt &V : S.v)
        quality_init(&V.q, qual_conf{S.declared, S.nominal, S.rate, 0, V.name.c_str()});
    if (S.v.size() > 1 && S.v.size() <= QPOLY_PHASES) {
        const char *names[QPOLY_PHASES];
        for (size_t k = 0; k < S.v.size(); k++)
            names[k] = S.v[k].name.c_str();
        qpoly_init(&S.pe, names, (int)S.v.size(), S.nominal, S.declared);
        std::lock_guard<std::mutex> g(S.m);
        S.poly = true;
    }
    S.ready = true;
    for (qvolt &V : S.v) {
        if (!V.pre.empty())
            quality_put(&V.q, V.pre.data(), (int)V.pre.size(), S.pre_wall);
        drain(V);
        V.pre.clear();
        V.pre.shrink_to_fit();
    }
    return true;
}

// Until the analysis starts, each voltage's samples are held: its events
// count from the first sample. Half a second that starts nothing (no
// signal) is let go.
void hold(const int32_t *frames, int n, int channels, const double *offsets, int nv,
          double wall)
{
    // Timed from the newest read: the first reads' times are the least sure.
    size_t before = 0;
    for (const qvolt &V : S.v)
        before = std::max(before, V.pre.size());
    S.pre_wall = wall - (double)before / S.rate;
    for (int j = 0; j < nv; j++) {
        qvolt &V = S.v[(size_t)j];
        size_t at = V.pre.size();
        V.pre.resize(at + (size_t)n);
        if (!to_volts(V, j, frames, n, channels, nullptr, V.pre.data() + at))
            V.pre.clear();
    }
    size_t held = 0;
    for (const qvolt &V : S.v)
        held = std::max(held, V.pre.size());
    if ((double)held >= 0.5 * S.rate && !start_analysis(offsets, nv))
        for (qvolt &V : S.v)
            V.pre.clear();
}

}  // namespace

const sink quality_sink = {"quality", q_wanted, q_start, q_put, q_stop};

void qlog_feed(const int32_t *frames, int n, int channels, const double *offsets, int noffsets,
               double rate, double wall, double boot)
{
    if (!S.running)
        return;
    if (rate != S.rate) {
        S.rate = rate;
        cardclock_init(&S.clock, rate);
        S.frames = 0;
        for (qvolt &V : S.v)
            V.pre.clear();
    }
    S.frames += n;
    cardclock_feed(&S.clock, S.frames, boot);
    double ppm = cardclock_ppm(&S.clock);
    {
        std::lock_guard<std::mutex> g(S.m);
        S.ppm = ppm;
    }
    const int nv = std::min((int)S.v.size(), noffsets);
    if (!S.ready) {
        hold(frames, n, channels, offsets, nv, wall);
        return;
    }
    if (S.volts.size() < (size_t)n)
        S.volts.resize((size_t)n);
    for (int j = 0; j < nv; j++) {
        qvolt &V = S.v[(size_t)j];
        if (!to_volts(V, j, frames, n, channels, offsets, S.volts.data()))
            continue;
        settle_dc(V, S.volts.data(), n);
        quality_set_ppm(&V.q, ppm);
        quality_put(&V.q, S.volts.data(), n, wall);
        drain(V);
    }
    S.upto = wall + n / S.rate;
    poly_take(false);
}

void qlog_gap(long long lost)
{
    if (!S.running)
        return;
    if (lost > 0)
        S.frames += lost;
    for (qvolt &V : S.v)
        V.pre.clear();
    if (S.ready) {
        for (qvolt &V : S.v) {
            quality_gap(&V.q);
            drain(V);
        }
        poly_take(true);
    }
}

std::string events_csv_header(void)
{
    return "start,end,duration_s,kind,extreme_v,extreme_pct,voltage,extreme_voltage\n";
}

std::string events_csv_row(const qual_event &e)
{
    return iso_time(ms_of(e.start)) + "," + iso_time(ms_of(e.end)) + "," +
           field(e.end - e.start, 3) + "," + qual_kind_name(e.kind) + "," + field(e.extreme, 2) +
           "," + field(e.extreme_pct, 2) + "," + e.name + "," + e.at + "\n";
}

std::string quality_csv_header(void)
{
    return "start,end,voltage_v,frequency_min_hz,frequency_max_hz,voltage_thd_pct,pst,plt,"
           "flagged,seconds,voltage,voltage_thd40_pct\n";
}

std::string quality_csv_row(const qual_out &o, const char *name, const qual_thd &thd, double plt)
{
    return iso_time(ms_of(o.start)) + "," + iso_time(ms_of(o.end)) + "," + field(o.value, 3) +
           "," + field(o.fmin, 4) + "," + field(o.fmax, 4) + "," + field(thd.to50, 3) + "," +
           field(o.pst, 3) + "," + field(plt, 3) + "," + (o.flagged ? "1" : "0") + "," +
           field(o.seconds, 1) + "," + name + "," + field(thd.to40, 3) + "\n";
}

std::string event_json(const qual_event &e)
{
    nlohmann::ordered_json j;
    j["event_type"] = qual_kind_name(e.kind);
    j["start"] = iso_time(ms_of(e.start));
    j["end"] = iso_time(ms_of(e.end));
    j["duration_s"] = jnum(e.end - e.start, 3);
    j["extreme_v"] = jnum(e.extreme, 2);
    j["extreme_pct"] = jnum(e.extreme_pct, 2);
    j["voltage"] = e.name;
    j["extreme_voltage"] = e.at;
    return j.dump();
}

std::string quality_json(const qual_out &o, const char *name, const qual_thd &thd, double plt,
                         double ppm)
{
    nlohmann::ordered_json j;
    j["time"] = iso_time(ms_of(o.end));
    j["start"] = iso_time(ms_of(o.start));
    j["voltage_v"] = jnum(o.value, 3);
    j["frequency_min_hz"] = jnum(o.fmin, 4);
    j["frequency_max_hz"] = jnum(o.fmax, 4);
    j["voltage_thd_pct"] = jnum(thd.to50, 3);
    j["voltage_thd40_pct"] = jnum(thd.to40, 3);
    j["pst"] = jnum(o.pst, 3);
    j["plt"] = jnum(plt, 3);
    j["flagged"] = o.flagged;
    j["seconds"] = jnum(o.seconds, 1);
    j["card_clock_ppm"] = jnum(ppm, 1);
    j["voltage"] = name;
    return j.dump();
}

// Puts the name in the directory of the CSV: "data/log.csv" with "events.csv" gives
// "data/events.csv". A path without a slash gives the bare name, in the working directory.
std::string beside(const std::string &csv, const char *name)
{
    size_t slash = csv.rfind('/');
    return slash == std::string::npos ? std::string(name) : csv.substr(0, slash + 1) + name;
}

// Both q_start and quality_discovery take the topic from here, so the announced topic matches the
// published one. A lone voltage gets "quality", one of several "quality/" and its name.
std::string quality_topic(const std::string &name, size_t nvoltages)
{
    return nvoltages > 1 ? "quality/" + name : "quality";
}

std::vector<discovery_msg> quality_discovery(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix,
                                             const std::vector<std::string> &voltages)
{
    // The same device as the row's sensors.
    nlohmann::ordered_json device;
    device["identifiers"] = nlohmann::json::array({"tarnoke_" + nodeid});
    device["name"] = "tarnoke " + nodeid;
    device["model"] = "tarnolog";
    device["sw_version"] = "1.0";
    // default_entity_id (with the domain) for Home Assistant from 2026.4,
    // object_id for older ones.
    auto common = [&](nlohmann::ordered_json &j, const std::string &domain,
                      const std::string &key) {
        j["unique_id"] = nodeid + "_" + key;
        j["object_id"] = "tarnoke_" + nodeid + "_" + key;
        j["default_entity_id"] = domain + ".tarnoke_" + nodeid + "_" + key;
        j["availability_topic"] = prefix + "/status";
        j["payload_available"] = "online";
        j["payload_not_available"] = "offline";
        j["device"] = device;
    };
    std::vector<discovery_msg> out;
    nlohmann::ordered_json ev;
    ev["name"] = "Voltage event";
    ev["state_topic"] = prefix + "/event";
    ev["event_types"] = {"dip", "swell", "interruption"};
    common(ev, "event", "voltage_event");
    out.push_back({disc_prefix + "/event/" + nodeid + "/voltage_event/config", ev.dump()});
    // One voltage keeps the names it always had; several are told apart
    // by theirs.
    const bool several = voltages.size() > 1;
    for (const std::string &v : voltages) {
        std::string key = several ? "flicker_pst_" + v : "flicker_pst";
        nlohmann::ordered_json pst;
        pst["name"] = several ? "Flicker Pst " + v : "Flicker Pst";
        pst["state_topic"] = prefix + "/" + quality_topic(v, voltages.size());
        pst["value_template"] = "{{ value_json.pst }}";
        pst["state_class"] = "measurement";
        common(pst, "sensor", key);
        out.push_back({disc_prefix + "/sensor/" + nodeid + "/" + key + "/config", pst.dump()});
    }
    return out;
}

std::string qlog_metrics(const std::string &labels)
{
    std::lock_guard<std::mutex> g(S.m);
    std::string o;
    auto head = [&](const char *name, const char *type, const char *help) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    auto line = [&](const char *name, const std::string &l, double v) {
        char b[64];
        snprintf(b, sizeof b, "%.15g", v);
        o += std::string(name) + "{" + l + "} " + b + "\n";
    };
    auto of = [&](const qvolt &V) { return labels + ",voltage=\"" + V.name + "\""; };
    struct counter {
        const char *name, *help;
        int kind;
    } counters[] = {
        {"tarnoke_voltage_dips_total",
         "Voltage dips (below 90 % of declared, above 5 %) since the logger started.", QK_DIP},
        {"tarnoke_voltage_swells_total",
         "Voltage swells (above 110 % of declared) since the logger started.", QK_SWELL},
        {"tarnoke_voltage_interruptions_total",
         "Voltage interruptions (below 5 % of declared) since the logger started.",
         QK_INTERRUPTION},
    };
    for (const counter &c : counters) {
        head(c.name, "counter", c.help);
        for (const qvolt &V : S.v)
            line(c.name, of(V), (double)V.count[c.kind]);
        if (S.poly)
            line(c.name, labels + ",voltage=\"" + S.pe.name + "\"", (double)S.poly_count[c.kind]);
    }
    bool pst = false;
    for (const qvolt &V : S.v)
        pst = pst || std::isfinite(V.pst);
    if (pst) {
        head("tarnoke_flicker_pst", "gauge", "Short-term flicker severity of the last 10 minutes.");
        for (const qvolt &V : S.v)
            if (std::isfinite(V.pst))
                line("tarnoke_flicker_pst", of(V), V.pst);
    }
    if (std::isfinite(S.ppm)) {
        head("tarnoke_card_clock_ppm", "gauge",
             "The sound card's sample rate against the system clock, ppm (positive: fast).");
        line("tarnoke_card_clock_ppm", labels, S.ppm);
    }
    return o;
}

std::string qlog_json(void)
{
    std::lock_guard<std::mutex> g(S.m);
    std::string o = "{\"declared\":" + fixed_or(S.ready ? S.declared : NAN, 1, "null");
    o += ",\"events\":[";
    for (size_t k = 0; k < S.recent_events.size(); k++)
        o += (k ? "," : "") + S.recent_events[k];
    o += "],\"tenmin\":[";
    for (size_t k = 0; k < S.recent_tenmin.size(); k++)
        o += (k ? "," : "") + S.recent_tenmin[k];
    o += "]}";
    return o;
}
