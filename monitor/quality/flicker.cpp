#include "flicker.h"

#include <cmath>
#include <complex>
#include <cstring>

namespace {

// The lamp-eye weighting filter of each lamp:
// k w1 s / (s² + 2 lambda s + w1²) * (1 + s/w2) / ((1 + s/w3)(1 + s/w4)).
struct lampmodel {
    double k, lambda, f1, f2, f3, f4;
    double ref_dvv;             // sinusoidal fluctuation at 8.8 Hz that reads Pinst 1
};
const lampmodel lamp230 = {1.74802, 4.05981, 9.15494, 2.27979, 1.22535, 21.9, 0.250e-2};
const lampmodel lamp120 = {1.6357, 4.167375, 9.077169, 2.939902, 1.394468, 17.31512, 0.321e-2};

const double pi = 3.14159265358979323846;

// Analog (B0 s² + B1 s + B2) / (A0 s² + A1 s + A2) by the bilinear
// transform, its frequency f0 kept where it is.
biquad bilinear(double B0, double B1, double B2, double A0, double A1, double A2, double fd,
                double f0)
{
    double c = 2 * pi * f0 / std::tan(pi * f0 / fd);
    double c2 = c * c;
    double a0 = A0 * c2 + A1 * c + A2;
    biquad q;
    q.b0 = (B0 * c2 + B1 * c + B2) / a0;
    q.b1 = (2 * B2 - 2 * B0 * c2) / a0;
    q.b2 = (B0 * c2 - B1 * c + B2) / a0;
    q.a1 = (2 * A2 - 2 * A0 * c2) / a0;
    q.a2 = (A0 * c2 - A1 * c + A2) / a0;
    q.z1 = q.z2 = 0;
    return q;
}

inline double run(biquad &q, double x)
{
    double y = q.b0 * x + q.z1;
    q.z1 = q.b1 * x - q.a1 * y + q.z2;
    q.z2 = q.b2 * x - q.a2 * y;
    return y;
}

std::complex<double> response(const biquad &q, double w)
{
    std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2);
}

// Class of a Pinst: the float's exponent and its mantissa's top bits, so
// the classes are evenly spaced on a log scale at no cost.
int bin_of(double p)
{
    const float lo = 0x1p-20f;
    float x = (float)p;
    if (!(x > lo))
        return 0;
    if (x >= 0x1p20f)
        return FLK_BINS - 1;
    unsigned bits, base;
    std::memcpy(&bits, &x, sizeof bits);
    std::memcpy(&base, &lo, sizeof base);
    return (int)((bits >> (23 - 6)) - (base >> (23 - 6)));
}

double bin_low(int b)
{
    return std::ldexp(1.0 + (b % FLK_PER_OCTAVE) / (double)FLK_PER_OCTAVE,
                      b / FLK_PER_OCTAVE - 20);
}

}  // namespace

void flicker_init(flicker *f, double fd, int lamp, double mains_hz)
{
    std::memset(f, 0, sizeof *f);
    const lampmodel &m = lamp == 120 ? lamp120 : lamp230;
    f->fd = fd;
    f->norm_a = 1 - std::exp(-1 / (fd * 27.3));
    f->init_need = (int)(0.2 * fd);
    double wc = 2 * pi * 0.05, c = 2 * fd;
    f->hp_a = c / (c + wc);
    // The double mains frequency goes; the fluctuations to 35 Hz (42 Hz on
    // 60 Hz mains) stay.
    double fc = mains_hz > 55 ? 42 : 35, wb = 2 * pi * fc;
    for (int k = 0; k < 3; k++) {
        double zeta = std::sin(pi * (2 * k + 1) / 12);
        f->bw[k] = bilinear(0, 0, wb * wb, 1, 2 * zeta * wb, wb * wb, fd, fc);
    }
    double w1 = 2 * pi * m.f1, w2 = 2 * pi * m.f2, w3 = 2 * pi * m.f3, w4 = 2 * pi * m.f4;
    double lam = 2 * pi * m.lambda;
    f->w[0] = bilinear(0, m.k * w1, 0, 1, 2 * lam, w1 * w1, fd, 8.8);
    f->w[1] = bilinear(0, 1 / w2, 1, 1 / (w3 * w4), 1 / w3 + 1 / w4, 1, fd, 8.8);
    f->lp_a = 1 - std::exp(-1 / (fd * 0.3));

    // The scale: a sinusoidal fluctuation d at 8.8 Hz is d sin() after the
    // adaptor and the demodulator; weighted, squared and smoothed it reads
    // (d|H|)²/2 with a ripple of that times |L(17.6 Hz)|: its top is 1.
    double w = 2 * pi * 8.8 / fd;
    std::complex<double> z1 = std::polar(1.0, -w);
    std::complex<double> h = f->hp_a * (1.0 - z1) / (1.0 - f->hp_a * z1);
    for (const biquad &q : f->bw)
        h *= response(q, w);
    for (const biquad &q : f->w)
        h *= response(q, w);
    std::complex<double> z2 = std::polar(1.0, -2 * w);
    double ripple = std::abs(f->lp_a / (1.0 - (1 - f->lp_a) * z2));
    double top = m.ref_dvv * m.ref_dvv * std::norm(h) / 2 * (1 + ripple);
    f->gain = 1 / top;
    f->settle = (long)(20 * fd);
}

