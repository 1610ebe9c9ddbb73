// tarnolog --circuits through the real binary on the virtual probe: a
// broken circuits file ends the run before anything is written; a good one
// logs a CSV per circuit and the mains sum, each keeping its register.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <regex>
#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

// A voltage on input 1 and a circuit on input 2; head and tail go around.
std::string house(const std::string &circuit_extra = "", const std::string &head = "")
{
    return head +
           "data = \"data\"\n"
           "[[voltage]]\n"
           "name = \"L1\"\n"
           "channel = 1\n"
           "factor = 888.0\n"
           "[[circuit]]\n"
           "name = \"grid\"\n"
           "channel = 2\n"
           "voltage = \"L1\"\n"
           "factor = 16.4\n"
           "mains = true\n" +
           circuit_extra;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct broken_case {
    const char *what;
    std::string text;
    const char *where;          // what the message starts with after "tarnolog: "
};

// Each mistake: its line and reason on standard error, status 2, and no
// data folder, CSV or output made.
TEST(Circuits, BrokenFileEndsWithItsLineAndStatus2)
{
    std::string key = "a";
    while (key.size() < 62000)
        key += ".a";    // a dotted key of some 31,000 parts
    const broken_case cases[] = {
        {"a 62 kB dotted key", house(key + " = 1\n"),
         "house.toml:12: a line of 62005 bytes, over the 1024"},
        {"a 62 kB table header", house("[" + key + "]\n"),
         "house.toml:12: a line of 62003 bytes, over the 1024"},
        {"a circuit named as the events' file",
         house("[[circuit]]\nname = \"events\"\nchannel = 3\nvoltage = \"L1\"\nfactor = 1.0\n"),
         "house.toml:13: name 'events' is the logger's own"},
        {"unknown key", house("colour = \"red\"\n"), "house.toml:12:"},
        {"undefined voltage", house("", "").replace(house().find("voltage = \"L1\""), 14,
                                                    "voltage = \"L7\""),
         "house.toml:9:"},
        {"duplicate name",
         house("[[circuit]]\nname = \"grid\"\nchannel = 3\nvoltage = \"L1\"\nfactor = 1.0\n"),
         "house.toml:13:"},
        {"bad number", house().replace(house().find("factor = 16.4"), 13, "factor = -16.4"),
         "house.toml:10:"},
        {"not TOML", house("[[circuit\n"), "house.toml:12:"},
        {"channel beyond the card's",
         house("[[circuit]]\nname = \"pump\"\nchannel = 5\nvoltage = \"L1\"\nfactor = 1.0\n"),
         "house.toml:14:"},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.what);
        Meter m;
        m.dir.write("house.toml", c.text);
        ProcResult r = m.run({"--circuits", "house.toml", "--interval", "1"}, 20);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("tarnolog: ") + c.where, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(m.dir.file("data")));
    }
    Meter m;
    ProcResult r = m.run({"--circuits", "nowhere.toml"}, 20);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tarnolog: nowhere.toml: ", 0), 0u) << r.err;
    EXPECT_FALSE(exists(m.dir.file("data")));
    r = m.run({"--circuits", "house.toml", "--csv", "x.csv"}, 20);
    EXPECT_EQ(r.status, 2);
}

// The start line names everything that runs, on either path: the rows'
// files, the interval, the upload (nothing listens on its port, so it
// only fails and waits) and the web server.
TEST(Circuits, StartLineNamesEverythingThatRuns)
{
    Meter m;
    m.dir.write("house.toml", house());
    const std::string db = "http://127.0.0.1:" + std::to_string(free_port()) + "/write";
    const std::string web = std::to_string(free_port());
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--push", db + "?db=x"},
         "logging to " + m.dir.file("run.csv") + ", a row every 1 s, upload to " + db +
             " (line protocol)\n"},
        {{"--circuits", "house.toml", "--push", db},
         "logging 2 rows to data/{grid,mains}.csv, a row every 1 s, upload to " + db +
             " (line protocol)\n"},
        {{"--circuits", "house.toml", "--push", db, "--push-format", "prometheus", "--http", web},
         "logging 2 rows to data/{grid,mains}.csv, a row every 1 s, upload to " + db +
             " (remote write), web server on 127.0.0.1:" + web + "\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--man", "--interval", "1", "--duration", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcResult r = m.run(args, 30);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("tarnolog: " + c.says), std::string::npos) << r.out;
    }
}

