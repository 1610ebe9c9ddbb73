// The meter for many circuits on synthesised int32 frames: every circuit's
// energy the integral of its samples, rows cut on the same frame, the
// mains sum its circuits' sum, fractional delays, derived phases, three
// phases, formats and rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "circmeter.h"
#include "wave.h"

namespace {

// A card's inputs, each a wave in units of full scale.
struct card {
    double rate = 48000;
    int bits = 16;
    std::vector<wave> ch;
};

// Feeds n frames in read sizes drawn at random, cutting rows every
// row_frames; returns each row set (nrows rows each).
std::vector<std::vector<cm_row>> run(circmeter *m, const card &c, long long n,
                                     long long row_frames, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    int nch = (int)c.ch.size();
    std::vector<int32_t> buf((size_t)nch * CM_MAXFEED);
    std::vector<std::vector<cm_row>> rows;
    std::vector<cm_row> out(m->nrows);
    long long f = 0, cut = row_frames;
    while (f < n) {
        int k = (int)std::min<long long>(1 + rng() % 1024, n - f);
        for (int j = 0; j < k; j++)
            for (int x = 0; x < nch; x++)
                buf[(size_t)j * nch + x] = quantise(c.ch[x].sample(f + j, c.rate), c.bits);
        cm_put(m, buf.data(), k);
        f += k;
        while (cm_next_row(m, cut, out.data())) {
            rows.push_back(out);
            cut += row_frames;
        }
    }
    return rows;
}

// The true energy (J) of a circuit's inputs over frames [a, b): the
// product of the true voltage and current at every frame.
double true_energy(const card &c, const cm_conf &conf, int circuit, long long a, long long b,
                   const std::vector<wave> &volts)
{
    double e = 0;
    for (const cm_input &in : conf.circuits[circuit]) {
        const wave &i = c.ch[in.channel];
        const wave &v = volts[in.voltage];
        double vf = conf.voltages[in.voltage].from >= 0
                        ? conf.voltages[conf.voltages[in.voltage].from].factor
                        : conf.voltages[in.voltage].factor;
        for (long long k = a; k < b; k++)
            e += v.at(k / c.rate) * i.at(k / c.rate) * vf * in.factor / c.rate;
    }
    return e;
}

double net(const std::vector<std::vector<cm_row>> &rows, int r, size_t from = 0)
{
    double e = 0;
    for (size_t k = from; k < rows.size(); k++)
        e += rows[k][r].e_in - rows[k][r].e_out;
    return e;
}

const double VF = 400, CF = 60;     // V and A per unit of full scale

// A house on an 8-input card: one voltage and seven circuits, three of
// them switching on their own schedules, one feeding back, one a
// rectifier; the grid's CT is the mains.
TEST(CircMeter, HouseEveryCircuitIsItsIntegralAndTheRowsAddUp)
{
    card c;
    c.rate = 48000;
    c.bits = 24;
    c.ch.resize(8);
    c.ch[0].amp = 0.8;                                  // the voltage
    c.ch[1] = {0.5, -20};                               // the grid
    c.ch[2] = {0.2, -5, 50, 0, false, 3.1, 7.3};        // a fridge
    c.ch[3] = {0.3, 180, 50, 0.05};                     // solar, feeding back
    c.ch[4] = {0.4, -30, 50, 0, false, 0.77, 2.13};     // a kettle
    c.ch[5] = {0.6, 0, 50, 0, true};                    // a rectifier
    c.ch[6] = {0.1, -60, 50, 0.2, false, 11.5, 17};     // a pump
    c.ch[7] = {0.05, 10};
    cm_conf conf;
    conf.rate = 48000;
    conf.channels = 8;
    conf.voltages = {{0, VF}};
    for (int k = 1; k < 8; k++)
        conf.circuits.push_back({{k, 0, CF, 0}});
    conf.mains.assign(7, false);
    conf.mains[0] = true;
    conf.sign = true;
    circmeter m;
    std::string err;
    ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
    ASSERT_EQ(m.nrows, 8);
    long long n = (long long)(25 * c.rate);
    auto rows = run(&m, c, n, (long long)c.rate);
    ASSERT_GE(rows.size(), 23u);
    long long a = rows.front()[0].start, b = rows.back()[0].end;
    for (auto &set : rows)
        for (int r = 1; r < m.nrows; r++) {
            EXPECT_EQ(set[r].start, set[0].start);
            EXPECT_EQ(set[r].end, set[0].end);
        }
    for (size_t k = 1; k < rows.size(); k++)
        EXPECT_EQ(rows[k][0].start, rows[k - 1][0].end);
    std::vector<wave> volts = {c.ch[0]};
    for (int r = 0; r < 7; r++) {
        double want = true_energy(c, conf, r, a, b, volts);
        SCOPED_TRACE("circuit " + std::to_string(r));
        EXPECT_NEAR(net(rows, r), want, std::fabs(want) * 2e-4 + 1e-3);
    }
    EXPECT_LT(net(rows, 2), 0);         // solar feeds back
    EXPECT_NEAR(net(rows, 7), net(rows, 0), std::fabs(net(rows, 0)) * 1e-9);
}

struct delay_case {
    double rate;
    int bits;
    double late;                // samples the current arrives late
    double freq;
};

// Printed by its fields: GoogleTest would print the struct's bytes, its
// padding among them, and the name ctest found would not be the one run.
void PrintTo(const delay_case &d, std::ostream *os)
{
    *os << d.rate << " Hz, " << d.bits << " bits, " << d.late << " samples late, " << d.freq
        << " Hz mains";
}

class CircMeterDelay : public ::testing::TestWithParam<delay_case> {};

// A current that arrives a fraction of a sample late, corrected by the
// delay, at a power factor of 0.5 where a sample's error costs most.
TEST_P(CircMeterDelay, FractionalDelayIsCorrected)
{
    delay_case d = GetParam();
    card c;
    c.rate = d.rate;
    c.bits = d.bits;
    c.ch.resize(2);
    c.ch[0] = {0.7, 0, d.freq};
    c.ch[1] = {0.4, -60, d.freq};
    c.ch[1].late = d.late;
    cm_conf conf;
    conf.rate = (unsigned)d.rate;
    conf.voltages = {{0, VF}};
    conf.circuits = {{{1, 0, CF, -d.late}}};
    circmeter m;
    std::string err;
    ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
    auto rows = run(&m, c, (long long)(4 * d.rate), (long long)d.rate);
    ASSERT_GE(rows.size(), 3u);
    double want = 0.7 * 0.4 / 2 * 0.5 * VF * CF;
    for (size_t k = 1; k < rows.size(); k++) {
        meter_values v = cm_read(&m, rows[k][0]);
        SCOPED_TRACE("row " + std::to_string(k));
        EXPECT_NEAR(v.power, want, want * 2e-4);
        EXPECT_NEAR(v.pf, 0.5, 2e-4);
        EXPECT_NEAR(v.freq, d.freq, 2e-3);
    }
    // Uncorrected, the same delay is a visible error.
    if (std::fabs(d.late) > 1) {
        conf.circuits[0][0].delay = 0;
        ASSERT_EQ(cm_init(&m, conf, &err), 0);
        auto raw = run(&m, c, (long long)(3 * d.rate), (long long)d.rate);
        EXPECT_GT(std::fabs(cm_read(&m, raw[1][0]).power - want), want * 5e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, CircMeterDelay,
                         ::testing::Values(delay_case{48000, 24, 2.3, 50},
                                           delay_case{48000, 24, -2.3, 50},
                                           delay_case{44100, 16, 0.37, 60},
                                           delay_case{96000, 32, 7.61, 50},
                                           delay_case{96000, 24, -0.5, 45},
                                           delay_case{44100, 32, 3.99, 65}));

// The same signal in S16 at 44.1 kHz, S24 at 48 kHz and S32 at 96 kHz.
TEST(CircMeter, FormatsAndRatesReadAlike)
{
    struct fmt { double rate; int bits; } fmts[] = {{44100, 16}, {48000, 24}, {96000, 32}};
    std::vector<meter_values> got;
    for (auto f : fmts) {
        card c;
        c.rate = f.rate;
        c.bits = f.bits;
        c.ch.resize(3);
        c.ch[0] = {0.75, 0, 50, 0.02};
        c.ch[1] = {0.3, -25, 50, 0.3};
        c.ch[2] = {0.5, 0, 50, 0, true};
        cm_conf conf;
        conf.rate = (unsigned)f.rate;
        conf.channels = 3;
        conf.voltages = {{0, VF}};
        conf.circuits = {{{1, 0, CF, 0}}, {{2, 0, CF, 0}}};
        circmeter m;
        std::string err;
        ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
        // Rows of a second from a crossing: the same stretch of signal in
        // every format.
        auto rows = run(&m, c, (long long)(3 * f.rate), (long long)f.rate);
        ASSERT_GE(rows.size(), 2u);
        for (int r = 0; r < 2; r++)
            got.push_back(cm_read(&m, rows[1][r]));
    }
    for (size_t k = 2; k < got.size(); k++) {
        const meter_values &a = got[k % 2], &b = got[k];
        SCOPED_TRACE(k);
        EXPECT_NEAR(b.power, a.power, std::fabs(a.power) * 1e-4);
        EXPECT_NEAR(b.vrms, a.vrms, a.vrms * 1e-4);
        EXPECT_NEAR(b.irms, a.irms, a.irms * 1e-4);
        EXPECT_NEAR(b.freq, a.freq, 1e-4);
    }
}

// Three phases: three measured voltages at 120 degrees, or one measured
// and the two others derived from it; a three-phase load sums its phases.
TEST(CircMeter, ThreePhasesMeasuredOrDerived)
{
    for (bool derived : {false, true}) {
        SCOPED_TRACE(derived ? "derived" : "measured");
        card c;
        c.rate = 48000;
        c.bits = 24;
        c.ch.resize(6);
        c.ch[0] = {0.8, 0};
        c.ch[1] = {0.8, -120};
        c.ch[2] = {0.8, 120};
        c.ch[3] = {0.3, -20};           // the heat pump's three phases
        c.ch[4] = {0.3, -140};
        c.ch[5] = {0.3, 100};
        cm_conf conf;
        conf.channels = 6;
        if (derived)
            conf.voltages = {{0, VF}, {-1, 0, 0, -120}, {-1, 0, 0, 120}};
        else
            conf.voltages = {{0, VF}, {1, VF}, {2, VF}};
        conf.circuits = {{{3, 0, CF, 0}, {4, 1, CF, 0}, {5, 2, CF, 0}}, {{4, 1, CF, 0}}};
        circmeter m;
        std::string err;
        ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
        auto rows = run(&m, c, (long long)(5 * c.rate), (long long)c.rate);
        ASSERT_GE(rows.size(), 4u);
        double phase = 0.8 * 0.3 / 2 * std::cos(20 * M_PI / 180) * VF * CF;
        for (size_t k = 1; k < rows.size(); k++) {
            meter_values all = cm_read(&m, rows[k][0]), l2 = cm_read(&m, rows[k][1]);
            EXPECT_NEAR(all.power, 3 * phase, 3 * phase * (derived ? 1e-3 : 2e-4));
            EXPECT_NEAR(l2.power, phase, phase * (derived ? 1e-3 : 2e-4));
            EXPECT_NEAR(all.vrms, 0.8 / std::sqrt(2.0) * VF, 0.8 * VF * 1e-3);
            EXPECT_NEAR(all.irms, 0.3 / std::sqrt(2.0) * CF, 0.3 * CF * 1e-3);
            EXPECT_NEAR(all.apparent, 3 * 0.8 * 0.3 / 2 * VF * CF, 3 * 0.12 * VF * CF * 1e-3);
        }
    }
}

// An unbalanced three-phase load on an unbalanced grid, three measured
// voltages: the row's apparent power is the sum of each phase's volts
// times amperes (not the mean voltage times the summed current), its
// voltage and current the means of the phases' RMS (not their quadratic
// mean), its power factor the power over that.
TEST(CircMeter, UnbalancedThreePhaseLoad)
{
    const double va[3] = {0.8, 0.7, 0.6}, ia[3] = {0.4, 0.15, 0.05}, lag[3] = {20, 50, 5};
    card c;
    c.rate = 48000;
    c.bits = 24;
    c.ch.resize(6);
    cm_conf conf;
    conf.channels = 6;
    conf.circuits.resize(1);
    double p = 0, s = 0, vsum = 0, isum = 0;
    for (int k = 0; k < 3; k++) {
        c.ch[k] = {va[k], -120.0 * k};
        c.ch[3 + k] = {ia[k], -120.0 * k - lag[k]};
        conf.voltages.push_back({k, VF});
        conf.circuits[0].push_back({3 + k, k, CF, 0});
        double v = va[k] / std::sqrt(2.0) * VF, i = ia[k] / std::sqrt(2.0) * CF;
        p += v * i * std::cos(lag[k] * M_PI / 180);
        s += v * i;
        vsum += v;
        isum += i;
    }
    circmeter m;
    std::string err;
    ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
    auto rows = run(&m, c, (long long)(3 * c.rate), (long long)c.rate);
    ASSERT_GE(rows.size(), 2u);
    for (size_t k = 1; k < rows.size(); k++) {
        meter_values x = cm_read(&m, rows[k][0]);
        SCOPED_TRACE("row " + std::to_string(k));
        EXPECT_NEAR(x.power, p, p * 2e-4);
        EXPECT_NEAR(x.apparent, s, s * 2e-4);
        EXPECT_NEAR(x.vrms, vsum / 3, vsum / 3 * 2e-4);
        EXPECT_NEAR(x.irms, isum / 3, isum / 3 * 2e-4);
        EXPECT_NEAR(x.pf, p / s, 2e-4);
    }
}

// Derived phases off the nominal frequency: a derived voltage is the
// measured one a third of its measured cycle later or earlier, not a
// third of the nominal one (at 49.5 and 51 Hz that would put each
// phase's power a few percent off at a power factor of 0.5).
TEST(CircMeter, DerivedPhasesFollowTheMeasuredCycle)
{
    for (double f : {49.5, 51.0}) {
        SCOPED_TRACE(f);
        card c;
        c.rate = 48000;
        c.bits = 24;
        c.ch = {{0.8, 0, f}, {0.3, -120 - 60, f}, {0.3, 120 - 60, f}};
        cm_conf conf;
        conf.channels = 3;
        conf.mains_hz = 50;
        conf.voltages = {{0, VF}, {-1, 0, 0, -120}, {-1, 0, 0, 120}};
        conf.circuits = {{{1, 1, CF, 0}}, {{2, 2, CF, 0}}};
        circmeter m;
        std::string err;
        ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
        auto rows = run(&m, c, (long long)(4 * c.rate), (long long)c.rate);
        ASSERT_GE(rows.size(), 3u);
        double want = 0.8 * 0.3 / 2 * 0.5 * VF * CF;
        for (size_t k = 1; k < rows.size(); k++)
            for (int r = 0; r < 2; r++) {
                meter_values x = cm_read(&m, rows[k][r]);
                SCOPED_TRACE("row " + std::to_string(k) + " phase " + std::to_string(r + 2));
                EXPECT_NEAR(x.power, want, want * 1e-3);
                EXPECT_NEAR(x.freq, f, 2e-3);
            }
    }
}

// The mains row is its circuits' sum as a three-phase row is its phases':
// power and apparent power summed, the current the mean of its inputs'
// RMS, the power factor the power over the apparent power; the same
// whatever the order of the circuits in the file, those not of the mains
// (a solar inverter after the grid) left out. The loads are not resistive:
// the factor reads below 1.
TEST(CircMeter, MainsRowIsItsCircuitsWhateverTheirOrder)
{
    struct circ {
        double amp, phase_deg;
        bool mains;
    };
    const circ grid = {0.5, -40, true}, grid2 = {0.2, -10, true}, solar = {0.1, 180, false},
               kitchen = {0.3, 0, false};
    const std::vector<std::vector<circ>> sets = {{grid, solar}, {grid, solar, kitchen},
                                                 {grid, grid2, solar, kitchen}};
    const double va = 0.8;
    for (const auto &set : sets) {
        std::vector<int> order(set.size());
        for (size_t k = 0; k < order.size(); k++)
            order[k] = (int)k;
        do {
            std::string name;
            for (int k : order)
                name += (set[k].mains ? "M" : "o") + std::to_string(k) + " ";
            SCOPED_TRACE("order " + name);
            card c;
            c.rate = 48000;
            c.bits = 24;
            c.ch.push_back({va, 0});
            cm_conf conf;
            conf.channels = 1 + (int)set.size();
            conf.voltages = {{0, VF}};
            double p = 0, isum = 0, s = 0;
            int nm = 0;
            for (size_t x = 0; x < order.size(); x++) {
                const circ &k = set[order[x]];
                c.ch.push_back({k.amp, k.phase_deg});
                conf.circuits.push_back({{(int)x + 1, 0, CF, 0}});
                conf.mains.push_back(k.mains);
                if (!k.mains)
                    continue;
                double vr = va / std::sqrt(2.0) * VF, ir = k.amp / std::sqrt(2.0) * CF;
                p += vr * ir * std::fabs(std::cos(k.phase_deg * M_PI / 180));
                isum += ir;
                s += vr * ir;
                nm++;
            }
            circmeter m;
            std::string err;
            ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
            ASSERT_EQ(m.nrows, (int)set.size() + 1);
            auto rows = run(&m, c, (long long)(3 * c.rate), (long long)c.rate);
            ASSERT_GE(rows.size(), 2u);
            meter_values x = cm_read(&m, rows[1][set.size()]);
            EXPECT_NEAR(x.power, p, p * 2e-4);
            EXPECT_NEAR(x.vrms, va / std::sqrt(2.0) * VF, va * VF * 2e-4);
            EXPECT_NEAR(x.irms, isum / nm, isum / nm * 2e-4);
            EXPECT_NEAR(x.apparent, s, s * 2e-4);
            EXPECT_NEAR(x.pf, p / s, 2e-4);
            EXPECT_LT(x.pf, 0.95);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// A power factor is clamped to 1 only within the sums' rounding; beyond it
// the row is wrong and says so.
TEST(CircMeter, PowerFactorOverOneIsAFault)
{
    EXPECT_EQ(cm_power_factor(100, 0), 0);
    EXPECT_DOUBLE_EQ(cm_power_factor(50, 100), 0.5);
    EXPECT_DOUBLE_EQ(cm_power_factor(-50, 100), -0.5);
    EXPECT_EQ(cm_power_factor(100.00001, 100), 1.0);
    EXPECT_EQ(cm_power_factor(-100.00001, 100), -1.0);
    EXPECT_TRUE(std::isnan(cm_power_factor(101, 100)));
    EXPECT_TRUE(std::isnan(cm_power_factor(-330, 100)));
}

// A gap goes to every circuit's row; a stop keeps the whole cycles.
TEST(CircMeter, GapAndFlushReachEveryRow)
{
    card c;
    c.rate = 48000;
    c.ch = {{0.7, 0}, {0.2, -10}, {0.3, 170}};
    cm_conf conf;
    conf.channels = 3;
    conf.voltages = {{0, VF}};
    conf.circuits = {{{1, 0, CF, 0}}, {{2, 0, CF, 0}}};
    conf.mains = {true, true};
    circmeter m;
    std::string err;
    ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
    std::vector<int32_t> buf(3 * 1000);
    std::vector<cm_row> out(3);
    std::vector<std::vector<cm_row>> rows;
    long long f = 0, cut = 48000;
    for (int k = 0; k < 200; k++) {
        if (k == 100) {
            cm_gap(&m, 0.25);
            f += 12000;
        }
        for (int j = 0; j < 1000; j++)
            for (int x = 0; x < 3; x++)
                buf[(size_t)j * 3 + x] = quantise(c.ch[x].sample(f + j, c.rate), 16);
        cm_put(&m, buf.data(), 1000);
        f += 1000;
        while (cm_next_row(&m, cut, out.data())) {
            rows.push_back(out);
            cut += 48000;
        }
    }
    while (cm_flush(&m, out.data()))
        rows.push_back(out);
    // The gap, and the pieces of the cycles it cut, in every row alike;
    // time measured and gap tile the rows.
    for (int r = 0; r < 3; r++) {
        double gap = 0, secs = 0;
        int with_gap = 0;
        for (auto &s : rows) {
            gap += s[r].gap;
            secs += s[r].seconds;
            with_gap += s[r].gap > 0;
        }
        EXPECT_GE(gap, 0.25) << r;
        EXPECT_LE(gap, 0.25 + 2 * 960 / 48000.0) << r;
        EXPECT_EQ(with_gap, 1) << r;
        EXPECT_NEAR(secs + gap - 0.25, (rows.back()[r].end - rows.front()[r].start) / 48000.0,
                    1e-9)
            << r;
    }
    // The last row is the stop's, of whole cycles.
    EXPECT_EQ(rows.back()[0].cycles * 960, (int)std::lround(rows.back()[0].seconds * 48000));
    EXPECT_NEAR(net(rows, 2), net(rows, 0) + net(rows, 1), 1e-9 * std::fabs(net(rows, 2)));
}

// Where the inputs sit in the frame changes no row by a bit: the frames
// are taken in groups of channels, with unused channels and a remainder
// of channels and of frames beside them, and the rings are filled in
// pieces that wrap at the ring's end (a derived phase's too).
TEST(CircMeter, ChannelLayoutChangesNoRow)
{
    const std::vector<wave> used = {
        {0.7, 0, 50.3, 0.02}, {0.25, -20, 50.3, 0.1}, {0.2, 150, 50.3}, {0.3, -60, 50.3, 0.05}};
    const wave other = {0.9, 33, 61};
    struct layout {
        int channels;
        int at[4];              // the channels of the voltage and the three currents
    };
    const layout layouts[] = {{4, {0, 1, 2, 3}}, {11, {9, 3, 6, 10}}, {7, {4, 0, 5, 2}}};
    std::vector<std::vector<std::vector<cm_row>>> runs;
    harm_plan *plan = harm_plan_make();
    ASSERT_NE(plan, nullptr);
    for (const layout &l : layouts) {
        card c;
        c.rate = 48000;
        c.bits = 24;
        c.ch.assign(l.channels, other);
        for (int j = 0; j < 4; j++)
            c.ch[l.at[j]] = used[j];
        cm_conf conf;
        conf.channels = l.channels;
        conf.voltages = {{l.at[0], VF}, {-1, 0, 0, -120}};
        conf.circuits = {{{l.at[1], 0, CF, 0.37}, {l.at[2], 1, -CF, 2.6}}, {{l.at[3], 1, CF, -1.3}}};
        conf.mains = {true, false};
        static circmeter m;
        std::string err;
        ASSERT_EQ(cm_init(&m, conf, &err), 0) << err;
        cm_harmonics(&m, plan);
        runs.push_back(run(&m, c, 48000 * 3, 9000, 7));
    }
    harm_plan_free(plan);
    ASSERT_GE(runs[0].size(), 12u);
    EXPECT_GT(runs[0][3][0].hwin, 0);
    for (size_t l = 1; l < runs.size(); l++) {
        ASSERT_EQ(runs[l].size(), runs[0].size()) << l;
        for (size_t k = 0; k < runs[0].size(); k++)
            for (size_t r = 0; r < runs[0][k].size(); r++) {
                const cm_row &a = runs[0][k][r], &b = runs[l][k][r];
                SCOPED_TRACE(testing::Message() << "layout " << l << " row " << k << "/" << r);
                EXPECT_EQ(a.start, b.start);
                EXPECT_EQ(a.end, b.end);
                EXPECT_EQ(a.e_in, b.e_in);
                EXPECT_EQ(a.e_out, b.e_out);
                EXPECT_EQ(a.pmin, b.pmin);
                EXPECT_EQ(a.pmax, b.pmax);
                EXPECT_EQ(a.cycles, b.cycles);
                for (int j = 0; j < a.nin; j++) {
                    EXPECT_EQ(a.v2[j], b.v2[j]);
                    EXPECT_EQ(a.i2[j], b.i2[j]);
                }
                EXPECT_EQ(a.hwin, b.hwin);
                for (int o = 0; o < NHARM; o++) {
                    EXPECT_EQ(a.hv2[o], b.hv2[o]);
                    EXPECT_EQ(a.hi2[o], b.hi2[o]);
                }
                EXPECT_EQ(a.dpf_sum, b.dpf_sum);
            }
    }
}

TEST(CircMeter, RefusesWhatItCannotMeter)
{
    cm_conf conf;
    conf.channels = 2;
    conf.voltages = {{0, VF}};
    conf.circuits = {{{2, 0, CF, 0}}};
    circmeter m;
    std::string err;
    EXPECT_EQ(cm_init(&m, conf, &err), -1);
    EXPECT_NE(err.find("channel"), std::string::npos);
    conf.circuits = {{{1, 0, CF, 20000}}};
    EXPECT_EQ(cm_init(&m, conf, &err), -1);
    conf.circuits = {{{1, 3, CF, 0}}};
    EXPECT_EQ(cm_init(&m, conf, &err), -1);
    conf.voltages = {{-1, 0, 0, 120}};
    conf.circuits = {{{1, 0, CF, 0}}};
    EXPECT_EQ(cm_init(&m, conf, &err), -1);
    // A pickup of more than a tenth of the voltage is no card's crosstalk.
    conf.voltages = {{0, VF}};
    cm_input big{1, 0, CF, 0};
    big.pickup = 0.2;
    conf.circuits = {{big}};
    EXPECT_EQ(cm_init(&m, conf, &err), -1);
    EXPECT_NE(err.find("pickup"), std::string::npos);
}

// ---- a real card's inputs ----------------------------------------------------

// Two channels made sample by sample: the voltage (with a fifth of its
// third harmonic... a few percent) and a current of its own with, when
// pickup, what a card's input picks up of the voltage: a share of it and
// a share of it a quarter cycle ahead, as the zero step measures them.
struct pickup_card {
    double rate = 48000;
    int bits = 16;
    double alpha = 0, beta = 0;         // the pickup
    double iamp = 0.01, ideg = -30;     // the load
    double noise = 0;                   // RMS, of full scale
    double clip_from = -1, clip_to = -1;    // s: the current at 1.25 of full scale meanwhile
    unsigned seed = 3;

    double v(double t) const
    {
        double ph = 2 * M_PI * 50 * t;
        return 0.7 * std::sin(ph) + 0.02 * std::sin(3 * ph + 0.3);
    }
    std::vector<int32_t> frames(long long n) const
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0, noise > 0 ? noise : 1);
        std::vector<int32_t> f((size_t)n * 2);
        double s2 = 2 * std::sin(2 * M_PI * 50 / rate);
        for (long long k = 0; k < n; k++) {
            double t = k / rate, ph = 2 * M_PI * 50 * t + ideg * M_PI / 180;
            double x = v(t);
            double i = iamp * (std::sin(ph) + 0.1 * std::sin(3 * ph));
            if (t >= clip_from && t < clip_to)
                i = 1.25 * std::sin(ph);
            i += alpha * x + beta * (v((k + 1) / rate) - v((k - 1) / rate)) / s2;
            if (noise > 0)
                i += g(rng);
            f[(size_t)k * 2] = quantise(x, bits);
            f[(size_t)k * 2 + 1] = quantise(i, bits);
        }
        return f;
    }
};

// Rows of a second each over n frames; the frames in reads of 480.
std::vector<cm_row> rows_of(const pickup_card &c, const cm_input &in, long long n, bool sign,
                            harm_plan *plan)
{
    cm_conf conf;
    conf.rate = (unsigned)c.rate;
    conf.channels = 2;
    conf.voltages = {{0, VF}};
    conf.circuits = {{in}};
    conf.mains = {true};
    conf.sign = sign;
    static circmeter m;
    std::string err;
    EXPECT_EQ(cm_init(&m, conf, &err), 0) << err;
    cm_harmonics(&m, plan);
    std::vector<int32_t> f = c.frames(n);
    std::vector<cm_row> rows, out(m.nrows);
    long long cut = (long long)c.rate;
    for (long long k = 0; k < n; k += 480) {
        cm_put(&m, f.data() + k * 2, (int)std::min<long long>(480, n - k));
        while (cm_next_row(&m, cut, out.data())) {
            rows.push_back(out[0]);
            EXPECT_EQ(out[1].e_in, out[0].e_in) << "the mains row is its circuit's";
            EXPECT_EQ(out[1].clipped, out[0].clipped);
            cut += (long long)c.rate;
        }
    }
    return rows;
}

// Taken off every sample: the power, the current's RMS, its harmonics and
// the displacement factor read as on a card without the pickup, at every
// rate and format; with the sign kept, a load fed back stays export.
TEST(CircMeter, ThePickupComesOffBeforeAnythingIsCounted)
{
    harm_plan *plan = harm_plan_make();
    ASSERT_NE(plan, nullptr);
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int bits : {16, 24, 32})
            for (double ideg : {-30.0, 160.0}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << bits << " bits, load at "
                                                << ideg << " degrees");
                pickup_card clean;
                clean.rate = rate;
                clean.bits = bits;
                clean.ideg = ideg;
                pickup_card dirty = clean;
                dirty.alpha = 3.2e-4;
                dirty.beta = -4e-5;
                cm_input in{1, 0, CF, 0};
                long long n = (long long)rate * 3;
                bool sign = ideg > 90;
                std::vector<cm_row> want = rows_of(clean, in, n, sign, plan);
                std::vector<cm_row> raw = rows_of(dirty, in, n, sign, plan);
                in.pickup = dirty.alpha;
                in.pickup_q = dirty.beta;
                std::vector<cm_row> got = rows_of(dirty, in, n, sign, plan);
                ASSERT_EQ(got.size(), want.size());
                ASSERT_GE(got.size(), 2u);
                for (size_t r = 0; r < got.size(); r++) {
                    const cm_row &a = got[r], &b = want[r];
                    double e = b.e_in - b.e_out, scale = std::fabs(e);
                    EXPECT_NEAR(a.e_in - a.e_out, e, 2e-4 * scale);
                    EXPECT_NEAR(raw[r].e_in - raw[r].e_out, e, 5 * scale) << "no pickup to take";
                    EXPECT_GT(std::fabs(raw[r].e_in - raw[r].e_out - e), 1e-3 * scale)
                        << "the pickup shows without its subtraction";
                    EXPECT_EQ(a.e_in > 0, b.e_in > 0) << "the direction";
                    EXPECT_EQ(a.e_out > 0, b.e_out > 0);
                    EXPECT_NEAR(std::sqrt(a.i2[0]), std::sqrt(b.i2[0]), 2e-4 * std::sqrt(b.i2[0]));
                    ASSERT_EQ(a.hwin, b.hwin);
                    EXPECT_NEAR(std::sqrt(a.hi2[0]), std::sqrt(b.hi2[0]), 5e-4 * std::sqrt(b.hi2[0]));
                    EXPECT_NEAR(std::sqrt(a.hi2[2]), std::sqrt(b.hi2[2]), 5e-3 * std::sqrt(b.hi2[2]));
                    EXPECT_NEAR(a.dpf_sum, b.dpf_sum, 1e-3 * a.hwin);
                }
            }
    harm_plan_free(plan);
}

// Under the starting current a cycle carries nothing: an input with only
// its noise reads 0 W and 0 A and registers nothing, either way round;
// at and above it, the truth.
TEST(CircMeter, TheStartingCurrent)
{
    pickup_card idle;
    idle.iamp = 0;
    idle.noise = 3e-5;       // -90 dB
    cm_input in{1, 0, CF, 0};
    double floor_a = idle.noise * CF;
    in.start = 4 * floor_a;
    for (bool sign : {false, true})
        for (const cm_row &r : rows_of(idle, in, 48000 * 5, sign, nullptr)) {
            EXPECT_EQ(r.e_in, 0);
            EXPECT_EQ(r.e_out, 0);
            EXPECT_EQ(r.i2[0], 0);
            EXPECT_GT(r.v2[0], 0) << "the voltage reads";
        }
    in.start = 0;
    double noise_e = 0;
    for (const cm_row &r : rows_of(idle, in, 48000 * 5, true, nullptr))
        noise_e += r.e_in + r.e_out;
    EXPECT_GT(noise_e, 0) << "without one the noise counts";
    // A load of 1.2 and of 0.8 times the starting current.
    in.start = 0.04;
    for (double share : {1.2, 0.8}) {
        pickup_card load = idle;
        load.iamp = share * in.start * M_SQRT2 / CF / 1.005;   // its third harmonic adds 0.5 %
        load.ideg = 0;
        double e = 0, t = 0;
        for (const cm_row &r : rows_of(load, in, 48000 * 5, true, nullptr)) {
            e += r.e_in - r.e_out;
            t += r.seconds;
        }
        double want = 0.7 / M_SQRT2 * VF * load.iamp / M_SQRT2 * CF * t;
        if (share > 1)
            EXPECT_NEAR(e, want, 0.01 * want);
        else
            EXPECT_EQ(e, 0);
    }
}

// A sample at full scale counts its cycles' time as clipped, with the
// channel, in its row and the mains row; before and after it nothing.
TEST(CircMeter, ClippedCyclesAreCounted)
{
    for (int bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        pickup_card c;
        c.bits = bits;
        c.clip_from = 2.3;
        c.clip_to = 2.5;
        cm_input in{1, 0, CF, 0};
        std::vector<cm_row> rows = rows_of(c, in, 48000 * 5, false, nullptr);
        ASSERT_GE(rows.size(), 4u);
        double clipped = 0;
        for (size_t r = 0; r < rows.size(); r++) {
            clipped += rows[r].clipped;
            bool in_it = rows[r].start < 2.5 * 48000 && rows[r].end > 2.3 * 48000;
            EXPECT_EQ(rows[r].clipped > 0, in_it) << r;
            EXPECT_EQ(rows[r].clipch, in_it ? 2u : 0u) << r;
        }
        // The 200 ms and the reads' and cycles' edges around it.
        EXPECT_GE(clipped, 0.2);
        EXPECT_LE(clipped, 0.3);
    }
}

}  // namespace
