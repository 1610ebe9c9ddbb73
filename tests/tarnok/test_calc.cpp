// The calibration's arithmetic on synthetic blocks, the calibration file's
// new text, and the replacement of the file when a step of it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "calfile.h"
#include "calib.h"
#include "tmpdir.h"

namespace {

const int n = 2205;

// One captured block: 32768 plus a sine per channel (phase in degrees),
// the current's amplitude optionally scaled; h3 adds a third harmonic to
// the current, in phase, as a fraction of its fundamental.
struct Sig {
    double vamp = 12000, iamp = 9000, freq = 50, iphase = 0, h3 = 0;
};

block_scan scan(const Sig &s)
{
    std::vector<float> v(n), i(n);
    for (int k = 0; k < n; k++) {
        double w = 2 * M_PI * s.freq * k / 44100.0;
        v[k] = (float)std::nearbyint(32768 + s.vamp * std::sin(w));
        double wi = w + s.iphase * M_PI / 180;
        i[k] = (float)std::nearbyint(32768 + s.iamp * (std::sin(wi) + s.h3 * std::sin(3 * wi)));
        v[k] = std::fmin(std::fmax(v[k], 0.0f), 65535.0f);
        i[k] = std::fmin(std::fmax(i[k], 0.0f), 65535.0f);
    }
    block_scan b;
    scan_block(v.data(), i.data(), n, &b);
    return b;
}

std::string check(const Sig &s, int *status)
{
    char msg[512] = "";
    *status = check_block(scan(s), "the level", msg, sizeof msg);
    return msg;
}

TEST(Calc, BlockChecksNameTheChannelAndTheWay)
{
    struct Case {
        Sig s;
        int status;
        std::string msg;
    };
    const Case cases[] = {
        {{12000, 9000, 50, 0}, TK_OK, ""},
        {{12000, 9000, 60, 0}, TK_OK, ""},
        {{12000, 9000, 45.5, 0}, TK_OK, ""},
        {{12000, 9000, 64.5, 0}, TK_OK, ""},
        {{33000, 9000, 50, 0}, TK_LEVEL,
         "the voltage channel is clipped (samples at the ends of the range): turn down the level"},
        {{12000, 32768, 50, 0}, TK_LEVEL,
         "the current channel is clipped (samples at the ends of the range): turn down the level"},
        {{40000, 40000, 50, 0}, TK_LEVEL,
         "the voltage and current channels are clipped (samples at the ends of the range): "
         "turn down the level"},
        {{12000, 400, 50, 0}, TK_LEVEL,
         "the current channel is too weak (RMS under 1.4 % of a full-scale sine's): turn up "
         "the level and check the probe's plugs"},
        {{400, 9000, 50, 0}, TK_LEVEL,
         "the voltage channel is too weak (RMS under 1.4 % of a full-scale sine's): turn up "
         "the level and check the probe's plugs"},
        {{0, 0, 50, 0}, TK_LEVEL,
         "the voltage and current channels are too weak (RMS under 1.4 % of a full-scale "
         "sine's): turn up the level and check the probe's plugs"},
        // One and a half periods in a block: no period to be seen.
        {{12000, 9000, 30, 0}, TK_NOMAINS,
         "no mains frequency in 45-65 Hz on the voltage channel (no periodic signal found): "
         "check that the probe's voltage output goes to the left channel of the line input"},
        {{12000, 9000, 42, 0}, TK_NOMAINS,
         "no mains frequency in 45-65 Hz on the voltage channel (found 42.0 Hz): check that "
         "the probe's voltage output goes to the left channel of the line input"},
        {{12000, 9000, 66, 0}, TK_NOMAINS,
         "no mains frequency in 45-65 Hz on the voltage channel (found 66.0 Hz): check that "
         "the probe's voltage output goes to the left channel of the line input"},
        {{12000, 9000, 100, 0}, TK_NOMAINS,
         "no mains frequency in 45-65 Hz on the voltage channel (found 100.0 Hz): check that "
         "the probe's voltage output goes to the left channel of the line input"},
    };
    for (const Case &c : cases) {
        int status;
        std::string msg = check(c.s, &status);
        EXPECT_EQ(status, c.status) << c.msg;
        EXPECT_EQ(msg, c.msg);
    }
}

// 1 % of full scale's peak (1.4 % of a full-scale sine's RMS) is the least
// RMS either channel may have.
TEST(Calc, WeakLimitIsOnePercentOfFullScale)
{
    int status;
    check({12000, 327.68 * std::sqrt(2.0) * 1.01, 50, 0}, &status);
    EXPECT_EQ(status, TK_OK);
    check({12000, 327.68 * std::sqrt(2.0) * 0.99, 50, 0}, &status);
    EXPECT_EQ(status, TK_LEVEL);
}

int calib(const std::vector<block_scan> &b, double v, double w, double a, calibration *c,
          std::string *msg)
{
    char m[512] = "";
    int st = calibrate(b.data(), (int)b.size(), v, w, a, c, m, sizeof m);
    *msg = m;
    return st;
}

// The analytic factors of a sine per channel, the lag that undoes a lead.
TEST(Calc, FactorsAndShiftOfALeadingCurrent)
{
    for (double f : {50.0, 60.0}) {
        for (int lead : {-7, 0, 3, 19}) {
            Sig s{12000, 9000, f, lead * 360.0 * f / 44100.0};
            std::vector<block_scan> b(3, scan(s));
            calibration c;
            std::string msg;
            ASSERT_EQ(calib(b, 230, 1000, 0, &c, &msg), TK_OK) << f << " Hz, lead " << lead
                                                               << ": " << msg;
            EXPECT_EQ(c.lag, lead) << f << " Hz";
            const double vfact = 230 / (12000 / std::sqrt(2.0));
            EXPECT_NEAR(c.vfact, vfact, vfact * 1e-3);
            EXPECT_NEAR(c.curfact, 1000.0 / 230 / (9000 / std::sqrt(2.0)),
                        1000.0 / 230 / (9000 / std::sqrt(2.0)) * 1e-3);
            EXPECT_NEAR(c.freq, f, 0.05);
            EXPECT_GT(c.pf, 0.9999);
            EXPECT_NEAR(c.pf0, std::cos(lead * 2 * M_PI * f / 44100.0), 1e-3);
            EXPECT_EQ(c.vspread, 0);

            ASSERT_EQ(calib(b, 230, 0, 4, &c, &msg), TK_OK);
            EXPECT_NEAR(c.curfact, 4 / (9000 / std::sqrt(2.0)), 4 / (9000 / std::sqrt(2.0)) * 1e-3);
        }
    }
}

// A probe clipped on the other way round: the same shift and the same
// magnitudes, curfact negative, and a reading with the factors gives the
// load's power positive, signed and as a magnitude.
TEST(Calc, ReversedProbeGivesANegativeCurrentFactor)
{
    for (int lead : {-7, 0, 3}) {
        const double f = 50;
        Sig s{12000, 9000, f, lead * 360.0 * f / 44100.0};
        Sig rev = s;
        rev.iphase += 180;
        std::vector<block_scan> b(3, scan(s)), br(3, scan(rev));
        calibration c, cr;
        std::string msg;
        ASSERT_EQ(calib(b, 230, 1000, 0, &c, &msg), TK_OK) << msg;
        ASSERT_EQ(calib(br, 230, 1000, 0, &cr, &msg), TK_OK) << msg;
        EXPECT_GT(c.curfact, 0);
        EXPECT_LT(cr.curfact, 0) << "lead " << lead;
        EXPECT_NEAR(cr.curfact, -c.curfact, c.curfact * 1e-3);
        EXPECT_EQ(cr.lag, c.lag);
        EXPECT_NEAR(cr.vfact, c.vfact, c.vfact * 1e-6);

        // Unsigned in the scan, the reversed block's power is negative.
        EXPECT_LT(br[0].at[MAXLAG + cr.lag].preal, 0);
        EXPECT_GT(br[0].at[MAXLAG + cr.lag].power, 0);

        std::vector<float> v(n), i(n);
        for (int k = 0; k < n; k++) {
            double w = 2 * M_PI * f * k / 44100.0;
            v[k] = (float)std::nearbyint(32768 + rev.vamp * std::sin(w));
            i[k] = (float)std::nearbyint(32768 + rev.iamp * std::sin(w + rev.iphase * M_PI / 180));
        }
        reading r = compute_reading(v.data(), i.data(), n, (float)cr.vfact, (float)cr.curfact,
                                    cr.lag);
        EXPECT_NEAR(r.preal, 1000, 5) << "lead " << lead;
        EXPECT_NEAR(r.power, 1000, 5);
        EXPECT_NEAR(r.irms, 1000 / 230.0, 0.02);
    }
}

TEST(Calc, ChangingLoadIsRefused)
{
    std::vector<block_scan> b;
    for (double amp : {9000.0, 9000.0, 9050.0, 9100.0})
        b.push_back(scan({12000, amp, 50, 0}));
    calibration c;
    std::string msg;
    EXPECT_EQ(calib(b, 230, 1000, 0, &c, &msg), TK_UNSTEADY);
    EXPECT_EQ(msg, "the readings disagree: the current channel's RMS varies by 1.11 % between "
                   "blocks (more than 1 %): use a load that draws a steady current (a kettle, a "
                   "heater, an incandescent lamp; no thermostat, motor or dimmer) on a steady "
                   "supply");
    // Under 1 % is steady enough.
    b.pop_back();
    EXPECT_EQ(calib(b, 230, 1000, 0, &c, &msg), TK_OK) << msg;
    EXPECT_NEAR(c.ispread, 50.0 / (9000 + 9000 + 9050) * 3, 1e-4);

    b.assign({scan({12000, 9000, 50, 0}), scan({12200, 9000, 50, 0})});
    EXPECT_EQ(calib(b, 230, 1000, 0, &c, &msg), TK_UNSTEADY);
    EXPECT_EQ(msg.substr(0, 71),
              "the readings disagree: the voltage channel's RMS varies by 1.65 % betwe");
}

TEST(Calc, LoadThatIsNotResistiveIsRefused)
{
    const double sample = 360.0 * 50 / 44100;   // degrees a sample at 50 Hz
    struct Case {
        Sig s;
        std::string msg;
    } cases[] = {
        // 55 degrees lagging: no shift within 20 samples brings it near 1.
        {{12000, 9000, 50, -55},
         "the load is not resistive: power factor 0.684 after the best shift of -20 samples "
         "(under 0.98): use a kettle, a heater or an incandescent lamp"},
        // 12 degrees either way: the power factor at the end of the range
        // searched passes, but a best shift there is no proof of a probe
        // delay. Both ends are searched to their last sample.
        {{12000, 9000, 50, -12},
         "the load is not resistive: the best shift is -20 samples, the end of the range "
         "searched (power factor 0.978 unshifted): use a kettle, a heater or an incandescent "
         "lamp"},
        {{12000, 9000, 50, 12},
         "the load is not resistive: the best shift is 20 samples, the end of the range "
         "searched (power factor 0.978 unshifted): use a kettle, a heater or an incandescent "
         "lamp"},
        {{12000, 9000, 50, -20 * sample},
         "the load is not resistive: the best shift is -20 samples, the end of the range "
         "searched (power factor 0.990 unshifted): use a kettle, a heater or an incandescent "
         "lamp"},
        {{12000, 9000, 50, 20 * sample},
         "the load is not resistive: the best shift is 20 samples, the end of the range "
         "searched (power factor 0.990 unshifted): use a kettle, a heater or an incandescent "
         "lamp"},
        // A distorted current in phase: no shift mends the power factor,
        // here 1 / sqrt(1 + 0.21^2), just under the limit.
        {{12000, 7000, 50, 0, 0.21},
         "the load is not resistive: power factor 0.979 after the best shift of 0 samples "
         "(under 0.98): use a kettle, a heater or an incandescent lamp"},
    };
    for (const Case &c : cases) {
        std::vector<block_scan> b(2, scan(c.s));
        calibration cal;
        std::string msg;
        EXPECT_EQ(calib(b, 230, 1000, 0, &cal, &msg), TK_NOTRESISTIVE) << c.msg;
        EXPECT_EQ(msg, c.msg);
    }
}

// The new text keeps every byte but line 2 when the file has the
// three-line layout; otherwise it is written afresh from what was read.
TEST(CalFile, NewText)
{
    struct Case {
        const char *name;
        std::string old;
        bool existed;
        std::string want;
        bool reshaped;
    };
    const std::string l2 = "2.710586e-02 6.831953e-04 3";
    const Case cases[] = {
        {"new file", "", false, "200\n" + l2 + "\n/p a/t\n", false},
        {"three lines", "150\n1 1 0\n/home/me/run.dat\n", true,
         "150\n" + l2 + "\n/home/me/run.dat\n", false},
        {"CR LF, tab, more lines", " 150 \r\n 0.1\t2e-3 -7 \r\n/x y.dat\tnote\r\nmore\r\n", true,
         " 150 \r\n" + l2 + "\r\n/x y.dat\tnote\r\nmore\r\n", false},
        {"no line 3", "150\n1 1 0\n", true, "150\n" + l2 + "\n", false},
        {"no line end", "150\n1 1 0", true, "150\n" + l2, false},
        {"one line", "150 1 1 0 /p\n", true, "200\n" + l2 + "\n/p a/t\n", true},
        {"level alone", "150\n", true, "200\n" + l2 + "\n/p a/t\n", true},
        {"empty line 2", "150\n\n0.1 0.2 3\n/p\n", true, "200\n" + l2 + "\n/p a/t\n", true},
        {"fractional shift", "150\n1 1 0.5\n/p\n", true, "200\n" + l2 + "\n/p a/t\n", true},
        {"empty", "", true, "200\n" + l2 + "\n/p a/t\n", true},
    };
    for (const Case &c : cases) {
        bool reshaped = !c.reshaped;
        // vol and the path stand for what tarnoke read from the old file.
        EXPECT_EQ(new_caltext(c.old, c.existed, 200, "/p a/t", 2.710586e-02f, 6.831953e-04f, 3,
                              &reshaped),
                  c.want)
            << c.name;
        EXPECT_EQ(reshaped, c.reshaped) << c.name;
    }
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CalFile, ReplaceKeepsTheOldOneAsBak)
{
    TmpDir dir;
    dir.write("cal.dat", "old\n");
    std::string old = "old\n";
    char why[256] = "";
    ASSERT_EQ(replace_file(dir.file("cal.dat").c_str(), "new\n", &old, 0640, why, sizeof why), 0)
        << why;
    EXPECT_EQ(dir.read("cal.dat"), "new\n");
    EXPECT_EQ(dir.read("cal.dat.bak"), "old\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("cal.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names(dir.path), (std::vector<std::string>{"cal.dat", "cal.dat.bak"}));
}

// A rename that fails (the backup's name is taken by a folder) leaves the
// file as it was and no temporary file behind.
TEST(CalFile, FailedRenameLeavesTheFile)
{
    TmpDir dir;
    dir.write("cal.dat", "old\n");
    ASSERT_EQ(mkdir(dir.file("cal.dat.bak").c_str(), 0755), 0);
    dir.write("cal.dat.bak/keep", "x");
    std::string old = "old\n";
    char why[256] = "";
    EXPECT_EQ(replace_file(dir.file("cal.dat").c_str(), "new\n", &old, 0644, why, sizeof why), -1);
    EXPECT_EQ(std::string(why),
              "cannot rename the new file to " + dir.file("cal.dat.bak") + ": Is a directory");
    EXPECT_EQ(dir.read("cal.dat"), "old\n");
    EXPECT_EQ(names(dir.path), (std::vector<std::string>{"cal.dat", "cal.dat.bak"}));
}

TEST(CalFile, MissingFolderIsReported)
{
    TmpDir dir;
    char why[256] = "";
    EXPECT_EQ(replace_file(dir.file("no/cal.dat").c_str(), "new\n", nullptr, 0644, why,
                           sizeof why),
              -1);
    EXPECT_EQ(std::string(why), "cannot make a temporary file for " + dir.file("no/cal.dat") +
                                    ": No such file or directory");
}

} // namespace
