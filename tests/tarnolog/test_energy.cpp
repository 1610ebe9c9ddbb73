// The logger as an energy meter, on the real binary and the virtual
// probe: a switched load's energy is the true integral, rows tile the
// time, the register survives restarts, and --signed tells import from
// export.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

const double vfact = 0.0271, curfact = 0.0005;
// The current without its harmonic: a plain 25 degree lag.
const double p_on = 12000.0 * 5000 / 2 * std::cos(25 * M_PI / 180) * vfact * curfact;

// The probe with the load switched on and off on the wall clock.
std::string switched(double on_s, double off_s, const std::string &more = "")
{
    char sw[160];
    snprintf(sw, sizeof sw, "switch { on_ms %.0f off_ms %.0f on 1.0 off 0.0 epoch 0 }",
             on_s * 1000, off_s * 1000);
    return probe_conf("clock wall " + more, "amplitude 12000 frequency 50",
                      std::string("amplitude 5000 frequency 50 phase -25 ") + sw);
}

// Seconds of [t0, t1] that fall in on-phases of the schedule.
double on_time(double t0, double t1, double on, double period)
{
    auto upto = [&](double t) {
        double whole = std::floor(t / period);
        return whole * on + std::min(t - whole * period, on);
    };
    return upto(t1) - upto(t0);
}

struct switch_case {
    const char *name;
    double on, off, interval, duration;
};

void PrintTo(const switch_case &c, std::ostream *os) { *os << c.name; }

class SwitchedLoad : public ::testing::TestWithParam<switch_case> {};

TEST_P(SwitchedLoad, EnergyIsTheTrueIntegral)
{
    const switch_case &c = GetParam();
    Meter m;
    m.set_probe(switched(c.on, c.off));
    char ival[16], dur[16];
    snprintf(ival, sizeof ival, "%g", c.interval);
    snprintf(dur, sizeof dur, "%g", c.duration);
    ProcResult r = m.run({"--man", "--quiet", "--interval", ival, "--duration", dur},
                         c.duration + 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), (size_t)std::lround(c.duration / c.interval));
    // Between the end of the first row and the end of the last.
    double t0 = m.col(rows.front(), "unix_time"), t1 = m.col(rows.back(), "unix_time");
    double got = (m.col(rows.back(), "energy_kwh") - m.col(rows.front(), "energy_kwh")) * 3.6e6;
    double want = p_on * on_time(t0, t1, c.on, c.on + c.off);
    EXPECT_NEAR(got, want, want * 0.002) << "t0 " << t0 << " t1 " << t1;
    printf("%s: %.3f J metered, %.3f J true, %+.4f %%\n", c.name, got, want,
           100 * (got - want) / want);
    // Each row's power lies between its lowest and highest cycle's (to the
    // CSV's last digit); the rows the load switched in show both states.
    int both = 0;
    for (auto &row : rows) {
        EXPECT_EQ(m.col(row, "gap_s"), 0);
        double p = m.col(row, "power_w"), lo = m.col(row, "power_min_w"),
               hi = m.col(row, "power_max_w");
        EXPECT_LE(lo, p + 0.001) << row[0];
        EXPECT_GE(hi, p - 0.001) << row[0];
        both += lo < p_on * 0.1 && hi > p_on * 0.9;
    }
    EXPECT_GT(both, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Logger, SwitchedLoad,
    ::testing::Values(switch_case{"InStepWithTheInterval", 1, 2, 3, 63},
                      switch_case{"OffBeat", 0.7, 1.6, 1, 62},
                      switch_case{"Slow", 17, 23, 3, 81}),
    [](const auto &i) { return std::string(i.param.name); });

