// Power quality through the real logger on the virtual probe: a dip of
// the probe's voltage (to 60 % for 120 ms, every 5 s of the wall clock)
// lands in events.csv, on PREFIX/event of a real broker and in /metrics'
// counter; the rows' energy still is the true integral. And the texts
// each output is made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <atomic>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "qualitylog.h"

namespace {

const double vfact = 0.0271, curfact = 0.0005;
const double p_full = 12000.0 * 5000 / 2 * std::cos(25 * M_PI / 180) * vfact * curfact;
const double period = 5, dip_from = 4.88, dip_to = 5.0, level = 0.6;

// A field as a number; NaN for one that is not (an empty field), so the
// check that reads it fails with its line rather than the test with an
// exception.
double num(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    return s.empty() || *end ? NAN : v;
}

// Seconds of [t0, t1] in the dips of the schedule.
double dipped(double t0, double t1)
{
    auto upto = [&](double t) {
        double whole = std::floor(t / period);
        return whole * (dip_to - dip_from) + std::max(0.0, t - whole * period - dip_from);
    };
    return upto(t1) - upto(t0);
}

double unix_of(const std::string &iso)
{
    struct tm tm = {};
    int ms = 0;
    sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
           &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return (double)timegm(&tm) + ms / 1000.0;
}

double metric(const std::string &text, const std::string &name)
{
    for (const auto &l : lines(text))
        if (l.rfind(name + "{", 0) == 0)
            return num(l.substr(l.rfind(' ') + 1));
    return NAN;
}

// The web server reads the voltages' counters (on the status board)
// while the unit starts again: every scrape lists each voltage, never a
// list being made. Under the sanitizers a read of a list being freed fails
// too.
TEST(QualityLog, MetricsReadWhileTheUnitStartsSeeEveryVoltage)
{
    logconf c;
    c.csv = "run.csv";
    for (int k = 0; k < 8; k++)
        c.voltages.push_back({"L" + std::to_string(k + 1), k, 325.0});
    qlog_start(c, nullptr);
    qlog_end();
    std::atomic<bool> done{false};
    std::atomic<long> scrapes{0}, short_lists{0};
    std::thread reader([&] {
        while (!done) {
            std::string m = prom_text("x", {}, {}, {}, false, board_read());
            size_t n = 0;
            for (const auto &l : lines(m))
                n += l.rfind("tarnoke_voltage_dips_total{", 0) == 0;
            short_lists += n != 8;
            scrapes++;
        }
    });
    for (int k = 0; k < 3000; k++) {
        qlog_start(c, nullptr);
        qlog_end();
    }
    done = true;
    reader.join();
    EXPECT_GT(scrapes.load(), 0);
    EXPECT_EQ(short_lists.load(), 0) << "of " << scrapes.load() << " scrapes";
}

}  // namespace

