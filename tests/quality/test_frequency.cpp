// The frequency over 10 s of the clock, and the card clock's correction:
// a card 300 ppm fast reads 50 Hz 15 mHz low; measured against the system
// clock, the correction brings it within 2 mHz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "cardclock.h"
#include "qsynth.h"

namespace {
const double W0 = 1800000000;
}

TEST(Frequency, CardClockFastBy300ppm)
{
    const double nominal = 44100, ppm = 300, tr = nominal * (1 + ppm * 1e-6);
    auto fixed = make_quality(230, 50, nominal), raw = make_quality(230, 50, nominal);
    cardclock cc;
    cardclock_init(&cc, nominal);
    qsig g;
    g.rate = nominal;
    g.true_rate = tr;
    g.noise = 0.01;
    long long frames = 0;
    qnoise late;
    double est = NAN;
    std::vector<double> before, after;
    // The clock readings come a little late, by up to 4 ms; 20 s in, a
    // second of frames is lost without a count (a device opened again).
    run_signal(g, W0, 300, {fixed.get(), raw.get()}, [&] {
        frames += 2048;
        double t = frames / tr + 0.002 + 0.002 * std::fabs(late.next()) / 2;
        long long told = frames - (frames / tr > 20 ? (long long)tr : 0);
        cardclock_feed(&cc, told, t);
        est = cardclock_ppm(&cc);
        if (std::isfinite(est))
            quality_set_ppm(fixed.get(), est);
        for (auto &o : drain(raw.get()))
            if (o.type == QO_FREQ)
                before.push_back(o.value);
        for (auto &o : drain(fixed.get()))
            if (o.type == QO_FREQ && o.start > W0 + 180)
                after.push_back(o.value);
    });
    printf("card clock: %.1f ppm measured (300 set); 10-s frequency %.4f Hz before, %.4f "
           "after the correction\n",
           est, before.back(), after.back());
    EXPECT_NEAR(est, ppm, 20);
    ASSERT_GE(before.size(), 25u);
    ASSERT_GE(after.size(), 10u);
    for (double f : before)
        EXPECT_NEAR(f, 50 / (1 + ppm * 1e-6), 0.001);
    for (double f : after)
        EXPECT_NEAR(f, 50, 0.002);
}

TEST(Frequency, CardClockNeedsMinutesAndSurvivesJumps)
{
    cardclock cc;
    cardclock_init(&cc, 48000);
    const double tr = 48000 * (1 - 80e-6);
    long long f = 0;
    for (int k = 0; k < 100 * 100; k++) {       // 100 s of 10-ms reads
        f += 480;
        cardclock_feed(&cc, f, 5000 + f / tr);
    }
    EXPECT_TRUE(std::isnan(cardclock_ppm(&cc)));
    // Frames start again from 0 (a new stream) and the clock jumps on.
    for (int k = 0; k < 200 * 100; k++) {
        f += 480;
        long long told = f - 10000 * 480LL;
        cardclock_feed(&cc, told, 5000 + 3.7 + f / tr);
    }
    EXPECT_NEAR(cardclock_ppm(&cc), -80, 1);
}

// A read comes late, never early: of each 10 s the soonest read counts.
// A card 300 ppm fast whose last read of every 10 s is late by a growing
// amount (40 us per second of the run, the reads between stalled): kept,
// those late reads would put the slope at 260 ppm.
TEST(Frequency, CardClockKeepsEachTenSecondsSoonestRead)
{
    const double nominal = 48000, ppm = 300, tr = nominal * (1 + ppm * 1e-6);
    cardclock cc;
    cardclock_init(&cc, nominal);
    qnoise jitter;
    for (int j = 0; j < 300 * 100; j++) {
        int in_chunk = j % 1000;
        if (in_chunk > 995)
            continue;
        double t_read = j * 0.01;
        double late = 0.001 * std::fabs(jitter.next()) / 2;
        if (in_chunk == 995)
            late = 40e-6 * t_read;
        cardclock_feed(&cc, (long long)std::floor(t_read * tr), 7000 + t_read + late);
    }
    EXPECT_NEAR(cardclock_ppm(&cc), ppm, 5);
}

TEST(Frequency, StepShowsInTheNextTenSecondValue)
{
    for (double hz : {50.0, 60.0}) {
        auto q = make_quality(hz == 50 ? 230 : 120, hz, 48000);
        qsig g;
        g.rate = 48000;
        g.f = hz;
        g.noise = 0.01;
        const double step = 23.7;       // s into the run, in the interval from 20 s
        g.freq = [=](double t) { return t < step ? hz : hz + 0.2; };
        std::vector<qual_out> f;
        run_signal(g, W0, 45, {q.get()}, [&] {
            for (auto &o : drain(q.get()))
                if (o.type == QO_FREQ)
                    f.push_back(o);
        });
        ASSERT_GE(f.size(), 4u);
        for (auto &o : f) {
            double s = o.start - W0;
            SCOPED_TRACE(s);
            EXPECT_NEAR(o.end - o.start, 10, 1e-6);
            if (s < 19) {
                EXPECT_NEAR(o.value, hz, 0.002);
            } else if (s < 29) {
                EXPECT_GT(o.value, hz + 0.05);
                EXPECT_LT(o.value, hz + 0.19);
            } else {
                EXPECT_NEAR(o.value, hz + 0.2, 0.002);
            }
        }
    }
}
