#include "circcal.h"

#include <cmath>
#include <cstdio>

#include "calib.h"
#include "circuits.h"
#include "crossings.h"
#include "sampleunit.h"

const double max_correction = 20;

// The ends of the range: S16's largest sample, left-justified, is
// 32767/32768 of full scale; every wider format reaches past it.
static const double clip_level = (counts_full_scale - 1) / counts_full_scale;
static const double rms_min = 0.01;   // 1 % of full scale, as the stereo calibration

std::vector<double> channel_of(const int32_t *frames, long n, int channels, int ch)
{
    std::vector<double> out((size_t)(n > 0 ? n : 0));
    for (long k = 0; k < n; k++)
        out[(size_t)k] = sample_full_scale(frames[k * channels + ch]);
    return out;
}

static double mean_of(const double *x, long n)
{
    double s = 0;
    for (long k = 0; k < n; k++)
        s += x[k];
    return n > 0 ? s / n : 0;
}

static double rms_of(const double *x, long n)
{
    double m = mean_of(x, n), s = 0;
    for (long k = 0; k < n; k++)
        s += (x[k] - m) * (x[k] - m);
    return n > 0 ? sqrt(s / n) : 0;
}

double mains_freq(const double *x, long n, double rate)
{
    if (n < 3)
        return 0;
    double m = mean_of(x, n);
    double h = 0.1 * rms_of(x, n);   // hysteresis: noise on a crossing counts once
    if (h <= 0)
        return 0;
    rising r;
    r.prev = x[0] - m;
    r.armed = r.prev < -h;
    double first = -1, last = -1;
    long count = 0;
    for (long k = 1; k < n; k++) {
        double at;
        if (rising_step(&r, x[k] - m, h, &at)) {
            double t = (k - 1) + at;
            if (count == 0)
                first = t;
            last = t;
            count++;
            rising_take(&r);
        }
    }
    if (count < 2 || last <= first)
        return 0;
    double f = (count - 1) * rate / (last - first);
    return f >= mains_min && f <= mains_max ? f : 0;
}

long whole_periods(long n, double freq, double rate)
{
    if (freq <= 0)
        return n;
    long periods = (long)(n * freq / rate);
    if (periods < 1)
        return n;
    long span = lround(periods * rate / freq);
    return span > n ? n : span;
}

double fundamental_phase(const double *x, long span, double freq, double rate)
{
    double m = mean_of(x, span), a = 0, b = 0, w = 2 * M_PI * freq / rate;
    for (long k = 0; k < span; k++) {
        a += (x[k] - m) * cos(w * k);
        b += (x[k] - m) * sin(w * k);
    }
    return atan2(-b, a);
}

std::vector<double> delayed(const double *x, long n, double d, long *first)
{
    *first = d > 0 ? (long)ceil(d) : 0;
    std::vector<double> out;
    for (long k = *first; k < n; k++) {
        double t = k - d;
        if (t > n - 1)
            break;
        long j = (long)floor(t);
        double f = t - j;
        out.push_back(f > 0 ? x[j] * (1 - f) + x[j + 1] * f : x[j]);
    }
    return out;
}

double current_lead(const double *v, const double *i, long span, double freq, double rate,
                    bool *reversed)
{
    double d = fundamental_phase(i, span, freq, rate) - fundamental_phase(v, span, freq, rate);
    d = remainder(d, 2 * M_PI);
    *reversed = fabs(d) > M_PI / 2;
    if (*reversed)
        d -= d > 0 ? M_PI : -M_PI;
    return d / (2 * M_PI * freq / rate);
}

// The power factor of v against i over whole periods of freq, means
// removed; sign -1 turns the current round.
static double power_factor(const double *v, const double *i, long n, double freq, double rate,
                           double sign)
{
    long span = whole_periods(n, freq, rate);
    double mv = mean_of(v, span), mi = mean_of(i, span), p = 0, sv = 0, si = 0;
    for (long k = 0; k < span; k++) {
        p += (v[k] - mv) * (i[k] - mi);
        sv += (v[k] - mv) * (v[k] - mv);
        si += (i[k] - mi) * (i[k] - mi);
    }
    return sv > 0 && si > 0 ? sign * p / sqrt(sv * si) : 0;
}

