// The real tarnolog binary on the virtual probe, with a real mosquitto
// broker started here and real mosquitto_sub clients checking what
// arrives.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cards.h"
#include "faultcases.h"
#include "fixture.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

// What the probe's signals must read with the calibration of Meter.
const double vfact = 0.0271, curfact = 0.0005;
const double want_v = 12000 / std::sqrt(2.0) * vfact;
const double want_i = std::sqrt((5000.0 * 5000 + 900.0 * 900) / 2) * curfact;
const double want_p = 12000.0 * 5000 / 2 * std::cos(25 * M_PI / 180) * vfact * curfact;
const double want_ithd = 900.0 / 5000 * 100;

// The state's keys beside the CSV's columns, from the header's order.
const char *const keys[][2] = {
    {"power", "power_w"}, {"voltage", "voltage_v"}, {"current", "current_a"},
    {"apparent_power", "apparent_va"}, {"power_factor", "power_factor"},
    {"frequency", "frequency_hz"}, {"energy", "energy_kwh"}, {"power_min", "power_min_w"},
    {"power_max", "power_max_w"}, {"gap", "gap_s"}, {"voltage_thd", "voltage_thd_pct"},
    {"current_thd", "current_thd_pct"}, {"displacement_pf", "displacement_pf"},
    {"clipped", "clipped_s"},
};

const char header16[] = "time,unix_time,power_w,voltage_v,current_a,apparent_va,power_factor,"
                        "frequency_hz,energy_kwh,power_min_w,power_max_w,gap_s,voltage_thd_pct,"
                        "current_thd_pct,displacement_pf,clipped_s";

// A row of the usual header as the state's keys.
nlohmann::json as_state(const std::vector<std::string> &row)
{
    nlohmann::json j;
    auto head = split(header16, ',');
    EXPECT_EQ(row.size(), head.size());
    for (auto &k : keys)
        for (size_t c = 0; c < head.size() && c < row.size(); c++)
            if (head[c] == k[1])
                j[k[0]] = row[c].empty() ? nlohmann::json() : nlohmann::json(strtod(row[c].c_str(), nullptr));
    return j;
}

void expect_probe_values(const nlohmann::json &j)
{
    ASSERT_TRUE(j["power"].is_number()) << j.dump();
    EXPECT_NEAR(j["power"].get<double>(), want_p, want_p * 0.005);
    EXPECT_NEAR(j["voltage"].get<double>(), want_v, want_v * 0.005);
    EXPECT_NEAR(j["current"].get<double>(), want_i, want_i * 0.005);
    EXPECT_NEAR(j["apparent_power"].get<double>(), want_v * want_i, want_v * want_i * 0.01);
    EXPECT_NEAR(j["power_factor"].get<double>(), want_p / (want_v * want_i), 0.005);
    EXPECT_NEAR(j["frequency"].get<double>(), 60, 0.05);
    // A steady load: every cycle the same, nothing missed.
    EXPECT_NEAR(j["power_min"].get<double>(), want_p, want_p * 0.005);
    EXPECT_NEAR(j["power_max"].get<double>(), want_p, want_p * 0.005);
    // Rows of 10 cycles hold no 12-cycle window of harmonics.
    if (j["current_thd"].is_number()) {
        EXPECT_NEAR(j["current_thd"].get<double>(), want_ithd, 0.2);
        EXPECT_LT(j["voltage_thd"].get<double>(), 0.1);
        EXPECT_NEAR(j["displacement_pf"].get<double>(), std::cos(25 * M_PI / 180), 0.002);
    }
}

// A CSV row of the usual header whose quantities read the probe's values.
void expect_row_probe_values(const std::vector<std::string> &row)
{
    ASSERT_EQ(row.size(), 16u);
    nlohmann::json j = as_state(row);
    expect_probe_values(j);
    EXPECT_EQ(j["gap"].get<double>(), 0);
}

// The state messages, in arrival order, as parsed JSON.
std::vector<nlohmann::json> states(const Sub &s, const std::string &topic)
{
    std::vector<nlohmann::json> r;
    for (auto &m : s.on(topic))
        r.push_back(nlohmann::json::parse(m.payload));
    return r;
}

// A CSV row and a state message hold the same reading.
void expect_same(const std::vector<std::string> &row, const nlohmann::json &j)
{
    ASSERT_EQ(row.size(), 16u);
    EXPECT_EQ(j["time"].get<std::string>(), row[0]);
    nlohmann::json c = as_state(row);
    for (auto &k : keys)
        EXPECT_EQ(j[k[0]], c[k[0]]) << k[0] << " at " << row[0];
}

