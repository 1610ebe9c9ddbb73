// The upload to a time-series database: its formats and its reading of the
// CSV as pure functions, then the real binary on the virtual probe against
// VictoriaMetrics and InfluxDB 1.x from Debian, and against small servers
// of the test's own that answer slowly or refuse rows.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <snappy.h>

#include "fixture.h"
#include "push.h"
#include "record.h"
#include "remote_write.pb.h"
#include "sanitized.h"
#include "tsdb.h"

namespace {

logrec sample_row(long long ms)
{
    logrec x;
    for (double &v : x.v)
        v = NAN;
    x.ms = ms;
    x.v[Q_POWER] = 123.4564;
    x.v[Q_VOLTAGE] = 230.1;
    x.v[Q_ENERGY] = 1.23456789;
    x.v[Q_GAP] = 0;
    return x;
}

TEST(PushFormat, LineProtocolCarriesTheCsvDigitsEscapedTagsAndTheEndTimeInMs)
{
    logrec x = sample_row(1765700000123);
    pushtags tags = {{"node", "n1"}, {"circuit", "heat pump"}, {"site", "a,b=c"}};
    EXPECT_EQ(influx_line(tags, x),
              "tarnoke,node=n1,circuit=heat\\ pump,site=a\\,b\\=c power_w=123.456,"
              "voltage_v=230.100,energy_kwh=1.2345679,gap_s=0.000 1765700000123\n");
    // The same digits as the CSV's row.
    std::string row = csv_row(x, false);
    EXPECT_NE(row.find(",123.456,230.100,"), std::string::npos) << row;
    logrec none = sample_row(1);
    for (double &v : none.v)
        v = NAN;
    EXPECT_EQ(influx_line(tags, none), "");
    // A row without a circuit carries no circuit tag.
    pushconf c;
    c.nodeid = "n1";
    c.tags = {{"house", "north"}};
    EXPECT_EQ(push_tags_of(c, pushsrc{"a.csv", ""}),
              (pushtags{{"node", "n1"}, {"house", "north"}}));
    EXPECT_EQ(push_tags_of(c, pushsrc{"a.csv", "oven"}),
              (pushtags{{"node", "n1"}, {"circuit", "oven"}, {"house", "north"}}));
}

TEST(PushFormat, RemoteWriteHasSortedLabelsBaseUnitsAndSnappyBlocks)
{
    std::vector<logrec> rows = {sample_row(1000), sample_row(2000), sample_row(3000)};
    rows[1].v[Q_VOLTAGE] = NAN;
    pushtags tags = {{"node", "n1"}, {"house", "north"}};
    std::string raw = prom_request(tags, rows, 0, 3);
    tarnoke::remote::WriteRequest req;
    ASSERT_TRUE(req.ParseFromString(raw));
    // power, voltage and energy have metric names; the gap has none.
    ASSERT_EQ(req.timeseries_size(), 3);
    std::map<std::string, const tarnoke::remote::TimeSeries *> by;
    for (const auto &ts : req.timeseries()) {
        ASSERT_EQ(ts.labels_size(), 3);
        EXPECT_EQ(ts.labels(0).name(), "__name__");
        EXPECT_EQ(ts.labels(1).name(), "house");
        EXPECT_EQ(ts.labels(2).name(), "node");
        EXPECT_EQ(ts.labels(2).value(), "n1");
        by[ts.labels(0).value()] = &ts;
    }
    ASSERT_TRUE(by.count("tarnoke_power_watts") && by.count("tarnoke_voltage_volts") &&
                by.count("tarnoke_energy_joules_total"));
    const auto &e = *by["tarnoke_energy_joules_total"];
    ASSERT_EQ(e.samples_size(), 3);
    EXPECT_EQ(e.samples(0).timestamp(), 1000);
    EXPECT_EQ(e.samples(2).timestamp(), 3000);
    EXPECT_DOUBLE_EQ(e.samples(0).value(), 1.2345679 * 3.6e6);
    EXPECT_EQ(by["tarnoke_voltage_volts"]->samples_size(), 2);   // the one not measured is left out
    EXPECT_DOUBLE_EQ(by["tarnoke_power_watts"]->samples(1).value(), 123.456);
    std::string back;
    std::string body = prom_body(tags, rows, 0, 3);
    ASSERT_TRUE(snappy::Uncompress(body.data(), body.size(), &back));
    EXPECT_EQ(back, raw);
}

TEST(PushFormat, UrlCredentialBackoffAndCursor)
{
    struct {
        const char *url;
        bool prom;
        const char *sent, *shown;
    } urls[] = {
        {"http://db:8086/write?db=h", false, "http://db:8086/write?db=h&precision=ms",
         "http://db:8086/write"},
        {"https://db/api/v2/write?bucket=b&org=o", false,
         "https://db/api/v2/write?bucket=b&org=o&precision=ms", "https://db/api/v2/write"},
        {"http://db/write", false, "http://db/write?precision=ms", "http://db/write"},
        {"http://db/write?db=h&precision=s", false, "http://db/write?db=h&precision=s",
         "http://db/write"},
        {"http://db:8428/api/v1/write", true, "http://db:8428/api/v1/write",
         "http://db:8428/api/v1/write"},
    };
    for (auto &u : urls) {
        EXPECT_EQ(push_write_url(u.url, u.prom), u.sent);
        EXPECT_EQ(push_url_shown(u.url), u.shown);
    }
    EXPECT_EQ(push_auth_value("abc123\r"), "Bearer abc123");
    EXPECT_EQ(push_auth_value("  Token user:pw  "), "Token user:pw");
    EXPECT_EQ(push_auth_value("basic dTpw"), "basic dTpw");
    EXPECT_EQ(push_auth_value("   "), "");
    // 1 s doubling to 60 s, each within 20 % either way.
    double want[] = {1, 1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (int n = 1; n <= 9; n++) {
        EXPECT_DOUBLE_EQ(push_backoff(n, 0.5), want[n]) << n;
        EXPECT_DOUBLE_EQ(push_backoff(n, 0), want[n] * 0.8) << n;
        EXPECT_LT(push_backoff(n, 0.999999), want[n] * 1.2) << n;
    }
    EXPECT_EQ(push_backoff(1000, 0.5), 60);
    EXPECT_EQ(cursor_text(1765700000123), "1765700000.123 2025-12-14T08:13:20.123Z\n");
    EXPECT_EQ(cursor_parse(cursor_text(1765700000123)), 1765700000123);
    for (const char *bad : {"", "\n", "abc", "-5", "1e300", "12x"})
        EXPECT_EQ(cursor_parse(bad), 0) << bad;
}

// A CSV of n rows a second apart from t0, with a line cut by a crash after
// row cut_after (and the new line the logger begins after it), and the last
// line without its end.
std::string spool_csv(int n, long long t0, int cut_after)
{
    std::string s = csv_header(false);
    for (int k = 0; k < n; k++) {
        s += csv_row(sample_row(t0 + k * 1000LL), false);
        if (k == cut_after)
            s += "2026-12-14T10:00:00.000Z,17657000\n";
    }
    return s + "2026-12-14T10:00:00.000Z,1765";
}

TEST(PushSpool, FindsTheFirstRowAfterACursorAndReadsInBatches)
{
    TmpDir d;
    const long long t0 = 1765700000000;
    d.write("a.csv", spool_csv(5000, t0, 2500));
    spoolfile f;
    f.path = d.file("a.csv");
    ASSERT_EQ(spool_open(&f), 0);
    std::vector<logrec> rows;
    std::vector<off_t> ends;
    // Cursor -> the first row read after it.
    struct {
        long long cursor, first;
    } cases[] = {
        {0, t0},                          // no cursor: from the start
        {t0 - 5000, t0},                  // before the file
        {t0, t0 + 1000},
        {t0 + 500, t0 + 1000},            // between rows
        {t0 + 2500 * 1000LL, t0 + 2501 * 1000LL},   // at the cut line
        {t0 + 4998 * 1000LL, t0 + 4999 * 1000LL},
        {t0 + 4999 * 1000LL, -1},         // the last row: nothing after it
        {t0 + 9999 * 1000LL, -1},         // past the file (another file's cursor)
    };
    for (auto &c : cases) {
        off_t at = spool_find(f, c.cursor);
        spool_read(f, at, c.cursor, 10, &rows, &ends);
        if (c.first < 0) {
            EXPECT_TRUE(rows.empty()) << c.cursor;
            continue;
        }
        ASSERT_FALSE(rows.empty()) << c.cursor;
        EXPECT_EQ(rows[0].ms, c.first) << c.cursor;
        for (size_t k = 1; k < rows.size(); k++)
            EXPECT_EQ(rows[k].ms, rows[k - 1].ms + 1000);
    }
    // Batch after batch from the offsets given: every row once, in order,
    // stepping over the cut line; the last line, without its end, waits.
    off_t at = spool_find(f, 0);
    long long last = 0;
    int n = 0;
    for (;;) {
        spool_read(f, at, last, 777, &rows, &ends);
        if (rows.empty())
            break;
        for (auto &x : rows) {
            EXPECT_EQ(x.ms, t0 + n * 1000LL);
            n++;
        }
        last = rows.back().ms;
        at = ends.back();
    }
    EXPECT_EQ(n, 5000);
    spool_close(&f);
    d.write("b.csv", "");
    f.path = d.file("b.csv");
    EXPECT_EQ(spool_open(&f), 1);    // no header yet
    f.path = d.file("none.csv");
    EXPECT_EQ(spool_open(&f), 1);
}

// ---------------------------------------------------------------------
// The real binary.

long long row_ms(const std::vector<std::string> &row)
{
    return std::llround(strtod(row[1].c_str(), nullptr) * 1000);
}

const quantity *by_column(const std::string &c)
{
    for (int k = 0; k < NQ; k++)
        if (c == quantities[k].column)
            return &quantities[k];
    return nullptr;
}

// Every value of every row of the CSV is in the database once, equal to the
// CSV's text when printed with the column's decimals, and the database
// holds no point the CSV lacks. The number of rows checked.
size_t expect_db_holds_csv(const Tsdb &db, const Meter &m, bool prom = false,
                           const std::string &csv = "run.csv", const std::string &circuit = "")
{
    auto pts = db.points(prom, circuit);
    auto head = m.header(csv);
    auto rows = m.rows(csv);
    EXPECT_FALSE(rows.empty());
    for (size_t c = 2; c < head.size(); c++) {
        const quantity *q = by_column(head[c]);
        if (!q || (prom && !q->metric))
            continue;
        const auto &have = pts[head[c]];
        size_t want = 0, missing = 0, twice = 0, differ = 0;
        std::string first;
        for (const auto &r : rows) {
            if (r.size() != head.size() || r[c].empty())
                continue;
            want++;
            long long ms = row_ms(r);
            auto range = have.equal_range(ms);
            size_t n = (size_t)std::distance(range.first, range.second);
            if (n == 0 && missing++ == 0)
                first = r[0] + " is missing";
            if (n > 1)
                twice++;
            if (n == 0)
                continue;
            char b[64];
            snprintf(b, sizeof b, "%.*f", q->decimals, range.first->second);
            if (r[c] != b) {
                differ++;
                if (first.empty())
                    first = r[0] + ": " + r[c] + " in the CSV, " + b + " in the database";
            }
        }
        EXPECT_EQ(missing, 0u) << head[c] << " in " << db.name() << ": " << first;
        EXPECT_EQ(twice, 0u) << head[c] << " in " << db.name();
        EXPECT_EQ(differ, 0u) << head[c] << " " << first;
        EXPECT_EQ(have.size(), want) << head[c] << ": points the CSV lacks";
    }
    return rows.size();
}

std::string cursor_of(const Meter &m)
{
    return slurp(m.dir.file("run.csv.pushed"));
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string histgen(Meter &m, int seconds, double ival)
{
    std::string cmd = std::string(HISTGEN_BIN) + " " + m.dir.file("run.csv") + " " +
                      std::to_string(seconds) + " " + std::to_string(ival);
    EXPECT_EQ(system(cmd.c_str()), 0);
    return m.csvtext();
}

class PushOutage : public ::testing::TestWithParam<Tsdb::kind> {};

// Rows at 0.5 s for about 50 s: the database is stopped after 15 s for
// 20 s, and the logger is stopped and started again in the middle of that.
TEST_P(PushOutage, EveryRowOnceAfterTheDatabaseWasAwayAndTheLoggerRestarted)
{
    Tsdb db(GetParam());
    db.start();
    Meter m;
    std::vector<std::string> args = {"--interval", "0.5", "--node-id", "house1", "--push",
                                     db.write_url(), "--push-tag", "site=north"};
    m.start(args);
    ASSERT_TRUE(m.wait_rows(20, 30));
    sleep_s(5);
    db.stop();
    sleep_s(5);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);
    std::string out1 = m.proc.out(), err1 = m.proc.err();
    std::string held = cursor_of(m);
    m.start(args);
    sleep_s(10);
    // Nothing moved the cursor while the database was away.
    EXPECT_EQ(cursor_of(m), held);
    db.start();
    sleep_s(12);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);
    std::string out2 = m.proc.out(), err2 = m.proc.err();
    size_t n = expect_db_holds_csv(db, m);
    EXPECT_GE(n, 70u);
    // The cursor holds the last row: everything went out before the end.
    auto rows = m.rows();
    EXPECT_EQ(cursor_parse(cursor_of(m)), row_ms(rows.back()));
    auto tags = db.series("power_w");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]["node"], "house1");
    EXPECT_EQ(tags[0]["site"], "north");
    EXPECT_EQ(tags[0].count("circuit"), 0u);
    // Told when it failed, behind and caught up; a refused connection once
    // for all its tries (a database going down may first answer 500: that
    // is another fault, told too).
    EXPECT_EQ(count(err1, "Couldn't connect to server); trying again with back-off"), 1u) << err1;
    EXPECT_NE(err2.find("failed"), std::string::npos) << err2;
    EXPECT_NE(out2.find("is behind"), std::string::npos) << out2;
    EXPECT_NE(out2.find("has caught up"), std::string::npos) << out2;
    EXPECT_EQ(err1.find("?db="), std::string::npos);
    printf("%zu rows; console of the second run:\n%s%s", n, out2.c_str(), err2.c_str());
}

