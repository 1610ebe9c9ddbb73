// The circuit meter as the stereo probe opens it (one circuit on a 2-channel
// card at 44.1 kHz, the calibration's shift as its delay) on synthesised
// streams: every sample counted once, rows cut on cycle boundaries where
// asked, gaps kept apart, the sign kept or dropped, whatever the read sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "circmeter.h"
#include "reading.h"
#include "sampleunit.h"
#include "wave.h"

namespace {

const double fs = 44100;

// The probe's card as the circuit meter sees it: the voltage on channel 0,
// the current on channel 1, the calibration's factors per 16-bit count and
// its shift reduced to a block as the block reading does.
void stereo_init(circmeter *m, double vfact, double curfact, int pshift, bool sign, int every)
{
    cm_conf c;
    c.rate = (unsigned)fs;
    c.channels = 2;
    c.voltages = {{0, per_full_scale(vfact)}};
    c.circuits = {{{1, 0, per_full_scale(curfact), (double)reduce_shift(pshift, 2205)}}};
    c.sign = sign;
    c.every = every;
    std::string err;
    ASSERT_EQ(cm_init(m, c, &err), 0) << err;
}

// n interleaved 16-bit frames, as the card gives them, left-justified.
void stereo_put(circmeter *m, const int16_t *lr, int n)
{
    std::vector<int32_t> w((size_t)2 * n);
    for (int k = 0; k < 2 * n; k++)
        w[k] = sample_of_s16(lr[k]);
    cm_put(m, w.data(), n);
}

// The probe's two channels in 16-bit counts: a voltage, and a current 25
// degrees behind it (switched, late, with harmonics as a case asks).
struct signal {
    wave v = {12000, 0, 50};
    wave i = {5000, -25, 50};
    double noise = 0;           // RMS on each channel, counts

    void set_freq(double f)
    {
        v.freq = i.freq = f;
    }
};

// Feeds n frames of s in read sizes drawn at random, cutting a row every
// `every_frames` (0: only at the end); returns the rows.
std::vector<cm_row> run(circmeter *m, const signal &s, long long n, long long every_frames,
                           unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, s.noise > 0 ? s.noise : 1);
    std::vector<int16_t> buf(2 * CM_MAXFEED);
    std::vector<cm_row> rows;
    long long f = 0, cut = every_frames > 0 ? every_frames : n;
    while (f < n) {
        int k = std::min<long long>(1 + rng() % 1024, n - f);
        for (int j = 0; j < k; j++) {
            double nv = s.noise > 0 ? noise(rng) : 0, ni = s.noise > 0 ? noise(rng) : 0;
            buf[2 * j] = count16(s.v.sample(f + j, fs) + nv);
            buf[2 * j + 1] = count16(s.i.sample(f + j, fs) + ni);
        }
        stereo_put(m, buf.data(), k);
        f += k;
        cm_row r;
        while (cm_next_row(m, cut, &r)) {
            rows.push_back(r);
            cut += every_frames > 0 ? every_frames : n;
        }
    }
    return rows;
}

double total(const std::vector<cm_row> &rows, double cm_row::*field)
{
    double t = 0;
    for (auto &r : rows)
        t += r.*field;
    return t;
}

const double vf = 0.0271, cf = 0.0005;

struct steady_case {
    double freq;
    int shift;                  // the probe's lag, calibrated as pshift
    double voff, ioff, h3;
    int wrap;                   // whole blocks (2205 frames) added to the shift: none in effect
};

class MeterSteady : public ::testing::TestWithParam<steady_case> {};