// The data folder is made with every folder above it; a link planted in
// it is not followed, and nothing is written where it points.
TEST(Circuits, DataFolderMadeWholeAndALinkInItRefused)
{
    Meter m;
    std::string text = house();
    text.replace(text.find("data = \"data\""), 13, "data = \"a/b/c\"");
    m.dir.write("house.toml", text);
    ProcResult r = m.run({"--circuits", "house.toml", "--interval", "1", "--duration", "1"}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m.rows("a/b/c/grid.csv").size(), 1u);

    ASSERT_EQ(unlink(m.dir.file("a/b/c/grid.csv").c_str()), 0);
    ASSERT_EQ(symlink(m.dir.file("elsewhere.csv").c_str(), m.dir.file("a/b/c/grid.csv").c_str()),
              0);
    r = m.run({"--circuits", "house.toml", "--interval", "1", "--duration", "1"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open " + m.dir.file("a/b/c/grid.csv").substr(m.dir.path.size() + 1) +
                         ": it is a symbolic link, which the logger does not follow"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(m.dir.file("elsewhere.csv")));
}

// The probe at 50 Hz: the voltage 12000 counts, the current 5000 counts
// lagging 25 degrees. As the circuits file scales them (per unit of full
// scale), the grid's power and the mains sum's.
TEST(Circuits, EachCircuitAndTheMainsSumHaveTheirFileAndRegister)
{
    Meter m;
    m.set_probe(probe_conf("", "amplitude 12000 frequency 50",
                           "amplitude 5000 frequency 50 phase -25"));
    m.dir.write("house.toml", house());
    const double v = 12000 / 32768.0 * 888 / std::sqrt(2.0);
    const double i = 5000 / 32768.0 * 16.4 / std::sqrt(2.0);
    const double p = v * i * std::cos(25 * M_PI / 180);
    double e_grid = 0;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        ProcResult r = m.run({"--circuits", "house.toml", "--interval", "1", "--duration", "3"},
                             30);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("tarnolog: logging 2 rows to data/{grid,mains}.csv, a row every 1 s"),
                  std::string::npos)
            << r.out;
        auto grid = m.rows("data/grid.csv"), mains = m.rows("data/mains.csv");
        ASSERT_EQ(grid.size(), 3u * (run + 1));
        ASSERT_EQ(mains.size(), grid.size());
        EXPECT_EQ(m.header("data/grid.csv"), m.header("data/mains.csv"));
        for (size_t k = 3 * run; k < grid.size(); k++) {
            // Both rows end on the same frame, so at the same time.
            EXPECT_EQ(grid[k][0], mains[k][0]);
            EXPECT_NEAR(m.col(grid[k], "power_w", "data/grid.csv"), p, p * 2e-3);
            EXPECT_NEAR(m.col(grid[k], "voltage_v", "data/grid.csv"), v, v * 2e-3);
            EXPECT_NEAR(m.col(grid[k], "current_a", "data/grid.csv"), i, i * 2e-3);
            EXPECT_NEAR(m.col(mains[k], "power_w", "data/mains.csv"),
                        m.col(grid[k], "power_w", "data/grid.csv"), 1e-3);
        }
        // The register goes on from the last row of each file.
        double first = m.col(grid[3 * run], "energy_kwh", "data/grid.csv");
        EXPECT_NEAR(first, e_grid + p / 3.6e6, p / 3.6e6 * 0.05);
        e_grid = m.col(grid.back(), "energy_kwh", "data/grid.csv");
        EXPECT_NEAR(m.col(mains.back(), "energy_kwh", "data/mains.csv"), e_grid, 2e-7);
    }
}