// Rows end on their slots for minutes: their spans add up to the wall
// time, and the energy is that of every second of it.
TEST(Register, RowsTileTheTimeWithoutGaps)
{
    Meter m;
    m.set_probe(probe_conf("clock wall", "amplitude 12000 frequency 50",
                           "amplitude 5000 frequency 50 phase -25"));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "1", "--duration", "150"}, 200);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 150u);
    double t0 = m.col(rows.front(), "unix_time"), t1 = m.col(rows.back(), "unix_time");
    // Within a mains cycle (20 ms) of 149 intervals, and each row on its slot.
    EXPECT_NEAR(t1 - t0, 149, 0.02);
    for (size_t k = 0; k < rows.size(); k++) {
        EXPECT_NEAR(m.col(rows[k], "unix_time") - t0, (double)k, 0.025) << k;
        EXPECT_EQ(m.col(rows[k], "gap_s"), 0) << k;
    }
    double e = (m.col(rows.back(), "energy_kwh") - m.col(rows.front(), "energy_kwh")) * 3.6e6;
    EXPECT_NEAR(e, p_on * (t1 - t0), p_on * 0.02);
}

// The CSV's writes held up for 10 s, as on a busy SD card or a NAS
// (tests/tarnolog/slowdisk.c, preloaded): the card is read on regardless,
// so no signal is lost, the rows then come late but whole, and the energy
// is that of every second of the run.
TEST(Register, SlowDiskCostsNoSignal)
{
    Meter m;
    m.set_probe(probe_conf("clock wall", "amplitude 12000 frequency 50",
                           "amplitude 5000 frequency 50 phase -25"));
    std::vector<std::string> env = m.env();
    std::string held = m.dir.file("held.txt");
    env.insert(env.end(), {std::string("LD_PRELOAD=") + SLOWDISK_LIB, "SLOWDISK_MATCH=run.csv",
                           "SLOWDISK_AFTER_MS=3000", "SLOWDISK_HOLD_MS=10000",
                           "SLOWDISK_LOG=" + held});
    ProcResult r = runproc(TARNOLOG_BIN, {"--man", "--quiet", "--interval", "1", "--duration", "20"},
                           m.dir.path, env, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The logger met the slow disk: a write waited for most of its window.
    std::string h = slurp(held);
    ASSERT_NE(h.find("held "), std::string::npos) << "no write was held up";
    EXPECT_GT(atof(h.substr(h.find(" from ") + 6).c_str()), 5.0) << h;
    std::string text = m.csvtext();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto header = m.header();
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 20u);
    for (size_t k = 0; k < rows.size(); k++) {
        EXPECT_EQ(rows[k].size(), header.size()) << k;
        EXPECT_EQ(m.col(rows[k], "gap_s"), 0) << k;
    }
    double t0 = m.col(rows.front(), "unix_time"), t1 = m.col(rows.back(), "unix_time");
    EXPECT_NEAR(t1 - t0, 19, 0.02);
    double e = (m.col(rows.back(), "energy_kwh") - m.col(rows.front(), "energy_kwh")) * 3.6e6;
    EXPECT_NEAR(e, p_on * (t1 - t0), p_on * (t1 - t0) * 0.002);
}

