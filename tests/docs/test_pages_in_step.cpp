// The pages and manual pages against the programs, wherever a list can be
// compared: the options of each program's manual page against its own
// usage text, the logger page's synopsis against tarnolog's, tarnok's exit
// statuses in the code, its page and its manual; the web server's routes
// and the metric series it serves against the live page's page and
// tarnolog.1; the MQTT topics and Home Assistant discovery configs the
// logger publishes against the MQTT page's tables.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

std::string source(const std::string &rel)
{
    return slurp(std::string(SOURCE_DIR) + "/" + rel);
}

std::set<std::string> all_matches(const std::string &text, const std::string &re, int group = 0)
{
    std::set<std::string> r;
    std::regex rx(re);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rx); it != std::sregex_iterator();
         ++it)
        r.insert((*it)[group]);
    return r;
}

std::string joined(const std::set<std::string> &s)
{
    std::string o;
    for (const auto &x : s)
        o += (o.empty() ? "" : " ") + x;
    return o;
}

// What one set has that the other lacks, both ways, for a failure's text.
std::string difference(const std::set<std::string> &a, const char *an, const std::set<std::string> &b,
                       const char *bn)
{
    std::set<std::string> ab, ba;
    for (const auto &x : a)
        if (!b.count(x))
            ab.insert(x);
    for (const auto &x : b)
        if (!a.count(x))
            ba.insert(x);
    if (ab.empty() && ba.empty())
        return "";
    return std::string("in ") + an + " only: " + joined(ab) + "\nin " + bn + " only: " + joined(ba);
}

// The options a manual page describes: its ".It Fl X" items (and ", Fl Y"
// alternatives on them), as they are typed.
std::set<std::string> man_options(const std::string &page)
{
    std::set<std::string> r;
    for (const std::string &l : lines(page)) {
        if (l.compare(0, 7, ".It Fl ") != 0)
            continue;
        for (const std::string &o : all_matches(l, "Fl (-?[a-zA-Z][a-zA-Z-]*)", 1))
            r.insert("-" + o);
    }
    return r;
}

std::set<std::string> help_options(const std::string &text)
{
    return all_matches(text, "(^|[ \\[(|])(--?[a-z][a-z-]*)", 2);
}

TEST(PagesInStep, EachManualPagesOptionsAreItsProgramsOwn)
{
    struct Case {
        const char *bin, *man;
    } cases[] = {{TARNOK_BIN, "docs/man/tarnok.1"}, {TARNOLOG_BIN, "docs/man/tarnolog.1"}};
    for (const Case &c : cases) {
        TmpDir dir;
        ProcResult r = runproc(c.bin, {"--help"}, dir.path);
        ASSERT_EQ(r.status, 0) << c.bin << "\n" << r.err;
        std::set<std::string> help = help_options(r.out), man = man_options(source(c.man));
        EXPECT_EQ(difference(help, "--help", man, c.man), "") << c.bin;
    }
    // tarnoke has no --help: its usage text, the options each manual
    // entry names being taken (not "Illegal option"), and quorlist none.
    TmpDir dir;
    ProcResult r = runproc(TARNOKE_BIN, {"-nosuch"}, dir.path);
    std::set<std::string> man = man_options(source("docs/man/tarnoke.1"));
    for (const std::string &o : help_options(r.out))
        EXPECT_TRUE(man.count(o)) << o << " is in tarnoke's usage text, not in tarnoke.1";
    for (const std::string &o : man) {
        ProcResult t = runproc(TARNOKE_BIN, {o}, dir.path, {"QT_QPA_PLATFORM=offscreen"}, 5);
        EXPECT_EQ(t.out.find("Illegal option"), std::string::npos) << "tarnoke.1's " << o << ":\n"
                                                                    << t.out;
    }
    EXPECT_EQ(man_options(source("docs/man/quorlist.1")), std::set<std::string>());
}

// The logger page's synopsis is the usage text's.
TEST(PagesInStep, LoggerPageSynopsisIsTarnologsUsage)
{
    TmpDir dir;
    ProcResult r = runproc(TARNOLOG_BIN, {"--help"}, dir.path);
    ASSERT_EQ(r.status, 0);
    std::string usage = r.out.substr(0, r.out.find("\n  --"));
    std::string page = source("docs/logger.md");
    size_t a = page.find("\n    tarnolog [");
    ASSERT_NE(a, std::string::npos) << "no synopsis on docs/logger.md";
    std::string syn = page.substr(a, page.find("\n\n", a + 1) - a);
    EXPECT_EQ(difference(help_options(usage), "tarnolog --help", help_options(syn),
                         "docs/logger.md's synopsis"),
              "");
}