TEST(Tarnolog, UsageHelpAndMissingCalibrationFile)
{
    Meter m;
    ProcResult r = m.run({"--interval", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tarnolog: --interval needs seconds from 0 up, not 'x'"),
              std::string::npos);
    EXPECT_NE(r.err.find("Usage: tarnolog"), std::string::npos);
    EXPECT_EQ(r.out, "");

    r = m.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: tarnolog", 0), 0u);

    unlink(m.dir.file("vorlencal.dat").c_str());
    r = m.run({"--man"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Manual mode selected, mixer settings will not be changed.\n"
                     "error opening vorlencal.dat....exiting program\n");
}

// The mixer set-up on a virtual card beside the probe: its lines show
// without --quiet; with it, nothing reaches standard output, and the card
// is set up all the same.
TEST(Tarnolog, QuietSetsTheMixerUpWithoutAWord)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        Meter m;
        std::string state = m.dir.file("state");
        m.set_probe(probe() + card_config("Test Card", kAC97, state));
        std::vector<std::string> args = {"--interval", "0.5", "--duration", "1"};
        if (quiet)
            args.push_back("--quiet");
        ProcResult r = m.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        if (quiet)
            EXPECT_EQ(r.out, "");
        else
            EXPECT_EQ(r.out.rfind("Found Master mute at ID 0x2\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("Rec Volume should now be 200\n") != std::string::npos, !quiet)
            << r.out;
        auto st = read_state(state);
        EXPECT_EQ(st["Master Playback Switch"], "0");
        EXPECT_EQ(st["Capture Source"], "4 4");
        EXPECT_EQ(m.rows().size(), 2u);
    }
}

// A mixer that refuses the mute: its fault reaches standard error with the
// program's name, also under --quiet, and never standard output; the run
// goes on.
TEST(Tarnolog, MixerFaultIsToldOnStderrAlsoWhenQuiet)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        Meter m;
        m.set_probe(probe() + card_config("Test Card", failing(kAC97, "Master Playback Switch"),
                                          m.dir.file("state")));
        std::vector<std::string> args = {"--interval", "0.5", "--duration", "1"};
        if (quiet)
            args.push_back("--quiet");
        ProcResult r = m.run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "tarnolog: Error #1 calling mixerSetControlDetails() for muting speaker\n"
                         "tarnolog: ALSA: Input/output error\n");
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ALSA"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Found Master mute at ID 0x2\n") != std::string::npos, !quiet)
            << r.out;
        EXPECT_EQ(m.rows().size(), 2u);
    }
}

TEST(Tarnolog, CsvAppendsWithOneHeaderAndTheProbeValues)
{
    Meter m;
    ProcResult r = m.run({"--man", "--interval", "0.5", "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = m.run({"--man", "--interval", "0", "--duration", "0.5", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::string text = m.csvtext();
    auto ls = lines(text);
    ASSERT_GE(ls.size(), 5u);
    EXPECT_EQ(ls[0], header16);
    EXPECT_EQ(text.find("\ntime,"), std::string::npos) << "a second header";
    EXPECT_EQ(text.back(), '\n');
    auto rows = m.rows();
    // The first run: rows end at 0.5 and 1 s; the second's every 10 cycles.
    double t0 = strtod(rows[0][1].c_str(), nullptr);
    EXPECT_NEAR(strtod(rows[1][1].c_str(), nullptr) - t0, 0.5, 0.02);
    EXPECT_GE(rows.size(), 4u);
    for (auto &row : rows)
        expect_row_probe_values(row);
    // Each row's energy is its power times its time; the register goes on
    // from the first run's last row into the second's.
    // The first row begins at the first crossing, within a cycle of the start.
    double cycle_kwh = want_p / 60 / 3.6e6;
    EXPECT_LE(m.col(rows[0], "energy_kwh"), want_p * 0.5 / 3.6e6 + 2e-7);
    EXPECT_GE(m.col(rows[0], "energy_kwh"), want_p * 0.5 / 3.6e6 - cycle_kwh - 2e-7);
    for (size_t k = 1; k < rows.size(); k++)
        EXPECT_GT(m.col(rows[k], "energy_kwh"), m.col(rows[k - 1], "energy_kwh")) << k;
    EXPECT_NEAR(m.col(rows[3], "energy_kwh") - m.col(rows[2], "energy_kwh"),
                want_p * 10 / 60 / 3.6e6, 2e-7);
    // The console line of a reading on a pipe names its time and power.
    r = m.run({"--man", "--interval", "0", "--duration", "0.1"});
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 4u) << r.out;
    EXPECT_EQ(out[1].rfind("tarnolog: logging to " + m.dir.file("run.csv") +
                               ", a row every 10 mains cycles, energy from ",
                           0),
              0u)
        << out[1];
    EXPECT_NE(out[2].find(" W "), std::string::npos);
    EXPECT_EQ(out.back().rfind("tarnolog: ", 0), 0u);
    EXPECT_NE(out.back().find(", energy "), std::string::npos);
    EXPECT_NE(out.back().find(" kWh, mean power "), std::string::npos);
}

TEST(Tarnolog, ReadingsOverMqttMatchTheCsvOneForOne)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "#");
    Meter m;
    m.start({"--man", "--interval", "0.5", "--duration", "2", "--mqtt",
             "127.0.0.1:" + std::to_string(b.port), "--node-id", "bench1"});
    ASSERT_TRUE(m.proc.wait(60));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_TRUE(eventually([&] { return s.on("tarnoke/bench1/state").size() >= 4; }, 10));
    sleep_s(0.3);
    auto st = states(s, "tarnoke/bench1/state");
    ASSERT_EQ(st.size(), rows.size());
    for (size_t k = 0; k < rows.size(); k++) {
        expect_same(rows[k], st[k]);
        expect_probe_values(st[k]);
    }
    // Delivered live; the newest stays on the broker for later clients.
    for (auto &msg : s.on("tarnoke/bench1/state"))
        EXPECT_FALSE(msg.retained);
    Sub late;
    late.start(b, "tarnoke/bench1/+");
    ASSERT_TRUE(eventually([&] { return late.on("tarnoke/bench1/state").size() >= 1; }, 10));
    auto kept = late.on("tarnoke/bench1/state");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].retained);
    expect_same(rows.back(), nlohmann::json::parse(kept[0].payload));
    // Each row's spectrum follows it: 50 orders a channel, the probe's
    // third harmonic of the current.
    auto harm = s.on("tarnoke/bench1/harmonics");
    ASSERT_EQ(harm.size(), rows.size());
    auto h = nlohmann::json::parse(harm.back().payload);
    EXPECT_EQ(h["time"], rows.back()[0]);
    ASSERT_EQ(h["current"].size(), 50u);
    EXPECT_NEAR(h["current"][2].get<double>(), 900 / std::sqrt(2.0) * curfact, 900 / std::sqrt(2.0) * curfact * 0.01);
    EXPECT_NEAR(h["voltage"][0].get<double>(), want_v, want_v * 0.001);
    EXPECT_NE(m.proc.out().find("tarnolog: MQTT: connected to 127.0.0.1:" +
                                std::to_string(b.port)),
              std::string::npos);
    // Online when connected, offline at the clean stop.
    auto status = s.on("tarnoke/bench1/status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_EQ(status[1].payload, "offline");
}

