// tarnolog's web server, served by the real binary on the virtual probe
// and read by real clients: cpp-httplib's client, promtool, a Prometheus
// server, headless Chromium, and hand-made bad clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "record.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

// The logger on the usual probe with --http on a free port.
struct Logger {
    Meter m;
    TmpDir &dir = m.dir;
    Child &proc = m.proc;
    int port = free_port();

    std::vector<std::string> env() const { return m.env(); }
    std::vector<std::string> args(std::vector<std::string> more) const
    {
        std::vector<std::string> a = {"--http", std::to_string(port), "--node-id", "bench1"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Started, serving, and n rows in the CSV.
    void start(std::vector<std::string> more = {"--interval", "1"}, size_t n = 1)
    {
        m.start(args(more));
        ASSERT_TRUE(port_open(port, 20)) << proc.err();
        ASSERT_TRUE(m.wait_rows(n)) << proc.err();
    }
    void stop()
    {
        proc.signal(SIGTERM);
        EXPECT_TRUE(proc.wait(15));
        EXPECT_EQ(proc.status, 0) << proc.err();
    }
    std::vector<std::string> header() const { return m.header(); }
    std::vector<std::vector<std::string>> rows() const { return m.rows(); }
    // A row's field, as written, in the column named so.
    std::string field(const std::vector<std::string> &r, const std::string &col) const
    {
        auto h = header();
        for (size_t k = 0; k < h.size(); k++)
            if (h[k] == col)
                return r.at(k);
        return "";
    }
    httplib::Result get(const std::string &path) const
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c.Get(path.c_str());
    }
};

std::string sh_quote(const std::string &s)
{
    return "'" + s + "'";
}

// The value of metric NAME{node="bench1"} in a text exposition; NaN if absent.
double metric_value(const std::string &text, const std::string &name)
{
    std::string want = name + "{node=\"bench1\"} ";
    for (const auto &l : lines(text))
        if (l.rfind(want, 0) == 0)
            return std::stod(l.substr(want.size()));
    return NAN;
}

TEST(HttpRoutes, EachRouteAnswersOnlyGetAndHead)
{
    Logger lg;
    lg.start();
    struct {
        const char *method, *path;
        int status;
        const char *type;
    } cases[] = {
        {"GET", "/", 200, "text/html"},
        {"GET", "/app.js", 200, "text/javascript"},
        {"GET", "/style.css", 200, "text/css"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/api/readings?since=0", 200, "application/json"},
        {"GET", "/api/columns", 200, "application/json"},
        {"GET", "/api/readings?since=yesterday", 400, "text/plain"},
        {"GET", "/api/readings?columns=power_w,nonsense", 400, "text/plain"},
        {"GET", "/api/readings?form=csv", 400, "text/plain"},
        {"GET", "/nothing/here", 404, ""},
        {"HEAD", "/", 200, "text/html"},
        {"HEAD", "/metrics", 200, "text/plain"},
        {"POST", "/metrics", 405, "text/plain"},
        {"PUT", "/", 405, "text/plain"},
        {"DELETE", "/api/readings", 405, "text/plain"},
        {"PATCH", "/events", 405, "text/plain"},
        {"OPTIONS", "/", 405, "text/plain"},
    };
    httplib::Client c("127.0.0.1", lg.port);
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        if (std::string(k.method) != "GET" && std::string(k.method) != "HEAD")
            req.body = "x";
        auto r = c.send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.type, 0), 0u)
            << r->get_header_value("Content-Type");
        if (k.status == 405) {
            EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
        }
        if (std::string(k.method) == "HEAD") {
            EXPECT_TRUE(r->body.empty());
        }
    }
    // The page needs nothing from elsewhere: no absolute URL in its files.
    for (const char *p : {"/", "/app.js", "/style.css"}) {
        auto r = lg.get(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.find("http://"), std::string::npos) << p;
        EXPECT_EQ(r->body.find("https://"), std::string::npos) << p;
    }
    EXPECT_NE(lg.get("/")->body.find("name=\"viewport\""), std::string::npos);
    lg.stop();
}

