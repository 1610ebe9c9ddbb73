// The probe page's predictions held against the real tarnok on the virtual
// probe. The probe plays the worked example's card: a line input whose
// full-scale sine is line_fullscale_rms volts RMS, its peak at 32768. The
// volts the page says reach the card go in as samples; --check must print
// the percentages the page says it prints, the page's formula must give the
// full scale back from them, and the page's smallest calibration current
// must sit on tarnok's own floor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runproc.h"
#include "tmpdir.h"
#include "worked_example.h"

namespace {

using worked::vars;

// The worked example's inputs and stated results, as the page gives them.
vars page_values()
{
    vars v;
    worked::example ex = worked::parse_example(worked::slurp(std::string(DOCS_DIR) + "/probe.md"));
    for (const worked::entry &e : ex.entries)
        v[e.name] = e.value;
    return v;
}

// The sample amplitude of a sine of rms volts at the example's card.
double amplitude(const vars &v, double rms)
{
    return rms * std::sqrt(2.0) / (v.at("line_fullscale_rms") * std::sqrt(2.0)) * 32768;
}

// The volts RMS the card sees for a load current: the CT's secondary
// through the burden, then R4 into the input's impedance.
double current_volts(const vars &v, double amps)
{
    double turns = v.at("ct_primary_rated") / (v.at("ct_secondary_rated") / 1000);
    double zin = v.at("line_input_impedance");
    return amps / turns * v.at("r_burden") * zin / (v.at("r_burden") + v.at("r_series") + zin);
}

ProcResult tarnok(const TmpDir &dir, double vamp, double iamp, const std::vector<std::string> &args)
{
    char conf[512];
    snprintf(conf, sizeof conf,
             "pcm_type.probe { lib \"%s\" }\n"
             "pcm.default {\n  type probe\n  left { amplitude %.17g frequency 50 }\n"
             "  right { amplitude %.17g frequency 50 }\n}\n",
             PROBE_LIB, vamp, iamp);
    dir.write("asound.conf", conf);
    return runproc(TARNOK_BIN, args, dir.path, {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")}, 30);
}

struct Line {
    double peak = -1, rms = -1;
};

// The last line of a channel's figures.
Line last_line(const std::string &out, const std::string &name)
{
    Line l;
    for (size_t at = out.find("\n" + name + ":"); at != std::string::npos;
         at = out.find("\n" + name + ":", at + 1)) {
        size_t p = out.find("peak", at);
        if (p != std::string::npos)
            sscanf(out.c_str() + p, "peak %lf %% RMS %lf %%", &l.peak, &l.rms);
    }
    return l;
}

// The voltage at nominal mains and a 2000 W kettle's current, as the
// example's card records them: --check shows the page's figures, peak and
// RMS alike, and volts × 100 / RMS % is the full scale the page began with.
TEST(ProbeCheck, CheckShowsTheFiguresThePagePredicts)
{
    vars v = page_values();
    for (const char *k : {"line_fullscale_rms", "v_card_rms", "v_check_pct", "i_check",
                          "i_check_pct", "r_burden", "r_series", "line_input_impedance",
                          "ct_primary_rated", "ct_secondary_rated"})
        ASSERT_TRUE(v.count(k)) << k << " is missing from the worked example";
    TmpDir dir;
    ProcResult r = tarnok(dir, amplitude(v, v["v_card_rms"]),
                          amplitude(v, current_volts(v, v["i_check"])),
                          {"--check", "--seconds", "2"});
    ASSERT_FALSE(r.timedout);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Line volt = last_line(r.out, "voltage (left)"), cur = last_line(r.out, "current (right)");
    // The page states v_check_pct to 0.1 and --check prints to 0.1.
    EXPECT_NEAR(volt.peak, v["v_check_pct"], 0.15) << r.out;
    EXPECT_NEAR(volt.rms, v["v_check_pct"], 0.15) << r.out;
    EXPECT_NEAR(cur.peak, v["i_check_pct"], 0.15) << r.out;
    EXPECT_NEAR(cur.rms, v["i_check_pct"], 0.15) << r.out;
    // The page's "full scale = volts measured × 100 / RMS %".
    EXPECT_NEAR(v["v_card_rms"] * 100 / volt.rms, v["line_fullscale_rms"],
                0.005 * v["line_fullscale_rms"])
        << r.out;
    std::printf("page: voltage %.1f %%, current %.1f %%; --check: voltage peak %.1f %% RMS %.1f %%, "
                "current peak %.1f %% RMS %.1f %%; full scale %.3f V RMS\n",
                v["v_check_pct"], v["i_check_pct"], volt.peak, volt.rms, cur.peak, cur.rms,
                v["v_card_rms"] * 100 / volt.rms);
}

// The page's smallest calibration current: a little above it tarnok
// calibrates, a little below it refuses the current channel as too weak,
// and at it --check shows the page's floor.
TEST(ProbeCheck, SmallestCalibrationLoadIsTarnoksFloor)
{
    vars v = page_values();
    for (const char *k : {"i_cal_min", "p_cal_min", "cal_min_check_pct", "mains_nominal"})
        ASSERT_TRUE(v.count(k)) << k << " is missing from the worked example";
    // The stated i_cal_min has two decimals; the bounds leave room for them.
    struct Case {
        double factor;
        int status;
    } cases[] = {{1.03, 0}, {0.97, 4}};
    for (const Case &c : cases) {
        TmpDir dir;
        double amps = v["i_cal_min"] * c.factor;
        char volts[32], watts[32];
        snprintf(volts, sizeof volts, "%g", v["mains_nominal"]);
        snprintf(watts, sizeof watts, "%.3f", amps * v["mains_nominal"]);
        ProcResult r = tarnok(dir, amplitude(v, v["v_card_rms"]), amplitude(v, current_volts(v, amps)),
                              {"--volts", volts, "--watts", watts, "--blocks", "2", "--dry-run",
                               "--man"});
        ASSERT_FALSE(r.timedout);
        EXPECT_EQ(r.status, c.status) << c.factor << " × i_cal_min\n" << r.out << r.err;
        if (c.status == 4) {
            EXPECT_NE(r.err.find("the current channel is too weak"), std::string::npos) << r.err;
        }
    }
    TmpDir dir;
    ProcResult r = tarnok(dir, amplitude(v, v["v_card_rms"]),
                          amplitude(v, current_volts(v, v["i_cal_min"])),
                          {"--check", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Line cur = last_line(r.out, "current (right)");
    EXPECT_NEAR(cur.rms, v["cal_min_check_pct"], 0.1) << r.out;
    EXPECT_NEAR(v["i_cal_min"] * v["mains_nominal"], v["p_cal_min"], 2.0);
}

// A weak current's advice grows the burden no further than the page's
// bound for its CT and protection diode; the rest is the level's or turns'.
TEST(ProbeCheck, WeakCurrentAdviceKeepsThePagesBurdenBound)
{
    vars v = page_values();
    for (const char *k : {"burden_growth_max", "v_card_rms"})
        ASSERT_TRUE(v.count(k)) << k << " is missing from the worked example";
    TmpDir dir;
    // A 100 W lamp's current: 0.43 A, under 2 % of the range.
    ProcResult r = tarnok(dir, amplitude(v, v["v_card_rms"]), amplitude(v, current_volts(v, 0.43)),
                          {"--check", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("the burden resistor at most ");
    ASSERT_NE(at, std::string::npos) << r.out;
    double most = atof(r.out.c_str() + at + 28);
    EXPECT_GT(most, 1.0) << r.out;
    EXPECT_LE(most, v["burden_growth_max"]) << r.out;
    EXPECT_NE(r.out.find("lead the conductor through the CT up to "), std::string::npos) << r.out;
}

}  // namespace
