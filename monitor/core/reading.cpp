#include "reading.h"

#include "crossings.h"

#include <cmath>

// A block is 2205 frames: three periods of 60 Hz but two and a half of
// 50 Hz. A mean over a part period depends on where the block happens to
// start (measured: up to 3 % off on a resistive load at 50 Hz, 5 % at power
// factor 0.5), so the sums run over whole periods of the voltage.

enum {
    minchunk = 32,          // samples the crossing search passes over at once
};

void find_extremes(const float *v, int n, extremes *e)
{
    e->size = (n + maxchunks - 1) / maxchunks;
    if (e->size < minchunk)
        e->size = minchunk;
    e->count = (n + e->size - 1) / e->size;
    e->min = e->max = v[0];
    for (int c = 0; c < e->count; c++) {
        int k0 = c * e->size, k1 = k0 + e->size < n ? k0 + e->size : n;
        float lo = v[k0], hi = v[k0];
#pragma omp simd reduction(min : lo) reduction(max : hi)
        for (int k = k0; k < k1; k++) {
            lo = v[k] < lo ? v[k] : lo;
            hi = v[k] > hi ? v[k] : hi;
        }
        e->cmin[c] = lo;
        e->cmax[c] = hi;
        e->min = lo < e->min ? lo : e->min;
        e->max = hi > e->max ? hi : e->max;
    }
}

// As it was when the current was rotated in the block.
int reduce_shift(int s, int n)
{
    s %= n;
    if (2L * s > n)
        s -= n;
    else if (2L * s <= -(long)n)
        s += n;
    return s;
}

// Where the voltage crosses level between samples j and j+1, in samples:
// a line fitted to the samples around the crossing, since noise on the two
// samples beside it alone would move the time by a good part of a sample.
static double cross_at(const float *v, int n, int j, float level)
{
    const int h = 8;
    int a = j - h + 1 > 0 ? j - h + 1 : 0;
    int b = j + h < n - 1 ? j + h : n - 1;
    double c = (a + b) / 2.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (int k = a; k <= b; k++) {
        sy += v[k];
        sxy += (k - c) * v[k];
        sxx += (k - c) * (k - c);
    }
    double slope = sxx > 0.0 ? sxy / sxx : 0.0;
    if (slope != 0.0) {
        double t = c + (level - sy / (b - a + 1)) / slope;
        if (t >= a && t <= b)
            return t;
    }
    double d = (double)v[j + 1] - v[j];
    return d != 0.0 ? j + (level - v[j]) / d : j;
}

// Slope of crossing time against crossing number for one kind of crossing
// (rising or falling): adds its sums to sxy and sxx.
static void fit_kind(const double *tc, int m, double *sxy, double *sxx)
{
    if (m < 2)
        return;
    double mx = (m - 1) / 2.0, my = 0.0;
    for (int j = 0; j < m; j++)
        my += tc[j];
    my /= m;
    for (int j = 0; j < m; j++) {
        *sxy += (j - mx) * (tc[j] - my);
        *sxx += (j - mx) * (j - mx);
    }
}

// Largest distance of a kind's crossings from their fitted line.
static double worst_fit(const double *tc, int m, double period)
{
    if (m < 1)
        return 0.0;
    double c = 0.0;
    for (int j = 0; j < m; j++)
        c += tc[j] - j * period;
    c /= m;
    double worst = 0.0;
    for (int j = 0; j < m; j++)
        worst = fmax(worst, fabs(tc[j] - j * period - c));
    return worst;
}