// promtool's linter on the logger's own exposition, with and without
// --signed and the broker's gauge, and the figures against the CSV.
TEST(HttpMetrics, PromtoolFindsNothingAndFiguresAreTheCsvs)
{
    Broker b;
    b.start();
    struct {
        std::vector<std::string> args;
        bool exported, mqtt;
    } cases[] = {
        {{"--interval", "1"}, false, false},
        {{"--interval", "1", "--signed"}, true, false},
        {{"--interval", "1", "--mqtt", "127.0.0.1:" + std::to_string(b.port)}, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args.back());
        Logger lg;
        lg.start(k.args, 2);
        auto r = lg.get("/metrics");
        ASSERT_TRUE(r);
        lg.dir.write("metrics.txt", r->body);
        auto lint = runproc("/bin/sh",
                            {"-c", "promtool check metrics < " + sh_quote(lg.dir.file("metrics.txt"))},
                            lg.dir.path);
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "");

        for (const char *m : {"tarnoke_power_watts", "tarnoke_power_min_watts",
                              "tarnoke_power_max_watts", "tarnoke_voltage_volts",
                              "tarnoke_current_amperes", "tarnoke_apparent_power_voltamperes",
                              "tarnoke_power_factor_ratio", "tarnoke_frequency_hertz",
                              "tarnoke_energy_joules_total", "tarnoke_readings_total",
                              "tarnoke_gap_seconds_total"})
            EXPECT_TRUE(std::isfinite(metric_value(r->body, m))) << m;
        EXPECT_EQ(std::isfinite(metric_value(r->body, "tarnoke_energy_export_joules_total")),
                  k.exported);
        EXPECT_EQ(std::isfinite(metric_value(r->body, "tarnoke_mqtt_queued_readings")), k.mqtt);
        // Not measured by the probe's run: left out, not written as NaN.
        EXPECT_EQ(r->body.find("NaN"), std::string::npos);
        EXPECT_NE(r->body.find("# TYPE tarnoke_energy_joules_total counter"), std::string::npos);

        // The probe's signal is steady, so any row's power is the metric's.
        auto rows = lg.rows();
        double csvp = std::stod(lg.field(rows.back(), "power_w"));
        EXPECT_NEAR(metric_value(r->body, "tarnoke_power_watts"), csvp, csvp * 0.001);
        double kwh = std::stod(lg.field(rows.back(), "energy_kwh"));
        EXPECT_GE(metric_value(r->body, "tarnoke_energy_joules_total"), kwh * 3.6e6 - 1);
        EXPECT_GE(metric_value(r->body, "tarnoke_readings_total"), 2);
        lg.stop();
    }
}

// While the card is away the last values stay, with their age beside
// them: the last row's time holds still and the capture reads down; once
// frames come again it reads up and the rows go on.
TEST(HttpMetrics, CaptureUpTellsTheCardAwayAndBack)
{
    Logger lg;
    // The input stops 2.5 s after the open, and opens dead until allowed.
    lg.m.set_probe(probe("dead_ms 2500"));
    lg.start({"--interval", "0.5", "--man"}, 2);
    auto scrape = [&] {
        auto r = lg.get("/metrics");
        return r && r->status == 200 ? r->body : std::string();
    };
    std::string text = scrape();
    EXPECT_EQ(metric_value(text, "tarnoke_capture_up"), 1) << text;
    lg.m.set_probe(probe("dead_ms 0"));
    ASSERT_TRUE(eventually([&] { return metric_value(text = scrape(), "tarnoke_capture_up") == 0; },
                           20))
        << text;
    // promtool finds nothing wrong with the exposition while down.
    lg.dir.write("metrics.txt", text);
    auto lint = runproc("/bin/sh",
                        {"-c", "promtool check metrics < " + sh_quote(lg.dir.file("metrics.txt"))},
                        lg.dir.path);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
    // The last row's end, as the CSV has it, and still so a second later.
    double last = metric_value(text, "tarnoke_last_row_timestamp_seconds");
    auto rows = lg.rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_NEAR(last, std::stod(lg.field(rows.back(), "unix_time")), 0.0015);
    EXPECT_LT(last, std::time(nullptr) - 1.0);
    sleep_s(1.2);
    text = scrape();
    EXPECT_EQ(metric_value(text, "tarnoke_capture_up"), 0);
    EXPECT_EQ(metric_value(text, "tarnoke_last_row_timestamp_seconds"), last);
    EXPECT_TRUE(std::isfinite(metric_value(text, "tarnoke_power_watts")));

    lg.m.set_probe(probe());
    ASSERT_TRUE(eventually([&] { return metric_value(text = scrape(), "tarnoke_capture_up") == 1; },
                           20))
        << text;
    ASSERT_TRUE(eventually(
        [&] { return metric_value(scrape(), "tarnoke_last_row_timestamp_seconds") > last; }, 10));
    lg.stop();
}