TEST(QualityLog, DipOnTheProbeInEventsMqttAndCounter)
{
    Broker b;
    b.start("log_type all\n");
    Sub events, disc;
    events.start(b, "tarnoke/q1/event");
    disc.start(b, "homeassistant/#");
    Meter m;
    char sw[128];
    snprintf(sw, sizeof sw, "switch { on_ms %.0f off_ms %.0f on 1.0 off %g epoch 0 }",
             dip_from * 1000, (dip_to - dip_from) * 1000, level);
    m.set_probe(probe_conf("clock wall", std::string("amplitude 12000 frequency 50 ") + sw,
                           "amplitude 5000 frequency 50 phase -25"));
    const int port = free_port();
    m.start({"--man", "--quiet", "--interval", "3", "--duration", "25", "--declared", "230",
             "--mqtt", "127.0.0.1:" + std::to_string(b.port), "--node-id", "q1", "--http",
             std::to_string(port)});
    // The counter while it runs, and promtool's view of it.
    httplib::Client c("127.0.0.1", port);
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            auto r = c.Get("/metrics");
            text = r ? r->body : "";
            // Two: a run that starts in a dip has that one cut short.
            return metric(text, "tarnoke_voltage_dips_total") >= 2;
        },
        20))
        << text;
    m.dir.write("metrics.txt", text);
    auto lint = runproc("/bin/sh", {"-c", "promtool check metrics < metrics.txt"}, m.dir.path);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
    EXPECT_EQ(metric(text, "tarnoke_voltage_swells_total"), 0);
    EXPECT_EQ(metric(text, "tarnoke_voltage_interruptions_total"), 0);
    auto q = c.Get("/api/quality");
    ASSERT_TRUE(q);
    auto qj = nlohmann::json::parse(q->body);
    EXPECT_EQ(qj["declared"], 230.0);
    EXPECT_GE(qj["events"].size(), 1u);
    // The page's event list, as a browser shows it.
    std::string dom = chromium_dom("http://127.0.0.1:" + std::to_string(port) + "/");
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(dom, sm, std::regex("id=\"qevents\" data-rows=\"(\\d+)\"")))
        << dom;
    EXPECT_GE(std::stoi(sm[1]), 1);
    EXPECT_TRUE(std::regex_search(dom, std::regex("<td>dip</td><td>1[0-4][0-9] ms</td><td>13[78]\\.[0-9] V \\(60\\.0 %\\)</td><td>mains</td>")))
        << dom;
    ASSERT_TRUE(m.proc.wait(40));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();

    // events.csv beside the data file: each dip the run saw whole, once.
    auto rows = m.rows();
    ASSERT_GE(rows.size(), 4u);
    const double from = m.col(rows.front(), "unix_time"), to = m.col(rows.back(), "unix_time");
    auto ev = lines(m.dir.read("events.csv"));
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], "start,end,duration_s,kind,extreme_v,extreme_pct,voltage,extreme_voltage");
    // Watched from the first sample, the start of the first row.
    const double run0 = from - 3;
    int whole = 0, cut = 0;
    for (double t = std::floor(run0 / period) * period + dip_from; t < to; t += period)
        if (t > run0)
            (t + dip_to - dip_from < to ? whole : cut)++;
    int seen_whole = 0;
    for (size_t k = 1; k < ev.size(); k++) {
        SCOPED_TRACE(ev[k]);
        auto f = split(ev[k], ',');
        ASSERT_EQ(f.size(), 8u);
        double start = unix_of(f[0]), end = unix_of(f[1]);
        // Within half a cycle of the probe's edges, on the wall clock; a
        // dip under way at the start begins with the run (in its first
        // row, the first event), one still under way at the stop ends with
        // it.
        const double phase = std::fmod(start, period);
        if (k == 1 && phase > dip_from + 0.011 && phase < dip_to) {
            EXPECT_NEAR(start, run0, 0.03);
            EXPECT_NEAR(std::remainder(end - dip_to, period), 0, 0.011);
        } else {
            EXPECT_NEAR(phase, dip_from, 0.011);
            if (end > to - 0.011) {
                EXPECT_EQ(cut, 1);
                EXPECT_LE(end, to + 0.011);
            } else {
                seen_whole++;
                EXPECT_NEAR(end - start, dip_to - dip_from, 0.011);
            }
        }
        EXPECT_NEAR(num(f[2]), end - start, 0.0011);
        EXPECT_EQ(f[3], "dip");
        EXPECT_NEAR(num(f[4]), 12000 * vfact / std::sqrt(2.0) * level, 0.005 * 230);
        EXPECT_NEAR(num(f[5]), 100 * 12000 * vfact / std::sqrt(2.0) * level / 230,
                    0.5);
        EXPECT_EQ(f[6], "mains");
        EXPECT_EQ(f[7], "mains");
    }
    EXPECT_EQ(seen_whole, whole) << "rows from " << from << " to " << to;
    EXPECT_GE(whole, 2);

    // The same events on PREFIX/event, not retained, as they ended (the
    // last may reach the subscriber after the logger has gone).
    eventually([&] { return events.on("tarnoke/q1/event").size() >= ev.size() - 1; }, 10);
    auto msgs = events.on("tarnoke/q1/event");
    ASSERT_EQ(msgs.size(), ev.size() - 1);
    for (size_t k = 0; k < msgs.size(); k++) {
        EXPECT_FALSE(msgs[k].retained);
        auto j = nlohmann::json::parse(msgs[k].payload);
        auto f = split(ev[k + 1], ',');
        EXPECT_EQ(j["event_type"], "dip");
        EXPECT_EQ(j["start"], f[0]);
        EXPECT_EQ(j["end"], f[1]);
        EXPECT_EQ(j["voltage"], "mains");
    }
    // Home Assistant: the event entity and the Pst sensor, kept by the
    // broker for a client that comes later.
    Sub later;
    later.start(b, "homeassistant/event/q1/#");
    EXPECT_TRUE(eventually([&] { return later.msgs().size() == 1; }, 10));
    for (auto &l : later.msgs())
        EXPECT_TRUE(l.retained) << l.topic;
    auto cfg = disc.on("homeassistant/event/q1/voltage_event/config");
    ASSERT_EQ(cfg.size(), 1u);
    auto cj = nlohmann::json::parse(cfg[0].payload);
    EXPECT_EQ(cj["state_topic"], "tarnoke/q1/event");
    EXPECT_EQ(cj["event_types"], nlohmann::json({"dip", "swell", "interruption"}));
    auto pst = disc.on("homeassistant/sensor/q1/flicker_pst/config");
    ASSERT_EQ(pst.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(pst[0].payload)["state_topic"], "tarnoke/q1/quality");

    // The rows' energy is still the true integral, dips and all.
    for (size_t k = 1; k < rows.size(); k++) {
        double t0 = m.col(rows[k - 1], "unix_time"), t1 = m.col(rows[k], "unix_time");
        double got = (m.col(rows[k], "energy_kwh") - m.col(rows[k - 1], "energy_kwh")) * 3.6e6;
        double want = p_full * ((t1 - t0) - (1 - level) * dipped(t0, t1));
        EXPECT_NEAR(got, want, want * 0.002) << "row ending " << t1;
    }
}