INSTANTIATE_TEST_SUITE_P(Db, PushOutage, ::testing::Values(Tsdb::VICTORIA, Tsdb::INFLUX),
                         [](const auto &i) {
                             return std::string(i.param == Tsdb::VICTORIA ? "VictoriaMetrics"
                                                                          : "InfluxDB");
                         });

class PushBackfill : public ::testing::TestWithParam<Tsdb::kind> {};

// A day at 1 s rows and no cursor: all of it goes, once, in bounded memory.
TEST_P(PushBackfill, ADayOfRowsWithoutACursorGoesOnceInBoundedMemory)
{
    Tsdb db(GetParam());
    db.start();
    Meter m;
    histgen(m, 86400, 1);
    m.start({"--interval", "1", "--node-id", "day", "--push", db.write_url()});
    auto t0 = std::chrono::steady_clock::now();
    bool done = eventually(
        [&] { return m.proc.out().find("has caught up") != std::string::npos; }, 120);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The peak since the program began (a read before its exec would see
    // the test's own pages).
    std::string st = slurp("/proc/" + std::to_string(m.proc.pid) + "/status");
    size_t at = st.find("VmHWM:");
    long hwm = at == std::string::npos ? -1 : atol(st.c_str() + at + 6);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    ASSERT_TRUE(done) << m.proc.out() << m.proc.err();
    size_t n = expect_db_holds_csv(db, m);
    EXPECT_GE(n, 86400u);
    // The batches are bounded: the peak is the logger's own and a batch.
    EXPECT_GT(hwm, 0);
#ifndef SANITIZED
    // Under AddressSanitizer the peak is its shadow and its quarantine of
    // freed blocks, no measure of the logger's own: the plain build holds it.
    EXPECT_LT(hwm, 64 * 1024) << "kB";
#endif
    printf("%s: %zu rows backfilled in %.1f s (start to caught up), peak RSS %ld kB\n",
           db.name(), n, took, hwm);
}

INSTANTIATE_TEST_SUITE_P(Db, PushBackfill, ::testing::Values(Tsdb::VICTORIA, Tsdb::INFLUX),
                         [](const auto &i) {
                             return std::string(i.param == Tsdb::VICTORIA ? "VictoriaMetrics"
                                                                          : "InfluxDB");
                         });

// A wrong credential holds every row back and is told once a minute; the
// right one, after a restart, sends them all.
TEST(Push, WrongTokenHoldsTheCursorUntilItIsRightAndTheLoggerRestarted)
{
    Tsdb db(Tsdb::VICTORIA);
    db.args = {"-httpAuth.username", "meter", "-httpAuth.password", "s3cret"};
    db.auth = "Basic " + b64("meter:s3cret");
    db.start();
    Meter m;
    m.dir.write("token", "Basic " + b64("meter:wrong") + "\n");
    chmod(m.dir.file("token").c_str(), 0644);
    std::vector<std::string> args = {"--interval", "0.5", "--push", db.write_url(),
                                     "--push-token-file", m.dir.file("token")};
    m.start(args);
    sleep_s(20);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    std::string err = m.proc.err();
    // About six tries in 20 s of back-off, one message; the token never shown.
    EXPECT_EQ(count(err, "refuses the upload (HTTP 401"), 1u) << err;
    EXPECT_NE(err.find("can be read by every user (mode 0644)"), std::string::npos) << err;
    EXPECT_EQ(err.find(b64("meter:wrong")), std::string::npos);
    EXPECT_EQ(m.proc.out().find(b64("meter:wrong")), std::string::npos);
    EXPECT_FALSE(access(m.dir.file("run.csv.pushed").c_str(), F_OK) == 0);
    EXPECT_TRUE(db.points().empty());
    EXPECT_GE(m.rows().size(), 30u);

    m.dir.write("token", "Basic " + b64("meter:s3cret") + "\n");
    chmod(m.dir.file("token").c_str(), 0600);
    m.start(args);
    sleep_s(4);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.err().find("every user"), std::string::npos) << m.proc.err();
    expect_db_holds_csv(db, m);
    EXPECT_EQ(cursor_parse(cursor_of(m)), row_ms(m.rows().back()));
}