// A real Prometheus server scrapes the logger every second; its query
// API gives back the CSV's power and a rising energy counter.
TEST(HttpMetrics, PrometheusScrapesTheLogger)
{
    Logger lg;
    lg.start();
    TmpDir pd;
    int pport = free_port();
    pd.write("prometheus.yml",
             "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
             "scrape_configs:\n  - job_name: tarnoke\n    static_configs:\n"
             "      - targets: ['127.0.0.1:" + std::to_string(lg.port) + "']\n");
    Child prom;
    prom.start({"/usr/bin/prometheus", "--config.file=" + pd.file("prometheus.yml"),
                "--storage.tsdb.path=" + pd.file("data"),
                "--web.listen-address=127.0.0.1:" + std::to_string(pport)},
               pd.path, pd.file("prom.out"), pd.file("prom.err"));
    ASSERT_TRUE(port_open(pport, 30)) << prom.err();
    httplib::Client c("127.0.0.1", pport);
    auto query = [&](const std::string &q) {
        auto r = c.Get(("/api/v1/query?query=" + q).c_str());
        if (!r || r->status != 200)
            return nlohmann::json();
        auto j = nlohmann::json::parse(r->body);
        return j["data"]["result"];
    };
    auto value = [&](const std::string &q) {
        auto res = query(q);
        return res.is_array() && !res.empty() ? std::stod(res[0]["value"][1].get<std::string>())
                                              : NAN;
    };
    double e1 = NAN;
    ASSERT_TRUE(eventually([&] { return std::isfinite(e1 = value("tarnoke_energy_joules_total")); }, 30))
        << slurp(pd.file("prom.err"));
    auto res = query("tarnoke_power_watts");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]["metric"]["node"], "bench1");
    EXPECT_EQ(res[0]["metric"]["job"], "tarnoke");
    double p = std::stod(res[0]["value"][1].get<std::string>());
    double csvp = std::stod(lg.field(lg.rows().back(), "power_w"));
    EXPECT_NEAR(p, csvp, csvp * 0.001);
    // The counter rises by about the power times the time between.
    double e2 = e1;
    EXPECT_TRUE(eventually([&] { return (e2 = value("tarnoke_energy_joules_total")) > e1 + 2 * p; }, 20))
        << e1 << " " << e2;
    prom.signal(SIGTERM);
    EXPECT_TRUE(prom.wait(20));
    lg.stop();
}

// The history from the CSV's tail survives a restart; since= picks rows;
// every event is a row of the CSV.
TEST(HttpReadings, HistoryEventsAndRestart)
{
    Logger lg;
    lg.start({"--interval", "1"}, 3);
    lg.stop();
    auto before = lg.rows();
    ASSERT_GE(before.size(), 3u);

    // The events of the next run, read by a client of their own.
    lg.m.proc = Child();
    lg.start({"--interval", "1"}, before.size());
    std::string events;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", lg.port);
        c.set_read_timeout(10, 0);
        c.Get("/events", [&](const char *d, size_t n) {
            events.append(d, n);
            size_t got = 0;
            for (size_t at = 0; (at = events.find("\n\n", at)) != std::string::npos; at += 2)
                got++;
            return got < 4;
        });
    });
    reader.join();
    auto r = lg.get("/api/readings?since=0");
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    auto rows = lg.rows();
    ASSERT_GE(j.size(), before.size() + 4) << r->body << slurp(lg.dir.file("run.csv"));
    auto h = lg.header();
    // Each row as JSON: the CSV's columns as keys, the CSV's figures.
    for (size_t k = 0; k < j.size() && k < rows.size(); k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(j[k].size(), h.size());
        EXPECT_EQ(j[k]["time"], rows[k][0]);
        for (size_t c = 1; c < h.size(); c++) {
            if (rows[k][c].empty()) {
                EXPECT_TRUE(j[k][h[c]].is_null()) << h[c];
                continue;
            }
            EXPECT_NEAR(j[k][h[c]].get<double>(), std::stod(rows[k][c]), 1e-9) << h[c];
        }
    }
    // since= is inclusive of the row at that time.
    std::string t3 = lg.field(rows[2], "unix_time");
    auto r3 = nlohmann::json::parse(lg.get("/api/readings?since=" + t3 + "&columns=time,power_w")->body);
    ASSERT_FALSE(r3.empty());
    EXPECT_EQ(r3[0]["time"], rows[2][0]);
    EXPECT_EQ(r3[0].size(), 2u);
    // The table form: the same figures, the columns named once.
    auto tb = nlohmann::json::parse(
        lg.get("/api/readings?form=table&since=" + t3 + "&columns=time,power_w")->body);
    EXPECT_EQ(tb["columns"], nlohmann::json::array({"time", "power_w"}));
    ASSERT_EQ(tb["rows"].size(), r3.size());
    for (size_t k = 0; k < r3.size(); k++)
        EXPECT_EQ(tb["rows"][k], nlohmann::json::array({r3[k]["time"], r3[k]["power_w"]}));
    // The events are rows of this run, in order, as the CSV has them.
    std::vector<nlohmann::json> ev;
    for (const auto &l : lines(events))
        if (l.rfind("data: ", 0) == 0)
            ev.push_back(nlohmann::json::parse(l.substr(6)));
    ASSERT_EQ(ev.size(), 4u) << events;
    rows = lg.rows();
    for (size_t k = 0; k < ev.size(); k++) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto &row) { return row[0] == ev[k]["time"]; });
        ASSERT_NE(it, rows.end()) << ev[k].dump();
        EXPECT_GE(it - rows.begin(), (long)before.size());
        EXPECT_NEAR(ev[k]["power_w"].get<double>(), std::stod(lg.field(*it, "power_w")), 1e-9);
        if (k) {
            EXPECT_GT(ev[k]["unix_time"].get<double>(), ev[k - 1]["unix_time"].get<double>());
        }
    }

    // A stream asked to start after a row replays the rows since, with
    // their times as ids.
    std::string t = lg.field(rows[rows.size() - 3], "unix_time");
    std::string replay;
    httplib::Client c("127.0.0.1", lg.port);
    c.Get(("/events?after=" + t).c_str(), [&](const char *d, size_t n) {
        replay.append(d, n);
        return replay.find("\n\n") == std::string::npos;
    });
    std::string id = lg.field(rows[rows.size() - 2], "unix_time");
    id.erase(id.find('.'), 1);
    EXPECT_EQ(replay.rfind("id: " + id + "\ndata: {\"time\":\"" + rows[rows.size() - 2][0] + "\"", 0), 0u)
        << replay;
    EXPECT_EQ(lg.get("/events?after=soon")->status, 400);
    lg.stop();
}