TEST(Tarnolog, DiscoveryConfigsAreRetainedJsonWithClassesAndUnits)
{
    Broker b;
    b.start("log_type all\n");
    Meter m;
    ProcResult r = m.run({"--man", "--interval", "0", "--duration", "0.3", "--mqtt",
                          "127.0.0.1:" + std::to_string(b.port), "--node-id", "disc1",
                          "--topic", "site/meters/disc1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A client that comes later gets them from the broker: retained.
    Sub s;
    s.start(b, "homeassistant/#");
    Sub st;
    st.start(b, "site/meters/disc1/status");
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= 13; }, 10));
    ASSERT_TRUE(eventually([&] { return st.msgs().size() >= 1; }, 10));
    sleep_s(0.3);
    struct want {
        const char *devclass, *unit, *stateclass;
    };
    std::map<std::string, want> wants = {
        {"power", {"power", "W", "measurement"}},
        {"voltage", {"voltage", "V", "measurement"}},
        {"current", {"current", "A", "measurement"}},
        {"apparent_power", {"apparent_power", "VA", "measurement"}},
        {"power_factor", {"power_factor", "%", "measurement"}},
        {"frequency", {"frequency", "Hz", "measurement"}},
        {"energy", {"energy", "kWh", "total_increasing"}},
        {"voltage_thd", {nullptr, "%", "measurement"}},
        {"current_thd", {nullptr, "%", "measurement"}},
        {"displacement_pf", {"power_factor", "%", "measurement"}},
    };
    // The row's quantities, then power quality's event entity and Pst.
    auto msgs = s.msgs();
    ASSERT_EQ(msgs.size(), 13u);
    std::set<std::string> seen;
    for (auto &msg : msgs) {
        EXPECT_TRUE(msg.retained) << msg.topic;
        if (msg.topic == "homeassistant/event/disc1/voltage_event/config" ||
            msg.topic == "homeassistant/sensor/disc1/flicker_pst/config") {
            auto j = nlohmann::json::parse(msg.payload);
            bool ev = msg.topic.find("/event/") != std::string::npos;
            EXPECT_EQ(j["state_topic"], ev ? "site/meters/disc1/event" : "site/meters/disc1/quality");
            EXPECT_EQ(j["availability_topic"], "site/meters/disc1/status");
            EXPECT_EQ(j["unique_id"], ev ? "disc1_voltage_event" : "disc1_flicker_pst");
            // The entity's id for Home Assistant from 2026.4, and before.
            EXPECT_EQ(j["default_entity_id"], ev ? "event.tarnoke_disc1_voltage_event"
                                                 : "sensor.tarnoke_disc1_flicker_pst");
            EXPECT_EQ(j["object_id"], ev ? "tarnoke_disc1_voltage_event"
                                         : "tarnoke_disc1_flicker_pst");
            EXPECT_TRUE(j["device"]["identifiers"].is_array());
            seen.insert(msg.topic);
            continue;
        }
        if (msg.topic == "homeassistant/binary_sensor/disc1/clipped/config") {
            // A clipped input is a problem, on while a row has clipped time.
            auto j = nlohmann::json::parse(msg.payload);
            EXPECT_EQ(j["device_class"], "problem");
            EXPECT_EQ(j["state_topic"], "site/meters/disc1/state");
            EXPECT_NE(j["value_template"].get<std::string>().find("value_json.clipped > 0"),
                      std::string::npos);
            EXPECT_FALSE(j.contains("unit_of_measurement"));
            EXPECT_EQ(j["default_entity_id"], "binary_sensor.tarnoke_disc1_clipped");
            seen.insert(msg.topic);
            continue;
        }
        auto parts = split(msg.topic, '/');
        ASSERT_EQ(parts.size(), 5u) << msg.topic;
        EXPECT_EQ(parts[1], "sensor");
        EXPECT_EQ(parts[2], "disc1");
        EXPECT_EQ(parts[4], "config");
        ASSERT_TRUE(wants.count(parts[3])) << msg.topic;
        seen.insert(parts[3]);
        auto j = nlohmann::json::parse(msg.payload);   // throws on bad JSON
        const want &w = wants[parts[3]];
        if (w.devclass)
            EXPECT_EQ(j["device_class"], w.devclass);
        else
            EXPECT_FALSE(j.contains("device_class"));
        EXPECT_EQ(j["unit_of_measurement"], w.unit);
        EXPECT_EQ(j["state_class"], w.stateclass);
        EXPECT_EQ(j["state_topic"], "site/meters/disc1/state");
        EXPECT_EQ(j["availability_topic"], "site/meters/disc1/status");
        EXPECT_EQ(j["unique_id"], "disc1_" + parts[3]);
        EXPECT_EQ(j["default_entity_id"], "sensor.tarnoke_disc1_" + parts[3]);
        EXPECT_EQ(j["object_id"], "tarnoke_disc1_" + parts[3]);
        EXPECT_TRUE(j["device"]["identifiers"].is_array());
    }
    EXPECT_EQ(seen.size(), 13u);
    auto status = st.msgs();
    EXPECT_TRUE(status.back().retained);
    EXPECT_EQ(status.back().payload, "offline");

    // --no-discovery publishes none.
    Broker b2;
    b2.start("log_type all\n");
    r = m.run({"--man", "--interval", "0", "--duration", "0.6", "--mqtt",
               "127.0.0.1:" + std::to_string(b2.port), "--node-id", "disc2", "--no-discovery"});
    ASSERT_EQ(r.status, 0) << r.err;
    Sub s2;
    s2.start(b2, "#");
    ASSERT_TRUE(eventually([&] { return s2.msgs().size() >= 3; }, 10));
    sleep_s(0.5);
    // The status, the newest state and the newest spectrum; no config.
    std::set<std::string> topics;
    for (auto &msg : s2.msgs())
        topics.insert(msg.topic);
    EXPECT_EQ(topics, (std::set<std::string>{"tarnoke/disc2/status", "tarnoke/disc2/state",
                                              "tarnoke/disc2/harmonics"}));
}

