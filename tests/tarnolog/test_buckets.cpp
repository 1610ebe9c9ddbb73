// The graph's buckets: a span cut into equal parts, each with the lowest,
// highest and mean value of the rows in it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "buckets.h"

namespace {

struct want {
    long long n;
    double min, max, mean;      // NaN: an empty bucket
};

struct bucket_case {
    const char *what;
    std::vector<long long> t;
    std::vector<double> v;
    long long t0, t1;
    std::vector<want> out;
};

const double nan_ = NAN;

const bucket_case cases[] = {
    // Ten rows a second apart into five buckets of two: values exact in
    // binary, so the means are exact.
    {"two rows a bucket",
     {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
     {1, 3, -2, 6, 0.5, 0.25, 8, 8, 100, -100},
     0, 10000,
     {{2, 1, 3, 2}, {2, -2, 6, 2}, {2, 0.25, 0.5, 0.375}, {2, 8, 8, 8}, {2, -100, 100, 0}}},
    // A row on an edge starts its bucket; the span's end is outside it,
    // its start inside; rows before or after the span are left out.
    {"edges",
     {-1, 0, 999, 1000, 1999, 2000, 2999, 3000},
     {50, 1, 2, 3, 4, 5, 6, 70},
     0, 3000,
     {{2, 1, 2, 1.5}, {2, 3, 4, 3.5}, {2, 5, 6, 5.5}}},
    // Fewer rows than buckets: the buckets between are empty.
    {"fewer rows than buckets",
     {0, 5000},
     {7, 9},
     0, 6000,
     {{1, 7, 7, 7}, {0, nan_, nan_, nan_}, {0, nan_, nan_, nan_}, {0, nan_, nan_, nan_},
      {0, nan_, nan_, nan_}, {1, 9, 9, 9}}},
    // A value not measured is no value: its bucket keeps the others', and
    // a bucket of such values alone is empty. A gap in the rows too.
    {"NaN and gaps",
     {0, 100, 200, 1000, 1100, 4500},
     {nan_, 4, 2, nan_, nan_, 1},
     0, 5000,
     {{2, 2, 4, 3}, {0, nan_, nan_, nan_}, {0, nan_, nan_, nan_}, {0, nan_, nan_, nan_},
      {1, 1, 1, 1}}},
    // Buckets of a width that does not divide the span: rows land by
    // whole-number arithmetic, 3 buckets over 1000 ms (333.3 ms each).
    {"uneven widths",
     {0, 333, 334, 666, 667, 999},
     {1, 2, 3, 4, 5, 6},
     0, 1000,
     {{2, 1, 2, 1.5}, {2, 3, 4, 3.5}, {2, 5, 6, 5.5}}},
    // Rows in any order.
    {"unordered",
     {2500, 500, 1500, 700},
     {4, 1, 3, 2},
     0, 3000,
     {{2, 1, 2, 1.5}, {1, 3, 3, 3}, {1, 4, 4, 4}}},
    // No span: nothing lands.
    {"empty span",
     {0, 1},
     {1, 2},
     5, 5,
     {{0, nan_, nan_, nan_}}},
};

TEST(Buckets, MinMaxMeanPerBucket)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bucket> out(c.out.size());
        bucket_series(c.t.data(), c.v.data(), c.t.size(), c.t0, c.t1, (int)out.size(),
                      out.data());
        for (size_t k = 0; k < out.size(); k++) {
            SCOPED_TRACE("bucket " + std::to_string(k));
            const want &w = c.out[k];
            EXPECT_EQ(out[k].n, w.n);
            if (std::isnan(w.mean)) {
                EXPECT_TRUE(std::isnan(out[k].min) && std::isnan(out[k].max) &&
                            std::isnan(out[k].mean));
                continue;
            }
            EXPECT_EQ(out[k].min, w.min);
            EXPECT_EQ(out[k].max, w.max);
            EXPECT_EQ(out[k].mean, w.mean);
        }
    }
}

// A day of one-second rows into a screen's width: every row in one
// bucket, the counts as the widths say, the mean the rows' mean.
TEST(Buckets, ADayIntoAScreensColumns)
{
    const int rows = 86400, n = 940;
    std::vector<long long> t(rows);
    std::vector<double> v(rows);
    for (int k = 0; k < rows; k++) {
        t[k] = 1797000000000LL + k * 1000LL;
        v[k] = k % 7;
    }
    std::vector<bucket> out(n);
    bucket_series(t.data(), v.data(), rows, t[0], t[0] + rows * 1000LL, n, out.data());
    long long total = 0;
    double sum = 0;
    for (int k = 0; k < n; k++) {
        total += out[k].n;
        sum += out[k].mean * out[k].n;
        // 86400 / 940 = 91.9 rows a bucket: 91 or 92.
        EXPECT_GE(out[k].n, 91) << k;
        EXPECT_LE(out[k].n, 92) << k;
        EXPECT_EQ(out[k].min, 0) << k;
        EXPECT_EQ(out[k].max, 6) << k;
    }
    EXPECT_EQ(total, rows);
    double mean = 0;
    for (double x : v)
        mean += x;
    EXPECT_NEAR(sum, mean, 1e-6);
}

}  // namespace