// A row a year ahead in the CSV (a clock set wrong for a while): told
// once and left out, so the history goes on with the rows of the time
// asked for, the past and the live ones.
TEST(HttpReadings, ARowAheadOfTheClockHoldsUpNoRow)
{
    Logger lg;
    std::string cmd = std::string(HISTGEN_BIN) + " " + lg.dir.file("run.csv") + " 60 1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    auto past = lg.rows();
    long long now = std::llround(std::stod(lg.field(past.back(), "unix_time")) * 1000) + 2000;
    logrec ahead;
    ahead.ms = now + 365LL * 86400 * 1000;
    for (int k = 0; k < NQ; k++)
        ahead.v[k] = k == Q_ENERGY ? 0.5 : 1.0;
    lg.dir.write("run.csv", slurp(lg.dir.file("run.csv")) + csv_row(ahead, false));
    lg.start({"--interval", "1"}, past.size() + 4);
    auto j = nlohmann::json::parse(
        lg.get("/api/readings?columns=unix_time&since=" + std::to_string(now / 1000 - 3600))->body);
    lg.stop();
    auto rows = lg.rows();
    std::vector<long long> want, got;
    for (const auto &r : rows) {
        long long ms = std::llround(std::stod(lg.field(r, "unix_time")) * 1000);
        if (ms != ahead.ms)
            want.push_back(ms);
    }
    for (const auto &x : j)
        got.push_back(std::llround(x["unix_time"].get<double>() * 1000));
    ASSERT_GE(got.size(), past.size() + 3) << lg.proc.err();
    // Every row up to the request's, in order, the one ahead none of them.
    want.resize(got.size());
    EXPECT_EQ(got, want);
    std::string err = lg.proc.err();
    EXPECT_EQ(err.find("run.csv holds 1 row ahead of the clock by more than a minute (the first "
                       "of " + iso_time(ahead.ms) + "); the history leaves them out"),
              err.rfind("run.csv holds 1 row ahead of the clock"))
        << err;
    EXPECT_NE(err.find("ahead of the clock"), std::string::npos) << err;
}

// Rows faster than one a second are kept one a second in the history,
// their band the widest of the second's rows.
TEST(HttpReadings, FastRowsThinnedToOneASecond)
{
    Logger lg;
    lg.start({"--interval", "0"}, 20);
    sleep_s(2);
    auto j = nlohmann::json::parse(lg.get("/api/readings?since=0")->body);
    auto rows = lg.rows();
    ASSERT_GE(j.size(), 3u);
    EXPECT_LT(j.size(), rows.size() / 3);
    // The last second may still be filling.
    for (size_t k = 1; k + 1 < j.size(); k++)
        EXPECT_GE(j[k]["unix_time"].get<double>() - j[k - 1]["unix_time"].get<double>(), 0.99);
    for (const auto &x : j) {
        EXPECT_LE(x["power_min_w"].get<double>(), x["power_w"].get<double>() + 1e-3);
        EXPECT_GE(x["power_max_w"].get<double>(), x["power_w"].get<double>() - 1e-3);
    }
    lg.stop();
}

