#include "check.h"

#include <cmath>
#include <cstdio>

#include "calib.h"
#include "reading.h"
#include "sampleunit.h"

const char *const check_names[2] = {"voltage (left)", "current (right)"};
const double weak_pct = 5;

// The peak a weak channel is advised to grow to: headroom left for a
// surge and for the level's steps.
const double target_pct = 70;
// The most a current channel's burden may grow by: the probe's CT
// (100 A : 50 mA) at its rated current must keep the burden's peak under
// the 5 V protection diode across it, 5 / (0.05 × 1.414) = 70 ohm, 1.8
// times the probe's 39 ohm (docs/probe.md works it out). More gain than
// that comes from more turns of the conductor through the CT, which
// leaves the CT's rated current and the burden's voltage alone.
const double burden_growth_max = 1.8;
// Below this a channel carries nothing but the card's own noise floor.
const double silent_pct = 0.05;
// A current whose fundamental holds less of its RMS than this is noise
// (a switched-mode load still keeps well over half at the fundamental).
const double noise_share = 0.5;

static const double fullscale = counts_full_scale;
// A full-scale sine's RMS: the base of the RMS figure, so that a sine
// reads the same as its peak and a line input's "full scale" in V RMS
// (a sine's) is the volts measured × 100 / the RMS figure.
static const double fullscale_sine_rms = fullscale / M_SQRT2;

// The RMS at frequency f over the largest whole number of its periods,
// as a share of the RMS over the same span, both about the span's mean.
static double fundamental_share(const float *x, int n, double f)
{
    int periods = (int)(n * f / 44100.0);
    if (periods < 1)
        return -1;
    int span = (int)lround(periods * 44100.0 / f);
    span = span > n ? n : span;
    double mean = 0;
    for (int k = 0; k < span; k++)
        mean += x[k];
    mean /= span;
    double a = 0, b = 0, sq = 0, w = 2 * M_PI * f / 44100.0;
    for (int k = 0; k < span; k++) {
        double d = x[k] - mean;
        a += d * cos(w * k);
        b += d * sin(w * k);
        sq += d * d;
    }
    if (sq <= 0)
        return -1;
    // The sinusoid's RMS is its amplitude 2|X|/span over the square root of 2.
    double fund = sqrt(2.0) * sqrt(a * a + b * b) / span;
    return fund / sqrt(sq / span);
}

chan_level measure_channel(const float *x, int n, double vfreq)
{
    chan_level c = {};
    if (n < 1)
        return c;
    // The peak is taken from the middle of the range, where the ends that
    // clip are measured from; a block's own mean is off by the part period
    // it holds.
    double peak = 0;
    for (int k = 0; k < n; k++) {
        c.clipped += x[k] <= 0.0f || x[k] >= 65535.0f;
        double d = fabs(x[k] - fullscale);
        peak = d > peak ? d : peak;
    }
    c.peak = 100 * peak / fullscale;
    // The RMS and the frequency as the readings find them: about the mean
    // over whole periods of the channel's own signal.
    reading r = compute_reading(x, x, n, 1.0f, 1.0f, 0);
    c.rms = 100 * r.vrms / fullscale_sine_rms;
    c.freq = r.freq >= mains_min && r.freq <= mains_max ? r.freq : 0;
    c.share = vfreq > 0 ? fundamental_share(x, n, vfreq) : -1;
    return c;
}

const char *const check_legend =
    "Peak: % of full scale (32768).\n"
    "RMS: % of a full-scale sine's RMS (23170), so a sine reads alike in both.";

std::string level_line(const char *name, const chan_level &c, bool bar)
{
    char head[32], meter[40] = "", freq[24];
    snprintf(head, sizeof head, "%s:", name);
    if (bar) {
        // 20 cells of 5 % each; a clipped channel fills them with '!'.
        int cells = (int)lround(c.peak / 5);
        cells = cells > 20 ? 20 : cells;
        meter[0] = '[';
        for (int k = 0; k < 20; k++)
            meter[k + 1] = k < cells ? (c.clipped ? '!' : '#') : ' ';
        meter[21] = ']';
        meter[22] = ' ';
        meter[23] = '\0';
    }
    if (c.freq > 0)
        snprintf(freq, sizeof freq, "%.2f Hz", c.freq);
    else
        snprintf(freq, sizeof freq, "no frequency");
    char line[160];
    snprintf(line, sizeof line, "%-17s%speak %5.1f %%  RMS %5.1f %%  %s", head, meter, c.peak,
             c.rms, freq);
    return line;
}

std::string growth_advice(const char *name, double peak, const char *gain, bool current)
{
    char line[480];
    double grow = floor(target_pct / peak);
    if (!current || grow <= burden_growth_max)
        snprintf(line, sizeof line, "  %s: uses only %.1f %% of the range: %s%s could grow %.0f times\n",
                 name, peak, gain, current ? " or the burden resistor" : "", grow);
    else
        snprintf(line, sizeof line,
                 "  %s: uses only %.1f %% of the range: %s could grow %.0f times, the burden "
                 "resistor at most %.1f times (the CT's rated current must keep its voltage "
                 "under the input's protection); beyond that, lead the conductor through the "
                 "CT up to %.0f times (a smaller largest current by as much)\n",
                 name, peak, gain, grow, burden_growth_max, grow);
    return line;
}

static std::string weak_line(const char *name, const chan_level &c, bool current)
{
    if (c.peak < silent_pct) {
        char line[320];
        snprintf(line, sizeof line,
                 "  %s: no signal: check the probe's plug and that the line input is the "
                 "recording source\n",
                 name);
        return line;
    }
    return growth_advice(name, c.peak, "the level", current);
}

std::string level_advice(const chan_level &v, const chan_level &i)
{
    std::string out;
    const chan_level *ch[2] = {&v, &i};
    for (int k = 0; k < 2; k++) {
        char line[320];
        if (ch[k]->clipped > 0) {
            snprintf(line, sizeof line,
                     "  %s: clips (%d samples at the ends of the range): turn the level "
                     "down%s\n",
                     check_names[k], ch[k]->clipped,
                     k == 1 ? " or use a smaller burden resistor" : "");
            out += line;
        } else if (ch[k]->peak < weak_pct) {
            out += weak_line(check_names[k], *ch[k], k == 1);
        }
    }
    if (v.freq == 0 && v.peak >= silent_pct)
        out += "  voltage (left): no mains frequency in 45-65 Hz: check that the probe's "
               "voltage output goes to the left channel\n";
    if (v.freq > 0 && i.peak >= silent_pct && i.clipped == 0 && i.share >= 0 &&
        i.share < noise_share) {
        char line[320];
        snprintf(line, sizeof line,
                 "  current (right): looks like noise (%.0f %% of it at the mains "
                 "frequency): is a load on, and the probe around one wire?\n",
                 100 * i.share);
        out += line;
    }
    return out;
}
