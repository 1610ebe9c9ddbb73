// A series over a span cut into equal buckets: each bucket's lowest,
// highest and mean value, which is all a graph can show of the rows that
// fall in one column of its pixels. Pure: no state, no I/O.
#pragma once

#include <cstddef>

struct bucket {
    long long n;            // values in the bucket (a NaN is no value)
    double min, max, mean;  // NaN when n is 0
};

// Puts the row at time t[k] (ms) with value v[k] into bucket
// (t[k] - t0) * n / (t1 - t0) of out[0..n): the span [t0, t1) cut into n
// equal parts, each holding its start and not its end. Rows outside the
// span and NaN values are left out. The times need not be ordered.
void bucket_series(const long long *t, const double *v, size_t rows, long long t0, long long t1,
                   int n, bucket *out);