// A CSV of a header and 512 MB of NULs (what a failing card may leave):
// the register, the history and the upload read it in pieces, so the
// logger's peak is its own, and its rows go on after it.
TEST(HttpStart, ACsvOfNulsCostsNoMemoryOfItsSize)
{
    Logger lg;
    std::string path = lg.dir.file("run.csv");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string head = csv_header(false);
    ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
    ASSERT_EQ(ftruncate(fd, 512 << 20), 0);     // a hole reads as NULs
    close(fd);
    lg.start({"--interval", "0.5", "--push", "http://127.0.0.1:" + std::to_string(free_port()) +
                                                 "/write?db=x"},
             0);
    ASSERT_TRUE(eventually([&] { return lg.m.csvtext().size() > (512u << 20) + 200; }, 30));
    sleep_s(1);
    std::string st = slurp("/proc/" + std::to_string(lg.proc.pid) + "/status");
    size_t at = st.find("VmHWM:");
    long hwm = at == std::string::npos ? -1 : atol(st.c_str() + at + 6);
    auto r = lg.get("/metrics");
    lg.stop();
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, 100 * 1024) << "kB";
    printf("peak RSS beside a CSV of 512 MB of NULs: %ld kB\n", hwm);
    EXPECT_NE(lg.proc.err().find("run.csv: its last " + std::to_string((512 << 20) - head.size()) +
                                 " bytes, a row cut short, are passed over; no row holds a sane "
                                 "energy register, which starts at 0"),
              std::string::npos)
        << lg.proc.err();
}

// A port that is taken ends the program at once with the reason.
TEST(HttpStart, PortInUseEndsWithStatus1)
{
    Logger lg;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(lg.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    auto r = lg.m.run(lg.args({"--interval", "1"}), 20);
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarnolog: --http 127.0.0.1:" + std::to_string(lg.port) +
                         ": Address already in use\n"),
              std::string::npos)
        << r.err;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends what and waits for the server's answer or its close: the first
// line it sends ("" when closed without a word), and the seconds it took.
std::pair<std::string, double> answer(int port, const std::string &what, double limit = 30)
{
    int fd = connect_to(port);
    if (fd < 0)
        return {"no connection", 0};
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, what.data(), what.size(), MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    char buf[4096];
    for (;;) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s > limit)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, n);
            if (got.find("\r\n") != std::string::npos)
                break;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    close(fd);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {got.substr(0, got.find("\r\n")), s};
}

// Bad clients while rows are taken: a thousand connections at once, a
// request never finished, garbage, an oversized header, an event client
// that never reads. Each gets a 4xx or is closed soon; no row leaves its
// slot, threads and memory stay bounded, and the server answers after.
// Every row on its slot of 0.5 s, none lost.
void expect_rows_on_slots(const Logger &lg)
{
    // Every row on its slot, none lost: each ends at the first cycle's end
    // from its slot on (within a 60 Hz cycle after it), and every slot
    // has its row; the last is the part of a slot the stop cut short.
    auto rows = lg.rows();
    ASSERT_GE(rows.size(), 20u);
    std::vector<long long> ms;
    for (size_t k = 0; k + 1 < rows.size(); k++)
        ms.push_back(std::llround(std::stod(lg.field(rows[k], "unix_time")) * 1000));
    // The slots' phase: the earliest end near where most rows end, as
    // the stamps carry the stream's jitter of a millisecond or so.
    std::map<long long, int> phases;
    for (long long t : ms)
        phases[t % 500]++;
    long long mode = std::max_element(phases.begin(), phases.end(), [](auto &a, auto &b) {
                         return a.second < b.second;
                     })->first;
    auto around_mode = [&](long long t) { return ((t - mode) % 500 + 750) % 500 - 250; };
    long long early = 0;
    for (long long t : ms)
        early = std::min(early, around_mode(t));
    long long phase = mode + early;
    std::set<long long> slots;
    for (size_t k = 0; k < ms.size(); k++) {
        long long off = ((ms[k] - phase) % 500 + 500) % 500;
        EXPECT_LE(off, 17) << rows[k][0] << " is " << off << " ms past its slot";
        EXPECT_EQ(std::stod(lg.field(rows[k], "gap_s")), 0) << rows[k][0];
        slots.insert((ms[k] - phase - off) / 500);
    }
    long long first = *slots.begin(), last = *slots.rbegin();
    EXPECT_EQ((long long)slots.size(), last - first + 1) << "slots without a row";
}