static int clipped(const double *x, long n)
{
    int c = 0;
    for (long k = 0; k < n; k++)
        c += x[k] >= clip_level || x[k] <= -1;
    return c;
}

input_block analyse_input(const double *v, const double *i, long n, double rate)
{
    input_block b = {};
    b.vclip = clipped(v, n);
    b.iclip = clipped(i, n);
    b.freq = mains_freq(v, n, rate);
    long span = whole_periods(n, b.freq, rate);
    b.vrms = rms_of(v, span);
    b.irms = rms_of(i, span);
    if (b.freq == 0)
        return b;
    b.lead = current_lead(v, i, span, b.freq, rate, &b.reversed);
    b.pf0 = fabs(power_factor(v, i, n, b.freq, rate, 1));
    long first;
    std::vector<double> id = delayed(i, n, b.lead, &first);
    b.pf = power_factor(v + first, id.data(), (long)id.size(), b.freq, rate, b.reversed ? -1 : 1);
    return b;
}

static double spread(const input_block *b, int nb, double input_block::*field, double *mean)
{
    double lo = b[0].*field, hi = lo, sum = 0;
    for (int k = 0; k < nb; k++) {
        lo = fmin(lo, b[k].*field);
        hi = fmax(hi, b[k].*field);
        sum += b[k].*field;
    }
    *mean = sum / nb;
    return *mean > 0 ? (hi - lo) / *mean : 0;
}

// Every block must hold an unclipped voltage, and with a known current an
// unclipped current, of a useful level, and a mains frequency.
static int check_blocks(const input_block *b, int nblocks, bool current, const char *vname,
                        const char *iname, char *msg, size_t msglen)
{
    for (int k = 0; k < nblocks; k++) {
        const char *name = b[k].vclip ? vname : current && b[k].iclip ? iname : nullptr;
        if (name != nullptr) {
            snprintf(msg, msglen,
                     "%s is clipped (samples at the ends of the range): turn its input gain "
                     "down%s",
                     name, name == iname ? " or use a smaller burden resistor" : "");
            return TK_LEVEL;
        }
        name = b[k].vrms < rms_min ? vname : current && b[k].irms < rms_min ? iname : nullptr;
        if (name != nullptr) {
            snprintf(msg, msglen,
                     "%s is too weak (RMS under 1.4 %% of a full-scale sine's): turn its input "
                     "gain up and check its plug%s",
                     name, name == iname ? ", and that the load is on" : "");
            return TK_LEVEL;
        }
        if (b[k].freq == 0) {
            snprintf(msg, msglen,
                     "no mains frequency in 45-65 Hz on %s: check that the voltage adapter goes "
                     "to that input",
                     vname);
            return TK_NOMAINS;
        }
    }
    return TK_OK;
}