// The same against InfluxDB 1.x with authentication on: a JSON web token
// signed with its shared secret, as its manual describes.
std::string jwt(const std::string &user, const std::string &secret)
{
    auto url64 = [](std::string s) {
        s = b64(s);
        for (char &c : s)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!s.empty() && s.back() == '=')
            s.pop_back();
        return s;
    };
    std::string head = url64("{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
    std::string body = url64("{\"username\":\"" + user + "\",\"exp\":4102444800}");
    TmpDir d;
    d.write("in", head + "." + body);
    std::string cmd = "openssl dgst -sha256 -hmac '" + secret + "' -binary " + d.file("in") +
                      " > " + d.file("sig");
    EXPECT_EQ(system(cmd.c_str()), 0);
    return head + "." + body + "." + url64(d.read("sig"));
}

TEST(Push, InfluxWithAuthenticationTakesTheRightTokenOnly)
{
    Tsdb db(Tsdb::INFLUX);
    db.influx_http = "  auth-enabled = true\n  shared-secret = \"the-shared-secret\"\n";
    db.influx_admin = "admin:pw";
    db.start();
    Meter m;
    m.dir.write("token", jwt("admin", "not-the-secret") + "\n");
    chmod(m.dir.file("token").c_str(), 0600);
    // --man: no mixer here; standard error holds the upload's lines alone.
    std::vector<std::string> args = {"--man", "--interval", "0.5", "--push", db.write_url(),
                                     "--push-token-file", m.dir.file("token")};
    m.start(args);
    sleep_s(8);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    std::string err = m.proc.err();
    EXPECT_EQ(count(err, "refuses the upload (HTTP 401"), 1u) << err;
    EXPECT_NE(err.find("signature is invalid"), std::string::npos) << err;   // the server's text
    EXPECT_FALSE(access(m.dir.file("run.csv.pushed").c_str(), F_OK) == 0);
    EXPECT_TRUE(db.points().empty());

    m.dir.write("token", jwt("admin", "the-shared-secret") + "\n");
    m.start(args);
    sleep_s(4);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.err(), "") << m.proc.err();
    expect_db_holds_csv(db, m);
}