// The voltage's period in samples, or 0 when it shows none. Crossings of
// the midpoint between its extremes, with a hysteresis of a quarter of the
// amplitude so that noise and harmonics near the level give one crossing;
// rising and falling crossings share the period but not the offset, so a
// level off the true mean moves neither's spacing.
double find_period(const float *v, int n, const extremes *e, crossings *cr)
{
    float amp = (e->max - e->min) / 2;
    if (!(amp >= 1.0f))
        return 0.0;
    float level = e->min + amp;
    float hi = level + amp / 4, lo = level - amp / 4;

    double *rise = cr->rise, *fall = cr->fall;
    int nr = 0, nf = 0;
    cr->nrise = cr->nfall = 0;
    int state = v[0] > level ? 1 : -1;
    for (int c = 0; c < e->count; c++) {
        // Crossings are a few a block: a chunk that can't change the state
        // is passed over as a whole.
        if (state < 0 ? e->cmax[c] <= hi : e->cmin[c] >= lo)
            continue;
        int k0 = c > 0 ? c * e->size : 1;
        int k1 = c * e->size + e->size < n ? c * e->size + e->size : n;
        for (int k = k0; k < k1; k++) {
            if (state < 0) {
                if (v[k] <= hi)
                    continue;
                int j = k - 1;
                while (j > 0 && v[j] >= level)
                    j--;
                if (v[j] < level) {
                    if (nr == maxcross)
                        return 0.0;
                    rise[nr++] = cross_at(v, n, j, level);
                }
                state = 1;
            } else {
                if (v[k] >= lo)
                    continue;
                int j = k - 1;
                while (j > 0 && v[j] <= level)
                    j--;
                if (v[j] > level) {
                    if (nf == maxcross)
                        return 0.0;
                    fall[nf++] = cross_at(v, n, j, level);
                }
                state = -1;
            }
        }
    }
    cr->nrise = nr;
    cr->nfall = nf;
    // The first crossing of each kind may have been found from a start
    // inside the hysteresis band: it is still a true crossing.
    double sxy = 0.0, sxx = 0.0;
    fit_kind(rise, nr, &sxy, &sxx);
    fit_kind(fall, nf, &sxy, &sxx);
    if (sxx <= 0.0)
        return 0.0;
    double period = sxy / sxx;
    if (!(period >= 2.0) || period > n)
        return 0.0;
    // Noise crosses at random: a period that its crossings don't keep is
    // none.
    if (worst_fit(rise, nr, period) > period / 20 || worst_fit(fall, nf, period) > period / 20)
        return 0.0;
    return period;
}

reading compute_reading(const float *v, const float *i, int n, float vfact, float curfact,
                        int pshift)
{
    reading r = {0, 0, 0, 0, 0, 0, 0};
    if (n <= 0)
        return r;
    int ps = reduce_shift(pshift, n);

    extremes e;
    find_extremes(v, n, &e);
    crossings cr;
    double period = find_period(v, n, &e, &cr);

    // Voltage sample k meets current sample k - ps: both exist from lo to hi.
    int lo = ps > 0 ? ps : 0;
    int hi = ps < 0 ? n + ps : n;
    int span = hi - lo;
    if (span <= 0)
        return r;
    double width = span;
    if (period > 0.0) {
        // Half a sample over the span is rounding, not a missing period.
        int m = (int)((span + 0.5) / period);
        if (m >= 1)
            width = fmin(m * period, (double)span);
        else
            period = 0.0;
    }
    int whole = (int)width;
    float part = (float)(width - whole);

    // Sums about a point inside each channel's range keep single precision
    // enough; a constant voltage gives exact zeros, so a silent voltage
    // reads exactly 0 W.
    float vref = e.min + (e.max - e.min) / 2;
    const float *vw = v + lo;
    const float *iw = i + lo - ps;
    float iref = iw[0];
    float sv = 0, si = 0, svv = 0, sii = 0, svi = 0;
#pragma omp simd reduction(+ : sv, si, svv, sii, svi)
    for (int k = 0; k < whole; k++) {
        float a = vw[k] - vref, b = iw[k] - iref;
        sv += a;
        si += b;
        svv += a * a;
        sii += b * b;
        svi += a * b;
    }
    if (part > 0.0f && whole < span) {
        float a = vw[whole] - vref, b = iw[whole] - iref;
        sv += part * a;
        si += part * b;
        svv += part * a * a;
        sii += part * b * b;
        svi += part * a * b;
    }

    double w = width;
    double mv = sv / w, mi = si / w;
    double cov = svi / w - mv * mi;
    double varv = fmax(svv / w - mv * mv, 0.0);
    double vari = fmax(sii / w - mi * mi, 0.0);

    r.preal = (float)(cov * vfact * curfact);
    r.power = fabsf(r.preal);
    r.vrms = (float)(sqrt(varv) * fabs(vfact));
    r.irms = (float)(sqrt(vari) * fabs(curfact));
    r.apparent = r.vrms * r.irms;
    r.pf = r.apparent > 0.0f ? fminf(r.power / r.apparent, 1.0f) : 0.0f;
    r.freq = period > 0.0 ? (float)(rate / period) : 0.0f;
    return r;
}