// A CT clipped on the wrong way round: without the sign its power counts
// as drawn; with --signed it is export; `reverse = true` turns it back.
TEST(Circuits, ReversedCtCountsAsExportWithSigned)
{
    struct { const char *extra; std::vector<std::string> opts; bool exported; } cases[] = {
        {"", {}, false},
        {"", {"--signed"}, true},
        {"reverse = true\n", {"--signed"}, false},
    };
    for (auto &c : cases) {
        Meter m;
        m.set_probe(probe_conf("", "amplitude 12000 frequency 50",
                               "amplitude 5000 frequency 50 phase 155"));
        m.dir.write("house.toml", house(c.extra));
        std::vector<std::string> args = {"--circuits", "house.toml", "--interval", "1",
                                         "--duration", "2"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        ProcResult r = m.run(args, 30);
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = m.rows("data/grid.csv");
        ASSERT_EQ(rows.size(), 2u);
        double pw = m.col(rows[1], "power_w", "data/grid.csv");
        double in = m.col(rows[1], "energy_kwh", "data/grid.csv");
        SCOPED_TRACE(std::string(c.extra) + (c.opts.empty() ? "" : c.opts[0]));
        if (c.exported) {
            EXPECT_LT(pw, -300);
            EXPECT_EQ(in, 0);
            EXPECT_GT(m.col(rows[1], "energy_export_kwh", "data/grid.csv"), 1e-4);
        } else {
            EXPECT_GT(pw, 300);
            EXPECT_GT(in, 1e-4);
        }
    }
}

// The outputs name each row: MQTT PREFIX/NAME/state retained, discovery
// configs of one device with ids per circuit, /metrics with a circuit label.
TEST(Circuits, OutputsNameEveryCircuit)
{
    Broker b;
    b.start("log_type all\n");
    Sub sub;
    sub.start(b, "#");
    Meter m;
    m.set_probe(probe_conf("", "amplitude 12000 frequency 50",
                           "amplitude 5000 frequency 50 phase -25"));
    m.dir.write("house.toml", house());
    int port = free_port();
    m.start({"--circuits", "house.toml", "--interval", "1", "--mqtt",
             "127.0.0.1:" + std::to_string(b.port), "--node-id", "box", "--http",
             std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return m.rows("data/mains.csv").size() >= 2; }, 20));
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("tarnoke_power_watts{node=\"box\",circuit=\"grid\"} "),
              std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("tarnoke_power_watts{node=\"box\",circuit=\"mains\"} "),
              std::string::npos);
    // One HELP line a metric, whatever the circuits.
    size_t helps = 0;
    for (size_t at = 0; (at = r->body.find("# HELP tarnoke_power_watts ", at)) != std::string::npos;
         at++)
        helps++;
    EXPECT_EQ(helps, 1u);
    ASSERT_TRUE(eventually([&] { return !sub.on("tarnoke/box/mains/state").empty(); }, 20));
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(20));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    auto grid = sub.on("tarnoke/box/grid/state");
    ASSERT_FALSE(grid.empty());
    auto j = nlohmann::json::parse(grid.back().payload);
    EXPECT_NEAR(j["power"].get<double>(), 368.77, 0.8);
    EXPECT_FALSE(sub.on("tarnoke/box/grid/harmonics").empty());
    auto disc = sub.on("homeassistant/sensor/box/grid_energy/config");
    ASSERT_FALSE(disc.empty());
    auto d = nlohmann::json::parse(disc.back().payload);
    EXPECT_EQ(d["unique_id"], "box_grid_energy");
    EXPECT_EQ(d["default_entity_id"], "sensor.tarnoke_box_grid_energy");
    EXPECT_EQ(d["object_id"], "tarnoke_box_grid_energy");
    EXPECT_EQ(d["state_topic"], "tarnoke/box/grid/state");
    EXPECT_EQ(d["device"]["identifiers"][0], "tarnoke_box");
    EXPECT_EQ(d["device_class"], "energy");
    auto dm = sub.on("homeassistant/sensor/box/mains_power/config");
    ASSERT_FALSE(dm.empty());
    EXPECT_EQ(nlohmann::json::parse(dm.back().payload)["name"], "mains Power");
    EXPECT_TRUE(sub.on("tarnoke/box/state").empty());
    // A client that comes later finds each circuit's newest state retained.
    Sub late;
    late.start(b, "tarnoke/box/+/state");
    ASSERT_TRUE(eventually([&] { return late.on("tarnoke/box/mains/state").size() == 1; }, 10));
    EXPECT_TRUE(late.on("tarnoke/box/mains/state")[0].retained);
    EXPECT_EQ(late.on("tarnoke/box/grid/state").size(), 1u);
}

