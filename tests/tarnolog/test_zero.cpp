// A real card's bottom of the range, through the real tarnok and tarnolog
// on the virtual probe: every input carries -90 dB of noise and the
// current input -70 dB of the voltage (a little ahead of it). After
// tarnok --zero the meter holds the class 0.5S table of an electricity
// meter (a 100 A CT as Imax, 10 A as In), passes the no-load test,
// registers its starting current, and tells a clipped current; the stereo
// probe's meter and a circuit of a circuits file alike.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>

#include "fixture.h"

namespace {

const double kV = 23000;                        // the voltage's amplitude, counts: 70 %
const double kVolts = 230;                      // its RMS
const double kRating = 100, kIn = 10;           // A: Imax and the basic current
// V and A per 16-bit count: 230 V at kV, the rating's peak at 70 % of full scale.
const double kVf = kVolts * M_SQRT2 / kV, kIf = kRating * M_SQRT2 / (0.7 * 32768);
// What a real card adds to every input, and to the current the voltage's copy.
const char kNoise[] = " noise 1";
const char kPickup[] = " crosstalk { from 1 db -70 phase 2 }";

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A current of amps RMS at power factor pf (> 0 lagging, < 0 leading).
std::string current(double amps, double pf = 1)
{
    char b[128];
    double deg = std::acos(std::fabs(pf)) * 180 / M_PI;
    snprintf(b, sizeof b, "amplitude %.6f frequency 50 phase %.6f", amps * M_SQRT2 / kIf,
             pf > 0 ? -deg : deg);
    return b;
}

// The two kinds of meter on the same card and the same signal.
enum Kind { STEREO, CIRCUIT };

const char kCircuits[] = "# a 100 A CT on input 2\n"
                         "[[voltage]]\n"
                         "name = \"L1\"\n"
                         "channel = 1\n"
                         "factor = %.9g\n"
                         "\n"
                         "[[circuit]]\n"
                         "name = \"load\"   # the one under test\n"
                         "channel = 2\n"
                         "voltage = \"L1\"\n"
                         "factor = %.9g\n"
                         "rating = 100\n";

struct Card {
    Kind kind;
    Meter m;

