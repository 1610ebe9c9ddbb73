/*
 * Estimates how much of the voltage leaks into a current input while no current flows, and how
 * much noise is left. Each block is reduced to running sums in a zero_acc, so any number of blocks
 * can be added before zero_result solves them once for two shares of the voltage and the residual.
 * The accumulator is the only state, and it must start zeroed. The remaining functions turn the
 * fitted figures into decibels and lines of text.
 */
#include "zero.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "calib.h"
#include "circcal.h"

namespace {

// A pickup more than this share of the voltage is a load, not a card's
// crosstalk (-60 dB, worse than any card's); a floor above it a signal.
const double max_pickup = 1e-3, max_floor = 1e-3;

}  // namespace

// May be called repeatedly on one accumulator. Clipped samples are counted even in a block that
// then proves to have no mains.
void zero_add(zero_acc *a, const double *v, const double *i, long n, double rate, int mains_hz)
{
    if (n < 3)
        return;
    double mv = 0, mi = 0;
    for (long k = 0; k < n; k++) {
        mv += v[k];
        mi += i[k];
        if (std::fabs(v[k]) >= 0.99997 || std::fabs(i[k]) >= 0.99997)
            a->clipped++;
    }
    // The mean is taken out per block, because a constant offset in the current would otherwise
    // add to ii and read as noise.
    mv /= n;
    mi /= n;
    std::vector<double> vc(v, v + n), ic(i, i + n);
    for (long k = 0; k < n; k++) {
        vc[k] -= mv;
        ic[k] -= mi;
    }
    a->blocks++;
    double f = mains_freq(vc.data(), n, rate);
    if (f <= 0) {
        a->nomains++;
        return;
    }
    a->freq_sum += f;
    // The centred difference reads one sample either side, so the span is sought in n - 2 samples
    // and the loop starts at 1.
    long span = whole_periods(n - 2, f, rate);
    // The voltage a quarter cycle ahead, as the meter forms it: the
    // centred difference over 2 sin(w) of the nominal cycle.
    double s2 = 2 * std::sin(2 * M_PI * (mains_hz > 0 ? mains_hz : 50) / rate);
    for (long k = 1; k <= span; k++) {
        double x = vc[k], q = (vc[k + 1] - vc[k - 1]) / s2, y = ic[k];
        a->vv += x * x;
        a->vq += x * q;
        a->qq += q * q;
        a->vi += x * y;
        a->qi += q * y;
        a->ii += y * y;
        a->n += 1;
    }
    // Each odd order against the voltage's fundamental: in phase with
    // sin(h theta), a quarter cycle ahead with cos(h theta).
    double ph = fundamental_phase(vc.data() + 1, span, f, rate);
    // The angle is tied to this block's own voltage, so blocks that start anywhere in the cycle
    // still add up in step.
    double w = 2 * M_PI * f / rate;
    for (long k = 0; k < span; k++) {
        double th = w * k + ph + M_PI / 2;   // v ~ a sin(th) where x ~ a cos(w k + ph)
        for (int h = 0; h < ZERO_NH; h++) {
            int o = 2 * h + 1;
            a->hc[h] += ic[k + 1] * std::sin(o * th);
            a->hs[h] += ic[k + 1] * std::cos(o * th);
        }
    }
    a->hn += span;
}

double zero_db(double x)
{
    return x > 0 ? 20 * std::log10(x) : -200;
}