// Event clients that never read and connections that never send hold
// no worker a scrape needs: every one of 100 scrapes is answered (well
// within a Prometheus scrape's 10 s: the figure is printed), and every
// row is on its slot.
TEST(HttpBadClients, ScrapesAreAnsweredWhateverIdleAndDeafClientsHold)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, 1000u);
    Logger lg;
    lg.start({"--interval", "0.5"}, 2);
    size_t rows0 = lg.rows().size();
    std::vector<int> held;
    // 200 event streams asked for and never read, 200 connections without
    // a word; opened again every 2 s, as the server gives up on them.
    auto hold = [&] {
        for (int fd : held)
            close(fd);
        held.clear();
        for (int k = 0; k < 200; k++) {
            int fd = connect_to(lg.port);
            int small = 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            std::string ev = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
            send(fd, ev.data(), ev.size(), MSG_NOSIGNAL);
            held.push_back(fd);
            held.push_back(connect_to(lg.port));
        }
    };
    hold();
    sleep_s(0.5);
    int answered = 0;
    std::vector<double> took;
    for (int k = 0; k < 100; k++) {
        if (k % 20 == 19)
            hold();
        httplib::Client c("127.0.0.1", lg.port);
        c.set_connection_timeout(10, 0);
        c.set_read_timeout(10, 0);
        auto t0 = std::chrono::steady_clock::now();
        auto r = c.Get("/metrics");
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        answered += r && r->status == 200 &&
                    r->body.find("tarnoke_power_watts{node=\"bench1\"}") != std::string::npos;
        sleep_s(0.1);
    }
    for (int fd : held)
        close(fd);
    EXPECT_EQ(answered, 100);
    std::sort(took.begin(), took.end());
    printf("/metrics beside 200 deaf event clients and 200 idle connections: median %.1f ms, "
           "worst %.1f ms of 100\n",
           took[50] * 1000, took.back() * 1000);
    ASSERT_TRUE(eventually([&] { return lg.rows().size() >= rows0 + 20; }, 20));
    lg.stop();
    expect_rows_on_slots(lg);
}

TEST(HttpBadClients, NoRowWaitsForAClient)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    Logger lg;
    lg.start({"--interval", "0.5"}, 2);
    size_t rows0 = lg.rows().size();

    std::vector<std::thread> ts;
    std::pair<std::string, double> slow, garbage, big, nul;
    ts.emplace_back([&] { slow = answer(lg.port, "GET / HTTP/1.1\r\nHost: x\r\n"); });
    ts.emplace_back([&] { garbage = answer(lg.port, std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17)); });
    ts.emplace_back([&] {
        big = answer(lg.port, "GET / HTTP/1.1\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n");
    });
    ts.emplace_back([&] { nul = answer(lg.port, ""); });
    // Headers without end, each line short: the server stops reading them.
    size_t flood = 0;
    ts.emplace_back([&] {
        int fd = connect_to(lg.port);
        timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string head = "GET / HTTP/1.1\r\nHost: x\r\n", line;
        for (int k = 0; k < 64; k++)
            line += "X-More: " + std::string(1000, 'a') + "\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
            ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            flood += n;
        }
        close(fd);
    });
    // An event client that never reads: its socket fills, the writer times out.
    int deaf = connect_to(lg.port);
    int small = 1024;
    setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string ev = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    send(deaf, ev.data(), ev.size(), MSG_NOSIGNAL);
    // A thousand at once, held open without a word.
    std::vector<int> many;
    size_t limit = std::min<rlim_t>(1000, rl.rlim_cur > 100 ? rl.rlim_cur - 100 : 0);
    for (size_t k = 0; k < limit; k++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(lg.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, (sockaddr *)&a, sizeof a);
        many.push_back(fd);
    }
    EXPECT_GE(many.size(), 900u);
    sleep_s(2);
    std::string status = slurp("/proc/" + std::to_string(lg.proc.pid) + "/status");
    for (int fd : many)
        close(fd);
    for (auto &t : ts)
        t.join();
    close(deaf);
    std::string after = slurp("/proc/" + std::to_string(lg.proc.pid) + "/status");
    EXPECT_LT(flood, 64u << 20) << "bytes of headers taken";

    auto field = [&](const char *name) {
        size_t at = status.find(name);
        return at == std::string::npos ? -1L : atol(status.c_str() + at + strlen(name));
    };
    // The pool's 48 threads and the program's own.
    EXPECT_LE(field("Threads:"), 60L);
    EXPECT_LT(field("VmRSS:"), 150L * 1024) << "kB";
    status = after;
    EXPECT_LT(field("VmRSS:"), 150L * 1024) << "kB after the flood of headers";

    for (auto *c : {&slow, &garbage, &big, &nul}) {
        SCOPED_TRACE(c->first);
        EXPECT_TRUE(c->first.empty() || std::regex_search(c->first, std::regex("^HTTP/1.1 4\\d\\d")));
        EXPECT_LT(c->second, 15);
    }
    EXPECT_TRUE(eventually([&] { auto r = lg.get("/metrics"); return r && r->status == 200; }, 15));
    ASSERT_TRUE(eventually([&] { return lg.rows().size() >= rows0 + 20; }, 20));
    lg.stop();

    expect_rows_on_slots(lg);
}