    explicit Card(Kind k)
        : kind(k), m("200\n" + factors() + " 0\n" + std::string("run.dat") + "\n")
    {
        char b[512];
        snprintf(b, sizeof b, kCircuits, kVf * 32768, kIf * 32768);
        m.dir.write("house.toml", b);
    }
    static std::string factors()
    {
        char b[64];
        snprintf(b, sizeof b, "%.7g %.7g", kVf, kIf);
        return b;
    }
    // The card with the voltage at vscale of its nominal and the current
    // input carrying cur (empty: nothing but its noise and pickup).
    void set(const std::string &cur, double vscale = 1, double speed = 100)
    {
        char v[96];
        snprintf(v, sizeof v, "amplitude %.3f frequency 50", kV * vscale);
        std::string left = v + std::string(kNoise), right = cur + kNoise + kPickup;
        char more[64];
        snprintf(more, sizeof more, "speed %g", speed);
        if (kind == STEREO) {
            m.set_probe(probe_conf(more, left, right));
            return;
        }
        m.set_probe(std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
                    "pcm.default {\n  type probe\n  " + more + "\n  rates [ 48000 ]\n"
                    "  inputs [ { " + left + " } { " + right + " } ]\n}\n");
    }
    ProcResult tarnok(std::vector<std::string> args)
    {
        if (kind == CIRCUIT) {
            args.push_back("--circuits");
            args.push_back("house.toml");
        } else {
            args.push_back("--man");
        }
        return runproc(TARNOK_BIN, args, m.dir.path, m.env(), 60);
    }
    ProcResult log(double seconds, double interval, std::vector<std::string> more = {})
    {
        char d[32], i[32];
        snprintf(d, sizeof d, "%g", seconds);
        snprintf(i, sizeof i, "%g", interval);
        std::vector<std::string> args = {"--duration", d, "--interval", i, "--quiet"};
        if (kind == CIRCUIT)
            args.insert(args.end(), {"--circuits", "house.toml", "--data", "."});
        else
            args.push_back("--man");
        args.insert(args.end(), more.begin(), more.end());
        return m.run(args, 120);
    }
    std::string csv() const { return kind == CIRCUIT ? "load.csv" : "run.csv"; }
    std::vector<std::vector<std::string>> rows() const { return m.rows(csv()); }
    double col(const std::vector<std::string> &r, const char *c) const
    {
        return m.col(r, c, csv());
    }
    double mean_power() const
    {
        double p = 0;
        auto rs = rows();
        for (auto &r : rs)
            p += col(r, "power_w");
        return rs.empty() ? NAN : p / rs.size();
    }
    // The zero step with no current flowing.
    void zero()
    {
        set("");
        ProcResult r = tarnok({"--zero"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

const char *kind_name(Kind k)
{
    return k == STEREO ? "stereo" : "circuit";
}

// ---- the class 0.5S table ---------------------------------------------------

struct Point {
    double pf;          // 1, 0.5 lagging, -0.8: 0.8 leading
    double pct;         // of In
};

// IEC 62053-22's limits: 1.0 % at the smallest currents, 0.5 % (PF 1) and
// 0.6 % (PF 0.5 lagging, 0.8 leading) from 5 % or 10 % of In up.
double limit(const Point &p)
{
    if (p.pf == 1)
        return p.pct < 5 ? 1.0 : 0.5;
    return p.pct < 10 ? 1.0 : 0.6;
}

const Point kTable[] = {
    {1, 2},      {1, 5},      {1, 10},     {1, 100},     {1, 1000},
    {0.5, 5},    {0.5, 10},   {0.5, 20},   {0.5, 100},   {0.5, 1000},
    {-0.8, 5},   {-0.8, 10},  {-0.8, 20},  {-0.8, 100},  {-0.8, 1000},
};

class ClassTable : public ::testing::TestWithParam<std::tuple<Kind, Point>> {};

TEST_P(ClassTable, WithinTheLimitAfterTheZeroStep)
{
    Kind kind = std::get<0>(GetParam());
    const Point p = std::get<1>(GetParam());
    Card c(kind);
    c.zero();
    double amps = kIn * p.pct / 100;
    c.set(current(amps, p.pf));
    ProcResult r = c.log(20, 5);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(c.rows().size(), 4u);
    double want = kVolts * amps * std::fabs(p.pf);
    double err = 100 * (c.mean_power() - want) / want;
    EXPECT_LE(std::fabs(err), limit(p)) << kind_name(kind) << " PF " << p.pf << " at " << p.pct
                                        << " % of In: " << err << " %";
}

INSTANTIATE_TEST_SUITE_P(
    Meters, ClassTable, ::testing::Combine(::testing::Values(STEREO, CIRCUIT), ::testing::ValuesIn(kTable)),
    [](const auto &i) {
        const Point &p = std::get<1>(i.param);
        std::string pf = p.pf == 1 ? "pf1" : p.pf > 0 ? "pf05lag" : "pf08lead";
        return std::string(kind_name(std::get<0>(i.param))) + "_" + pf + "_" +
               std::to_string((int)p.pct) + "pct";
    });

// ---- no load, starting current ---------------------------------------------

class Bottom : public ::testing::TestWithParam<Kind> {};

// The card's fault is there to take off: without the zero step an empty
// input reads watts for ever.
TEST_P(Bottom, WithoutTheZeroStepAnEmptyInputReadsPhantomWatts)
{
    Card c(GetParam());
    c.set("");
    ASSERT_EQ(c.log(10, 5).status, 0);
    EXPECT_GT(c.mean_power(), 5.0) << "-70 dB of 230 V on a 100 A CT is about 7 W";
}

// No load at 115 % of the voltage for 10 minutes of signal: every row
// 0 W and 0 A, the register and the export register still.
TEST_P(Bottom, NoLoadAtAHundredFifteenPercentRegistersNothing)
{
    Card c(GetParam());
    c.zero();
    c.set("", 1.15, 100);
    ProcResult r = c.log(600, 10, {"--signed"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = c.rows();
    ASSERT_EQ(rows.size(), 60u);
    for (auto &row : rows) {
        ASSERT_EQ(c.col(row, "power_w"), 0) << row[0];
        ASSERT_EQ(c.col(row, "current_a"), 0) << row[0];
        ASSERT_NEAR(c.col(row, "voltage_v"), 1.15 * kVolts, 0.5) << row[0];
    }
    EXPECT_EQ(c.col(rows.back(), "energy_kwh"), 0);
    EXPECT_EQ(c.col(rows.back(), "energy_export_kwh"), 0);
}

// 0.4 % of In (40 mA on the 100 A CT, 9.2 W) registers within 5 %.
TEST_P(Bottom, TheStartingCurrentRegisters)
{
    Card c(GetParam());
    c.zero();
    c.set(current(0.004 * kIn));
    ASSERT_EQ(c.log(20, 5).status, 0);
    double want = kVolts * 0.004 * kIn;
    EXPECT_NEAR(c.mean_power(), want, 0.05 * want);
    double e = c.col(c.rows().back(), "energy_kwh");
    EXPECT_NEAR(e, want * 20 / 3.6e6, 0.05 * want * 20 / 3.6e6);
}

// A current past full scale: every row tells its clipped time, the console
// once; at 70 % nothing.
TEST_P(Bottom, AClippedCurrentIsToldOnce)
{
    Card c(GetParam());
    c.zero();
    char amp[64];
    snprintf(amp, sizeof amp, "amplitude %.1f frequency 50", 1.25 * 32768);
    c.set(amp, 1, 20);
    ProcResult r = c.log(10, 1, {});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = c.rows();
    ASSERT_EQ(rows.size(), 10u);
    for (auto &row : rows)
        EXPECT_GT(c.col(row, "clipped_s"), 0.9) << row[0];
    std::string name = GetParam() == CIRCUIT ? "input 2 (load)" : "input 2 (current)";
    std::string said = name + " is at full scale";
    // On standard error, as a warning, even with --quiet.
    size_t at = r.err.find("tarnolog: " + said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + said.size()), std::string::npos) << "told twice:\n" << r.err;

    snprintf(amp, sizeof amp, "amplitude %.1f frequency 50", 0.7 * 32768);
    c.set(amp, 1, 20);
    std::remove(c.m.dir.file(c.csv()).c_str());
    r = c.log(5, 1, {});
    ASSERT_EQ(r.status, 0) << r.err;
    rows = c.rows();
    ASSERT_EQ(rows.size(), 5u);
    for (auto &row : rows)
        EXPECT_EQ(c.col(row, "clipped_s"), 0) << row[0];
    EXPECT_EQ(r.err.find("full scale"), std::string::npos) << r.err;
}

// With a load left on the zero step refuses with its own status and
// writes nothing: no zero file, the circuits file as it was, no backup.
TEST_P(Bottom, TheZeroStepRefusesALoad)
{
    Card c(GetParam());
    std::string before = c.m.dir.read("house.toml");
    c.set(current(1.0, 0.9));
    ProcResult r = c.tarnok({"--zero"});
    EXPECT_EQ(r.status, 9) << r.out << r.err;
    EXPECT_NE(r.err.find("a current flows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(c.m.dir.file("vorlenzero.dat")));
    EXPECT_EQ(c.m.dir.read("house.toml"), before);
    EXPECT_FALSE(exists(c.m.dir.file("house.toml.bak")));
}

// The zero step writes the circuits file as --circuit does: the comments
// and the keys' order kept, the old file kept as .bak; the stereo probe's
// figures go to a file of their own, the calibration file untouched.
TEST_P(Bottom, TheZeroStepKeepsTheFiles)
{
    Card c(GetParam());
    std::string cal = c.m.dir.read("vorlencal.dat"), before = c.m.dir.read("house.toml");
    c.zero();
    EXPECT_EQ(c.m.dir.read("vorlencal.dat"), cal);
    if (GetParam() == STEREO) {
        std::string z = c.m.dir.read("vorlenzero.dat");
        EXPECT_NE(z.find("pickup = 3.1"), std::string::npos) << z;
        EXPECT_NE(z.find("noise = 3."), std::string::npos) << z;
        return;
    }
    std::string after = c.m.dir.read("house.toml");
    EXPECT_EQ(c.m.dir.read("house.toml.bak"), before);
    EXPECT_EQ(after.rfind(before, 0), 0u) << "the keys are added after the table's last:\n"
                                          << after;
    EXPECT_NE(after.find("pickup = 0.0003"), std::string::npos) << after;
    EXPECT_NE(after.find("pickup_q = "), std::string::npos) << after;
    EXPECT_NE(after.find("noise = 3."), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Meters, Bottom, ::testing::Values(STEREO, CIRCUIT),
                         [](const auto &i) { return std::string(kind_name(i.param)); });

}  // namespace