TEST_P(MeterSteady, ReadsTheAnalyticValuesRowByRow)
{
    steady_case c = GetParam();
    signal s;
    s.set_freq(c.freq);
    s.i.late = c.shift;
    s.v.offset = c.voff;
    s.i.offset = c.ioff;
    s.i.h3 = c.h3;
    circmeter m;
    // Current that comes shift frames late pairs with the voltage shift
    // frames earlier.
    stereo_init(&m, vf, cf, -c.shift + c.wrap * 2205, false, 0);
    auto rows = run(&m, s, (long long)(6 * fs), (long long)fs);
    ASSERT_GE(rows.size(), 4u);
    double want_p = s.v.amp * s.i.amp / 2 * std::cos(s.i.phase_deg * M_PI / 180) * vf * cf;
    double want_v = s.v.amp / std::sqrt(2.0) * vf;
    double want_i = s.i.amp * std::sqrt((1 + c.h3 * c.h3) / 2) * cf;
    // The first row holds the offsets' settling; the others are exact.
    for (size_t k = 1; k < rows.size(); k++) {
        meter_values v = cm_read(&m, rows[k]);
        SCOPED_TRACE("row " + std::to_string(k));
        EXPECT_NEAR(v.power, want_p, want_p * 2e-4);
        EXPECT_NEAR(v.vrms, want_v, want_v * 2e-4);
        EXPECT_NEAR(v.irms, want_i, want_i * 2e-4);
        EXPECT_NEAR(v.freq, c.freq, 2e-3);
        EXPECT_NEAR(v.pmin, want_p, want_p * 1e-3);
        EXPECT_NEAR(v.pmax, want_p, want_p * 1e-3);
        EXPECT_LE(v.pf, 1.0);
        // A row ends on the first cycle boundary from its cut.
        long long cut = (long long)((k + 1) * fs);
        EXPECT_GE(rows[k].end, cut);
        EXPECT_LT(rows[k].end - cut, fs / c.freq + 2);
        EXPECT_EQ(rows[k].gap, 0);
    }
    // Every frame from the first crossing on is in exactly one row, and
    // the first crossing comes within the first cycle.
    for (size_t k = 1; k < rows.size(); k++)
        EXPECT_EQ(rows[k].start, rows[k - 1].end);
    long long first = -c.shift > 0 ? -c.shift : 0;
    EXPECT_LE(rows.front().start - first, fs / c.freq + 1);
    EXPECT_NEAR(total(rows, &cm_row::seconds), (rows.back().end - rows.front().start) / fs,
                1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, MeterSteady,
    ::testing::Values(steady_case{50, 0, 0, 0, 0, 0}, steady_case{60, 0, 0, 0, 0, 0},
                      steady_case{45, 7, 0, 0, 0, 0}, steady_case{65, -7, 0, 0, 0, 0},
                      steady_case{49.8, 3, 300, -200, 0.4, 0},
                      steady_case{59.8, -12, -150, 80, 0.2, 0},
                      steady_case{50.2, 4, 0, 0, 0, 1}, steady_case{50, -9, 0, 0, 0, -3}));

// A load switched on and off at instants unrelated to the cycles, and
// rows unrelated to either: the energy is the exact integral.
struct switch_case {
    double freq;
    double on_s, period_s, row_s;
    double tol;                 // relative
};

class MeterSwitching : public ::testing::TestWithParam<switch_case> {};

TEST_P(MeterSwitching, EnergyIsTheIntegralOfEverySample)
{
    switch_case c = GetParam();
    signal s;
    s.set_freq(c.freq);
    s.i.on_s = c.on_s;
    s.i.period_s = c.period_s;
    s.noise = 3;
    circmeter m;
    stereo_init(&m, vf, cf, 0, false, 0);
    long long n = (long long)((c.period_s > 10 ? 90 : 12) * fs);
    auto rows = run(&m, s, n, (long long)(c.row_s * fs), 7);
    ASSERT_FALSE(rows.empty());
    long long end = rows.back().end;
    // The true energy over the frames the rows hold, sample by sample.
    double want = 0;
    for (long long f = rows.front().start; f < end; f++)
        want += (s.v.sample(f, fs) * s.i.sample(f, fs)) * vf * cf / fs;
    double got = total(rows, &cm_row::e_in) - total(rows, &cm_row::e_out);
    EXPECT_NEAR(got, want, std::fabs(want) * c.tol);
    if (c.on_s < 1 / c.freq)
        return;     // no cycle is wholly on
    // The extremes show the switching within a row.
    double p_on = s.v.amp * s.i.amp / 2 * std::cos(s.i.phase_deg * M_PI / 180) * vf * cf;
    double hi = -1, lo = 1e9;
    for (auto &r : rows) {
        meter_values v = cm_read(&m, r);
        hi = std::max(hi, v.pmax);
        lo = std::min(lo, v.pmin);
    }
    // A cycle the load switches in can hold the product's peak and more
    // than its mean; none by much.
    EXPECT_GT(hi, p_on * 0.99);
    EXPECT_LT(hi, p_on * 1.1);
    EXPECT_NEAR(lo, 0, p_on * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Loads, MeterSwitching,
                         // A load that switches inside every cycle (the last) puts a mean into
// the current's cycles, which the offset's estimate follows a little.
                         ::testing::Values(switch_case{50, 1, 3, 3, 2e-4},
                                           switch_case{60, 0.7, 2.3, 1, 2e-4},
                                           switch_case{59.8, 17, 40, 3, 2e-4},
                                           switch_case{49.8, 0.0137, 0.0411, 0.5, 2e-3}));

// The probe's card takes the calibration's shift as the block reading
// does, at the edges too: -1102 stays, 1103 is -1102; the ring holds it.
TEST(Meter, ReducesTheShiftAsTheReadingDoes)
{
    for (int s : {0, 7, -7, 1102, -1102, 1103, -1103, 2205, -2206, 3308, -3308, 2147483647,
                  -2147483647 - 1}) {
        circmeter m;
        stereo_init(&m, vf, cf, s, false, 0);
        int d = reduce_shift(s, 2205);
        EXPECT_EQ(m.in[0].d0, d) << s;
        EXPECT_EQ(m.in[0].frac, 0) << s;
        // Voltage frame k pairs with current k - d: the first voltage
        // frame paired is the first with a partner.
        EXPECT_EQ(m.fpos, d > 0 ? d : 0) << s;
        EXPECT_EQ(m.lag, d < 0 ? -d : 0) << s;
    }
    circmeter m;
    stereo_init(&m, vf, cf, -1102, false, 0);
    EXPECT_EQ(m.in[0].d0, -1102);
    stereo_init(&m, vf, cf, 1103, false, 0);
    EXPECT_EQ(m.in[0].d0, -1102);
}

TEST(Meter, KeepsTheSignOrTheMagnitude)
{
    signal s;
    s.i.phase_deg = 180 - 25;     // the current probe the wrong way round
    for (bool sign : {true, false}) {
        circmeter m;
        stereo_init(&m, vf, cf, 0, sign, 0);
        auto rows = run(&m, s, (long long)(3 * fs), (long long)fs);
        ASSERT_GE(rows.size(), 2u);
        meter_values v = cm_read(&m, rows[1]);
        double p = s.v.amp * s.i.amp / 2 * std::cos(25 * M_PI / 180) * vf * cf;
        SCOPED_TRACE(sign ? "signed" : "magnitude");
        EXPECT_NEAR(v.power, sign ? -p : p, p * 2e-4);
        EXPECT_NEAR(v.pf, sign ? -std::cos(25 * M_PI / 180) : std::cos(25 * M_PI / 180), 1e-3);
        EXPECT_EQ(rows[1].e_in > 0, !sign);
        EXPECT_EQ(rows[1].e_out > 0, sign);
    }
}

TEST(Meter, GapIsToldNotFilled)
{
    signal s;
    circmeter m;
    stereo_init(&m, vf, cf, 0, false, 0);
    std::vector<int16_t> buf(2 * 1000);
    long long f = 0;
    auto feed = [&](long long from, int n) {
        for (int j = 0; j < n; j++) {
            buf[2 * j] = count16(s.v.sample(from + j, fs));
            buf[2 * j + 1] = count16(s.i.sample(from + j, fs));
        }
        stereo_put(&m, buf.data(), n);
    };
    std::vector<cm_row> rows;
    cm_row r;
    // 2 s, then 0.5 s lost, then 2.5 s more: rows cut every second of
    // frames received, so the row with the gap holds 0.5 s less signal.
    long long cut = (long long)fs;
    for (int k = 0; k < 220; k++) {
        if (k == 88) {
            cm_gap(&m, 0.5);
            f += (long long)(0.5 * fs);
        }
        feed(f, 1000);
        f += 1000;
        while (cm_next_row(&m, cut, &r)) {
            rows.push_back(r);
            cut += (long long)fs;
        }
    }
    // The gap holds the time away and the pieces of the two cycles it cut.
    double gap = total(rows, &cm_row::gap);
    EXPECT_GE(gap, 0.5);
    EXPECT_LE(gap, 0.5 + 2 / 50.0 + 1e-9);
    int with_gap = 0;
    for (auto &x : rows)
        with_gap += x.gap > 0;
    EXPECT_EQ(with_gap, 1);
    // The energy is that of the frames received, not of the time.
    double p = s.v.amp * s.i.amp / 2 * std::cos(25 * M_PI / 180) * vf * cf;
    double secs = total(rows, &cm_row::seconds);
    EXPECT_NEAR(total(rows, &cm_row::e_in), p * secs, p * secs * 1e-3);
    // Every frame received is measured or part of the gap.
    EXPECT_NEAR(secs + gap - 0.5, (rows.back().end - rows.front().start) / fs, 1e-9);
}

TEST(Meter, NoMainsStillMakesRows)
{
    for (double amp : {0.0, 20.0}) {
        signal s;
        s.v.amp = amp;
        s.i.amp = amp;
        s.v.offset = 5;
        circmeter m;
        stereo_init(&m, vf, cf, 0, false, 0);
        auto rows = run(&m, s, (long long)(3 * fs), (long long)fs);
        ASSERT_GE(rows.size(), 2u) << amp;
        meter_values v = cm_read(&m, rows[1]);
        EXPECT_EQ(v.freq, 0) << amp;
        EXPECT_NEAR(rows[1].seconds, 1.0, 0.03) << amp;
    }
}

// A stop keeps the cycles of the row in progress, and only whole ones:
// right after a row there is nothing to write.
TEST(Meter, FlushKeepsTheWholeCyclesOfTheRowInProgress)
{
    signal s;       // 50 Hz: 882 frames a cycle
    circmeter m;
    stereo_init(&m, vf, cf, 0, false, 0);
    std::vector<int16_t> buf(2 * 1000);
    long long f = 0;
    auto feed = [&](int n) {
        for (int j = 0; j < n; j++) {
            buf[2 * j] = count16(s.v.sample(f + j, fs));
            buf[2 * j + 1] = count16(s.i.sample(f + j, fs));
        }
        stereo_put(&m, buf.data(), n);
        f += n;
    };
    std::vector<cm_row> rows;
    cm_row r;
    while (rows.empty()) {
        feed(100);
        while (cm_next_row(&m, (long long)fs, &r))
            rows.push_back(r);
    }
    // What was fed past the row's end is under a cycle: no row.
    cm_row extra;
    long long past = f - rows[0].end;
    ASSERT_LE(past, 100);
    EXPECT_FALSE(cm_flush(&m, &extra));
    // Two and a half cycles more: a row of the two whole ones.
    for (int k = 0; k < 3; k++)
        feed(735);
    while (cm_next_row(&m, f + 1000000, &r))
        rows.push_back(r);
    ASSERT_TRUE(cm_flush(&m, &extra));
    EXPECT_EQ(extra.start, rows.back().end);
    EXPECT_EQ(extra.cycles, 2);
    EXPECT_NEAR(extra.seconds, 2 * 882 / fs, 1e-9);
    double p = s.v.amp * s.i.amp / 2 * std::cos(25 * M_PI / 180) * vf * cf;
    EXPECT_NEAR(cm_read(&m, extra).power, p, p * 2e-4);
    EXPECT_FALSE(cm_flush(&m, &extra));
}

TEST(Meter, EveryTenCyclesWithoutACut)
{
    signal s;
    s.set_freq(60);
    circmeter m;
    stereo_init(&m, vf, cf, 0, false, 10);
    auto rows = run(&m, s, (long long)(2 * fs), 0);
    ASSERT_GE(rows.size(), 10u);
    for (size_t k = 1; k < rows.size(); k++)
        EXPECT_EQ(rows[k].cycles, 10) << k;
}

}  // namespace

namespace {

// A steady load with the card away for a while: rows of a second of
// frames received, the gap of `gap_s` starting `phase` of a cycle after
// a crossing. The row with the gap reads the cycles it measured: a piece
// of a cycle cut at the gap is no cycle's power (it read up to 0.3 % off).
struct gap_case {
    double freq, gap_s, phase, iphase_deg;
    int shift;
};

class MeterGapRow : public ::testing::TestWithParam<gap_case> {};

TEST_P(MeterGapRow, ReadsTheCyclesItMeasured)
{
    gap_case c = GetParam();
    signal s;
    s.set_freq(c.freq);
    s.i.phase_deg = c.iphase_deg;
    s.i.late = c.shift;
    circmeter m;
    stereo_init(&m, vf, cf, -c.shift, false, 0);
    const double per = fs / c.freq;
    // The gap starts inside the third second, at the phase asked.
    long long at = (long long)std::lround((std::floor(2.3 * c.freq) + c.phase) * per);
    long long lost = (long long)std::lround(c.gap_s * fs);
    std::vector<int16_t> buf(2 * 700);
    std::vector<cm_row> rows;
    long long t = 0, got = 0, cut = (long long)fs;
    bool gapped = false;
    while (got < (long long)(6 * fs)) {
        int n = 700;
        if (!gapped && t + n > at)
            n = (int)(at - t);
        if (!gapped && t == at) {
            cm_gap(&m, c.gap_s);
            t += lost;
            gapped = true;
            continue;
        }
        for (int j = 0; j < n; j++) {
            buf[2 * j] = count16(s.v.sample(t + j, fs));
            buf[2 * j + 1] = count16(s.i.sample(t + j, fs));
        }
        stereo_put(&m, buf.data(), n);
        t += n;
        got += n;
        cm_row r;
        while (cm_next_row(&m, cut, &r)) {
            rows.push_back(r);
            cut += (long long)fs;
        }
    }
    double want = s.v.amp * s.i.amp / 2 * std::cos(c.iphase_deg * M_PI / 180) * vf * cf;
    int with_gap = 0;
    for (size_t k = 1; k < rows.size(); k++) {
        meter_values v = cm_read(&m, rows[k]);
        SCOPED_TRACE("row " + std::to_string(k) + " gap " + std::to_string(rows[k].gap));
        if (rows[k].gap > 0)
            with_gap++;
        EXPECT_NEAR(v.power, want, want * 5e-4);
        EXPECT_LE(v.pmin, v.power);
        EXPECT_GE(v.pmax, v.power);
    }
    EXPECT_EQ(with_gap, 1);
    // Nothing received is lost: it is measured or part of the gap.
    double secs = total(rows, &cm_row::seconds), gap = total(rows, &cm_row::gap);
    EXPECT_NEAR(secs + gap - c.gap_s, (rows.back().end - rows.front().start) / fs, 1e-9);
    EXPECT_LE(gap - c.gap_s, 2 * per / fs + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, MeterGapRow,
    ::testing::Values(gap_case{50, 2.0, 0.0, -25, 0}, gap_case{50, 2.5037, 0.13, -25, 0},
                      gap_case{50, 3.0061, 0.37, 0, 0}, gap_case{50, 2.2113, 0.5, -25, 0},
                      gap_case{60, 2.7, 0.81, -25, -5}, gap_case{60, 2.0042, 0.25, 40, 3},
                      gap_case{50, 0.3077, 0.62, -25, 0}, gap_case{49.8, 2.9, 0.94, 0, 7},
                      gap_case{50, 2.4051, 0.71, 0, 0}, gap_case{60, 2.5029, 0.06, 0, 0}));

}  // namespace

namespace {

// A weak voltage with noise, started in mid-cycle and again after a gap:
// noise at the falling zero crossing must not pass for a rising one. The
// crossing's band (a quarter of the swing below zero first) keeps it out;
// without it the chain of crossings slips and the frequency reads off.
TEST(Meter, WeakNoisyVoltageReadsItsFrequency)
{
    // At 60 Hz a crossing taken on the falling edge is followed by the
    // rising one sooner than the shortest cycle, so a slip costs a cycle
    // and a half: a row of 60 cycles read 59.5 Hz.
    struct weak {
        double vamp, noise;
    } cases[] = {{100, 3}, {150, 6}};
    for (const weak &c : cases) {
        for (unsigned seed = 1; seed <= 6; seed++) {
            for (double start_deg : {100.0, 200.0, 300.0}) {
                SCOPED_TRACE("amplitude " + std::to_string(c.vamp) + " noise " +
                             std::to_string(c.noise) + " seed " + std::to_string(seed) +
                             " from " + std::to_string(start_deg) + " deg");
                const double freq = 60;
                signal s;
                s.set_freq(freq);
                s.v.amp = c.vamp;
                s.i.amp = c.vamp;
                circmeter m;
                stereo_init(&m, vf, cf, 0, false, 0);
                std::mt19937 rng(seed);
                std::normal_distribution<double> noise(0, c.noise);
                long long t = (long long)std::lround(start_deg / 360 * fs / freq);
                std::vector<int16_t> buf(2 * 500);
                std::vector<cm_row> rows;
                long long got = 0, cut = (long long)fs;
                bool gapped = false;
                while (got < (long long)(5 * fs)) {
                    if (!gapped && got >= (long long)(2 * fs)) {
                        // 0.3 s and a part of a cycle away.
                        cm_gap(&m, 0.3);
                        t += (long long)(0.3 * fs) + 211;
                        gapped = true;
                    }
                    for (int j = 0; j < 500; j++) {
                        buf[2 * j] = count16(s.v.sample(t + j, fs) + noise(rng));
                        buf[2 * j + 1] = count16(s.i.sample(t + j, fs) + noise(rng));
                    }
                    stereo_put(&m, buf.data(), 500);
                    t += 500;
                    got += 500;
                    cm_row r;
                    while (cm_next_row(&m, cut, &r)) {
                        rows.push_back(r);
                        cut += (long long)fs;
                    }
                }
                ASSERT_GE(rows.size(), 4u);
                for (size_t k = 0; k < rows.size(); k++) {
                    meter_values v = cm_read(&m, rows[k]);
                    EXPECT_GE(rows[k].cycles, 30) << "row " << k;
                    EXPECT_NEAR(v.freq, freq, 0.05) << "row " << k;
                }
            }
        }
    }
}

// THD counts orders 2 to 50: a tone at the 50th alone shows in it, and
// in the row's spectrum.
TEST(Meter, ThdHoldsTheFiftiethOrder)
{
    signal s;
    s.set_freq(60);
    harm_plan *plan = harm_plan_make();
    ASSERT_NE(plan, nullptr);
    circmeter m;
    stereo_init(&m, vf, cf, 0, false, 0);
    cm_harmonics(&m, plan);
    // The voltage with 4 % of its 50th order.
    s.v.tones = {{50, 0.04 * s.v.amp, 0}};
    std::vector<int16_t> buf(2 * 600);
    std::vector<cm_row> rows;
    long long t = 0, cut = (long long)fs;
    while (t < 3 * (long long)fs) {
        for (int j = 0; j < 600; j++) {
            buf[2 * j] = count16(s.v.sample(t + j, fs));
            buf[2 * j + 1] = count16(s.i.sample(t + j, fs));
        }
        stereo_put(&m, buf.data(), 600);
        t += 600;
        cm_row r;
        while (cm_next_row(&m, cut, &r)) {
            rows.push_back(r);
            cut += (long long)fs;
        }
    }
    ASSERT_GE(rows.size(), 2u);
    meter_values v = cm_read(&m, rows[1]);
    EXPECT_NEAR(v.vthd, 4.0, 0.02);
    EXPECT_NEAR(v.vh[49] / v.vh[0], 0.04, 0.0002);
    EXPECT_LT(v.ithd, 0.05);
    harm_plan_free(plan);
}

}  // namespace
