#include "harmonics.h"

#include <cmath>
#include <cstring>

#include <fftw3.h>

#include "crossings.h"
#include "reading.h"

// 512 points a cycle resample 45 Hz at 23040 Hz and 50 Hz at 25600 Hz:
// only what a 44100 Hz capture holds above 20.7 kHz (45 Hz) or 23 kHz
// (50 Hz and up: nothing) could fold onto the orders up to the 50th.
enum {
    ppc = 512,              // resampled points a cycle
    maxpts = harm_maxcycles * ppc,
    obins = maxpts / 2 + 4, // the second channel's spectrum starts 32-byte aligned
};

struct harm_plan {
    float *in;              // [2][maxpts]: voltage, then current, resampled
    fftwf_complex *out;     // [2][obins]: their spectra
    fftwf_plan plan[harm_maxcycles + 1];   // by cycles; both channels in one
    fftwf_plan current[harm_maxcycles + 1];    // the current's alone
};

void harm_plan_free(harm_plan *p)
{
    if (p == nullptr)
        return;
    for (int c = 1; c <= harm_maxcycles; c++) {
        if (p->plan[c] != nullptr)
            fftwf_destroy_plan(p->plan[c]);
        if (p->current[c] != nullptr)
            fftwf_destroy_plan(p->current[c]);
    }
    fftwf_free(p->in);
    fftwf_free(p->out);
    delete p;
}

harm_plan *harm_plan_make(void)
{
    harm_plan *p = new harm_plan();
    p->in = fftwf_alloc_real(2 * maxpts);
    p->out = fftwf_alloc_complex(2 * obins);
    if (p->in == nullptr || p->out == nullptr) {
        harm_plan_free(p);
        return nullptr;
    }
    for (int c = 1; c <= harm_maxcycles; c++) {
        int len = c * ppc;
        // Estimated plans: measured ones ran no faster at these sizes, and
        // measuring costs time at every start.
        p->plan[c] = fftwf_plan_many_dft_r2c(1, &len, 2, p->in, nullptr, 1, maxpts, p->out,
                                             nullptr, 1, obins, FFTW_ESTIMATE);
        // The current's alone, where the pair's plan puts it: the same
        // transform, the same spectrum.
        p->current[c] = fftwf_plan_many_dft_r2c(1, &len, 1, p->in + maxpts, nullptr, 1, maxpts,
                                                p->out + obins, nullptr, 1, obins, FFTW_ESTIMATE);
        if (p->plan[c] == nullptr || p->current[c] == nullptr) {
            harm_plan_free(p);
            return nullptr;
        }
    }
    return p;
}

// One point from the four samples around it, x[j-1..j+2], at j + f: the
// cubic through them (Lagrange) in Horner form.
static inline float cubic(const float *x, int j, float f)
{
    float a = x[j - 1], b = x[j], c = x[j + 1], d = x[j + 2];
    float c1 = c - a * (1.0f / 3) - b * 0.5f - d * (1.0f / 6);
    float c2 = (a + c) * 0.5f - b;
    float c3 = (d - a) * (1.0f / 6) + (b - c) * 0.5f;
    return ((c3 * f + c2) * f + c1) * f + b;
}

// Point k of both channels at position pos, from the four samples around
// sample j.
static inline void point(const float *x, const float *y, double pos, int j, int k, float *dx,
                         float *dy)
{
    float f = (float)(pos - j);
    dx[k] = cubic(x, j, f);
    dy[k] = cubic(y, j, f);
}

// m points of both channels from position t0 in steps of step, by the
// cubic through the four samples around each (the ones nearest inside the
// block at its ends): it loses at most 0.07 % of a tone up to the 50th
// order of 65 Hz (measured on pure tones). The positions are shared, so both channels take them in one pass.
// With AVX2 where the processor has it: its gathers take the four samples
// of eight points at once. The same operations in every lane (no fused
// multiply-add), so the points are the same to the bit.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
static void resample(const float *x, const float *y, int n, double t0, double step, int m,
                     float *dx, float *dy)
{
    // Points k0 to k1 - 1 have two samples on either side: that loop
    // vectorises. The few at the ends take the block's first or last four.
    int k0 = 0, k1 = m;
    while (k0 < m && t0 + k0 * step < 1.0)
        k0++;
    while (k1 > k0 && t0 + (k1 - 1) * step >= n - 2.0)
        k1--;
    for (int k = 0; k < k0; k++)
        point(x, y, t0 + k * step, 1, k, dx, dy);
#pragma omp simd
    for (int k = k0; k < k1; k++) {
        double pos = t0 + k * step;
        point(x, y, pos, (int)pos, k, dx, dy);
    }
    for (int k = k1; k < m; k++)
        point(x, y, t0 + k * step, n - 3, k, dx, dy);
}

// As resample, one channel alone: its points are those resample gives it.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
static void resample_one(const float *y, int n, double t0, double step, int m, float *dy)
{
    int k0 = 0, k1 = m;
    while (k0 < m && t0 + k0 * step < 1.0)
        k0++;
    while (k1 > k0 && t0 + (k1 - 1) * step >= n - 2.0)
        k1--;
    for (int k = 0; k < k0; k++)
        dy[k] = cubic(y, 1, (float)(t0 + k * step - 1));
#pragma omp simd
    for (int k = k0; k < k1; k++) {
        double pos = t0 + k * step;
        int j = (int)pos;
        dy[k] = cubic(y, j, (float)(pos - j));
    }
    for (int k = k1; k < m; k++)
        dy[k] = cubic(y, n - 3, (float)(t0 + k * step - (n - 3)));
}