// tarnok's statuses: those the code has, the calibration page's table and
// the manual's EXIT STATUS list, each with the same numbers.
TEST(PagesInStep, TarnokExitStatusesAgree)
{
    std::set<std::string> code;
    for (const char *h : {"tarnok/calib.h", "tarnok/circcal.h"})
        for (const std::string &n : all_matches(source(h), "TK_[A-Z]+ = ([0-9]+)", 1))
            code.insert(n);
    ASSERT_GE(code.size(), 8u);
    std::string page = source("docs/calibration.md");
    size_t at = page.find("## Exit status");
    ASSERT_NE(at, std::string::npos);
    std::set<std::string> table = all_matches(page.substr(at), "\n\\| ([0-9]+) \\|", 1);
    std::string man = source("docs/man/tarnok.1");
    size_t m = man.find(".Sh EXIT STATUS"), e = man.find(".Sh ", m + 1);
    ASSERT_NE(m, std::string::npos);
    std::set<std::string> listed = all_matches(man.substr(m, e - m), "\n\\.It ([0-9]+)", 1);
    EXPECT_EQ(difference(code, "the code", table, "docs/calibration.md"), "");
    EXPECT_EQ(difference(code, "the code", listed, "tarnok.1"), "");
}

// run.sh builds every program and plug-in the package installs, so that
// cpack after it (the README's next step) finds them all.
TEST(PagesInStep, RunShBuildsEveryInstalledTarget)
{
    std::set<std::string> installed;
    for (const char *f : {"monitor/CMakeLists.txt", "tarnok/CMakeLists.txt", "tarnolog/CMakeLists.txt",
                          "quorlist/CMakeLists.txt", "virtualcard/pcm/CMakeLists.txt",
                          "virtualcard/ctl/CMakeLists.txt"})
        for (const std::string &t : all_matches(source(f), "install\\(TARGETS ([a-z_0-9]+)", 1))
            installed.insert(t);
    ASSERT_EQ(installed.size(), 6u) << joined(installed);
    std::string run = source("scripts/run.sh");
    std::set<std::string> built;
    for (const std::string &list : all_matches(run, "programs\\+?=\\(([^)]*)\\)", 1))
        for (const std::string &t : all_matches(list, "[a-z_0-9]+"))
            built.insert(t);
    for (const std::string &t : installed)
        EXPECT_TRUE(built.count(t)) << "run.sh does not build " << t;
    EXPECT_NE(run.find("--target \"${programs[@]}\""), std::string::npos);
}

// Where a paragraph names VictoriaMetrics and a port, one of its ports is
// VictoriaMetrics' own, 8428 (8086 is InfluxDB's).
TEST(PagesInStep, VictoriaMetricsIsOnItsPort)
{
    std::vector<std::string> files = {"docs/push.md", "docs/http.md", "docs/logger.md",
                                      "docs/man/tarnolog.1"};
    int named = 0;
    for (const std::string &f : files) {
        std::string text = source(f);
        // Paragraphs: blank lines, or a manual page's list items and breaks.
        text = std::regex_replace(text, std::regex("\n\\.(It|Pp|Sh|Ss) "), "\n\n");
        size_t from = 0;
        while (from < text.size()) {
            size_t to = text.find("\n\n", from);
            to = to == std::string::npos ? text.size() : to;
            std::string para = text.substr(from, to - from);
            std::set<std::string> ports = all_matches(para, ":([0-9]{4})\\b", 1);
            if (para.find("VictoriaMetrics") != std::string::npos && !ports.empty()) {
                named++;
                EXPECT_TRUE(ports.count("8428")) << f << ":\n" << para;
            }
            from = to + 2;
        }
    }
    EXPECT_GE(named, 2);
}

// A logger with every output on: MQTT to a broker of the test's own, the
// web server, an upload to a loopback port nothing listens on (its series
// count the failures), --signed, and a dip two seconds in, so an event
// goes out.
struct Logger {
    Broker broker;
    Sub sub;
    Meter m;
    int port = free_port();
    Logger()
    {
        broker.start("log_type all\n");
        sub.start(broker, "#");
        m.set_probe(probe_conf("", "amplitude 12000 frequency 50 "
                                   "steps [ { at_ms 2000 depth 0.5 duration_ms 200 angle 90 } ]",
                               "amplitude 5000 frequency 50 phase -25"));
        m.start({"--interval", "1", "--duration", "6", "--signed", "--node-id", "doc",
                 "--mqtt", "127.0.0.1:" + std::to_string(broker.port), "--http",
                 std::to_string(port), "--csv", "doc.csv", "--push",
                 "http://127.0.0.1:" + std::to_string(free_port()) + "/write?db=doc"});
    }
    httplib::Result get(const std::string &path) const
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c.Get(path.c_str());
    }
};