TEST(Register, ContinuesAfterARestartAndStartsAfreshWhenAsked)
{
    Meter m;
    ASSERT_EQ(m.run({"--man", "--quiet", "--interval", "0.5", "--duration", "1"}).status, 0);
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 2u);
    double last = m.col(rows.back(), "energy_kwh");
    double step = m.col(rows[1], "energy_kwh") - m.col(rows[0], "energy_kwh");
    EXPECT_GT(step, 0);

    ProcResult r = m.run({"--man", "--interval", "0.5", "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", energy from "), std::string::npos) << r.out;
    rows = m.rows();
    ASSERT_EQ(rows.size(), 4u);
    // The second run's first row begins at its first crossing: up to a
    // cycle (20 ms) short of the interval.
    const double cycle = p_on / 50 / 3.6e6;
    EXPECT_NEAR(m.col(rows[2], "energy_kwh"), last + step - cycle / 2, cycle / 2 + 2e-7);

    ASSERT_EQ(m.run({"--man", "--quiet", "--reset-energy", "--interval", "0.5", "--duration",
                     "0.5"})
                  .status,
              0);
    rows = m.rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_NEAR(m.col(rows[4], "energy_kwh"), step - cycle / 2, cycle / 2 + 2e-7);
}

// A power cut on an SD card leaves NULs where the last rows were: the
// register goes on from the newest sane row, and the console says what
// was passed over.
TEST(Register, GoesOnPastADamagedTailAndSaysSo)
{
    Meter m;
    ASSERT_EQ(m.run({"--man", "--quiet", "--interval", "0.5", "--duration", "0.5"}).status, 0);
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 1u);
    double last = m.col(rows.back(), "energy_kwh");
    std::string text = m.csvtext();
    m.dir.write("run.csv", text + "nan,junk\n" + std::string(16384, '\0'));
    ProcResult r = m.run({"--man", "--interval", "0.5", "--duration", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("run.csv: its last 16393 bytes, 1 line that hold no sane row (the "
                         "newest: \"nan,junk\") and a row cut short, are passed over; the "
                         "energy register goes on from the row of"),
              std::string::npos)
        << r.out;
    rows = m.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_NEAR(m.col(rows.back(), "energy_kwh"), last + p_on * 0.5 / 3.6e6, 3e-6);
}

// A CSV of other columns (an older version's, or one kept without
// --signed) is set aside whole; the register goes on from its last row.
TEST(Register, FileOfOtherColumnsIsSetAsideAndItsRegisterKept)
{
    Meter m;
    m.dir.write("run.csv",
                "time,unix_time,power_w,voltage_v,current_a,apparent_va,power_factor,"
                "frequency_hz,energy_kwh\n"
                "2026-12-14T11:23:29.026Z,1797247409.026,368.419,229.951,1.79620,413.038,"
                "0.8920,60.000,1.2500000\n"
                "2026-12-14T11:23:30.0");   // cut short by a crash
    ProcResult r = m.run({"--man", "--interval", "0.5", "--duration", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("differ from this run's; it is kept as " + m.dir.file("run.csv.")),
              std::string::npos)
        << r.out;
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(m.header().size(), 16u);
    EXPECT_NEAR(m.col(rows[0], "energy_kwh"), 1.25 + p_on * 0.5 / 3.6e6, 3e-6);
    // The old file is whole beside it.
    std::string kept = m.dir.path;
    EXPECT_EQ(system(("ls " + kept + "/run.csv.2* >/dev/null").c_str()), 0);
}

TEST(Register, SignedKeepsImportAndExportApart)
{
    // The current probe the wrong way round, as a feed-in.
    std::string reversed = probe_conf("", "amplitude 12000 frequency 50",
                                      "amplitude 5000 frequency 50 phase 155");
    Meter m;
    m.set_probe(reversed);
    ProcResult r = m.run({"--man", "--quiet", "--signed", "--interval", "0.5", "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto head = m.header();
    ASSERT_EQ(head.size(), 17u);
    EXPECT_EQ(head[12], "energy_export_kwh");
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 2u);
    for (auto &row : rows) {
        EXPECT_NEAR(m.col(row, "power_w"), -p_on, p_on * 0.005);
        EXPECT_NEAR(m.col(row, "power_factor"), -std::cos(25 * M_PI / 180), 0.002);
        EXPECT_NEAR(m.col(row, "displacement_pf"), -std::cos(25 * M_PI / 180), 0.002);
        EXPECT_EQ(m.col(row, "energy_kwh"), 0);
    }
    // Two rows of 0.5 s, the first from the first crossing.
    EXPECT_NEAR(m.col(rows[1], "energy_export_kwh"), 2 * p_on * 0.5 / 3.6e6 - p_on / 100 / 3.6e6,
                p_on / 100 / 3.6e6 + 2e-7);

    // Without --signed the same probe reads the load's magnitude.
    Meter u;
    u.set_probe(reversed);
    r = u.run({"--man", "--quiet", "--interval", "0.5", "--duration", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    rows = u.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(u.col(rows[0], "power_w"), p_on, p_on * 0.005);
    EXPECT_GT(u.col(rows[0], "energy_kwh"), 0);
}

// Home Assistant says "online" on its status topic when it starts, and
// wants every config again.
TEST(Register, BirthMessageBringsTheDiscoveryConfigsAgain)
{
    Broker b;
    b.start("log_type all\n");
    Meter m;
    m.start({"--man", "--interval", "0.5", "--mqtt", "127.0.0.1:" + std::to_string(b.port),
             "--node-id", "birth"});
    std::string out = b.dir.file("configs.txt");
    Child sub;
    sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port), "-v", "-t",
               "homeassistant/sensor/birth/+/config"},
              b.dir.path, out, b.dir.file("sub.err"));
    const size_t nconf = 11;
    // The retained ones first: a sensor per quantity of a row (10) and the
    // flicker's Pst.
    ASSERT_TRUE(eventually([&] { return lines(slurp(out)).size() >= nconf; }, 15));
    sleep_s(0.5);
    EXPECT_EQ(lines(slurp(out)).size(), nconf);
    ASSERT_EQ(system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(b.port) +
                      " -t homeassistant/status -m online")
                         .c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return lines(slurp(out)).size() >= 2 * nconf; }, 15));
    // Something else on that topic brings nothing.
    ASSERT_EQ(system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(b.port) +
                      " -t homeassistant/status -m offline")
                         .c_str()),
              0);
    sleep_s(1);
    EXPECT_EQ(lines(slurp(out)).size(), 2 * nconf);
    m.proc.signal(SIGTERM);
    ASSERT_TRUE(m.proc.wait(15));
    EXPECT_EQ(m.proc.status, 0);
    sub.signal(SIGTERM);
    sub.wait(5);
}

}  // namespace