int calibrate_input(const input_block *b, int nblocks, double volts, double amps, double rate,
                    int mains_hz, const char *vname, const char *iname, input_cal *c, char *msg,
                    size_t msglen)
{
    *c = input_cal();
    if (nblocks < 1) {
        snprintf(msg, msglen, "no blocks were captured");
        return TK_CAPTURE;
    }
    bool current = amps > 0;
    int st = check_blocks(b, nblocks, current, vname, iname, msg, msglen);
    if (st != TK_OK)
        return st;
    c->vspread = spread(b, nblocks, &input_block::vrms, &c->vrms);
    c->ispread = spread(b, nblocks, &input_block::irms, &c->irms);
    double f = 0, lead = 0, pf0 = 0, pf = 0;
    int rev = 0;
    for (int k = 0; k < nblocks; k++) {
        f += b[k].freq;
        lead += b[k].lead;
        pf0 += b[k].pf0;
        pf += b[k].pf;
        rev += b[k].reversed;
    }
    c->freq = f / nblocks;
    c->lead = lead / nblocks;
    c->pf0 = pf0 / nblocks;
    c->pf = pf / nblocks;
    c->reversed = rev * 2 > nblocks;
    c->phase = samples_to_phase(c->lead, rate, mains_hz);
    c->vfactor = volts / c->vrms;
    if (c->vspread > spread_max || (current && c->ispread > spread_max)) {
        bool v = c->vspread > spread_max;
        snprintf(msg, msglen,
                 "the readings disagree: the RMS of %s varies by %.2f %% between blocks (more "
                 "than 1 %%): use a load that draws a steady current (a kettle, a heater, an "
                 "incandescent lamp; no thermostat, motor or dimmer) on a steady supply",
                 v ? vname : iname, 100 * (v ? c->vspread : c->ispread));
        return TK_UNSTEADY;
    }
    if (!current)
        return TK_OK;
    if (rev != 0 && rev != nblocks) {
        snprintf(msg, msglen,
                 "the load is not resistive: the current on %s runs now with, now against the "
                 "voltage: use a kettle, a heater or an incandescent lamp",
                 iname);
        return TK_NOTRESISTIVE;
    }
    if (c->pf < pf_min || fabs(c->phase) > max_correction) {
        snprintf(msg, msglen,
                 "the load is not resistive: power factor %.3f after a correction of %.2f "
                 "samples (%.2f degrees; under 0.98, or beyond %g degrees) on %s: use a kettle, "
                 "a heater or an incandescent lamp",
                 c->pf, c->lead, c->phase, max_correction, iname);
        return TK_NOTRESISTIVE;
    }
    c->factor = amps / c->irms;
    return TK_OK;
}

chan_level measure_input(const double *x, long n, double rate, double vfreq)
{
    chan_level c = {};
    if (n < 1)
        return c;
    double peak = 0;
    for (long k = 0; k < n; k++)
        peak = fmax(peak, fabs(x[k]));
    c.clipped = clipped(x, n);
    c.peak = 100 * peak;
    c.freq = mains_freq(x, n, rate);
    // RMS as a share of a full-scale sine's, as the stereo check shows it.
    c.rms = 100 * M_SQRT2 * rms_of(x, whole_periods(n, c.freq, rate));
    c.share = -1;
    if (vfreq > 0) {
        // The RMS at vfreq over its whole periods as a share of the RMS.
        long span = whole_periods(n, vfreq, rate);
        double m = mean_of(x, span), a = 0, b = 0, sq = 0, w = 2 * M_PI * vfreq / rate;
        for (long k = 0; k < span; k++) {
            double d = x[k] - m;
            a += d * cos(w * k);
            b += d * sin(w * k);
            sq += d * d;
        }
        if (sq > 0)
            c.share = sqrt(2.0) * sqrt(a * a + b * b) / span / sqrt(sq / span);
    }
    return c;
}

std::string input_advice(const char *name, const chan_level &c, bool voltage, int input)
{
    char line[320];
    std::string out;
    if (c.clipped > 0) {
        snprintf(line, sizeof line,
                 "  %s: clips (%d samples at the ends of the range): turn its input gain "
                 "down%s\n",
                 name, c.clipped, voltage ? "" : " or use a smaller burden resistor");
        out += line;
    } else if (c.peak < silent_pct) {
        snprintf(line, sizeof line, "  %s: no signal: check the plug of input %d%s\n", name,
                 input, voltage ? "" : " and that a load is on");
        out += line;
    } else if (c.peak < weak_pct) {
        out += growth_advice(name, c.peak, "its input gain", !voltage);
    }
    if (voltage && c.freq == 0 && c.peak >= silent_pct) {
        snprintf(line, sizeof line,
                 "  %s: no mains frequency in 45-65 Hz: check that the voltage adapter goes to "
                 "input %d\n",
                 name, input);
        out += line;
    }
    if (!voltage && c.peak >= silent_pct && c.clipped == 0 && c.share >= 0 &&
        c.share < noise_share) {
        snprintf(line, sizeof line,
                 "  %s: looks like noise (%.0f %% of it at the mains frequency): is a load on, "
                 "and the CT around one wire?\n",
                 name, 100 * c.share);
        out += line;
    }
    return out;
}