// A dip still under way when the run ends is ended with it: in events.csv
// and on PREFIX/event alike. The probe's clock runs from its open, which
// comes before the logger's first frame: the dip may be under way at the
// first sample too, and then starts there.
TEST(QualityLog, DipUnderWayAtTheStopIsPublished)
{
    Broker b;
    b.start("log_type all\n");
    Sub events;
    events.start(b, "tarnoke/q2/event");
    Meter m;
    // Full for the first second of the probe's clock, then at 60 % for a minute.
    m.set_probe(probe_conf("",
                           "amplitude 12000 frequency 50 "
                           "switch { on_ms 1000 off_ms 60000 on 1.0 off 0.6 epoch 0 clock stream }",
                           "amplitude 5000 frequency 50 phase -25"));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "1", "--duration", "3", "--declared",
                          "230", "--mqtt", "127.0.0.1:" + std::to_string(b.port), "--node-id",
                          "q2"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = m.rows();
    ASSERT_GE(rows.size(), 2u);
    auto ev = lines(m.dir.read("events.csv"));
    ASSERT_EQ(ev.size(), 2u) << m.dir.read("events.csv");
    auto f = split(ev[1], ',');
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[3], "dip");
    const double start = unix_of(f[0]), end = unix_of(f[1]);
    const double first = m.col(rows.front(), "unix_time") - 1,
                 last = m.col(rows.back(), "unix_time");
    EXPECT_GE(start, first - 0.011) << ev[1];
    // Every row at 60 % lies in it; it ends with the last frame read, up
    // to the card's half-second buffer after the last row.
    for (auto &row : rows) {
        const double t = m.col(row, "unix_time");
        if (std::fabs(m.col(row, "voltage_v") - 0.6 * 12000 * vfact / std::sqrt(2.0)) < 0.5) {
            EXPECT_LE(start, t - 1 + 0.011) << ev[1];
            EXPECT_GE(end, t - 0.011) << ev[1];
        }
    }
    EXPECT_GE(end, last - 0.011) << ev[1];
    EXPECT_LE(end, last + 0.55) << ev[1];
    EXPECT_NEAR(num(f[2]), end - start, 0.0011);
    // The broker passes it on after the logger has gone.
    EXPECT_TRUE(eventually([&] { return events.on("tarnoke/q2/event").size() == 1; }, 10))
        << slurp(events.file);
    auto msgs = events.on("tarnoke/q2/event");
    ASSERT_EQ(msgs.size(), 1u);
    auto j = nlohmann::json::parse(msgs[0].payload);
    EXPECT_EQ(j["event_type"], "dip");
    EXPECT_EQ(j["start"], f[0]);
    EXPECT_EQ(j["end"], f[1]);
}