TEST(Tarnolog, BrokerAwayForTenSecondsLosesNoReading)
{
    Broker b;
    b.start("log_type all\n");
    // A persistent session: the broker keeps what arrives while this
    // client reconnects after the broker's restart.
    Sub s;
    s.start(b, "tarnoke/outage/state", {"-c"});
    Meter m;
    m.start({"--man", "--interval", "0.5", "--duration", "22", "--mqtt",
             "127.0.0.1:" + std::to_string(b.port), "--node-id", "outage"});
    ASSERT_TRUE(m.wait_rows(6));
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= 4; }, 10));
    b.stop();
    size_t rows_at_stop = m.rows().size();
    sleep_s(10);
    // The readings went on without the broker.
    EXPECT_GE(m.rows().size(), rows_at_stop + 15);
    b.start();
    ASSERT_TRUE(m.proc.wait(90));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    auto rows = m.rows();
    ASSERT_GE(rows.size(), 40u);
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= rows.size(); }, 20));
    sleep_s(0.5);
    s.stop();

    // Every reading of the CSV arrives, in order. At-least-once delivery
    // may repeat one that was on its way when the broker went.
    auto st = states(s, "tarnoke/outage/state");
    std::vector<nlohmann::json> uniq;
    for (auto &j : st) {
        if (!uniq.empty() && j["time"] <= uniq.back()["time"]) {
            EXPECT_EQ(j["time"], uniq.back()["time"]) << "out of order";
            continue;
        }
        uniq.push_back(j);
    }
    ASSERT_EQ(uniq.size(), rows.size());
    for (size_t k = 0; k < rows.size(); k++)
        expect_same(rows[k], uniq[k]);
    EXPECT_LE(st.size() - uniq.size(), 10u);

    std::string err = m.proc.err();
    EXPECT_NE(err.find("tarnolog: MQTT: lost the connection to 127.0.0.1:"), std::string::npos)
        << err;
    // Told once while the broker stays away, not at every try.
    size_t tries = 0;
    for (const auto &l : lines(err))
        tries += l.find("cannot connect") != std::string::npos;
    EXPECT_LE(tries, 1u) << err;
    EXPECT_NE(m.proc.out().find("readings queued)"), std::string::npos) << m.proc.out();
}