namespace {

// A distorted voltage and a rectifier-like current at 49.8 Hz: the rows'
// THD and the spectrum on PREFIX/harmonics read the probe's harmonics.
TEST(Quality, ThdAndSpectrumReadTheProbe)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/pq/harmonics");
    Meter m;
    m.set_probe(probe_conf(
        "", "amplitude 12000 frequency 49.8 noise 3\n"
            "          harmonics [ { order 3 amplitude 240 phase 10 } { order 5 amplitude 360 phase -70 } ]",
        "amplitude 5000 frequency 49.8 phase -25 noise 3\n"
        "          harmonics [ { order 3 amplitude 1500 phase 30 } { order 5 amplitude 1000 phase 200 } ]"));
    ProcResult r = m.run({"--man", "--quiet", "--interval", "1", "--duration", "3", "--mqtt",
                          "127.0.0.1:" + std::to_string(b.port), "--node-id", "pq"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = m.rows();
    ASSERT_EQ(rows.size(), 3u);
    const double vthd = std::hypot(240.0, 360.0) / 12000 * 100;
    const double ithd = std::hypot(1500.0, 1000.0) / 5000 * 100;
    for (auto &row : rows) {
        EXPECT_NEAR(m.col(row, "voltage_thd_pct"), vthd, 0.1);
        EXPECT_NEAR(m.col(row, "current_thd_pct"), ithd, 0.1);
        EXPECT_NEAR(m.col(row, "displacement_pf"), std::cos(25 * M_PI / 180), 0.002);
    }
    ASSERT_TRUE(eventually([&] { return s.on("tarnoke/pq/harmonics").size() >= 3; }, 10));
    auto h = nlohmann::json::parse(s.on("tarnoke/pq/harmonics").back().payload);
    EXPECT_EQ(h["time"], rows.back()[0]);
    const double rt2 = std::sqrt(2.0);
    struct {
        const char *ch;
        int order;
        double rms;
    } want[] = {
        {"voltage", 1, 12000 / rt2 * vfact}, {"voltage", 3, 240 / rt2 * vfact},
        {"voltage", 5, 360 / rt2 * vfact},   {"current", 1, 5000 / rt2 * curfact},
        {"current", 3, 1500 / rt2 * curfact}, {"current", 5, 1000 / rt2 * curfact},
    };
    for (auto &w : want)
        EXPECT_NEAR(h[w.ch][w.order - 1].get<double>(), w.rms, w.rms * 0.01)
            << w.ch << " order " << w.order;
    // Orders the probe doesn't make are near nothing.
    EXPECT_LT(h["current"][6].get<double>(), 5000 / rt2 * curfact * 0.001);
}

}  // namespace