// A small database of the test's own: it takes line protocol, after a
// delay, or refuses the lines of chosen times with 400.
struct FakeDb {
    httplib::Server svr;
    std::thread th;
    int port = 0;
    std::atomic<int> delay_ms{0};
    std::atomic<bool> refuse_all{false};
    std::atomic<int> deny{0};           // answer every request with this status
    std::set<long long> refused;        // times whose lines are refused
    std::mutex m;
    std::multiset<long long> taken;     // times of the lines taken
    std::atomic<int> requests{0};

    void start()
    {
        svr.Post("/write", [this](const httplib::Request &q, httplib::Response &r) {
            requests++;
            for (int k = 0; k < delay_ms / 100 && svr.is_running(); k++)
                sleep_s(0.1);
            if (deny) {
                r.status = deny;
                r.set_content("token expired\nsecond line\n", "text/plain");
                return;
            }
            std::vector<long long> ts;
            std::string bad;
            for (const auto &l : lines(q.body)) {
                long long t = atoll(l.c_str() + l.rfind(' ') + 1);
                ts.push_back(t);
                if ((refuse_all || refused.count(t)) && bad.empty())
                    bad = l;
            }
            if (!bad.empty()) {
                r.status = 400;
                r.set_content("{\"error\":\"unable to parse '" + bad + "': refused\"}\n",
                              "application/json");
                return;
            }
            std::lock_guard<std::mutex> g(m);
            taken.insert(ts.begin(), ts.end());
            r.status = 204;
        });
        port = svr.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { svr.listen_after_bind(); });
        ASSERT_TRUE(port_open(port, 5));
    }
    std::multiset<long long> got()
    {
        std::lock_guard<std::mutex> g(m);
        return taken;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/write?db=h"; }
    ~FakeDb()
    {
        svr.stop();
        if (th.joinable())
            th.join();
    }
};