// The figures are zeroed first and stay zero on TK_LEVEL and TK_NOMAINS, but are filled in on
// TK_LOAD, so a caller can still show them.
int zero_result(const zero_acc &a, const char *name, zero_fit *z, char *msg, size_t msglen)
{
    *z = zero_fit();
    if (a.clipped > 0) {
        snprintf(msg, msglen,
                 "%s: %d samples at full scale: with no current flowing nothing should clip "
                 "(turn the gain down)",
                 name, a.clipped);
        return TK_LEVEL;
    }
    // Up to half the blocks may lack mains: of 60, 30 pass and 31 are refused. This also keeps the
    // divisor of freq_sum above zero.
    if (a.blocks == 0 || a.nomains * 2 > a.blocks || a.n < 3) {
        snprintf(msg, msglen,
                 "%s: no mains on its voltage: the zero step needs the voltage on", name);
        return TK_NOMAINS;
    }
    double det = a.vv * a.qq - a.vq * a.vq;
    // Written as a negation so that a NaN is refused along with zero.
    if (!(det > 0)) {
        snprintf(msg, msglen, "%s: no mains on its voltage: the zero step needs the voltage on",
                 name);
        return TK_NOMAINS;
    }
    // Solves the two normal equations by Cramer's rule. With vv = qq = 4, vq = 0, vi = 0.002 and
    // qi = 0, pickup is 0.002 * 4 / 16 = 0.0005, about -66 dB and under the limit.
    z->pickup = (a.vi * a.qq - a.qi * a.vq) / det;
    z->pickup_q = (a.qi * a.vv - a.vi * a.vq) / det;
    // At the least squares solution this is the sum of squared residuals; rounding can take it
    // just below zero, hence the clamp before the root.
    double rest = a.ii - z->pickup * a.vi - z->pickup_q * a.qi;
    z->noise = std::sqrt((rest > 0 ? rest : 0) / a.n);
    z->freq = a.freq_sum / (a.blocks - a.nomains);
    for (int h = 0; h < ZERO_NH; h++) {
        // A sine squared averages one half, so twice the mean product gives the amplitude. The
        // sign is kept: negative means opposite phase.
        z->h_in[h] = 2 * a.hc[h] / a.hn;
        z->h_q[h] = 2 * a.hs[h] / a.hn;
    }
    double share = std::hypot(z->pickup, z->pickup_q);
    if (share > max_pickup || z->noise > max_floor) {
        snprintf(msg, msglen,
                 "%s: a current flows (%.1f dB of its voltage in step with it, a floor of "
                 "%.1f dB of full scale): switch the load off or take the CT off its "
                 "conductor, and run the zero step again",
                 name, zero_db(share), zero_db(z->noise));
        return TK_LOAD;
    }
    return TK_OK;
}

std::string zero_check_line(const char *name, const zero_fit &now, double vpeak, bool recorded,
                            double pickup, double pickup_q, double noise, double start)
{
    char b[512];
    // Digital silence has no floor to tell.
    auto db = [](double x) {
        // The -200 that zero_db gives for zero falls under the -150 cut, so an unfitted result
        // prints as none.
        char t[32];
        snprintf(t, sizeof t, "%6.1f dB", zero_db(x));
        return zero_db(x) < -150 ? std::string("  none  ") : std::string(t);
    };
    // The share times the voltage's peak gives the copy's peak: 0.0005 of a voltage peaking at 0.5
    // is 0.00025, about -72 dB.
    int n = snprintf(b, sizeof b, "%-16s floor %s  voltage's copy %s of full scale",
                     (std::string(name) + ":").c_str(), db(now.noise).c_str(),
                     db(std::hypot(now.pickup, now.pickup_q) * vpeak).c_str());
    if (recorded && start >= 0)
        snprintf(b + n, sizeof b - (size_t)n,
                 "; zero step %.1f dB, %.1f dB of its voltage, starts at %.4g A", zero_db(noise),
                 zero_db(std::hypot(pickup, pickup_q)), start);
    else if (recorded)
        snprintf(b + n, sizeof b - (size_t)n, "; zero step %.1f dB, %.1f dB of its voltage",
                 zero_db(noise), zero_db(std::hypot(pickup, pickup_q)));
    else
        snprintf(b + n, sizeof b - (size_t)n, "; no zero step");
    return std::string(b) + "\n";
}

std::string zero_missing(const std::string &names, const char *how)
{
    return "  no zero step for " + names +
           ": what an input picks up of its voltage reads as power; with the voltage on and "
           "no current flowing, as now, run " + how + "\n";
}

std::string zero_advice(const char *name, const zero_fit &now, double start, double rating)
{
    char b[512];
    std::string out;
    // A good 16-bit input is near -90 dB; -70 dB lifts the starting current tenfold.
    if (now.noise > std::pow(10.0, -70 / 20.0)) {
        snprintf(b, sizeof b,
                 "  %s: a noise floor of %.1f dB of full scale is high (a good input has about "
                 "-90 dB): look for hum on its lead or a loose plug\n",
                 name, zero_db(now.noise));
        out += b;
    }
    // A rating of 100 A puts the limit at 0.04 A. An unknown start, below zero, never passes it.
    if (rating > 0 && start > 4e-4 * rating) {
        snprintf(b, sizeof b,
                 "  %s: its starting current %.4g A is above 0.4 %% of a tenth of its rating "
                 "(%.4g A): a quieter input, or a CT of a lower rating\n",
                 name, start, 4e-4 * rating);
        out += b;
    }
    return out;
}