// A four-input card: the voltage, the grid's feed, a solar inverter
// exporting (its CT the other way round) and a heater; the grid and the
// solar make up the mains.
std::string four_inputs()
{
    return std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
           "pcm.default {\n  type probe\n  rate 48000\n  inputs [\n"
           "    { amplitude 12000 frequency 50 }\n"
           "    { amplitude 5000 frequency 50 phase -25 }\n"
           "    { amplitude 3000 frequency 50 sign -1 }\n"
           "    { amplitude 2000 frequency 50 }\n"
           "  ]\n}\n";
}

std::string four_circuits()
{
    return house("[[circuit]]\nname = \"solar\"\nchannel = 3\nvoltage = \"L1\"\n"
                 "factor = 16.4\nmains = true\n"
                 "[[circuit]]\nname = \"heater\"\nchannel = 4\nvoltage = \"L1\"\n"
                 "factor = 16.4\n");
}

// The server's routes for the page: every row's newest, and every row's
// power stacked in buckets, the mains sum the sum of its circuits; after
// a restart the stack comes back from the CSVs. Then the page itself in
// headless Chromium: a card per row and the stacked graph.
TEST(CircuitsPage, EveryCircuitHasItsCardAndItsPartOfTheStack)
{
    Meter m;
    m.set_probe(four_inputs());
    m.dir.write("house.toml", four_circuits());
    int port = free_port();
    std::vector<std::string> args = {"--circuits", "house.toml", "--interval", "1", "--signed",
                                     "--http", std::to_string(port)};
    m.start(args);
    ASSERT_TRUE(eventually([&] { return m.rows("data/mains.csv").size() >= 3; }, 30))
        << m.proc.err();
    httplib::Client cl("127.0.0.1", port);
    const char *names[] = {"grid", "solar", "heater", "mains"};

    auto r = cl.Get("/api/latest");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto latest = nlohmann::json::parse(r->body);
    ASSERT_EQ(latest.size(), 4u) << r->body;
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(latest[k]["circuit"], names[k]);
        EXPECT_EQ(latest[k]["sum"], k == 3);
        ASSERT_TRUE(latest[k]["row"].is_object()) << r->body;
    }
    auto pw = [&](size_t k) { return latest[k]["row"]["power_w"].get<double>(); };
    EXPECT_GT(pw(0), 300);
    EXPECT_LT(pw(1), -200);
    EXPECT_GT(pw(2), 100);
    // The newest of every row is of one frame: the sum adds up.
    EXPECT_EQ(latest[0]["row"]["unix_time"], latest[3]["row"]["unix_time"]);
    EXPECT_NEAR(pw(3), pw(0) + pw(1), 2e-3);
    EXPECT_GT(latest[1]["row"]["energy_export_kwh"].get<double>(), 0);

    // The stack: each bucket's mains mean is its circuits' sum.
    auto stack = [&](const std::string &q) {
        auto s = cl.Get(("/api/stack?" + q).c_str());
        EXPECT_TRUE(s);
        EXPECT_EQ(s->status, 200) << s->body;
        return nlohmann::json::parse(s->body);
    };
    auto j = stack("points=20");
    ASSERT_EQ(j["rows"].size(), 4u);
    EXPECT_EQ(j["rows"][2]["circuit"], "heater");
    EXPECT_EQ(j["rows"][3]["sum"], true);
    ASSERT_FALSE(j["buckets"].empty());
    long long times = 0;
    for (const auto &b : j["buckets"]) {
        ASSERT_EQ(b.size(), 6u);
        times += b[1].get<long long>();
        for (int c = 2; c < 6; c++)
            ASSERT_TRUE(b[c].is_number()) << b;
        EXPECT_NEAR(b[5].get<double>(), b[2].get<double>() + b[3].get<double>(), 0.05) << b;
    }
    EXPECT_GE(times, 3);
    for (const char *bad : {"points=0", "points=x", "", "points=5&since=100&until=50"}) {
        auto e = cl.Get((std::string("/api/stack?") + bad).c_str());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, 400) << bad;
    }

    // The page: a card per row, each with its power, and the circuits
    // stacked in the graph.
    std::string dom = chromium_dom("http://127.0.0.1:" + std::to_string(port) + "/");
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(names[k]);
        EXPECT_TRUE(std::regex_search(
            dom, std::regex(std::string("class=\"card[^\"]*\" data-circuit=\"") + names[k] +
                            "\"")))
            << dom;
        EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"c" + std::to_string(k) +
                                                      "-power_w\">-?[0-9]+\\.[0-9]{3}<")))
            << dom;
    }
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(dom, sm, std::regex("id=\"stack\"[^>]*data-points=\"(\\d+)\"")))
        << dom;
    EXPECT_GE(std::stoi(sm[1]), 1);
    EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"stack\"[^>]*data-rows=\"3\""))) << dom;

    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(20));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    size_t rows = m.rows("data/mains.csv").size();

    // A restart: the stack's past is read back from every circuit's CSV.
    m.start(args);
    ASSERT_TRUE(eventually([&] { return (bool)cl.Get("/api/stack?points=1"); }, 20));
    auto back = stack("points=1");
    ASSERT_EQ(back["buckets"].size(), 1u) << back;
    EXPECT_GE(back["buckets"][0][1].get<size_t>(), rows);
    for (int c = 2; c < 6; c++)
        EXPECT_TRUE(back["buckets"][0][c].is_number()) << back;
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(20));
}

// A card faster than the machine can take it (a probe at 400 times real
// time with noise on every input) always has frames: a stop still ends
// the capture at once, at the end of the duration and on SIGTERM.
TEST(Circuits, StopsOnACardThatAlwaysHasFrames)
{
    const std::string card = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                             "pcm.default {\n  type probe\n  speed 400\n  rates [ 48000 ]\n"
                             "  inputs [ { amplitude 26450 frequency 50 noise 1 }\n"
                             "           { noise 1 crosstalk { from 1 db -70 phase 2 } } ]\n}\n";
    for (bool term : {false, true}) {
        SCOPED_TRACE(term ? "SIGTERM" : "the duration");
        Meter m;
        m.set_probe(card);
        m.dir.write("house.toml", house());
        m.start({"--circuits", "house.toml", "--interval", "10", "--quiet", "--duration",
                 term ? "100000" : "300"});
        ASSERT_TRUE(eventually([&] { return m.rows("data/grid.csv").size() >= 3; }, 30))
            << m.proc.err();
        if (term)
            m.proc.signal(SIGTERM);
        ASSERT_TRUE(m.proc.wait(30)) << "still running:\n" << m.proc.err();
        EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    }
}

}  // namespace
