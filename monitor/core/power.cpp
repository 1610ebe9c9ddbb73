#include "power.h"

#include <algorithm>
#include <cmath>

#include "../shared.h"
#include "reading.h"

// Room for the elements that wrap around in one rotation of a block.
static float scratch[2211];
static const int nscratch = (int)(sizeof scratch / sizeof scratch[0]);

// The run's reading over the shared block and calibration; the block is
// left as captured.
float compute_power(void)
{
    return compute_reading(ch1, ch2, npts3c, vfact, curfact, pshift).power;
}

void shift_phase(int n, float *a, int s)
{
    if (n <= 0)
        return;
    // A shift of a whole block is no shift; reducing first keeps a large
    // calibrated shift from reaching outside the array and the scratch store.
    s %= n;
    if (s == 0)
        return;
    int m = s > 0 ? s : -s;
    if (m > nscratch) {
        // Only for arrays longer than a block; same result.
        if (s > 0)
            std::rotate(a, a + (n - s), a + n);
        else
            std::rotate(a, a + m, a + n);
        return;
    }
    if (s > 0) {
        for (int k = 0; k < s; k++)
            scratch[k] = a[n - s + k];
        for (int k = n - 1 - s; k >= 0; k--)
            a[k + s] = a[k];
        for (int k = 0; k < s; k++)
            a[k] = scratch[k];
    } else {
        for (int k = 0; k < m; k++)
            scratch[k] = a[k];
        for (int k = m; k < n; k++)
            a[k - m] = a[k];
        for (int k = 0; k < m; k++)
            a[n - m + k] = scratch[k];
    }
}

float maxarr(const float *a, int count)
{
    float r = -INFINITY;
    for (int j = 0; j < count; j++)
        r = mymax(a[j], r);
    if (count == 0)
        return a[0];
    return r;
}

float minarr(const float *a, int count)
{
    float r = INFINITY;
    for (int j = 0; j < count; j++)
        r = mymin(a[j], r);
    if (count == 0)
        return a[0];
    return r;
}

// A NaN fails the comparison, so b comes back: a NaN element never
// replaces the running result of maxarr or minarr.
float mymax(float a, float b)
{
    return a > b ? a : b;
}

float mymin(float a, float b)
{
    return b > a ? a : b;
}