// A database taking 10 s a request holds up no row: each is on its slot
// in the CSV and reaches MQTT; the upload goes on in big batches.
TEST(Push, SlowDatabaseHoldsUpNoRowInTheCsvOrMqtt)
{
    FakeDb db;
    db.delay_ms = 10000;
    db.start();
    Broker b;
    b.start("log_type all\n");
    Sub sub;
    sub.start(b, "tarnoke/slow/state");
    Meter m;
    m.start({"--interval", "1", "--node-id", "slow", "--mqtt",
             "127.0.0.1:" + std::to_string(b.port), "--push", db.url()});
    ASSERT_TRUE(m.wait_rows(25, 40));
    auto t0 = std::chrono::steady_clock::now();
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(m.proc.status, 0);
    // The stop waits 3 s for the request in flight, then ends it.
    EXPECT_LT(stop_s, 8);
    auto rows = m.rows();
    ASSERT_GE(rows.size(), 25u);
    for (size_t k = 1; k + 1 < rows.size(); k++) {
        long long d = row_ms(rows[k]) - row_ms(rows[k - 1]);
        EXPECT_NEAR(d, 1000, 30) << rows[k][0];
        EXPECT_EQ(m.col(rows[k], "gap_s"), 0) << rows[k][0];
    }
    EXPECT_TRUE(eventually([&] { return sub.on("tarnoke/slow/state").size() >= rows.size(); }, 10));
    std::set<std::string> times;
    for (auto &msg : sub.on("tarnoke/slow/state"))
        times.insert(nlohmann::json::parse(msg.payload)["time"].get<std::string>());
    for (auto &r : rows)
        EXPECT_TRUE(times.count(r[0])) << r[0] << " not on MQTT";
    // What the slow server took are rows of the CSV, each once, the oldest
    // first; the cursor holds the newest of them.
    auto got = db.got();
    std::set<long long> csv_ms;
    for (auto &r : rows)
        csv_ms.insert(row_ms(r));
    EXPECT_GE(got.size(), 2u);
    for (long long t : got) {
        EXPECT_TRUE(csv_ms.count(t)) << t;
        EXPECT_EQ(got.count(t), 1u) << t;
    }
    if (!got.empty()) {
        EXPECT_EQ(cursor_parse(cursor_of(m)), *got.rbegin());
    }
    printf("%zu rows in %d requests of 10 s\n", got.size(), db.requests.load());
}

