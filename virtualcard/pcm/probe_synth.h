/*
 * The probe's waveform arithmetic, apart from ALSA: times of the signal,
 * the fundamental's cycles through frequency steps, where an amplitude
 * step begins, the amplitude modulation and a sample in each format's
 * scale. Pure functions, so that tests check them against what the plug-in
 * delivers. C, for the plug-in; usable from C++.
 */
#ifndef PROBE_SYNTH_H
#define PROBE_SYNTH_H

#include <math.h>
#include <stdint.h>

#define SYNTH_MAXFSTEP 16

/* A fundamental of f0 Hz from time 0 that goes to s[i].f at s[i].at
 * (seconds of signal, ascending), its phase continuous. */
struct synth_fstep {
	double at, f;
};

struct synth_freq {
	double f0;
	int n;
	struct synth_fstep s[SYNTH_MAXFSTEP];
};

/* Seconds of signal at frame n of a card whose clock runs ppm parts per
 * million fast: it takes rate * (1 + ppm 1e-6) frames a second, so a wave
 * of f Hz shows f / (1 + ppm 1e-6) cycles in rate frames. */
static inline double synth_time(uint64_t n, unsigned rate, double ppm)
{
	return (double)n / (rate * (1.0 + ppm * 1e-6));
}

/* Cycles of the fundamental from time 0 to t s (t >= 0). */
static inline double synth_cycles(const struct synth_freq *fq, double t)
{
	double c = 0.0, from = 0.0, f = fq->f0;
	for (int i = 0; i < fq->n && fq->s[i].at < t; i++) {
		c += f * (fq->s[i].at - from);
		from = fq->s[i].at;
		f = fq->s[i].f;
	}
	return c + f * (t - from);
}

/* The first time at or after from at which the fundamental has run c
 * cycles; INFINITY when it never does (a frequency of 0 or below from
 * there on). */
static inline double synth_time_of_cycles(const struct synth_freq *fq, double c, double from)
{
	double a = 0.0, ca = 0.0, f = fq->f0;
	for (int i = 0; i <= fq->n; i++) {
		double b = i < fq->n ? fq->s[i].at : INFINITY;
		if (b > from) {
			double s = a > from ? a : from;
			double cs = ca + f * (s - a);
			if (cs >= c)
				return s;
			if (f > 0.0 && (isinf(b) || cs + f * (b - s) >= c))
				return s + (c - cs) / f;
		}
		if (i < fq->n) {
			ca += f * (b - a);
			a = b;
			f = fq->s[i].f;
		}
	}
	return INFINITY;
}

/* Where a step asked for at `at` s begins: the first time at or after it
 * at which the fundamental sin(2 pi cycles + phase) stands at angle
 * degrees (90: its positive peak, 0: its rising zero crossing). A wave
 * without a positive frequency there has no phase to wait for: at. */
static inline double synth_step_start(const struct synth_freq *fq, double phase_deg, double at,
				      double angle_deg)
{
	double c = synth_cycles(fq, at);
	double want = (angle_deg - phase_deg) / 360.0 - c;
	double d = want - floor(want);	/* in [0, 1) */
	if (d >= 1.0)
		d = 0.0;
	double t = synth_time_of_cycles(fq, c + d, at);
	/* (not a number either when the settings overflow a double) */
	return t >= at && !isinf(t) ? t : at;
}

/* The amplitude modulation's factor at t s: 1 + depth/2 m(t), m a sine of
 * fm Hz, or with square a rectangle (+1 in the first half of each of its
 * periods, -1 in the second); depth is the relative change dV/V from the
 * lowest amplitude to the highest. */
static inline double synth_am(int square, double fm, double depth, double t)
{
	double ph = fm * t;
	double m = square ? (ph - floor(ph) < 0.5 ? 1.0 : -1.0) : sin(2.0 * M_PI * ph);
	return 1.0 + 0.5 * depth * m;
}

/* A value in 16-bit sample units (full scale 32768) as a sample of a
 * format of bits (16, 24 or 32) bits: rounded to the nearest, clipped. */
static inline int32_t synth_quantise(double v, int bits)
{
	double top = ldexp(1.0, bits - 1);
	v = nearbyint(ldexp(v, bits - 16));
	/* Settings too large for a double (a frequency of 1e308) sum to nan. */
	if (isnan(v))
		return 0;
	if (v > top - 1.0)
		v = top - 1.0;
	if (v < -top)
		v = -top;
	return (int32_t)v;
}

#endif