// Each column's unit as the quantity table has it, a few by value.
TEST(HttpRoutes, ColumnsCarryTheTablesUnits)
{
    Logger lg;
    lg.start({"--interval", "1", "--signed"});
    auto r = lg.get("/api/columns");
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    ASSERT_EQ(j.size(), (size_t)NQ);
    std::map<std::string, std::string> unit;
    for (int k = 0; k < NQ; k++) {
        EXPECT_EQ(j[k]["column"], quantities[k].column);
        EXPECT_EQ(j[k]["unit"], quantities[k].unit) << quantities[k].column;
        unit[j[k]["column"]] = j[k]["unit"];
    }
    EXPECT_EQ(unit["power_factor"], "");
    EXPECT_EQ(unit["displacement_pf"], "");
    EXPECT_EQ(unit["power_min_w"], "W");
    EXPECT_EQ(unit["power_max_w"], "W");
    EXPECT_EQ(unit["gap_s"], "s");
    EXPECT_EQ(unit["current_thd_pct"], "%");
    lg.stop();
}

// ?points=N: the rows of a span in N buckets, each bucket's lowest,
// highest and mean per column, as the whole rows give them.
TEST(HttpRoutes, PointsGiveEachBucketsLowestHighestAndMean)
{
    Logger lg;
    auto gen = runproc(HISTGEN_BIN, {lg.dir.file("run.csv"), "3600", "1"}, lg.dir.path);
    ASSERT_EQ(gen.status, 0) << gen.err;
    lg.start({"--interval", "1"}, 3601);
    auto whole = nlohmann::json::parse(
        lg.get("/api/readings?form=table&since=0&columns=unix_time,power_w,energy_kwh")->body);
    ASSERT_GE(whole["rows"].size(), 3600u);
    // A span that holds the CSV's past, cut into 37 buckets.
    double s0 = whole["rows"][0][0].get<double>(), s1 = s0 + 3000;
    const int n = 37;
    char q[160];
    snprintf(q, sizeof q, "/api/readings?points=%d&since=%.3f&until=%.3f&columns=power_w,energy_kwh",
             n, s0, s1);
    auto r = lg.get(q);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto b = nlohmann::json::parse(r->body);
    EXPECT_EQ(b["columns"], nlohmann::json::array({"power_w", "energy_kwh"}));
    EXPECT_EQ(b["points"], n);
    EXPECT_NEAR(b["since"].get<double>(), s0, 1e-6);
    EXPECT_NEAR(b["until"].get<double>(), s1, 1e-6);
    // The same from the whole rows, bucket by bucket.
    std::vector<long long> cnt(n);
    std::vector<double> lo(n, 1e300), hi(n, -1e300), sum(n), elo(n, 1e300), ehi(n, -1e300);
    for (auto &row : whole["rows"]) {
        double t = row[0].get<double>();
        long long ms = std::llround(t * 1000), m0 = std::llround(s0 * 1000);
        if (ms < m0 || ms >= m0 + 3000000)
            continue;
        int k = (int)((ms - m0) * n / 3000000);
        double p = row[1].get<double>(), e = row[2].get<double>();
        cnt[k]++;
        sum[k] += p;
        lo[k] = std::min(lo[k], p);
        hi[k] = std::max(hi[k], p);
        elo[k] = std::min(elo[k], e);
        ehi[k] = std::max(ehi[k], e);
    }
    size_t listed = 0;
    for (int k = 0; k < n; k++)
        listed += cnt[k] > 0;
    ASSERT_EQ(b["buckets"].size(), listed);
    long long total = 0;
    for (auto &x : b["buckets"]) {
        int k = x[0];
        SCOPED_TRACE("bucket " + std::to_string(k));
        EXPECT_EQ(x[1].get<long long>(), cnt[k]);
        total += cnt[k];
        EXPECT_NEAR(x[2].get<double>(), lo[k], 1e-9);
        EXPECT_NEAR(x[3].get<double>(), hi[k], 1e-9);
        EXPECT_NEAR(x[4].get<double>(), sum[k] / cnt[k], 0.0006);
        // The energy to the register's digits: 0.1 Wh.
        EXPECT_NEAR(x[5].get<double>(), elo[k], 1e-9);
        EXPECT_NEAR(x[6].get<double>(), ehi[k], 1e-9);
    }
    EXPECT_GE(total, 2990);
    // The text carries the column's own digits.
    EXPECT_TRUE(std::regex_search(r->body, std::regex(",[0-9]+\\.[0-9]{7}\\]")));
    // The default span: the day up to the latest row, all of it in.
    auto d = nlohmann::json::parse(lg.get("/api/readings?points=500&columns=power_w")->body);
    long long rows = 0;
    for (auto &x : d["buckets"])
        rows += x[1].get<long long>();
    EXPECT_GE(rows, (long long)whole["rows"].size());
    EXPECT_NEAR(d["until"].get<double>() - d["since"].get<double>(), 86400, 1e-6);
    EXPECT_NEAR(d["last"].get<double>(), d["until"].get<double>() - 0.001, 1e-6);
    for (const char *bad : {"points=0", "points=8193", "points=x", "points=10&since=x",
                            "points=10&since=100&until=50", "points=10&columns=nope"}) {
        auto e = lg.get(std::string("/api/readings?") + bad);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, 400) << bad;
    }
    lg.stop();
}