// A row the server refuses is found by halving the batch, told with the
// server's text and left out; the rest goes in. A server that refuses
// every row holds them all: nothing is left out.
TEST(Push, RefusedRowIsLeftOutAndARefusingServerHoldsEveryRow)
{
    {
        FakeDb db;
        db.start();
        Meter m;
        histgen(m, 600, 1);
        auto before = m.rows();
        long long bad = row_ms(before[237]);
        db.refused.insert(bad);
        // A name long enough that the row's line is longer than any cut-off.
        std::string node = "r" + std::string(60, 'x');
        m.start({"--interval", "1", "--node-id", node, "--push", db.url()});
        ASSERT_TRUE(eventually([&] { return m.proc.out().find("has caught up") != std::string::npos; }, 30))
            << m.proc.err();
        m.proc.signal(SIGTERM);
        ASSERT_TRUE(m.proc.wait(15));
        std::string err = m.proc.err();
        EXPECT_EQ(count(err, "the database refused the row of"), 1u) << err;
        EXPECT_NE(err.find("HTTP 400: {\"error\":\"unable to parse 'tarnoke,node=" + node.substr(0, 20)), std::string::npos) << err;
        // The row is told whole, to its time at the end of the line.
        EXPECT_NE(err.find(" " + std::to_string(bad) + "\n"), std::string::npos) << err;
        auto got = db.got();
        for (auto &r : m.rows())
            EXPECT_EQ(got.count(row_ms(r)), row_ms(r) == bad ? 0u : 1u) << r[0];
        EXPECT_EQ(cursor_parse(cursor_of(m)), row_ms(m.rows().back()));
    }
    {
        FakeDb db;
        db.refuse_all = true;
        db.start();
        Meter m;
        histgen(m, 600, 1);
        m.start({"--interval", "1", "--node-id", "r", "--push", db.url()});
        sleep_s(6);
        m.proc.signal(SIGTERM);
        ASSERT_TRUE(m.proc.wait(15));
        std::string err = m.proc.err();
        EXPECT_EQ(count(err, "refuses the upload (HTTP 400"), 1u) << err;
        EXPECT_EQ(count(err, "left out"), 0u) << err;
        EXPECT_TRUE(db.got().empty());
        EXPECT_FALSE(access(m.dir.file("run.csv.pushed").c_str(), F_OK) == 0);
        // Halving stops at the first two rows refused alone: a few requests
        // a try, not one per row.
        EXPECT_LT(db.requests.load(), 120) << db.requests.load();
    }
}