// Away for 9 s the broker leaves the link in its 8-s wait between tries
// (tries 1, 3 and 7 s after the loss): a stop right after the broker is
// back comes in that wait, and the link tries once more within its grace.
TEST(Tarnolog, StopDuringTheBackOffStillDeliversTheQueue)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/backoff/state", {"-c"});
    Meter m;
    m.start({"--man", "--interval", "0.5", "--mqtt", "127.0.0.1:" + std::to_string(b.port),
             "--node-id", "backoff"});
    ASSERT_TRUE(m.wait_rows(6));
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= 4; }, 10));
    b.stop();
    size_t rows_at_stop = m.rows().size();
    sleep_s(9);
    b.start();
    sleep_s(1);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(30));
    EXPECT_EQ(m.proc.status, 0) << m.proc.err();
    auto rows = m.rows();
    EXPECT_GE(rows.size(), rows_at_stop + 15);
    EXPECT_EQ(m.proc.err().find("not delivered"), std::string::npos) << m.proc.err();
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= rows.size(); }, 20))
        << s.msgs().size() << " of " << rows.size() << "\n" << m.proc.err();
    sleep_s(0.5);
    s.stop();
    std::set<std::string> times;
    for (auto &j : states(s, "tarnoke/backoff/state"))
        times.insert(j["time"].get<std::string>());
    for (auto &r : rows)
        EXPECT_EQ(times.count(r[0]), 1u) << r[0] << " is not on the broker";
}

// A broker with a password file and, with tls, a certificate made here.
struct SecureBroker {
    Broker b;
    std::string ca, otherca;

    void make_ca(const std::string &name)
    {
        std::string d = b.dir.path;
        std::string cmd = "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                          "-subj /CN=" + name + " -keyout " + name + ".key -out " + name +
                          ".pem >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void start(bool tls)
    {
        std::string d = b.dir.path;
        ASSERT_EQ(system(("mosquitto_passwd -c -b " + d + "/passwd meter s3cret >/dev/null 2>&1")
                             .c_str()),
                  0);
        std::string conf = "log_type all\nallow_anonymous false\npassword_file " + d + "/passwd\n";
        if (tls) {
            make_ca("testca");
            make_ca("otherca");
            std::string cmd =
                "cd " + d + " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost "
                "-keyout server.key -out server.csr >/dev/null 2>&1 && "
                "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
                "openssl x509 -req -in server.csr -CA testca.pem -CAkey testca.key "
                "-CAcreateserial -days 2 -extfile san.ext -out server.pem >/dev/null 2>&1 && "
                "chmod 644 server.key";
            ASSERT_EQ(system(cmd.c_str()), 0);
            conf += "cafile " + d + "/testca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                    "/server.key\n";
            ca = d + "/testca.pem";
            otherca = d + "/otherca.pem";
        }
        chmod((d + "/passwd").c_str(), 0644);
        b.start(conf);
    }
};

TEST(Tarnolog, PasswordRightAndWrong)
{
    SecureBroker sb;
    sb.start(false);
    Broker &b = sb.b;
    Sub s;
    s.start(b, "tarnoke/pw/state", {"-u", "meter", "-P", "s3cret"});
    Meter m;
    m.dir.write("good.pw", "s3cret\n");
    m.dir.write("bad.pw", "guess\n");
    std::string broker = "127.0.0.1:" + std::to_string(b.port);

    ProcResult r = m.run({"--man", "--interval", "0.5", "--duration", "1", "--mqtt", broker,
                          "--mqtt-user", "meter", "--mqtt-password-file", m.dir.file("good.pw"),
                          "--node-id", "pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= 2; }, 10)) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    r = m.run({"--man", "--interval", "0.5", "--duration", "2", "--mqtt", broker,
               "--mqtt-user", "meter", "--mqtt-password-file", m.dir.file("bad.pw"),
               "--node-id", "pw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("tarnolog: MQTT: 127.0.0.1:" + std::to_string(b.port) +
                         " refused the connection: Connection Refused: not authorised."),
              std::string::npos)
        << r.err;
    // Once, not at every try; then what was not delivered (the readings,
    // and a power-quality message if one was queued).
    size_t refused = 0, undelivered = 0;
    for (const auto &l : lines(r.err)) {
        refused += l.find("refused the connection") != std::string::npos;
        undelivered += l.find(" not delivered (") != std::string::npos;
    }
    EXPECT_EQ(refused, 1u) << r.err;
    EXPECT_EQ(refused + undelivered, lines(r.err).size()) << r.err;
    EXPECT_NE(r.err.find("readings were not delivered"), std::string::npos);
    // The CSV went on: two rows of the first run, four of the second.
    EXPECT_EQ(m.rows().size(), 6u);
    // The password appears nowhere the program writes.
    for (const auto &text : {r.out, r.err, m.csvtext()})
        EXPECT_EQ(text.find("guess"), std::string::npos);
    sleep_s(0.5);
    EXPECT_EQ(s.msgs().size(), 2u);
}

TEST(Tarnolog, TlsWithTheRightCaAndABadCertificate)
{
    SecureBroker sb;
    sb.start(true);
    Broker &b = sb.b;
    Sub s;
    s.start(b, "tarnoke/tls/state", {"-u", "meter", "-P", "s3cret", "--cafile", sb.ca});
    Meter m;
    m.dir.write("good.pw", "s3cret");
    std::string broker = "127.0.0.1:" + std::to_string(b.port);
    std::vector<std::string> args = {"--man", "--interval", "0.5", "--duration", "1",
                                     "--mqtt", broker, "--mqtt-user", "meter",
                                     "--mqtt-password-file", m.dir.file("good.pw"),
                                     "--node-id", "tls", "--mqtt-cafile"};

    auto good = args;
    good.push_back(sb.ca);
    ProcResult r = m.run(good);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(eventually([&] { return s.msgs().size() >= 2; }, 10)) << r.out << r.err;
    auto st = states(s, "tarnoke/tls/state");
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 2u);
    for (size_t k = 0; k < 2; k++)
        expect_same(rows[k], st[k]);

