#include "buckets.h"

#include <cmath>

void bucket_series(const long long *t, const double *v, size_t rows, long long t0, long long t1,
                   int n, bucket *out)
{
    // Sums first, means at the end: a mean over the bucket's values, not
    // a running one that rounds at every step.
    for (int b = 0; b < n; b++)
        out[b] = {0, INFINITY, -INFINITY, 0};
    const long long w = t1 - t0;
    for (size_t k = 0; k < rows && w > 0; k++) {
        if (t[k] < t0 || t[k] >= t1 || std::isnan(v[k]))
            continue;
        // In whole numbers, so that a row on an edge lands in the bucket it
        // starts; 128 bits hold the product for any span.
        long long b = (long long)((__int128)(t[k] - t0) * n / w);
        bucket &o = out[b];
        o.n++;
        o.mean += v[k];
        if (v[k] < o.min)
            o.min = v[k];
        if (v[k] > o.max)
            o.max = v[k];
    }
    for (int b = 0; b < n; b++) {
        bucket &o = out[b];
        if (o.n > 0)
            o.mean /= (double)o.n;
        else
            o.min = o.max = o.mean = NAN;
    }
}
