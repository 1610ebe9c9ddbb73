// tarnolog --circuits on the virtual probe as an 8-input card at a speed:
// a house over 2 minutes of signal, formats and rates, three phases, a
// fractional delay corrected by the phase. Each run is the real binary;
// the truth is the probe's own waveform, known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "fixture.h"

namespace {

const double VF = 532.5;        // volts per unit of full scale
const double CF = 30.0;         // amperes per unit of full scale

// The probe's amplitudes are in 16-bit units: a peak of a in volts.
double volts(double a) { return a / 32768 * VF; }
double amps(double a) { return a / 32768 * CF; }

// A card of the given inputs (each a probe channel's fields).
std::string card(const std::vector<std::string> &inputs, const std::string &more)
{
    std::string s = std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                    "pcm.default {\n  type probe\n  " + more + "\n  inputs [\n";
    for (const std::string &i : inputs)
        s += "    { " + i + " }\n";
    return s + "  ]\n}\n";
}

std::string voltage(const std::string &name, int ch, double factor = VF)
{
    char b[160];
    snprintf(b, sizeof b, "[[voltage]]\nname = \"%s\"\nchannel = %d\nfactor = %.6g\n",
             name.c_str(), ch, factor);
    return b;
}

std::string circuit(const std::string &name, int ch, const std::string &v,
                    const std::string &more = "")
{
    char b[200];
    snprintf(b, sizeof b, "[[circuit]]\nname = \"%s\"\nchannel = %d\nvoltage = \"%s\"\nfactor = %.6g\n",
             name.c_str(), ch, v.c_str(), CF);
    return b + more;
}

// Runs the logger on the card; false (the test skipped) when the probe
// has no multi-input card to offer.
bool run_card(Meter &m, const std::string &probe_text, const std::string &file,
              const std::vector<std::string> &more, ProcResult *r)
{
    m.set_probe(probe_text);
    m.dir.write("house.toml", file);
    std::vector<std::string> args = {"--circuits", "house.toml", "--data", "data", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    *r = m.run(args, 120);
    return r->err.find("the card has 2 channels") == std::string::npos;
}

// The register's growth (J) and the time (s) from the first row's end to
// the last's, for each circuit's file.
struct span {
    double e_net, seconds;
    size_t rows;
    std::vector<std::string> times;
};

span read_span(const Meter &m, const std::string &name)
{
    std::string f = "data/" + name + ".csv";
    auto rows = m.rows(f);
    span s{0, 0, rows.size(), {}};
    if (rows.size() < 3)
        return s;
    auto e = [&](const std::vector<std::string> &r) {
        double out = 0;
        for (const std::string &h : m.header(f))
            if (h == "energy_export_kwh")
                out = m.col(r, "energy_export_kwh", f);
        return (m.col(r, "energy_kwh", f) - out) * 3.6e6;
    };
    // The first row begins at the first crossing: from its end on, every
    // row is a whole interval.
    s.e_net = e(rows.back()) - e(rows.front());
    s.seconds = m.col(rows.back(), "unix_time", f) - m.col(rows.front(), "unix_time", f);
    for (auto &r : rows)
        s.times.push_back(r[0]);
    return s;
}

// A house: one voltage and seven circuits over 2 minutes of signal at 1 s
// rows; three switch on schedules of their own (on the stream's clock,
// inside each second, so every whole row holds the same on-time), one
// feeds back, one draws a rectifier's current.
TEST(Card, HouseOfSevenCircuitsOverTwoMinutes)
{
    const double va = 20000;
    struct load {
        const char *name, *fields;
        double amp, phase_deg, duty, sign;
        bool mains;
    } loads[] = {
        {"grid", "phase -10", 12000, -10, 1, 1, true},
        {"solar", "phase 0 sign -1", 8000, 0, 1, -1, true},
        {"fridge", "phase -30 switch { clock stream on_ms 300 off_ms 700 epoch 400 }", 4000, -30,
         0.3, 1, false},
        {"kettle", "phase 0 switch { clock stream on_ms 250 off_ms 250 epoch 100 }", 10000, 0,
         0.5, 1, false},
        {"pump", "phase -40 switch { clock stream on_ms 150 off_ms 100 epoch 50 }", 5000, -40,
         0.6, 1, false},
        {"rectifier",
         "phase 0 harmonics [ { order 3 amplitude 4800 phase 0 } { order 5 amplitude 3600 phase 0 }"
         " { order 7 amplitude 2400 phase 0 } { order 9 amplitude 1200 phase 0 }"
         " { order 11 amplitude 600 phase 0 } ]",
         6000, 0, 1, 1, false},
        {"heatpump", "phase -25", 9000, -25, 1, 1, false},
    };
    std::vector<std::string> inputs = {"amplitude 20000 frequency 50"};
    std::string file = voltage("L1", 1);
    for (int k = 0; k < 7; k++) {
        const load &l = loads[k];
        char b[400];
        snprintf(b, sizeof b, "amplitude %g frequency 50 %s", l.amp, l.fields);
        inputs.push_back(b);
        file += circuit(l.name, k + 2, "L1", l.mains ? "mains = true\n" : "");
    }
    Meter m;
    ProcResult r;
    if (!run_card(m, card(inputs, "speed 8 rates [ 48000 ]"), file,
                  {"--interval", "1", "--duration", "120", "--signed"}, &r))
        GTEST_SKIP() << "the virtual probe offers no multi-input card";
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, span> got;
    for (const load &l : loads)
        got[l.name] = read_span(m, l.name);
    got["mains"] = read_span(m, "mains");
    for (auto &g : got) {
        SCOPED_TRACE(g.first);
        EXPECT_GE(g.second.rows, 119u);
        // Every circuit's rows end on the same frames.
        EXPECT_EQ(g.second.times, got["grid"].times);
    }
    double mains = 0;
    for (const load &l : loads) {
        SCOPED_TRACE(l.name);
        const span &s = got[l.name];
        double p = volts(va) * amps(l.amp) / 2 * std::cos(l.phase_deg * M_PI / 180) * l.sign;
        double want = p * l.duty * s.seconds;
        EXPECT_NEAR(s.e_net, want, std::fabs(want) * 2e-3);
        printf("%-10s %12.1f J, true %12.1f J: %+.4f %%\n", l.name, s.e_net, want,
               100 * (s.e_net - want) / std::fabs(want));
        if (l.mains)
            mains += s.e_net;
    }
    EXPECT_LT(got["solar"].e_net, 0);
    EXPECT_NEAR(got["mains"].e_net, mains, std::fabs(mains) * 1e-4);
    printf("mains      %12.1f J, its circuits %12.1f J: %+.5f %%\n", got["mains"].e_net, mains,
           100 * (got["mains"].e_net - mains) / std::fabs(mains));
}

// The same signal in S16 at 44.1 kHz, S24 at 48 kHz and S32 at 96 kHz.
TEST(Card, FormatsAndRatesReadAlike)
{
    const char *cards[] = {"formats [ S16_LE ] rates [ 44100 ]",
                           "formats [ S24_3LE ] rates [ 48000 ]",
                           "formats [ S32_LE ] rates [ 96000 ]"};
    std::vector<double> p0, p1;
    for (const char *c : cards) {
        SCOPED_TRACE(c);
        Meter m;
        ProcResult r;
        if (!run_card(m,
                      card({"amplitude 20000 frequency 50", "amplitude 7000 frequency 50 phase -35",
                            "amplitude 3000 frequency 50 phase 0 harmonics [ { order 3 amplitude 1500 phase 0 } ]"},
                           std::string("speed 4 ") + c),
                      voltage("L1", 1) + circuit("a", 2, "L1") + circuit("b", 3, "L1"),
                      {"--interval", "1", "--duration", "4"}, &r))
            GTEST_SKIP() << "the virtual probe offers no multi-input card";
        ASSERT_EQ(r.status, 0) << r.err;
        span a = read_span(m, "a"), b = read_span(m, "b");
        ASSERT_GT(a.seconds, 1.5);
        p0.push_back(a.e_net / a.seconds);
        p1.push_back(b.e_net / b.seconds);
    }
    for (size_t k = 0; k < p0.size(); k++)
        printf("%s: %.4f W, %.4f W\n", cards[k], p0[k], p1[k]);
    for (size_t k = 1; k < p0.size(); k++) {
        EXPECT_NEAR(p0[k], p0[0], std::fabs(p0[0]) * 1e-4) << k;
        EXPECT_NEAR(p1[k], p1[0], std::fabs(p1[0]) * 1e-4) << k;
    }
}

// Three phases at 120 degrees: each phase's power and a three-phase load's
// total; measured with three voltages, or one with the others derived.
TEST(Card, ThreePhasesMeasuredOrDerived)
{
    const double va = 20000, ia = 6000, lag = -20;
    std::vector<std::string> inputs = {
        "amplitude 20000 frequency 50 phase 0",
        "amplitude 20000 frequency 50 phase -120",
        "amplitude 20000 frequency 50 phase 120",
        "amplitude 6000 frequency 50 phase -20",
        "amplitude 6000 frequency 50 phase -140",
        "amplitude 6000 frequency 50 phase 100",
    };
    std::string load = "[[circuit]]\nname = \"heatpump\"\nchannels = [4, 5, 6]\n"
                       "voltages = [\"L1\", \"L2\", \"L3\"]\nfactor = 30.0\n";
    std::string measured = voltage("L1", 1) + voltage("L2", 2) + voltage("L3", 3) + load;
    std::string derived = voltage("L1", 1) +
                          "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\nshift = -120\n"
                          "[[voltage]]\nname = \"L3\"\nfrom = \"L1\"\nshift = 120\n" + load;
    double phase_p = volts(va) * amps(ia) / 2 * std::cos(lag * M_PI / 180);
    for (bool der : {false, true}) {
        SCOPED_TRACE(der ? "derived" : "measured");
        Meter m;
        ProcResult r;
        if (!run_card(m, card(inputs, "speed 4 rates [ 48000 ]"), der ? derived : measured,
                      {"--interval", "1", "--duration", "5"}, &r))
            GTEST_SKIP() << "the virtual probe offers no multi-input card";
        ASSERT_EQ(r.status, 0) << r.err;
        span s = read_span(m, "heatpump");
        ASSERT_GT(s.seconds, 2.5);
        EXPECT_NEAR(s.e_net / s.seconds, 3 * phase_p, 3 * phase_p * (der ? 5e-3 : 2e-3));
        printf("%s: %.3f W, true %.3f W: %+.4f %%\n", der ? "derived" : "measured",
               s.e_net / s.seconds, 3 * phase_p, 100 * (s.e_net / s.seconds / (3 * phase_p) - 1));
    }
}

// A current 2.3 samples late at 48 kHz, at a power factor of 0.5: the
// phase in the file corrects it to within 0.2 %; without it the power is
// off by about 2.6 % (tan 60 degrees times 0.86 degrees).
TEST(Card, FractionalDelayCorrectedByThePhase)
{
    const double late = 2.3, deg = late * 360 * 50 / 48000.0;
    char cur[160];
    snprintf(cur, sizeof cur, "amplitude 8000 frequency 50 phase %.6f", -60 - deg);
    double p = volts(20000) * amps(8000) / 2 * 0.5;
    for (bool corrected : {true, false}) {
        SCOPED_TRACE(corrected ? "corrected" : "as it comes");
        char ph[64];
        snprintf(ph, sizeof ph, "phase = %.6f\n", -deg);
        Meter m;
        ProcResult r;
        if (!run_card(m, card({"amplitude 20000 frequency 50", cur}, "speed 4 rates [ 48000 ]"),
                      voltage("L1", 1) + circuit("load", 2, "L1", corrected ? ph : ""),
                      {"--interval", "1", "--duration", "4"}, &r))
            GTEST_SKIP() << "the virtual probe offers no multi-input card";
        ASSERT_EQ(r.status, 0) << r.err;
        span s = read_span(m, "load");
        double got = s.e_net / s.seconds;
        printf("%s: %.3f W, true %.3f W: %+.4f %%\n", corrected ? "corrected" : "as it comes",
               got, p, 100 * (got / p - 1));
        if (corrected)
            EXPECT_NEAR(got, p, p * 2e-3);
        else
            EXPECT_GT(std::fabs(got - p), p * 1e-2);
    }
}

}  // namespace