// The usual probe, 230 V at 60 Hz, with no --declared: the declared
// voltage is its nominal class, 230 V, said when the analysis starts, and
// the run has no swell (at 120 V it would be one of 191 % all along).
TEST(QualityLog, DeclaredFromTheMeasuredClass)
{
    Meter m;
    ProcResult r = m.run({"--man", "--interval", "1", "--duration", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\ntarnolog: power quality from the first sample: declared 230 V \\(the "
                          "nominal class of the 2[23][0-9]\\.[0-9] V measured\\), 60 Hz mains\n")))
        << r.out;
    EXPECT_EQ(m.dir.read("events.csv"), "");
    // Given, it is said as given.
    Meter g;
    r = g.run({"--man", "--interval", "1", "--duration", "2", "--declared", "240"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("declared 240 V (--declared; 2"), std::string::npos) << r.out;
}

// Dips from the first second of a run: 100 ms at 60 % every 250 ms, with
// a row every 10 s: each dip of the row is in events.csv, those of its
// first second among them, where nothing was watched before the first row
// had ended.
TEST(QualityLog, DipsFromTheFirstSecond)
{
    Meter m;
    m.set_probe(probe_conf("",
                           "amplitude 12000 frequency 50 "
                           "switch { on_ms 150 off_ms 100 on 1.0 off 0.6 epoch 0 }",
                           "amplitude 5000 frequency 50 phase -25"));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "10", "--duration", "3",
                          "--declared", "230"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 1u);
    const double row_end = m.col(rows[0], "unix_time");
    auto ev = lines(m.dir.read("events.csv"));
    ASSERT_GE(ev.size(), 2u) << m.dir.read("events.csv");
    // The last starts on the probe's grid (the first may be under way at
    // the first sample, and start there).
    const double grid = unix_of(split(ev.back(), ',')[0]);
    const double first = unix_of(split(ev[1], ',')[0]);
    int in_first_second = 0;
    for (size_t k = 1; k < ev.size(); k++) {
        SCOPED_TRACE(ev[k]);
        auto f = split(ev[k], ',');
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[3], "dip");
        const double start = unix_of(f[0]);
        // Each whole but those under way at the start or the stop: one cut
        // at either has what its windows saw (a stop just after a dip began
        // leaves one window of it, some 82 %).
        const bool cut = (k == 1 || k + 1 == ev.size()) && num(f[2]) < 0.1 - 0.011;
        if (!cut) {
            EXPECT_NEAR(std::remainder(start - grid, 0.25), 0, 0.011);
            EXPECT_NEAR(num(f[5]), 100 * 12000 * vfact / std::sqrt(2.0) * level / 230,
                        0.5);
        }
        // Its edges are timed by the reads they came in, each read's time
        // by the boot clock as it returned: on a loaded machine a few ms
        // apart.
        if (k > 1 && k + 1 < ev.size()) {
            EXPECT_NEAR(num(f[2]), 0.1, 0.02);
        }
        in_first_second += start < row_end - 10 + 1;
    }
    // The row's 10 s (the run ends with it) hold 40 dips, 4 in its first second.
    const double row_start = row_end - 10;
    EXPECT_LT(first - row_start, 0.25 + 0.011);
    EXPECT_GE(in_first_second, 4);
    EXPECT_GE(ev.size() - 1, 39u);
    EXPECT_LE(ev.size() - 1, 43u);
}