    auto bad = args;
    bad.push_back(sb.otherca);
    r = m.run(bad);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("tarnolog: MQTT: cannot connect to " + broker + ": TLS failed: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    EXPECT_EQ(m.rows().size(), 4u);
    sleep_s(0.5);
    EXPECT_EQ(s.msgs().size(), 2u);
}

TEST(Tarnolog, SigtermStopsCleanlyAndPublishesOffline)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/term/#");
    Meter m;
    m.start({"--man", "--interval", "0.3", "--mqtt", "127.0.0.1:" + std::to_string(b.port),
             "--node-id", "term"});
    ASSERT_TRUE(m.wait_rows(4));
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);
    std::string text = m.csvtext();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto rows = m.rows();
    for (auto &row : rows)
        EXPECT_EQ(row.size(), 16u);
    // Rows end on their slots, 0.3 s apart; the last, cut short by the
    // stop, holds what was measured since the one before.
    for (size_t k = 1; k + 1 < rows.size(); k++)
        EXPECT_NEAR(m.col(rows[k], "unix_time") - m.col(rows[k - 1], "unix_time"), 0.3, 0.02);
    EXPECT_LE(m.col(rows.back(), "unix_time") - m.col(rows[rows.size() - 2], "unix_time"), 0.32);
    // The summary names the readings taken.
    auto out = lines(m.proc.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("tarnolog: " + std::to_string(rows.size()) +
                                   " readings, energy ",
                               0),
              0u)
        << m.proc.out();
    EXPECT_NE(out.back().find(" kWh, mean power "), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !s.on("tarnoke/term/status").empty() &&
                                        s.on("tarnoke/term/status").back().payload == "offline"; },
                           10));
    // Every reading was delivered before "offline".
    EXPECT_EQ(s.on("tarnoke/term/state").size(), rows.size());
    auto all = s.msgs();
    EXPECT_EQ(all.back().topic, "tarnoke/term/status");
}

// A crash: the socket closes with the process, the broker sends the will
// at once, and "offline" replaces the retained "online" for whoever asks
// afterwards.
TEST(Tarnolog, SigkillLeavesTheRetainedStatusOffline)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/crash/status");
    Meter m;
    std::string port = std::to_string(b.port);
    m.start({"--man", "--interval", "0.3", "--mqtt", "127.0.0.1:" + port, "--node-id", "crash",
             "--no-discovery"});
    ASSERT_TRUE(eventually([&] { return !s.on("tarnoke/crash/status").empty(); }, 20));
    EXPECT_EQ(s.on("tarnoke/crash/status").back().payload, "online");
    m.proc.signal(SIGKILL);
    ASSERT_TRUE(m.proc.wait(5));
    EXPECT_EQ(m.proc.status, 128 + SIGKILL);
    // A fresh client gets the retained status, and nothing more.
    ProcResult r;
    eventually([&] {
        r = runproc("/usr/bin/mosquitto_sub",
                    {"-h", "127.0.0.1", "-p", port, "-t", "tarnoke/crash/status", "-C", "1", "-W",
                     "2", "-F", "%r %p"},
                    b.dir.path);
        return r.out == "1 offline\n";
    }, 5);
    EXPECT_EQ(r.out, "1 offline\n") << r.err;
}