TEST(PagesInStep, RoutesAndSeriesAreThoseTheServerHas)
{
    Logger l;
    ASSERT_TRUE(port_open(l.port, 20)) << l.m.proc.err();
    ASSERT_TRUE(eventually([&] { return l.m.rows("doc.csv").size() >= 3; }, 30)) << l.m.proc.err();
    // The server's routes as the source registers them, and the page's.
    std::set<std::string> code = {"/"};
    // Whichever of the web server's units registers them.
    for (const auto &e : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/tarnolog")) {
        std::string f = e.path().filename().string();
        if (f.compare(0, 4, "http") != 0 || e.path().extension() != ".cpp")
            continue;
        for (const std::string &r : all_matches(source("tarnolog/" + f), "\\.Get\\(\"(/[^\"]*)\"", 1))
            code.insert(r);
    }
    std::set<std::string> page = all_matches(source("docs/http.md"), "\n\\| `(/[a-z/]*)", 1);
    std::set<std::string> man = all_matches(source("docs/man/tarnolog.1"), "\n\\.It Pa (/[a-z/]*)", 1);
    EXPECT_EQ(difference(code, "the server", page, "docs/http.md"), "");
    EXPECT_EQ(difference(code, "the server", man, "tarnolog.1"), "");
    for (const std::string &r : code) {
        if (r == "/events")
            continue;   // a stream: it answers and never ends
        auto res = l.get(r == "/api/stack" ? r + "?points=10" : r);
        ASSERT_TRUE(res) << r;
        EXPECT_EQ(res->status, 200) << r;
    }
    // Every series the server has is on both pages; a series the pages
    // name and it lacks is one of those it has only in time.
    auto res = l.get("/metrics");
    ASSERT_TRUE(res);
    std::set<std::string> served = all_matches(res->body, "# TYPE (tarnoke_[a-z_]+)", 1);
    ASSERT_GE(served.size(), 15u) << res->body;
    // These come in time: a 10-minute value, the clock measured, a row the
    // database took (this run's upload has no server).
    const std::set<std::string> later = {"tarnoke_flicker_pst", "tarnoke_card_clock_ppm",
                                         "tarnoke_push_lag_seconds"};
    for (const char *p : {"docs/http.md", "docs/man/tarnolog.1"}) {
        std::set<std::string> named = all_matches(source(p), "(tarnoke_[a-z_]+[a-z])", 1);
        for (const std::string &s : served)
            EXPECT_TRUE(named.count(s)) << s << " is served and not on " << p;
        for (const std::string &s : named)
            EXPECT_TRUE(served.count(s) || later.count(s))
                << s << " is on " << p << " and not served:\n" << res->body;
    }
    EXPECT_TRUE(l.m.proc.wait(30));
}

// The MQTT page's topics table and its table of discovery configs are what
// the logger publishes (NODE and DISCOVERY as this run has them).
TEST(PagesInStep, MqttTopicsAndDiscoveryConfigsAreThoseSent)
{
    Logger l;
    ASSERT_TRUE(l.m.proc.wait(40)) << l.m.proc.err();
    EXPECT_EQ(l.m.proc.status, 0) << l.m.proc.err();
    ASSERT_TRUE(eventually([&] { return !l.sub.on("tarnoke/doc/status").empty() &&
                                        l.sub.on("tarnoke/doc/status").back().payload == "offline"; },
                           10));
    l.sub.stop();
    std::set<std::string> configs, topics;
    for (const auto &msg : l.sub.msgs())
        (msg.topic.compare(0, 14, "homeassistant/") == 0 ? configs : topics).insert(msg.topic);
    std::string page = source("docs/mqtt.md");
    auto subst = [](std::string t) {
        t = std::regex_replace(t, std::regex("PREFIX"), "tarnoke/doc");
        t = std::regex_replace(t, std::regex("DISCOVERY"), "homeassistant");
        return std::regex_replace(t, std::regex("NODE"), "doc");
    };
    std::set<std::string> page_topics, page_configs, later;
    for (const std::string &l : lines(page)) {
        std::smatch m;
        if (!std::regex_search(l, m, std::regex("^\\| `((PREFIX|DISCOVERY)/[^`]*)`")))
            continue;
        std::string t = subst(m[1]);
        if (t.find("/config") != std::string::npos)
            page_configs.insert(t);
        else if (l.find("every 10 minutes") != std::string::npos)
            later.insert(t);   // none in a run of seconds
        else
            page_topics.insert(t);
    }
    // The topics table's general discovery row stands for the configs.
    page_topics.erase("homeassistant/sensor/doc/QUANTITY/config");
    page_configs.erase("homeassistant/sensor/doc/QUANTITY/config");
    EXPECT_EQ(difference(topics, "the logger", page_topics, "docs/mqtt.md's topics"), "");
    EXPECT_EQ(difference(configs, "the logger", page_configs, "docs/mqtt.md's discovery table"), "");
    // The count the page gives in words.
    std::smatch n;
    ASSERT_TRUE(std::regex_search(page, n, std::regex("with\\s+`--signed`,\\s+([0-9]+)\\s+discovery\\s+configs")))
        << "docs/mqtt.md does not say how many configs go out";
    EXPECT_EQ(std::stoul(n[1]), configs.size());
}

}  // namespace