// Twenty minutes of signal at 40 times real time: the probe's voltage
// fluctuates as the flicker standard's 110 rectangular changes a minute of
// 0.722 %, which read Pst 1, with a 3rd and a 45th harmonic of 3 % each.
// Every whole 10 minutes of the clock is a line of quality.csv and a
// retained message on PREFIX/quality.
TEST(QualityLog, TenMinuteValuesWithFlickerAtSpeed)
{
    Broker b;
    b.start("log_type all\n");
    Meter m;
    m.set_probe(probe_conf("speed 40",
                           "amplitude 12000 frequency 50 "
                           "am { frequency 0.916667 depth 0.00722 shape rectangular } "
                           "harmonics [ { order 3 amplitude 360 } { order 45 amplitude 360 } ]",
                           "amplitude 5000 frequency 50 phase -25"));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "10", "--duration", "1250",
                          "--mqtt", "127.0.0.1:" + std::to_string(b.port), "--node-id", "q2"},
                         100);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto l = lines(m.dir.read("quality.csv"));
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "start,end,voltage_v,frequency_min_hz,frequency_max_hz,voltage_thd_pct,pst,"
                    "plt,flagged,seconds,voltage,voltage_thd40_pct");
    int whole = 0;
    std::string last_pst;
    for (size_t k = 1; k < l.size(); k++) {
        SCOPED_TRACE(l[k]);
        auto f = split(l[k], ',');
        ASSERT_EQ(f.size(), 12u);
        // THD to order 50 counts the 45th harmonic, EN 50160's to 40 not:
        // 3 % each. It is the rows' THD: a first interval that the tick
        // cuts before a row of 10 s has ended has none.
        const double secs = num(f[9]);
        if (secs >= 10.5 || !f[5].empty() || !f[11].empty()) {
            EXPECT_NEAR(num(f[5]), 3 * std::sqrt(2.0), 0.1);
            EXPECT_NEAR(num(f[11]), 3, 0.1);
        }
        double t1 = unix_of(f[1]);
        // Each ends on a tick of the clock, within half a cycle.
        EXPECT_NEAR(std::remainder(t1, 600), 0, 0.011);
        EXPECT_EQ(f[8], "0");
        if (secs >= 0.25 || !f[2].empty()) {   // none in a cut shorter than one 10-cycle window
            EXPECT_NEAR(num(f[2]), 12000 * vfact / std::sqrt(2.0), 0.5);
        }
        if (secs < 599.9)
            continue;      // the first, from the start to the first tick
        whole++;
        EXPECT_NEAR(std::remainder(unix_of(f[0]), 600), 0, 0.011);
        EXPECT_NEAR(num(f[3]), 50, 0.002);
        EXPECT_NEAR(num(f[4]), 50, 0.002);
        EXPECT_NEAR(num(f[6]), 1.0, 0.05);
        last_pst = f[6];
    }
    ASSERT_GE(whole, 1);
    // The broker keeps the newest for a client that comes later.
    Sub later;
    later.start(b, "tarnoke/q2/quality");
    ASSERT_TRUE(eventually([&] { return later.msgs().size() == 1; }, 10));
    auto msg = later.msgs()[0];
    EXPECT_TRUE(msg.retained);
    auto j = nlohmann::json::parse(msg.payload);
    EXPECT_NEAR(j["pst"].get<double>(), num(last_pst), 1e-9);
    EXPECT_EQ(j["flagged"], false);
    EXPECT_EQ(j["voltage"], "mains");
    EXPECT_EQ(lines(m.dir.read("events.csv")).size(), 0u) << m.dir.read("events.csv");
}