// Live rows, sent one a request: a server that refuses every row from
// the start holds each of them, told once (not once a row) while the
// back-off lasts; fixed, it takes every row, each once.
TEST(Push, ServerRefusingLiveRowsFromTheStartLeavesNoneOut)
{
    FakeDb db;
    db.refuse_all = true;
    db.start();
    Meter m;
    m.start({"--interval", "1", "--node-id", "live", "--push", db.url()});
    ASSERT_TRUE(m.wait_rows(18, 40));
    EXPECT_TRUE(db.got().empty());
    db.refuse_all = false;
    ASSERT_TRUE(m.wait_rows(21, 20));
    size_t n = m.rows().size();
    // The back-off after a run of refusals reaches about 16 s.
    ASSERT_TRUE(eventually([&] { return db.got().size() >= n; }, 40)) << m.proc.err();
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    std::string err = m.proc.err();
    EXPECT_EQ(count(err, "left out"), 0u) << err;
    EXPECT_EQ(count(err, "refuses the upload (HTTP 400"), 1u) << err;
    auto got = db.got();
    for (auto &r : m.rows())
        EXPECT_EQ(got.count(row_ms(r)), 1u) << r[0];
    EXPECT_EQ(cursor_parse(cursor_of(m)), row_ms(m.rows().back()));
}

// A refused credential is tried again with back-off, 1 s doubling, but
// told once a minute: many tries, one message with the server's first line.
TEST(Push, RefusedCredentialIsToldOnceForManyTries)
{
    for (int status : {401, 403}) {
        FakeDb db;
        db.deny = status;
        db.start();
        Meter m;
        m.start({"--interval", "0.5", "--push", db.url()});
        sleep_s(17);
        m.proc.signal(SIGTERM);
        ASSERT_TRUE(m.proc.wait(15));
        std::string err = m.proc.err();
        // Tries at about 0, 1, 3, 7 and 15 s, and the last at the stop.
        EXPECT_GE(db.requests.load(), 5) << status;
        EXPECT_LE(db.requests.load(), 8) << status;
        EXPECT_EQ(count(err, "refuses the upload (HTTP " + std::to_string(status) +
                                 ": token expired)"), 1u) << err;
        EXPECT_EQ(count(err, "second line"), 0u) << err;
        EXPECT_FALSE(access(m.dir.file("run.csv.pushed").c_str(), F_OK) == 0);
    }
}

// With a circuits file each circuit's CSV goes with the circuit's name as a
// tag: the rows of grid.csv and of the mains sum each in their series.
// A row a year ahead in the CSV and a cursor a day ahead (a clock set
// wrong, then put right): each is told once and not followed; every other
// row of the file, and every live one, reaches the database.
TEST(Push, RowAndCursorAheadOfTheClockHoldNoRowBack)
{
    Tsdb db(Tsdb::VICTORIA);
    db.start();
    Meter m;
    std::string text = histgen(m, 30, 1);
    long long now = row_ms(m.rows().back()) + 2000;
    logrec ahead;
    ahead.ms = now + 365LL * 86400 * 1000;
    for (int k = 0; k < NQ; k++)
        ahead.v[k] = k == Q_ENERGY ? 0.5 : 1.0;
    m.dir.write("run.csv", text + csv_row(ahead, false));
    m.dir.write("run.csv.pushed", cursor_text(now + 86400LL * 1000));
    ProcResult r = m.run({"--interval", "0.5", "--duration", "4", "--node-id", "ahead", "--push",
                          db.write_url()},
                         40);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "is ahead of the clock by 86"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "sending the whole of"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "holds rows ahead of the clock by more than a minute (the first of " +
                               iso_time(ahead.ms) + "); the upload leaves them out"),
              1u)
        << r.err;
    auto pts = db.points()["power_w"];
    auto rows = m.rows();
    size_t live = 0;
    for (const auto &row : rows) {
        long long ms = row_ms(row);
        EXPECT_EQ(pts.count(ms), ms == ahead.ms ? 0u : 1u) << row[0];
        live += ms > now - 2000 && ms < ahead.ms;
    }
    EXPECT_GE(live, 7u);
    EXPECT_EQ(pts.size(), rows.size() - 1);
    // The cursor is the newest live row's.
    EXPECT_EQ(cursor_parse(cursor_of(m)), row_ms(rows.back()));
}