TEST(Tarnolog, DeadInputMidRunIsAGapAndTheCaptureComesBack)
{
    Meter m;
    // The input stops 2.5 s after the open; the next open finds it well.
    m.set_probe(probe("dead_ms 2500"));
    m.start({"--man", "--interval", "0.5"});
    ASSERT_TRUE(m.wait_rows(3));
    m.set_probe(probe());
    ASSERT_TRUE(eventually(
        [&] { return m.proc.out().find("the capture is back after") != std::string::npos; }, 20));
    size_t rows_back = m.rows().size();
    ASSERT_TRUE(m.wait_rows(rows_back + 3));
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);
    auto errl = lines(m.proc.err());
    ASSERT_EQ(errl.size(), 1u) << m.proc.err();
    EXPECT_EQ(errl[0].rfind("tarnolog: capture failed: Sound input \"default\" stopped "
                            "delivering: no sound for 2.",
                            0),
              0u)
        << errl[0];
    EXPECT_NE(errl[0].find("; trying again every second"), std::string::npos);
    std::string out = m.proc.out();
    size_t at = out.find("tarnolog: the capture is back after ");
    double away = atof(out.c_str() + at + strlen("tarnolog: the capture is back after "));
    EXPECT_GE(away, 2.0);
    // The time away is one row's gap, not filled in: that row's energy is
    // that of the time measured, and the rows still end on their slots.
    auto rows = m.rows();
    double gaps = 0;
    int with_gap = 0;
    for (size_t k = 0; k + 1 < rows.size(); k++) {
        double g = m.col(rows[k], "gap_s");
        gaps += g;
        with_gap += g > 0;
        if (g > 0) {
            // Its span is the time it measured (its energy over the steady
            // power) and its gap, to the register's last digit.
            ASSERT_GT(k, 0u);
            double span = m.col(rows[k], "unix_time") - m.col(rows[k - 1], "unix_time");
            double measured = (m.col(rows[k], "energy_kwh") - m.col(rows[k - 1], "energy_kwh")) *
                              3.6e6 / m.col(rows[k], "power_w");
            printf("gap row: span %.4f s, gap %.4f s, measured %.4f s, off by %.1f ms\n", span, g,
                   measured, (span - g - measured) * 1000);
            EXPECT_NEAR(span, g + measured, 0.002);
            // It ends a cycle or so after the input is back, and reads the
            // cycles it measured: the steady load, within their extremes
            // (to the CSV's last digit).
            double p = m.col(rows[k], "power_w"), steady = m.col(rows[0], "power_w");
            EXPECT_NEAR(p, steady, steady * 5e-4);
            EXPECT_GE(p, m.col(rows[k], "power_min_w") - 0.001);
            EXPECT_LE(p, m.col(rows[k], "power_max_w") + 0.001);
            continue;
        }
        expect_row_probe_values(rows[k]);
        if (k > 0) {
            EXPECT_NEAR(std::fmod(m.col(rows[k], "unix_time") - m.col(rows[0], "unix_time") + 0.25, 0.5), 0.25, 0.03);
        }
    }
    EXPECT_EQ(with_gap, 1);
    // The gap holds the time away and the pieces of the two cycles it cut.
    EXPECT_GE(gaps, away - 0.05);
    EXPECT_LE(gaps, away + 0.05 + 2 / 60.0);
}