double flicker_step(flicker *f, double ms)
{
    if (f->init_n < f->init_need) {
        f->init_sum += ms;
        if (++f->init_n == f->init_need) {
            f->norm = f->init_sum / f->init_n;
            f->hp_x1 = 1;
        }
        return 0;
    }
    f->norm += f->norm_a * (ms - f->norm);
    double x = f->norm > 0 ? ms / f->norm : 0;
    double y = f->hp_a * (f->hp_y1 + x - f->hp_x1);
    f->hp_x1 = x;
    f->hp_y1 = y;
    for (biquad &q : f->bw)
        y = run(q, y);
    for (biquad &q : f->w)
        y = run(q, y);
    f->lp_y += f->lp_a * (y * y - f->lp_y);
    double p = f->lp_y * f->gain;
    f->pinst = p;
    if (f->settle > 0) {
        f->settle--;
        return p;
    }
    f->hist[bin_of(p)]++;
    f->nhist++;
    if (p > f->pinst_max)
        f->pinst_max = p;
    return p;
}

void flicker_break(flicker *f)
{
    f->settle = (long)(20 * f->fd);
}

void flicker_clear(flicker *f)
{
    std::memset(f->hist, 0, sizeof f->hist);
    f->nhist = 0;
    f->pinst_max = 0;
}

double flicker_percentile(const flicker *f, double pct)
{
    if (f->nhist == 0)
        return NAN;
    // From the top down to the class where pct % of the count lies above;
    // within it, linear between its edges.
    double want = f->nhist * pct / 100, above = 0;
    for (int b = FLK_BINS - 1; b >= 0; b--) {
        double n = f->hist[b];
        if (above + n >= want && n > 0) {
            double lo = b == 0 ? 0 : bin_low(b), hi = bin_low(b + 1);
            double frac = (want - above) / n;   // share of this class above the level
            return hi - frac * (hi - lo);
        }
        above += n;
    }
    return 0;
}

double flicker_pst(const flicker *f)
{
    if (f->nhist == 0)
        return NAN;
    auto p = [f](double pct) { return flicker_percentile(f, pct); };
    double p01 = p(0.1);
    double p1s = (p(0.7) + p(1) + p(1.5)) / 3;
    double p3s = (p(2.2) + p(3) + p(4)) / 3;
    double p10s = (p(6) + p(8) + p(10) + p(13) + p(17)) / 5;
    double p50s = (p(30) + p(50) + p(80)) / 3;
    return std::sqrt(0.0314 * p01 + 0.0525 * p1s + 0.0657 * p3s + 0.28 * p10s + 0.08 * p50s);
}

double flicker_plt(const double *pst, int n)
{
    if (n <= 0)
        return NAN;
    double s = 0;
    for (int k = 0; k < n; k++)
        s += pst[k] * pst[k] * pst[k];
    return std::cbrt(s / n);
}