// A circuits file of two measured voltages and one derived from the
// second, on the probe as a multi-input card at 30 times real time: L2
// dips twice, L1 swells once. Each event is written once, naming the
// voltage it was on, and counted on that voltage alone, and once more as
// the polyphase event of the two (L1+L2, naming the phase of its extreme),
// counted under that name; each measured
// voltage has its 10-minute line, its retained PREFIX/quality/NAME and its
// Pst sensor; the derived L3, a delayed copy of L2, has no analysis: it
// would only repeat L2's dips.
TEST(QualityLog, EachMeasuredVoltageOnItsOwn)
{
    const double VF = 532.5, amp = 20000;
    const double vrms = amp / 32768 * VF / std::sqrt(2.0);
    std::string card = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                       "pcm.default {\n  type probe\n  speed 30 rates [ 48000 ]\n  inputs [\n"
                       "    { amplitude 20000 frequency 50 steps [ { at_ms 9000 depth -0.15 "
                       "duration_ms 200 angle 90 } ] }\n"
                       "    { amplitude 20000 frequency 50 phase -120 steps [ { at_ms 6000 "
                       "depth 0.4 duration_ms 120 angle 90 } { at_ms 12000 depth 0.4 "
                       "duration_ms 120 angle 90 } ] }\n"
                       "    { amplitude 8000 frequency 50 phase -10 }\n"
                       "    { amplitude 8000 frequency 50 phase 110 }\n"
                       "  ]\n}\n";
    std::string file =
        "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = 532.5\n"
        "[[voltage]]\nname = \"L2\"\nchannel = 2\nfactor = 532.5\n"
        "[[voltage]]\nname = \"L3\"\nfrom = \"L2\"\nshift = -120\n"
        "[[circuit]]\nname = \"oven\"\nchannel = 3\nvoltage = \"L1\"\nfactor = 30\n"
        "[[circuit]]\nname = \"pump\"\nchannel = 4\nvoltage = \"L3\"\nfactor = 30\n";
    Broker b;
    b.start("log_type all\n");
    Sub events, disc;
    events.start(b, "tarnoke/v3/event");
    disc.start(b, "homeassistant/#");
    Meter m;
    m.set_probe(card);
    m.dir.write("house.toml", file);
    const int port = free_port();
    m.start({"--circuits", "house.toml", "--data", "data", "--quiet", "--interval", "2",
             "--duration", "720", "--declared", "230", "--mqtt",
             "127.0.0.1:" + std::to_string(b.port), "--node-id", "v3", "--http",
             std::to_string(port)});
    // /metrics: a series a voltage analysed, each counting its own events;
    // the card's clock once. promtool takes it as one family a metric.
    httplib::Client c("127.0.0.1", port);
    std::string text;
    auto series = [&](const std::string &name, const std::string &v) {
        std::string head = name + "{node=\"v3\",voltage=\"" + v + "\"} ";
        for (const auto &l : lines(text))
            if (l.rfind(head, 0) == 0)
                return num(l.substr(head.size()));
        return (double)NAN;
    };
    bool seen = eventually(
        [&] {
            auto r = c.Get("/metrics");
            text = r ? r->body : "";
            return series("tarnoke_voltage_dips_total", "L2") >= 2 &&
                   series("tarnoke_voltage_swells_total", "L1") >= 1 &&
                   text.find("tarnoke_card_clock_ppm{") != std::string::npos;
        },
        60);
    if (!seen && m.proc.err().find("the card has 2 channels") != std::string::npos)
        GTEST_SKIP() << "the virtual probe offers no multi-input card";
    ASSERT_TRUE(seen) << text << m.proc.err();
    // The page's event list, as a browser shows it, while the logger runs.
    std::string dom = chromium_dom("http://127.0.0.1:" + std::to_string(port) + "/");
    m.dir.write("metrics.txt", text);
    auto lint = runproc("/bin/sh", {"-c", "promtool check metrics < metrics.txt"}, m.dir.path);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
    EXPECT_EQ(series("tarnoke_voltage_dips_total", "L2"), 2) << text;
    EXPECT_EQ(series("tarnoke_voltage_dips_total", "L1"), 0) << text;
    EXPECT_EQ(series("tarnoke_voltage_swells_total", "L1"), 1) << text;
    EXPECT_EQ(series("tarnoke_voltage_swells_total", "L2"), 0) << text;
    EXPECT_EQ(series("tarnoke_voltage_interruptions_total", "L1"), 0) << text;
    EXPECT_EQ(series("tarnoke_voltage_interruptions_total", "L2"), 0) << text;
    // The polyphase events, under the phases' joined names.
    EXPECT_EQ(series("tarnoke_voltage_dips_total", "L1+L2"), 2) << text;
    EXPECT_EQ(series("tarnoke_voltage_swells_total", "L1+L2"), 1) << text;
    EXPECT_EQ(series("tarnoke_voltage_interruptions_total", "L1+L2"), 0) << text;
    EXPECT_EQ(text.find("\"L3\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"mains\""), std::string::npos) << text;
    int ppm_lines = 0;
    for (const auto &l : lines(text))
        ppm_lines += l.rfind("tarnoke_card_clock_ppm{node=\"v3\"} ", 0) == 0;
    EXPECT_EQ(ppm_lines, 1) << text;
    // The residual: 60 % of the probe's 229.8 V, 59.95 % of declared.
    for (const char *row : {"<td>dip</td><td>1[0-4][0-9] ms</td><td>13[78]\\.[0-9] V "
                            "\\((59\\.9|60\\.0) %\\)</td><td>L2</td>",
                            "<td>swell</td><td>(19[0-9]|20[0-9]) ms</td><td>26[0-9]\\.[0-9] V "
                            "\\(11[45]\\.[0-9] %\\)</td><td>L1</td>",
                            "<td>dip</td><td>1[0-4][0-9] ms</td><td>13[78]\\.[0-9] V "
                            "\\((59\\.9|60\\.0) %\\)</td><td>L1\\+L2 \\(L2\\)</td>"})
        EXPECT_TRUE(std::regex_search(dom, std::regex(row))) << row << "\n" << dom;
    ASSERT_TRUE(m.proc.wait(100));
    ASSERT_EQ(m.proc.status, 0) << m.proc.err();

    // events.csv: the three events once each, on their voltages, and each
    // once more as the polyphase event of L1 and L2, naming the phase of
    // its extreme.
    auto ev = lines(m.dir.read("data/events.csv"));
    ASSERT_EQ(ev.size(), 7u) << m.dir.read("data/events.csv");
    std::map<std::string, int> on;
    std::map<std::string, std::vector<std::string>> own;
    for (size_t k = 1; k < ev.size(); k++) {
        SCOPED_TRACE(ev[k]);
        auto f = split(ev[k], ',');
        ASSERT_EQ(f.size(), 8u);
        on[f[3] + " " + f[6] + " " + f[7]]++;
        bool dip = f[3] == "dip";
        EXPECT_NEAR(num(f[2]), dip ? 0.12 : 0.2, 0.011);
        EXPECT_NEAR(num(f[4]), vrms * (dip ? 0.6 : 1.15), 0.005 * 230);
        if (f[6] != "L1+L2")
            own[f[3] + f[0]] = f;
    }
    EXPECT_EQ(on, (std::map<std::string, int>{{"dip L2 L2", 2},
                                              {"swell L1 L1", 1},
                                              {"dip L1+L2 L2", 2},
                                              {"swell L1+L2 L1", 1}}));
    // Each polyphase event is its phase's own here: one phase at a time.
    for (size_t k = 1; k < ev.size(); k++) {
        auto f = split(ev[k], ',');
        if (f[6] == "L1+L2") {
            ASSERT_EQ(own.count(f[3] + f[0]), 1u) << ev[k];
            EXPECT_EQ(own[f[3] + f[0]][1], f[1]) << ev[k];
            EXPECT_EQ(own[f[3] + f[0]][4], f[4]) << ev[k];
        }
    }
    // The same on PREFIX/event, each naming its voltage.
    auto msgs = events.on("tarnoke/v3/event");
    ASSERT_EQ(msgs.size(), 6u);
    for (size_t k = 0; k < msgs.size(); k++) {
        auto j = nlohmann::json::parse(msgs[k].payload);
        auto f = split(ev[k + 1], ',');
        EXPECT_EQ(j["start"], f[0]);
        EXPECT_EQ(j["event_type"], f[3]);
        EXPECT_EQ(j["voltage"], f[6]);
        EXPECT_EQ(j["extreme_voltage"], f[7]);
    }

    // quality.csv: each tick a line for L1 and for L2, flagged where an
    // event of its own voltage fell in its interval.
    auto q = lines(m.dir.read("data/quality.csv"));
    ASSERT_GE(q.size(), 3u) << m.dir.read("data/quality.csv");
    // Each voltage's interval ends at its own crossing after the tick.
    std::map<std::string, std::vector<long long>> ticks;
    std::map<std::string, std::vector<std::string>> last;
    int flagged = 0;
    for (size_t k = 1; k < q.size(); k++) {
        SCOPED_TRACE(q[k]);
        auto f = split(q[k], ',');
        ASSERT_EQ(f.size(), 12u);
        ticks[f[10]].push_back(std::llround(unix_of(f[1]) / 600));
        last[f[10]] = f;
        EXPECT_NEAR(std::remainder(unix_of(f[1]), 600), 0, 0.011);
        // The interval's RMS holds its own voltage's events at the
        // probe's levels: a first interval that the clock's tick cuts
        // short is mostly them.
        const double t0 = unix_of(f[0]), t1 = unix_of(f[1]), secs = num(f[9]);
        double sq = secs;   // in units of vrms squared
        bool hit = false;
        for (size_t e = 1; e < ev.size(); e++) {
            auto g = split(ev[e], ',');
            double in = std::min(unix_of(g[1]), t1) - std::max(unix_of(g[0]), t0);
            if (g[6] != f[10] || in <= 0)
                continue;
            hit = true;
            double level = g[3] == "dip" ? 0.6 : 1.15;
            sq += (level * level - 1) * in;
        }
        EXPECT_NEAR(num(f[2]), vrms * std::sqrt(sq / secs), 0.5);
        EXPECT_EQ(f[8], hit ? "1" : "0");
        flagged += hit;
    }
    ASSERT_EQ(ticks.size(), 2u) << m.dir.read("data/quality.csv");
    EXPECT_EQ(ticks["L1"], ticks["L2"]);
    EXPECT_GE(flagged, 2);

    // A retained 10-minute message a voltage on PREFIX/quality/NAME, and
    // the Pst sensors that follow them.
    Sub later;
    later.start(b, "tarnoke/v3/#");
    ASSERT_TRUE(eventually([&] { return later.on("tarnoke/v3/quality/L2").size() == 1; }, 10));
    for (const char *v : {"L1", "L2"}) {
        auto got = later.on(std::string("tarnoke/v3/quality/") + v);
        ASSERT_EQ(got.size(), 1u) << v;
        EXPECT_TRUE(got[0].retained);
        auto j = nlohmann::json::parse(got[0].payload);
        EXPECT_EQ(j["voltage"], v);
        EXPECT_EQ(j["time"], last[v][1]);
        EXPECT_NEAR(j["voltage_v"].get<double>(), num(last[v][2]), 0.0011);
        auto cfg = disc.on(std::string("homeassistant/sensor/v3/flicker_pst_") + v + "/config");
        ASSERT_EQ(cfg.size(), 1u) << v;
        auto cj = nlohmann::json::parse(cfg[0].payload);
        EXPECT_EQ(cj["state_topic"], std::string("tarnoke/v3/quality/") + v);
        EXPECT_EQ(cj["unique_id"], std::string("v3_flicker_pst_") + v);
        EXPECT_EQ(cj["default_entity_id"], std::string("sensor.tarnoke_v3_flicker_pst_") + v);
    }
    EXPECT_TRUE(later.on("tarnoke/v3/quality").empty());
    EXPECT_TRUE(later.on("tarnoke/v3/quality/L3").empty());
    for (auto &d : disc.msgs())
        EXPECT_TRUE(d.topic.find("flicker_pst_L3") == std::string::npos &&
                    d.topic.find("/flicker_pst/") == std::string::npos)
            << d.topic;
}