// Two cards: a default that is dead and the probe under a name of its own.
TEST(Tarnolog, DeviceNamesTheCardToRecordFrom)
{
    Meter m;
    std::string conf = probe("dead_ms 0");
    std::string meter = probe();
    meter.replace(meter.find("pcm.default"), strlen("pcm.default"), "pcm.meter");
    m.set_probe(conf + meter.substr(meter.find("pcm.meter")));
    ProcResult r = m.run({"--man", "--quiet", "--device", "meter", "--interval", "0.5",
                          "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 2u);
    expect_row_probe_values(rows.back());

    r = m.run({"--man", "--quiet", "--device", "nosuch", "--interval", "0.5"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("tarnolog: capture failed: Cannot open sound input \"nosuch\": ", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("(ALSA: Unknown PCM nosuch)"), std::string::npos) << r.err;
    EXPECT_EQ(m.rows().size(), 2u);
}

TEST(Tarnolog, CaptureFailingAtTheFirstReadingEndsWithStatus3)
{
    Meter m;
    m.set_probe(probe("dead_ms 0"));
    ProcResult r = m.run({"--man", "--interval", "1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("tarnolog: capture failed: Sound input \"default\" stopped delivering: "
                          "no sound for 2.", 0), 0u) << r.err;
    EXPECT_EQ(m.rows().size(), 0u);
}

TEST(Tarnolog, FullDiskIsToldOnceAndMqttGoesOn)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/full/state");
    Meter m;
    ProcResult r = m.run({"--man", "--interval", "0.3", "--duration", "1.2", "--csv", "/dev/full",
                          "--mqtt", "127.0.0.1:" + std::to_string(b.port), "--node-id", "full"});
    EXPECT_EQ(r.status, 0);
    auto errl = lines(r.err);
    ASSERT_EQ(errl.size(), 1u) << r.err;
    EXPECT_EQ(errl[0], "tarnolog: cannot write /dev/full: No space left on device; the readings "
                       "go on and the file lacks them until it works again");
    EXPECT_TRUE(eventually([&] { return s.msgs().size() >= 4; }, 10));
}

// A file size limit stands in for a disk that fills and gets space back:
// the limit is raised while the program runs.
TEST(Tarnolog, CsvWriteErrorIsToldOnceAndItsEndToo)
{
    Meter m;
    m.start({"--man", "--interval", "0.3"});
    ASSERT_TRUE(m.wait_rows(1));
    std::string pid = std::to_string(m.proc.pid);
    // Room for the header and a few rows; the row at the limit is cut.
    // Only the soft limit moves, which needs no privilege.
    ASSERT_EQ(system(("prlimit --pid " + pid + " --fsize=500:").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return m.proc.err().find("cannot write") != std::string::npos; },
                           20));
    size_t rows_full = m.rows().size();
    sleep_s(1.5);
    EXPECT_EQ(m.rows().size(), rows_full) << "rows while the file can't grow";
    ASSERT_EQ(system(("prlimit --pid " + pid + " --fsize=unlimited:").c_str()), 0);
    ASSERT_TRUE(eventually(
        [&] { return m.proc.out().find("works again") != std::string::npos; }, 20));
    ASSERT_TRUE(m.wait_rows(rows_full + 3));
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);

    auto errl = lines(m.proc.err());
    ASSERT_EQ(errl.size(), 1u) << m.proc.err();
    EXPECT_EQ(errl[0], "tarnolog: cannot write " + m.dir.file("run.csv") +
                           ": File too large; the readings go on and the file lacks them "
                           "until it works again");
    EXPECT_NE(m.proc.out().find("tarnolog: writing " + m.dir.file("run.csv") + " works again"),
              std::string::npos);
    // Whole rows only: the one cut at the limit was taken back out.
    std::string text = m.csvtext();
    EXPECT_EQ(text.back(), '\n');
    for (auto &row : m.rows())
        EXPECT_EQ(row.size(), 16u);
    // The readings went on: the summary counts those the file lacks.
    auto out = lines(m.proc.out());
    ASSERT_FALSE(out.empty());
    unsigned long taken = strtoul(out.back().c_str() + strlen("tarnolog: "), nullptr, 10);
    EXPECT_GE(taken, m.rows().size() + 4) << out.back();
}

}  // namespace

// The capture faults of the run's table, under the logger: recovered ones
// leave every slot's row with the probe's values; the others end the
// program at its first reading with the capture's message and status 3.
class LogFault : public ::testing::TestWithParam<CaptureFault> {};

TEST_P(LogFault, EndsInTheDocumentedStateWithTheCsvWhole)
{
    const CaptureFault &f = GetParam();
    Meter m;
    m.set_probe(probe(f.probe));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "0.5", "--duration", "2"});
    ASSERT_FALSE(r.timedout);
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), (size_t)f.log.rows) << r.err;
    int with_gap = 0;
    for (auto &row : rows) {
        double gap = m.col(row, "gap_s");
        with_gap += gap > 0;
        // A row with a gap holds less signal, and pieces of cycles at the
        // gap's edges; the others read the probe as ever.
        if (gap == 0)
            expect_row_probe_values(row);
    }
    if (f.log.gap) {
        EXPECT_EQ(m.col(rows.back(), "gap_s"), 0);
    }
    EXPECT_EQ(with_gap > 0, f.log.gap);
    if (f.log.says[0] == '\0') {
        EXPECT_EQ(r.status, 0);
        // Faults ridden out are told, each with the time it cost.
        for (const auto &l : lines(r.err))
            EXPECT_EQ(l.rfind("tarnolog: the capture lost ", 0), 0u) << l;
        EXPECT_EQ(r.err.empty(), !f.log.gap) << r.err;
    } else {
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.rfind(std::string("tarnolog: capture failed: ") + f.log.says, 0), 0u)
            << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    std::string text = m.csvtext();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a row cut short";
}

INSTANTIATE_TEST_SUITE_P(Capture, LogFault, ::testing::ValuesIn(capture_faults),
                         [](const auto &i) { return std::string(i.param.name); });