// One channel's orders from its spectrum (m points, cycles a window), in
// counts RMS; false when its fundamental is under half a count.
static bool orders(const fftwf_complex *s, int m, int cycles, float *rms)
{
    // A real sine of amplitude A gives |X| = A m / 2: RMS = |X| sqrt 2 / m.
    const double scale = 2.0 / ((double)m * m);
    // With fewer than three cycles the bins beside a harmonic are shared
    // with the next one (two cycles) or are the next one (one cycle).
    int side = cycles >= 3 ? 1 : 0;
    for (int h = 1; h <= NHARM; h++) {
        int b = h * cycles;
        double sum = 0.0;
        for (int k = b - side; k <= b + side; k++)
            sum += (double)s[k][0] * s[k][0] + (double)s[k][1] * s[k][1];
        rms[h - 1] = (float)std::sqrt(sum * scale);
    }
    return rms[0] >= 0.5f;
}

// Orders 2..50 over the fundamental, in %.
static float thd(const float *rms)
{
    double sum = 0.0;
    for (int h = 1; h < NHARM; h++)
        sum += (double)rms[h] * rms[h];
    return (float)(100.0 * std::sqrt(sum) / rms[0]);
}

void harm_span(harm_plan *p, const float *v, const float *i, int n, double t0, double t1,
               int cycles, float vfact, float curfact, harmonics *out)
{
    std::memset(out, 0, sizeof *out);
    // Beyond the block by less than a resampling step is still the block:
    // the last point taken lies a step before t1.
    // (Rounding in the caller's sums may put the ends a hair outside.)
    if (p == nullptr || n < 4 || cycles < 1 || cycles > harm_maxcycles || !(t0 >= -1e-6) ||
        !(t1 > t0) || t1 - (t1 - t0) / (cycles * ppc) > n - 1 + 1e-6)
        return;

    int m = cycles * ppc;
    double step = (t1 - t0) / m;
    if (v != nullptr) {
        resample(v, i, n, t0, step, m, p->in, p->in + maxpts);
        fftwf_execute(p->plan[cycles]);
    } else {
        resample_one(i, n, t0, step, m, p->in + maxpts);
        fftwf_execute(p->current[cycles]);
    }
    const fftwf_complex *sv = p->out, *si = p->out + obins;

    bool vf = orders(sv, m, cycles, out->v), cf = orders(si, m, cycles, out->i);
    if (vf)
        out->vthd = thd(out->v);
    else
        out->v[0] = 0.0f;
    if (cf)
        out->ithd = thd(out->i);
    else
        out->i[0] = 0.0f;
    for (int h = 0; h < NHARM; h++) {
        out->v[h] *= std::fabs(vfact);
        out->i[h] *= std::fabs(curfact);
    }
    if (vf && cf && vfact != 0.0f && curfact != 0.0f) {
        // cos of the angle between the fundamentals, the factors' signs
        // included: a current read the other way round gives a negative one.
        const float *a = sv[cycles], *b = si[cycles];
        double re = (double)a[0] * b[0] + (double)a[1] * b[1];
        double mag = std::hypot(a[0], a[1]) * std::hypot(b[0], b[1]);
        double sign = (vfact < 0) != (curfact < 0) ? -1.0 : 1.0;
        out->dpf = mag > 0.0 ? (float)(sign * re / mag) : 0.0f;
    }
    out->cycles = cycles;
}

// The fitted crossing of one kind at or after lo, and the whole cycles from
// it that end by end.
static int fit_from(const double *tc, int m, double period, double lo, double end, double *t0)
{
    if (m < 1)
        return 0;
    double c = 0.0;
    for (int j = 0; j < m; j++)
        c += tc[j] - j * period;
    c /= m;
    *t0 = c + std::ceil((lo - c) / period) * period;
    return (int)std::floor((end - *t0) / period);
}

void harm_block(harm_plan *p, const float *v, const float *i, int n, float vfact, float curfact,
                int pshift, harmonics *out)
{
    std::memset(out, 0, sizeof *out);
    if (n < 4)
        return;
    int ps = reduce_shift(pshift, n);
    extremes e;
    find_extremes(v, n, &e);
    crossings cr;
    double period = find_period(v, n, &e, &cr);
    if (!(period > 0.0))
        return;

    // Voltage sample k meets current sample k - ps: both exist from lo to
    // hi. The span's last resampled point must lie inside that.
    int lo = ps > 0 ? ps : 0;
    int hi = ps < 0 ? n + ps : n;
    double end = hi - 1 + period / ppc;
    // On the line fitted through each kind's crossings, the start that
    // leaves the most whole cycles.
    double tr = 0.0, tf = 0.0;
    int mr = fit_from(cr.rise, cr.nrise, period, lo, end, &tr);
    int mf = fit_from(cr.fall, cr.nfall, period, lo, end, &tf);
    double t0 = mr >= mf ? tr : tf;
    int fit = mr >= mf ? mr : mf;

    int want = (int)std::lround(0.2 * rate / period);
    int cycles = want < fit ? want : fit;
    if (cycles > harm_maxcycles)
        cycles = harm_maxcycles;
    if (cycles < 1)
        return;
    harm_span(p, v + lo, i + lo - ps, hi - lo, t0 - lo, t0 - lo + cycles * period, cycles, vfact,
              curfact, out);
}
