// Power quality allocates nothing per call: every allocation of this
// process goes through the counting functions below (glibc lets a program
// replace malloc and kin; they forward to glibc's own). A program of its
// own, so no other test runs with them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "cardclock.h"
#include "quality.h"

#include "../common/alloccount.h"

TEST(QualityAllocation, NoneWhileFed)
{
#ifdef SANITIZED
    GTEST_SKIP() << "the sanitizer owns malloc in this build";
#else
    // Every path: crossings, a dip, an interruption (the half cycles by the
    // tracked period), a swell, a gap, the 10-s, 10-minute and 2-hour ticks.
    const double rate = 8000;
    std::vector<float> sig(800);
    quality *q = (quality *)std::malloc(sizeof(quality));
    ASSERT_NE(q, nullptr);
    quality_init(q, qual_conf{230, 50, rate, 0, "L1"});
    cardclock cc;
    cardclock_init(&cc, rate);

    ASSERT_NO_FATAL_FAILURE(check_counter());

    const double t0 = 1800000000 - 30;
    long long done = 0;
    int events = 0, tenmin = 0, plt = 0;
    counting = 1;
    // 2 hours and a minute, in reads of 0.1 s.
    for (int k = 0; k < 72600; k++) {
        for (size_t i = 0; i < sig.size(); i++) {
            double t = (double)(done + (long long)i) / rate;
            double a = std::fmod(t, 60.0);
            double amp = a < 1 ? 0.5 : a < 2 ? 0.0 : a < 3 ? 1.2 : 1.0;
            sig[i] = (float)(amp * 325 * std::sin(2 * M_PI * 50 * t));
        }
        if (k % 997 == 996)
            quality_gap(q);
        quality_put(q, sig.data(), (int)sig.size(), t0 + (double)done / rate);
        done += (long long)sig.size();
        cardclock_feed(&cc, done, (double)done / rate);
        quality_set_ppm(q, cardclock_ppm(&cc));
        qual_out o;
        while (quality_next(q, &o)) {
            events += o.type == QO_EVENT;
            tenmin += o.type == QO_10MIN;
            plt += o.type == QO_PLT;
        }
    }
    counting = 0;
    EXPECT_EQ(allocs, 0);
    EXPECT_GT(events, 100);
    EXPECT_GE(tenmin, 12);
    EXPECT_GE(plt, 1);
    std::free(q);
#endif
}