// The texts of each output, from one event and one 10-minute value.
TEST(QualityLog, TextsOfAnEventAndATenMinuteValue)
{
    qual_event e = {};
    e.kind = QK_DIP;
    e.start = 1797288494.879;
    e.end = 1797288494.999;
    e.extreme = 137.9;
    e.extreme_pct = 59.956;
    snprintf(e.name, sizeof e.name, "L1+L2+L3");
    snprintf(e.at, sizeof e.at, "L2");
    EXPECT_EQ(events_csv_row(e), "2026-12-14T22:48:14.879Z,2026-12-14T22:48:14.999Z,0.120,dip,"
                                 "137.90,59.96,L1+L2+L3,L2\n");
    EXPECT_EQ(event_json(e),
              "{\"event_type\":\"dip\",\"start\":\"2026-12-14T22:48:14.879Z\",\"end\":"
              "\"2026-12-14T22:48:14.999Z\",\"duration_s\":0.12,\"extreme_v\":137.9,"
              "\"extreme_pct\":59.96,\"voltage\":\"L1+L2+L3\",\"extreme_voltage\":\"L2\"}");
    qual_out o = {};
    o.type = QO_10MIN;
    o.start = 1797288000;
    o.end = 1797288600.004;
    o.value = 229.9876;
    o.fmin = 49.98761;
    o.fmax = 50.0123;
    o.pst = 0.41234;
    o.flagged = true;
    o.seconds = 600;
    EXPECT_EQ(quality_csv_row(o, "mains", qual_thd{1.23456, 1.2}, NAN),
              "2026-12-14T22:40:00.000Z,2026-12-14T22:50:00.004Z,229.988,49.9876,50.0123,1.235,"
              "0.412,,1,600.0,mains,1.200\n");
    auto j = nlohmann::json::parse(quality_json(o, "mains", qual_thd{NAN, NAN}, 0.5, 12.34));
    EXPECT_TRUE(j["voltage_thd40_pct"].is_null());
    EXPECT_EQ(j["pst"], 0.412);
    EXPECT_TRUE(j["voltage_thd_pct"].is_null());
    EXPECT_EQ(j["plt"], 0.5);
    EXPECT_EQ(j["flagged"], true);
    EXPECT_EQ(j["card_clock_ppm"], 12.3);
    EXPECT_EQ(beside("/var/lib/x/power.csv", "events.csv"), "/var/lib/x/events.csv");
    EXPECT_EQ(beside("power.csv", "events.csv"), "events.csv");
}