// The page in headless Chromium, from the running logger: the latest
// power as the CSV has it, and the graph drawn from the CSV's past.
TEST(HttpPage, ChromiumShowsTheLatestRowAndTheGraph)
{
    Logger lg;
    auto gen = runproc(HISTGEN_BIN, {lg.dir.file("run.csv"), "3600", "1"}, lg.dir.path);
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The input stops 20 s after the open, and opens dead after that.
    lg.m.set_probe(probe("dead_ms 20000"));
    lg.start({"--interval", "1"}, 3602);
    lg.m.set_probe(probe("dead_ms 0"));
    std::string dom = chromium_dom("http://127.0.0.1:" + std::to_string(lg.port) + "/");
    ASSERT_FALSE(HasFailure());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("id=\"v-power_w\">([0-9.]+)<"))) << dom;
    std::string shown = m[1];
    // The page shows some row of this run, with the CSV's digits.
    bool found = false;
    for (const auto &row : lg.rows())
        found = found || lg.field(row, "power_w") == shown;
    EXPECT_TRUE(found) << shown;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("id=\"graph\"[^>]*data-points=\"(\\d+)\"")))
        << dom;
    EXPECT_GE(std::stoi(m[1]), 3500);   // the hour of the CSV's past and this run's rows
    EXPECT_TRUE(std::regex_search(dom, std::regex("data-ready=\"[0-9.]+\"")));
    EXPECT_TRUE(std::regex_search(dom, std::regex("data-stale=\"0\""))) << dom;
    // The units from the server's table: a power factor without one.
    EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"v-power_factor\">[0-9.]+</span>"
                                                    "<span class=\"unit\"></span>")))
        << dom;

    // The day, drawn from the server's buckets: every row of it counted.
    auto day = chromium_dom("http://127.0.0.1:" + std::to_string(lg.port) + "/#24h");
    ASSERT_TRUE(std::regex_search(day, m, std::regex("id=\"graph\"[^>]*data-points=\"(\\d+)\"")))
        << day;
    EXPECT_GE(std::stoi(m[1]), 3600);
    EXPECT_TRUE(std::regex_search(day, std::regex("data-span=\"86400\""))) << day;

    // The card away: no row for a few intervals marks the page stale.
    ASSERT_TRUE(eventually(
        [&] { return lg.proc.err().find("capture failed") != std::string::npos; }, 40));
    sleep_s(4);
    auto stale = chromium_dom("http://127.0.0.1:" + std::to_string(lg.port) + "/");
    EXPECT_TRUE(std::regex_search(stale, std::regex("data-stale=\"1\""))) << stale;
    EXPECT_TRUE(std::regex_search(stale, std::regex("class=\"status[^\"]* stale\">stale: latest ")))
        << stale;
    lg.stop();
}

}  // namespace
