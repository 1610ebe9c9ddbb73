// The harmonic analysis allocates nothing once its plan is made: every
// allocation of this process goes through the counting functions below
// (glibc lets a program replace malloc and kin; they forward to glibc's
// own). A program of its own, so no other test runs with them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <random>

#include "harmonics.h"
#include "synth.h"

#include "../common/alloccount.h"

TEST(HarmonicsAllocation, NoneAfterThePlan)
{
#ifdef SANITIZED
    GTEST_SKIP() << "the sanitizer owns malloc in this build";
#else
    harm_plan *p = harm_plan_make();
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(1);
    Wave v{{{1, 20000, 0}, {3, 800, 10}}, 0.7};
    Wave i{{{1, 9000, -30}, {5, 2000, 70}, {7.5, 500, 0}}, 0.7};
    struct Block {
        double f;
        std::vector<float> v, i;
    };
    std::vector<Block> blocks;
    const int n = 16000;    // the longest span, 16 cycles of 45 Hz, fits
    for (double f : {45.0, 50.0, 59.8, 65.0})
        blocks.push_back({f, synth(v, f, 10.0, n, 0.0, rng), synth(i, f, 10.0, n, 0.0, rng)});

    ASSERT_NO_FATAL_FAILURE(check_counter());

    harmonics h;
    int ran = 0;
    counting = 1;
    for (const Block &b : blocks) {
        harm_block(p, b.v.data(), b.i.data(), n, 0.02f, 0.001f, 3, &h);
        ran += h.cycles == (int)std::lround(0.2 * b.f);
        // Every size of plan, once.
        for (int c = 1; c <= harm_maxcycles; c++) {
            harm_span(p, b.v.data(), b.i.data(), n, 10.0, 10.0 + c * kRate / b.f, c, 0.02f,
                      0.001f, &h);
            ran += h.cycles == c;
        }
    }
    counting = 0;
    EXPECT_EQ(allocs, 0);
    EXPECT_EQ(ran, 4 * (1 + harm_maxcycles)) << "not every analysis ran";
    harm_plan_free(p);
#endif
}