TEST(Push, EachCircuitsRowsGoWithItsNameAsATag)
{
    Tsdb db(Tsdb::VICTORIA);
    db.start();
    Meter m;
    m.set_probe(probe_conf("", "amplitude 12000 frequency 50",
                           "amplitude 5000 frequency 50 phase -25"));
    m.dir.write("house.toml", "data = \"data\"\n"
                              "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = 888.0\n"
                              "[[circuit]]\nname = \"grid\"\nchannel = 2\nvoltage = \"L1\"\n"
                              "factor = 16.4\nmains = true\n");
    ProcResult r = m.run({"--circuits", "house.toml", "--interval", "0.5", "--duration", "4",
                          "--node-id", "home", "--push", db.write_url()},
                         30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("upload"), std::string::npos) << r.err;
    for (const char *c : {"grid", "mains"}) {
        SCOPED_TRACE(c);
        std::string csv = std::string("data/") + c + ".csv";
        EXPECT_GE(expect_db_holds_csv(db, m, false, csv, c), 7u);
        EXPECT_EQ(cursor_parse(m.dir.read(csv + ".pushed")), row_ms(m.rows(csv).back()));
    }
    auto tags = db.series("power_w");
    ASSERT_EQ(tags.size(), 2u);
    std::set<std::string> names;
    for (auto &t : tags) {
        EXPECT_EQ(t["node"], "home");
        names.insert(t["circuit"]);
    }
    EXPECT_EQ(names, (std::set<std::string>{"grid", "mains"}));
}

// Prometheus remote write into VictoriaMetrics: the table's series names
// and base units, and a value for each row of the CSV.
TEST(Push, PrometheusRemoteWriteIntoVictoriaMetricsMatchesTheCsv)
{
    Tsdb db(Tsdb::VICTORIA);
    db.start();
    Meter m;
    histgen(m, 900, 1);
    int http = free_port();
    m.start({"--interval", "0.5", "--node-id", "prom", "--push", db.base() + "/api/v1/write",
             "--push-format", "prometheus", "--push-tag", "house=south", "--http",
             std::to_string(http)});
    ASSERT_TRUE(eventually([&] { return m.proc.out().find("has caught up") != std::string::npos; }, 30))
        << m.proc.err();
    sleep_s(4);
    // The upload's counters on /metrics: rows acknowledged, no error, a lag
    // of about a row.
    std::string metrics;
    ASSERT_EQ(http_req(http, "GET", "/metrics", "", &metrics), 200);
    auto value = [&](const std::string &series) {
        size_t at = metrics.find("\n" + series + " ");
        EXPECT_NE(at, std::string::npos) << series << " not in\n" << metrics;
        return at == std::string::npos ? NAN : strtod(metrics.c_str() + at + series.size() + 2, nullptr);
    };
    EXPECT_GE(value("tarnoke_push_rows_total{node=\"prom\"}"), 900);
    EXPECT_EQ(value("tarnoke_push_errors_total{node=\"prom\"}"), 0);
    double lag = value("tarnoke_push_lag_seconds{node=\"prom\"}");
    EXPECT_GE(lag, 0);
    EXPECT_LT(lag, 3);
    EXPECT_NE(metrics.find("# TYPE tarnoke_push_rows_total counter"), std::string::npos);
    // Prometheus' own linter finds nothing to say of the families added.
    m.dir.write("metrics.txt", metrics);
    std::string lint = "promtool check metrics < " + m.dir.file("metrics.txt") + " > " +
                       m.dir.file("lint.txt") + " 2>&1";
    EXPECT_EQ(system(lint.c_str()), 0) << m.dir.read("lint.txt");
    EXPECT_EQ(m.dir.read("lint.txt"), "");
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.err().find("upload"), std::string::npos) << m.proc.err();
    size_t n = expect_db_holds_csv(db, m, true);
    EXPECT_GE(n, 900u);
    auto tags = db.series("energy_kwh", true);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]["__name__"], "tarnoke_energy_joules_total");
    EXPECT_EQ(tags[0]["node"], "prom");
    EXPECT_EQ(tags[0]["house"], "south");
}

}  // namespace
