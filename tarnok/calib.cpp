#include "calib.h"

#include <cstdio>

#include "sampleunit.h"

// 1 % of full scale: 1.4 % of a full-scale sine's RMS, as --check shows it.
const double fullscale_rms_min = 0.01 * counts_full_scale;
const double mains_min = 45, mains_max = 65;
const double spread_max = 0.01;
const double pf_min = 0.98;

static int clipped(const float *a, int n)
{
    int count = 0;
    for (int k = 0; k < n; k++)
        if (a[k] <= 0.0f || a[k] >= 65535.0f)
            count++;
    return count;
}

void scan_block(const float *v, const float *i, int n, block_scan *out)
{
    out->vclip = clipped(v, n);
    out->iclip = clipped(i, n);
    for (int lag = -MAXLAG; lag <= MAXLAG; lag++)
        out->at[lag + MAXLAG] = compute_reading(v, i, n, 1.0f, 1.0f, lag);
}

int check_block(const block_scan &b, const char *level, char *msg, size_t msglen)
{
    const reading &r = b.at[MAXLAG];
    if (b.vclip > 0 || b.iclip > 0) {
        const char *which = b.vclip > 0 && b.iclip > 0 ? "voltage and current channels are"
                            : b.vclip > 0              ? "voltage channel is"
                                                       : "current channel is";
        snprintf(msg, msglen,
                 "the %s clipped (samples at the ends of the range): turn down %s", which,
                 level);
        return TK_LEVEL;
    }
    if (r.vrms < fullscale_rms_min || r.irms < fullscale_rms_min) {
        const char *which = r.vrms < fullscale_rms_min && r.irms < fullscale_rms_min
                                ? "voltage and current channels are"
                            : r.vrms < fullscale_rms_min ? "voltage channel is"
                                                         : "current channel is";
        snprintf(msg, msglen,
                 "the %s too weak (RMS under 1.4 %% of a full-scale sine's): turn up %s and check "
                 "the probe's plugs",
                 which, level);
        return TK_LEVEL;
    }
    if (!(r.freq >= mains_min && r.freq <= mains_max)) {
        if (r.freq == 0)
            snprintf(msg, msglen,
                     "no mains frequency in 45-65 Hz on the voltage channel (no periodic "
                     "signal found): check that the probe's voltage output goes to the left "
                     "channel of the line input");
        else
            snprintf(msg, msglen,
                     "no mains frequency in 45-65 Hz on the voltage channel (found %.1f Hz): "
                     "check that the probe's voltage output goes to the left channel of the "
                     "line input",
                     r.freq);
        return TK_NOMAINS;
    }
    return TK_OK;
}

// (largest - smallest) / mean of one field over the blocks at one shift.
static double spread(const block_scan *b, int nblocks, int idx, float reading::*field,
                     double *mean)
{
    double lo = b[0].at[idx].*field, hi = lo, sum = 0;
    for (int k = 0; k < nblocks; k++) {
        double x = b[k].at[idx].*field;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        sum += x;
    }
    *mean = sum / nblocks;
    return *mean > 0 ? (hi - lo) / *mean : 0;
}

int calibrate(const block_scan *b, int nblocks, double volts, double watts, double amps,
              calibration *c, char *msg, size_t msglen)
{
    *c = calibration();
    if (nblocks < 1) {
        snprintf(msg, msglen, "no blocks were captured");
        return TK_CAPTURE;
    }

    // The shift with the largest real power summed over all blocks: one
    // shift for the whole calibration, with the blocks' noise averaged.
    int best = 0;
    double bestp = -1;
    for (int idx = 0; idx < NLAG; idx++) {
        double p = 0;
        for (int k = 0; k < nblocks; k++)
            p += b[k].at[idx].power;
        if (p > bestp) {
            bestp = p;
            best = idx;
        }
    }
    c->lag = best - MAXLAG;

    double fsum = 0, pf0 = 0, pf = 0;
    for (int k = 0; k < nblocks; k++) {
        fsum += b[k].at[MAXLAG].freq;
        pf0 += b[k].at[MAXLAG].pf;
        pf += b[k].at[best].pf;
    }
    c->freq = fsum / nblocks;
    c->pf0 = pf0 / nblocks;
    c->pf = pf / nblocks;
    c->vspread = spread(b, nblocks, best, &reading::vrms, &c->vrms);
    c->ispread = spread(b, nblocks, best, &reading::irms, &c->irms);

    if (c->vspread > spread_max || c->ispread > spread_max) {
        bool v = c->vspread > spread_max;
        snprintf(msg, msglen,
                 "the readings disagree: the %s channel's RMS varies by %.2f %% between blocks "
                 "(more than 1 %%): use a load that draws a steady current (a kettle, a heater, "
                 "an incandescent lamp; no thermostat, motor or dimmer) on a steady supply",
                 v ? "voltage" : "current", 100 * (v ? c->vspread : c->ispread));
        return TK_UNSTEADY;
    }
    if (c->pf < pf_min) {
        snprintf(msg, msglen,
                 "the load is not resistive: power factor %.3f after the best shift of %d "
                 "samples (under 0.98): use a kettle, a heater or an incandescent lamp",
                 c->pf, c->lag);
        return TK_NOTRESISTIVE;
    }
    // A best shift at the end of the range searched may not be the best
    // one at all: the load's own phase, not the probe's delay, is then the
    // likelier cause, and calibrating it away would skew every reading.
    if (c->lag == -MAXLAG || c->lag == MAXLAG) {
        snprintf(msg, msglen,
                 "the load is not resistive: the best shift is %d samples, the end of the "
                 "range searched (power factor %.3f unshifted): use a kettle, a heater or an "
                 "incandescent lamp",
                 c->lag, c->pf0);
        return TK_NOTRESISTIVE;
    }

    // A probe clipped on the wrong way round shows the load's power
    // negative: the factor takes the sign that makes it positive.
    double preal = 0;
    for (int k = 0; k < nblocks; k++)
        preal += b[k].at[best].preal;
    c->vfact = volts / c->vrms;
    c->curfact = (amps > 0 ? amps : watts / volts) / c->irms * (preal < 0 ? -1 : 1);
    return TK_OK;
}
