/*
 * probe: an ALSA capture PCM that plays the part of the measuring probe,
 * or of a multi-input interface with a probe on each input.
 *
 * It synthesises its channels (two by default, left: the voltage copy,
 * right: the current copy; or up to 8 inputs) in real time or at a speed,
 * so that a program records from it exactly as from a sound card's line
 * input: same formats, same pacing, same poll behaviour.
 *
 *   pcm_type.probe { lib "/path/to/libasound_module_pcm_probe.so" }
 *   pcm.default {
 *       type probe
 *       rate 44100        # the one rate offered
 *       click_ms 20       # full-scale click on every channel at the start
 *       dead_ms 100       # stop delivering after this long (0: deliver nothing)
 *       seed 1            # noise generator
 *       channels 2        # 1: a device with one channel only
 *       overrun_ms 500    # the reader is held up this long after the start
 *       suspend_ms 500    # the stream is suspended this long after the start
 *       vanish_ms 500     # the device is gone this long after the first start
 *       vanish_xrun_ms 300 # and overruns this long before it says so
 *       left  { amplitude 12000 frequency 60 phase 0 offset 0 noise 0
 *               harmonics [ { order 3 amplitude 600 phase 0 } ] }
 *       right { amplitude 6000 frequency 60 phase -30 counter 0
 *               switch { on_ms 1000 off_ms 2000 on 1.0 off 0.0 epoch 0 } }
 *       clock stream      # or wall: the waveform's time is the wall clock
 *   }
 *
 * A multi-input interface lists its inputs instead of left, right and
 * channels; each entry is a channel with the same fields as left:
 *
 *   pcm.default {
 *       type probe
 *       formats [ S16_LE S24_3LE S24_LE S32_LE ]   # what the card offers
 *       rates [ 44100 48000 96000 ]                # (or rate 48000: one)
 *       speed 8           # frames come 8 times as fast as in real time
 *       ppm 0             # the card's sample clock runs this fast
 *       inputs [
 *           { amplitude 12000 frequency 50 }                 # channel 1
 *           { amplitude 6000 frequency 50 phase -20 sign -1 } # 2
 *           { }                                              # 3: silent
 *       ]
 *   }
 *
 * Channels, formats, rates. With inputs the card has as many channels as
 * the list has entries (1 to 8), and offers S16_LE, S24_3LE, S24_LE and
 * S32_LE at 44100, 48000 and 96000 Hz unless formats or rates (or rate)
 * say less; with left and right it has 2 channels, or 1 with "channels
 * 1", and offers S16_LE at 44100 Hz unless told otherwise, as a stereo
 * line input of old. "formats" names any of the four; "rates" up to 8
 * rates from 1000 to 384000; "rate N" is "rates [ N ]". So a test makes a
 * card that offers only S24_3LE at 48 kHz, or only S32_LE at 96 kHz.
 *
 * Amplitudes, offsets and noise (RMS) are in sample units of 16 bits in
 * every format (full scale 32768): a format of more bits carries the same
 * value with more resolution (v * 2^(bits - 16), rounded to the nearest,
 * clipped at its full scale; an S24_LE slot's unused top byte is 0).
 * Phases in degrees. "counter N" makes a channel carry the frame number
 * divided by N (mod 65536, read as unsigned, in the top 16 bits): a time
 * code for tests. A channel takes up to 64 harmonics; "order" may be
 * fractional (an interharmonic); a reversed probe is "phase 180", or
 * "sign -1" (the whole channel negated: wave, offset and noise; a CT
 * clipped on the wrong way round). The click is the format's largest
 * sample on every channel.
 *
 * A real card's faults of the signal, per channel: "noise R" adds Gaussian
 * noise of R RMS (1 is -90 dB of full scale, 32768); "crosstalk {
 * from 1 db -70 phase 0 }" (or "fraction F" for db) adds that share of
 * input from's wave (numbered from 1; its fundamental, harmonics, events
 * and switch, not its offset or noise), advanced by phase degrees of its
 * fundamental (a delay: harmonic h by h phase); "hum { amplitude 3
 * frequency 50 phase 0 }" adds a sine of its own, as a CT's lead beside
 * mains wiring picks up.
 *
 * Time of a frame. Frames are paced by CLOCK_MONOTONIC from the start of
 * the stream, and each frame also has a wall time (CLOCK_REALTIME, in ns
 * since 1970): at every start (snd_pcm_start, or the first read) the
 * plug-in reads the wall clock once, as t_start, and the k-th frame
 * delivered after that start has the wall time
 *
 *     t(k) = t_start + floor(k * 1e9 / rate) ns
 *
 * (k counts from 0 at each start: a stream prepared and started again
 * after a fault takes a new t_start). A step of the wall clock later on
 * does not move the frames of a running stream. With a speed or ppm,
 * rate in it is rate * (1 + ppm 1e-6), and t(k) runs at the signal's
 * pace, not the wall clock's.
 *
 * clock stream (the default): the waveform's time is the frame number
 * since the open divided by the rate, so each open begins at phase 0.
 * clock wall: the waveform's time is t(k) in seconds, so a channel is
 *     amplitude * sin(2 pi frequency t(k) + phase)
 *     + sum of amplitude_h * sin(2 pi order_h frequency t(k) + phase_h)
 * and closing and opening again carries the wave on where the wall clock
 * has it.
 *
 * switch: a load that switches on and off on the wall clock, whatever the
 * clock setting. With period = on_ms + off_ms, frame k is in the on-phase
 * when (t(k) - epoch) mod period lies in [0, on_ms), epoch being a wall
 * time in ms since 1970 (mod taken to be >= 0). In the on-phase the
 * channel's fundamental and harmonics are scaled by "on", in the
 * off-phase by "off"; offset and noise are not scaled. So the energy a
 * test integrates over a span is known from wall times alone. With
 * "clock stream" inside the switch the schedule runs on the stream's
 * time instead (n / rate s at frame n since the open), epoch in ms of it:
 * each input of a multi-input card may switch on a schedule of its own,
 * known from frame numbers alone at any speed.
 *
 * speed S (0.01 to 1000, default 1): the frames come S times as fast as a
 * card's (the signal is the same, frame for frame), so 2 minutes of
 * signal take 15 s at speed 8. Above 1 the probe is a test's signal
 * source that must not depend on the machine's load: when the reader
 * leaves a whole ring unread it waits for it instead of overrunning (the
 * overrun_ms fault still overruns). The faults' times (overrun_ms,
 * suspend_ms, vanish_ms) are real time; the 100 ms a suspend sleeps cost
 * S times its frames.
 *
 * ppm P (-100000 to 100000): the card's crystal runs P parts per million
 * fast, so frame n is taken at n / (rate (1 + P 1e-6)) s of signal and a
 * 50 Hz mains shows 50 / (1 + P 1e-6) cycles in every rate frames; the
 * frames also come that much faster.
 *
 * Power-quality events, per channel, on the stream's time (seconds of
 * signal since the open; they need clock stream):
 *   steps [ { at_ms 1000 depth 0.3 duration_ms 100 angle 90 } ... ]
 *       up to 16 amplitude steps: from the first instant at or after at_ms
 *       at which the fundamental (sin(2 pi f t + phase), before sign)
 *       stands at angle degrees (90: its peak, 0: its rising zero
 *       crossing), for duration_ms, the wave (fundamental and harmonics)
 *       is scaled by 1 - depth: depth 0.3 is a dip to 70 % of nominal, a
 *       negative depth a swell; steps that overlap multiply.
 *   am { frequency 8.8 depth 0.01 shape sine }
 *       amplitude modulation of the wave by 1 + depth/2 m(t), m a sine of
 *       that frequency or with "shape rectangular" a rectangle (+1 for the
 *       first half of each of its periods, -1 for the second); depth is
 *       dV/V, the change from the lowest amplitude to the highest, as the
 *       flicker standard's tables give it (a rectangle of f Hz makes 2f
 *       changes a second).
 *   fsteps [ { at_ms 5000 frequency 49.5 } ... ]
 *       up to 16 frequency steps in the order of their times: from at_ms
 *       on, the fundamental runs at that frequency (harmonics follow,
 *       order times it), its phase continuous across the step.
 * The arithmetic (where a step begins, the modulation, the cycles through
 * frequency steps, the clock's time of a frame, a value as a sample of a
 * format) is in probe_synth.h, pure, for tests to check.
 *
 * Faults, each once per open and counted from a start of the stream:
 * overrun_ms holds the reading thread inside its read for longer than the
 * ring, as a reader that falls behind, so the next read overruns (-EPIPE);
 * suspend_ms suspends the stream as a system suspend of 100 ms does
 * (-ESTRPIPE; the reader's thread stands still those 100 ms, and the
 * stream cannot resume, so the reader must prepare it again); vanish_ms makes the
 * device go away as an unplugged card does: from then on every call on
 * the handle fails with -ENODEV; with vanish_xrun_ms the unplugging first
 * shows as a USB card's does, its transfers failing: for that long from
 * the vanish every read of a started stream overruns (-EPIPE) while
 * prepare and start still succeed, and only then does every call fail
 * with -ENODEV (without vanish_ms it counts from the first start: a card
 * that overruns as soon as it starts, for as long as that says). The
 * frames a fault costs are lost: the
 * signal (and the time code) jumps ahead by them.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "probe_synth.h"

/* A hardware card interrupts once per period; waking every few ms keeps
 * the data as fresh as that whatever period the application picks. */
#define TICK_NS 5000000L

/* A rectifier's current has every odd order to the 49th, and more. */
#define MAXHARM 64
/* A multi-input interface's line inputs. */
#define MAXCHAN 8
#define MAXSTEP 16
#define NFORMATS 4
#define MAXRATES 8

struct harmonic {
	double order, amplitude, phase;
};

/* An amplitude step as asked for, and where it falls (seconds of signal). */
struct step {
	double at_ms, depth, duration_ms, angle;
	double from, until;
};

struct channel {
	double amplitude, frequency, phase, offset, noise;
	double sign;
	int nharm;
	struct harmonic harm[MAXHARM];
	long counter;
	/* switching load: period_ns 0 for none; on the stream's clock from
	 * the open instead of the wall clock with switch_stream */
	int64_t on_ns, period_ns, epoch_ns;
	double on_gain, off_gain;
	int switch_stream;
	/* power-quality events, on the stream's clock */
	int nstep;
	struct step step[MAXSTEP];
	int am_on, am_square;
	double am_freq, am_depth;
	/* pickup from another input (0-based; -1: none), a fraction of its
	 * wave, advanced by xt_phase degrees of its fundamental; hum beside it */
	int xt_from;
	double xt_fraction, xt_phase;
	double hum_amplitude, hum_frequency, hum_phase;
	struct synth_freq fq;	/* fq.f0 is frequency once the channel is read */
	uint64_t rng;
	int spare_ok;		/* Box-Muller yields two values at a time */
	double spare;
};

struct probe {
	snd_pcm_ioplug_t io;
	struct channel ch[MAXCHAN];
	unsigned int rate;	/* the rate in use (the first offered until set) */
	int bits;		/* the format in use: 16, 24 or 32 bits of signal */
	snd_pcm_format_t format;
	unsigned int formats[NFORMATS], nformats;
	unsigned int rates[MAXRATES], nrates;
	double click_ms, dead_ms;
	uint64_t click_frames;
	int64_t dead_frames;	/* negative: never stops */
	double speed, ppm;
	double pace;		/* frames made per frame of real time: speed (1 + ppm 1e-6) */
	uint64_t held;		/* frames a fast probe waited for its reader */
	int overrun_armed;	/* the overrun fault is under way: no waiting */
	int timer;
	int running;
	struct timespec t0;	/* when the stream started */
	uint64_t consumed;	/* frames handed out since prepare */
	uint64_t total;		/* frames handed out since open: signal time */
	uint64_t total_at_start;
	int64_t wall_start;	/* CLOCK_REALTIME at the start, ns: t_start */
	int wall_clock;		/* the waveform's time is the wall clock */
	snd_pcm_uframes_t avail_min;
	unsigned int channels;
	/* faults: nanoseconds after a start, negative for none */
	int64_t overrun_ns, suspend_ns, vanish_ns;
	int64_t xrun_ns;	/* overruns before the vanish shows, or -1 */
	int overrun_done, suspend_done, gone, started;
	struct timespec first_t0;	/* the first start of this open */
	uint64_t lost;			/* frames a fault cost, skipped at prepare */
};

static uint64_t xorshift(uint64_t *s)
{
	uint64_t x = *s;
	x ^= x >> 12;
	x ^= x << 25;
	x ^= x >> 27;
	*s = x;
	return x * 0x2545F4914F6CDD1DULL;
}

static double uniform(uint64_t *s)
{
	return ((xorshift(s) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

static double gauss(struct channel *ch)
{
	if (ch->spare_ok) {
		ch->spare_ok = 0;
		return ch->spare;
	}
	double r = sqrt(-2.0 * log(uniform(&ch->rng)));
	double a = 2.0 * M_PI * uniform(&ch->rng);
	ch->spare = r * sin(a);
	ch->spare_ok = 1;
	return r * cos(a);
}

/* The wall time of frame n (counted since the open), in ns: t(k) of the
 * header with k = n - total_at_start. */
static int64_t frame_wall(const struct probe *p, uint64_t n)
{
	uint64_t k = n - p->total_at_start;
	if (p->ppm != 0.0)
		return p->wall_start + (int64_t)(synth_time(k, p->rate, p->ppm) * 1e9);
	return p->wall_start + (int64_t)((k / p->rate) * 1000000000ULL +
					 (k % p->rate) * 1000000000ULL / p->rate);
}

/* Cycles of a wave of f Hz at the wall time t ns, modulo 1. f * seconds is
 * large (1e11 at 60 Hz), so its rounding error is added back (fma). */
static double wall_cycles(double f, int64_t t)
{
	double s = (double)(t / 1000000000LL);
	double whole = f * s;
	double err = fma(f, s, -whole);
	return fmod(whole, 1.0) + err + f * ((double)(t % 1000000000LL) * 1e-9);
}

/* The switching load's factor at the time t ns (wall, or of the stream). */
static double gain(const struct channel *ch, int64_t t)
{
	if (ch->period_ns <= 0)
		return 1.0;
	int64_t r = (t - ch->epoch_ns) % ch->period_ns;
	if (r < 0)
		r += ch->period_ns;
	return r < ch->on_ns ? ch->on_gain : ch->off_gain;
}

/* The amplitude steps' and the modulation's factor at t s of signal. */
static double events(const struct channel *ch, double t)
{
	double g = 1.0;
	for (int i = 0; i < ch->nstep; i++)
		if (t >= ch->step[i].from && t < ch->step[i].until)
			g *= 1.0 - ch->step[i].depth;
	if (ch->am_on)
		g *= synth_am(ch->am_square, ch->am_freq, ch->am_depth, t);
	return g;
}

/* Channel c's wave at frame n (fundamental and harmonics, its events and
 * switch; no offset, noise or sign), advanced by shift degrees of its
 * fundamental: a delay, so order h moves by h shift. */
static double wave(struct probe *p, int c, uint64_t n, double shift)
{
	struct channel *ch = &p->ch[c];
	const double deg = M_PI / 180.0;
	int64_t t = frame_wall(p, n);
	double ts = synth_time(n, p->rate, p->ppm);
	double ac;
	double ph = ch->phase + shift;
	if (ch->fq.n > 0) {
		double w = 2.0 * M_PI * synth_cycles(&ch->fq, ts);
		ac = ch->amplitude * sin(w + ph * deg);
		for (int k = 0; k < ch->nharm; k++)
			ac += ch->harm[k].amplitude * sin(ch->harm[k].order * (w + shift * deg) + ch->harm[k].phase * deg);
	} else if (p->wall_clock) {
		double cyc = wall_cycles(ch->frequency, t);
		ac = ch->amplitude * sin(2.0 * M_PI * cyc + ph * deg);
		for (int k = 0; k < ch->nharm; k++)
			ac += ch->harm[k].amplitude *
			      sin(2.0 * M_PI * wall_cycles(ch->harm[k].order * ch->frequency, t) +
				  (ch->harm[k].phase + ch->harm[k].order * shift) * deg);
	} else {
		double w = 2.0 * M_PI * ch->frequency * ts;
		ac = ch->amplitude * sin(w + ph * deg);
		for (int k = 0; k < ch->nharm; k++)
			ac += ch->harm[k].amplitude * sin(ch->harm[k].order * (w + shift * deg) + ch->harm[k].phase * deg);
	}
	if (ch->nstep > 0 || ch->am_on)
		ac *= events(ch, ts);
	int64_t ts_ns = (int64_t)(ts * 1e9);
	return gain(ch, ch->switch_stream ? ts_ns : t) * ac;
}

/* Channel c's value at frame n (since the open), in 16-bit sample units:
 * its wave, offset, hum, what it picks up from another input, noise. */
static double value(struct probe *p, int c, uint64_t n)
{
	struct channel *ch = &p->ch[c];
	double v = ch->offset + wave(p, c, n, 0.0);
	if (ch->xt_from >= 0 && ch->xt_fraction != 0.0)
		v += ch->xt_fraction * p->ch[ch->xt_from].sign * wave(p, ch->xt_from, n, ch->xt_phase);
	if (ch->hum_amplitude != 0.0) {
		double ts = synth_time(n, p->rate, p->ppm);
		v += ch->hum_amplitude *
		     sin(2.0 * M_PI * ch->hum_frequency * ts + ch->hum_phase * M_PI / 180.0);
	}
	if (ch->noise > 0.0)
		v += ch->noise * gauss(ch);
	return ch->sign * v;
}

/* Channel c's sample at frame n in the format in use. */
static int32_t sample(struct probe *p, int c, uint64_t n)
{
	struct channel *ch = &p->ch[c];
	if (n < p->click_frames)
		return (int32_t)(ldexp(1.0, p->bits - 1) - 1.0);
	if (ch->counter > 0) {
		uint32_t code = (uint32_t)(((n / (uint64_t)ch->counter) & 0xffff) ^ 0x8000);
		return (int32_t)(int16_t)(uint16_t)code * (int32_t)(1 << (p->bits - 16));
	}
	return synth_quantise(value(p, c, n), p->bits);
}

static int64_t since(const struct timespec *t0)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (int64_t)(now.tv_sec - t0->tv_sec) * 1000000000LL + (now.tv_nsec - t0->tv_nsec);
}

static int64_t fault_ns(double ms)
{
	if (!(ms >= 0.0))
		return -1;
	return ms * 1e6 < 9.0e18 ? (int64_t)(ms * 1e6) : INT64_MAX;
}

/* Frames the source has produced since the stream was prepared. */
static uint64_t produced(struct probe *p)
{
	if (!p->running)
		return p->consumed;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t ns = (int64_t)(now.tv_sec - p->t0.tv_sec) * 1000000000LL +
		     (now.tv_nsec - p->t0.tv_nsec);
	uint64_t made = 0;
	if (ns > 0 && p->pace != 1.0)
		made = (uint64_t)((double)ns * 1e-9 * p->rate * p->pace);
	else if (ns > 0)
		made = (uint64_t)(ns / 1000000000LL) * p->rate +
		       (uint64_t)(ns % 1000000000LL) * p->rate / 1000000000ULL;
	made = made > p->held ? made - p->held : 0;
	/* Faster than real time the probe is a test's signal source, which
	 * must not depend on the machine's load: it waits for a reader that
	 * left its whole ring unread instead of overrunning. */
	if (p->speed > 1.0 && !p->overrun_armed && p->io.buffer_size > 0 &&
	    made >= p->consumed + p->io.buffer_size) {
		uint64_t cap = p->consumed + p->io.buffer_size - 1;
		p->held += made - cap;
		made = cap;
	}
	if (p->dead_frames >= 0) {
		uint64_t left = (uint64_t)p->dead_frames > p->total_at_start ?
				(uint64_t)p->dead_frames - p->total_at_start : 0;
		if (made > left)
			made = left;
	}
	if (made < p->consumed)
		made = p->consumed;
	return made;
}

static int arm(struct probe *p, int on)
{
	struct itimerspec its;
	memset(&its, 0, sizeof its);
	if (on) {
		its.it_value.tv_nsec = TICK_NS;
		its.it_interval.tv_nsec = TICK_NS;
	}
	return timerfd_settime(p->timer, 0, &its, NULL) < 0 ? -errno : 0;
}

/* The unplugging under way: its overruns, then the device gone. Called
 * from every call that fails on a vanished card, as the kernel's do. */
static int dying(struct probe *p)
{
	if (p->gone || !p->started || (p->vanish_ns < 0 && p->xrun_ns < 0))
		return 0;
	int64_t at = p->vanish_ns > 0 ? p->vanish_ns : 0, t = since(&p->first_t0);
	if (t < at)
		return 0;
	if (p->xrun_ns >= 0 && t - at < p->xrun_ns)
		return 1;
	p->gone = p->vanish_ns >= 0;
	return 0;
}

static int probe_start(snd_pcm_ioplug_t *io)
{
	struct probe *p = io->private_data;
	dying(p);
	if (p->gone)
		return -ENODEV;
	struct timespec wall;
	clock_gettime(CLOCK_MONOTONIC, &p->t0);
	clock_gettime(CLOCK_REALTIME, &wall);
	p->wall_start = (int64_t)wall.tv_sec * 1000000000LL + wall.tv_nsec;
	if (!p->started) {
		p->first_t0 = p->t0;
		p->started = 1;
	}
	p->total_at_start = p->total;
	p->held = 0;
	p->running = 1;
	return arm(p, 1);
}

static int probe_stop(snd_pcm_ioplug_t *io)
{
	struct probe *p = io->private_data;
	p->running = 0;
	return arm(p, 0);
}

/* A suspend or an unplugging due now: the stream stops where it is, in
 * the state that makes the next call fail as on a card. */
static void fault_now(snd_pcm_ioplug_t *io, struct probe *p)
{
	dying(p);
	if (p->gone) {
		p->running = 0;
		snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
		return;
	}
	if (p->running && !p->suspend_done && p->suspend_ns >= 0 && since(&p->t0) >= p->suspend_ns) {
		p->suspend_done = 1;
		/* What was recorded but not read goes with the stream; then the
		 * machine sleeps 100 ms, and the reader, frozen like every
		 * process, with it: the signal moves on as far as the clock. */
		p->lost = produced(p) - p->consumed;
		p->running = 0;
		snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
		struct timespec d = { 0, 100000000L }, t;
		clock_gettime(CLOCK_MONOTONIC, &t);
		while (nanosleep(&d, &d) < 0 && errno == EINTR)
			;
		/* as long as the sleep took, which a loaded machine stretches */
		p->lost += (uint64_t)((double)since(&t) * 1e-9 * p->rate * p->pace);
	}
}

static snd_pcm_sframes_t probe_pointer(snd_pcm_ioplug_t *io)
{
	struct probe *p = io->private_data;
	fault_now(io, p);
	if (p->running && dying(p))
		return -EPIPE;
	uint64_t made = produced(p);
	/* ioplug tracks the position modulo the buffer: a whole buffer of
	 * unread frames is an overrun, as on a card. */
	if (made - p->consumed >= io->buffer_size) {
		p->lost = made - p->consumed;
		p->overrun_armed = 0;
		return -EPIPE;
	}
	return (snd_pcm_sframes_t)(made % io->buffer_size);
}

/* The reader falls behind: held inside its read for the ring's length
 * and 50 ms more. */
static void hold_reader(snd_pcm_ioplug_t *io, struct probe *p)
{
	if (!p->running || p->overrun_done || p->overrun_ns < 0 || since(&p->t0) < p->overrun_ns)
		return;
	p->overrun_done = 1;
	p->overrun_armed = 1;
	uint64_t ns = (uint64_t)(((double)io->buffer_size / p->rate + 0.05) / p->pace * 1e9);
	struct timespec d = { (time_t)(ns / 1000000000ULL), (long)(ns % 1000000000ULL) };
	while (nanosleep(&d, &d) < 0 && errno == EINTR)
		;
}

/* A sample into its slot, little-endian; an S24_LE slot's top byte is 0,
 * as many cards leave it. */
static void put_sample(uint8_t *dst, snd_pcm_format_t format, int32_t v)
{
	uint32_t u = (uint32_t)v;
	switch (format) {
	case SND_PCM_FORMAT_S16_LE:
		dst[0] = (uint8_t)u;
		dst[1] = (uint8_t)(u >> 8);
		break;
	case SND_PCM_FORMAT_S24_3LE:
	case SND_PCM_FORMAT_S24_LE:
		dst[0] = (uint8_t)u;
		dst[1] = (uint8_t)(u >> 8);
		dst[2] = (uint8_t)(u >> 16);
		if (format == SND_PCM_FORMAT_S24_LE)
			dst[3] = 0;
		break;
	default:
		dst[0] = (uint8_t)u;
		dst[1] = (uint8_t)(u >> 8);
		dst[2] = (uint8_t)(u >> 16);
		dst[3] = (uint8_t)(u >> 24);
	}
}

static snd_pcm_sframes_t probe_transfer(snd_pcm_ioplug_t *io,
					const snd_pcm_channel_area_t *areas,
					snd_pcm_uframes_t offset,
					snd_pcm_uframes_t size)
{
	struct probe *p = io->private_data;
	if (p->gone)
		return -ENODEV;
	hold_reader(io, p);
	for (snd_pcm_uframes_t i = 0; i < size; i++) {
		for (unsigned int c = 0; c < io->channels && c < MAXCHAN; c++) {
			const snd_pcm_channel_area_t *a = &areas[c];
			uint8_t *dst = (uint8_t *)a->addr + (a->first + (offset + i) * a->step) / 8;
			put_sample(dst, p->format, sample(p, (int)c, p->total + i));
		}
	}
	p->total += size;
	p->consumed += size;
	return (snd_pcm_sframes_t)size;
}

static int probe_prepare(snd_pcm_ioplug_t *io)
{
	struct probe *p = io->private_data;
	dying(p);
	if (p->gone)
		return -ENODEV;
	p->running = 0;
	p->consumed = 0;
	p->total += p->lost;
	p->lost = 0;
	p->overrun_armed = 0;
	return arm(p, 0);
}

/* A time in ms as frames; one too long for a frame count is for ever. */
static uint64_t ms_frames(double ms, long rate)
{
	double f = ms * rate / 1000.0;
	return f < 9.0e18 ? (uint64_t)f : (uint64_t)INT64_MAX;
}

static int format_bits(snd_pcm_format_t f)
{
	return f == SND_PCM_FORMAT_S16_LE ? 16 : f == SND_PCM_FORMAT_S32_LE ? 32 : 24;
}

/* The rate and format chosen; the times given in ms as frames of it. */
static void use_rate(struct probe *p, unsigned int rate, snd_pcm_format_t format)
{
	p->rate = rate;
	p->format = format;
	p->bits = format_bits(format);
	p->click_frames = p->click_ms > 0.0 ? ms_frames(p->click_ms, rate) : 0;
	p->dead_frames = p->dead_ms >= 0.0 ? (int64_t)ms_frames(p->dead_ms, rate) : -1;
}

static int probe_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params)
{
	struct probe *p = io->private_data;
	(void)params;
	p->avail_min = io->period_size;
	use_rate(p, io->rate, io->format);
	return 0;
}

static int probe_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
	struct probe *p = io->private_data;
	snd_pcm_uframes_t m;
	if (snd_pcm_sw_params_get_avail_min(params, &m) == 0 && m > 0)
		p->avail_min = m;
	return 0;
}

static int probe_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd,
			      unsigned int nfds, unsigned short *revents)
{
	struct probe *p = io->private_data;
	uint64_t ticks;
	(void)pfd;
	(void)nfds;
	/* Drain the tick, or poll would return at once from now on. */
	while (read(p->timer, &ticks, sizeof ticks) > 0)
		;
	*revents = 0;
	fault_now(io, p);
	if (io->state == SND_PCM_STATE_XRUN || io->state == SND_PCM_STATE_SUSPENDED ||
	    io->state == SND_PCM_STATE_DISCONNECTED) {
		*revents = POLLIN | POLLERR;
	} else if (io->state == SND_PCM_STATE_RUNNING) {
		uint64_t avail = produced(p) - p->consumed;
		if (avail >= p->avail_min || avail >= io->buffer_size)
			*revents = POLLIN;
	}
	return 0;
}

static int probe_close(snd_pcm_ioplug_t *io)
{
	struct probe *p = io->private_data;
	if (p->timer >= 0)
		close(p->timer);
	free(p);
	return 0;
}

static const snd_pcm_ioplug_callback_t probe_callback = {
	.start = probe_start,
	.stop = probe_stop,
	.pointer = probe_pointer,
	.transfer = probe_transfer,
	.close = probe_close,
	.hw_params = probe_hw_params,
	.sw_params = probe_sw_params,
	.prepare = probe_prepare,
	.poll_revents = probe_poll_revents,
};

static int get_num(snd_config_t *n, const char *id, double *v)
{
	if (snd_config_get_ireal(n, v) < 0) {
		SNDERR("probe: %s must be a number", id);
		return -EINVAL;
	}
	return 0;
}

static int parse_harmonics(snd_config_t *conf, struct channel *ch)
{
	snd_config_iterator_t i, next;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: harmonics must be a list");
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf) {
		snd_config_t *h = snd_config_iterator_entry(i);
		snd_config_iterator_t j, nextj;
		if (ch->nharm == MAXHARM) {
			SNDERR("probe: at most %d harmonics in a channel", MAXHARM);
			return -EINVAL;
		}
		if (snd_config_get_type(h) != SND_CONFIG_TYPE_COMPOUND) {
			SNDERR("probe: each harmonic is { order amplitude phase }");
			return -EINVAL;
		}
		struct harmonic *hm = &ch->harm[ch->nharm++];
		hm->order = 1.0;
		snd_config_for_each(j, nextj, h) {
			snd_config_t *n = snd_config_iterator_entry(j);
			const char *id;
			double *dst;
			if (snd_config_get_id(n, &id) < 0)
				continue;
			if (strcmp(id, "order") == 0)
				dst = &hm->order;
			else if (strcmp(id, "amplitude") == 0)
				dst = &hm->amplitude;
			else if (strcmp(id, "phase") == 0)
				dst = &hm->phase;
			else {
				SNDERR("probe: unknown harmonic field %s", id);
				return -EINVAL;
			}
			if (get_num(n, id, dst) < 0)
				return -EINVAL;
		}
	}
	return 0;
}

/* Longest on- or off-time, and the farthest epoch, in ms: every wall time
 * and difference of them stays well inside an int64 of ns. */
#define SWITCH_MAX_MS 1.0e12
#define EPOCH_MAX_MS 4.0e12

static int parse_switch(snd_config_t *conf, struct channel *ch)
{
	snd_config_iterator_t i, next;
	double on_ms = -1.0, off_ms = -1.0, epoch_ms = 0.0;
	double on = 1.0, off = 0.0;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: switch is { on_ms off_ms on off epoch }");
		return -EINVAL;
	}
	ch->switch_stream = 0;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		double *dst;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "on_ms") == 0)
			dst = &on_ms;
		else if (strcmp(id, "off_ms") == 0)
			dst = &off_ms;
		else if (strcmp(id, "on") == 0)
			dst = &on;
		else if (strcmp(id, "off") == 0)
			dst = &off;
		else if (strcmp(id, "epoch") == 0)
			dst = &epoch_ms;
		else if (strcmp(id, "clock") == 0) {
			const char *v;
			if (snd_config_get_string(n, &v) < 0 ||
			    (strcmp(v, "stream") != 0 && strcmp(v, "wall") != 0)) {
				SNDERR("probe: switch clock must be stream or wall");
				return -EINVAL;
			}
			ch->switch_stream = strcmp(v, "stream") == 0;
			continue;
		} else {
			SNDERR("probe: unknown switch field %s", id);
			return -EINVAL;
		}
		if (get_num(n, id, dst) < 0)
			return -EINVAL;
	}
	if (!(on_ms >= 0.0 && on_ms <= SWITCH_MAX_MS && off_ms >= 0.0 && off_ms <= SWITCH_MAX_MS)) {
		SNDERR("probe: switch needs on_ms and off_ms from 0 to %.0f", SWITCH_MAX_MS);
		return -EINVAL;
	}
	if ((int64_t)(on_ms * 1e6) + (int64_t)(off_ms * 1e6) <= 0) {
		SNDERR("probe: switch needs on_ms + off_ms above 0");
		return -EINVAL;
	}
	if (!(fabs(epoch_ms) <= EPOCH_MAX_MS)) {
		SNDERR("probe: switch epoch must be a wall time in ms within %.0f of 1970", EPOCH_MAX_MS);
		return -EINVAL;
	}
	if (!isfinite(on) || !isfinite(off)) {
		SNDERR("probe: switch on and off must be finite factors");
		return -EINVAL;
	}
	ch->on_ns = (int64_t)(on_ms * 1e6);
	ch->period_ns = ch->on_ns + (int64_t)(off_ms * 1e6);
	ch->epoch_ns = (int64_t)(epoch_ms * 1e6);
	ch->on_gain = on;
	ch->off_gain = off;
	return 0;
}

/* The longest time of signal an event may be set at, in ms: a year. */
#define EVENT_MAX_MS 3.2e10

/* A list of compounds of numbers: each entry's fields by name into the
 * doubles of a row of n; what names what. */
struct field {
	const char *name;
	size_t at;	/* offset of the double in the entry */
};

/* One compound of numbers: its fields by name into the doubles at base. */
static int parse_entry(snd_config_t *e, const char *what, const struct field *fields, int nfields,
		       void *base)
{
	snd_config_iterator_t j, nextj;
	snd_config_for_each(j, nextj, e) {
		snd_config_t *n = snd_config_iterator_entry(j);
		const char *id;
		int k;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		for (k = 0; k < nfields && strcmp(id, fields[k].name) != 0; k++)
			;
		if (k == nfields) {
			SNDERR("probe: unknown field %s in %s", id, what);
			return -EINVAL;
		}
		if (get_num(n, id, (double *)((char *)base + fields[k].at)) < 0)
			return -EINVAL;
	}
	return 0;
}

static int parse_rows(snd_config_t *conf, const char *what, const struct field *fields, int nfields,
		      void *rows, size_t size, int max, int *count)
{
	snd_config_iterator_t i, next;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: %s must be a list", what);
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf) {
		snd_config_t *e = snd_config_iterator_entry(i);
		if (*count == max) {
			SNDERR("probe: at most %d %s in a channel", max, what);
			return -EINVAL;
		}
		if (snd_config_get_type(e) != SND_CONFIG_TYPE_COMPOUND) {
			SNDERR("probe: each of %s is a compound of numbers", what);
			return -EINVAL;
		}
		char *row = (char *)rows + size * (size_t)(*count)++;
		if (parse_entry(e, what, fields, nfields, row) < 0)
			return -EINVAL;
	}
	return 0;
}

static int parse_steps(snd_config_t *conf, struct channel *ch)
{
	static const struct field f[] = {
		{ "at_ms", offsetof(struct step, at_ms) },
		{ "depth", offsetof(struct step, depth) },
		{ "duration_ms", offsetof(struct step, duration_ms) },
		{ "angle", offsetof(struct step, angle) },
	};
	int first = ch->nstep;
	if (parse_rows(conf, "steps", f, 4, ch->step, sizeof ch->step[0], MAXSTEP, &ch->nstep) < 0)
		return -EINVAL;
	for (int k = first; k < ch->nstep; k++) {
		struct step *st = &ch->step[k];
		if (!(st->at_ms >= 0.0 && st->at_ms <= EVENT_MAX_MS && st->duration_ms >= 0.0 &&
		      st->duration_ms <= EVENT_MAX_MS)) {
			SNDERR("probe: a step needs at_ms and duration_ms from 0 to %.0f", EVENT_MAX_MS);
			return -EINVAL;
		}
		if (!(fabs(st->depth) <= 10.0) || !isfinite(st->angle)) {
			SNDERR("probe: a step's depth is a fraction from -10 to 10, its angle in degrees");
			return -EINVAL;
		}
	}
	return 0;
}

static int parse_fsteps(snd_config_t *conf, struct channel *ch)
{
	static const struct field f[] = {
		{ "at_ms", offsetof(struct synth_fstep, at) },
		{ "frequency", offsetof(struct synth_fstep, f) },
	};
	int first = ch->fq.n;
	if (parse_rows(conf, "fsteps", f, 2, ch->fq.s, sizeof ch->fq.s[0], SYNTH_MAXFSTEP, &ch->fq.n) < 0)
		return -EINVAL;
	for (int k = first; k < ch->fq.n; k++) {
		struct synth_fstep *st = &ch->fq.s[k];
		if (!(st->at >= 0.0 && st->at <= EVENT_MAX_MS) || !(fabs(st->f) <= 1e6)) {
			SNDERR("probe: a frequency step needs at_ms from 0 to %.0f and a frequency within 1e6 Hz",
			       EVENT_MAX_MS);
			return -EINVAL;
		}
		if (k > 0 && st->at < ch->fq.s[k - 1].at) {
			SNDERR("probe: frequency steps go in the order of their at_ms");
			return -EINVAL;
		}
	}
	return 0;
}

/* crosstalk { from 1 db -70 phase 0 } (or fraction 3.16e-4 for db): the
 * channel picks up that share of input `from` (numbered from 1). The
 * input is checked against the card's channels once all are read. */
static int parse_crosstalk(snd_config_t *conf, struct channel *ch)
{
	struct xt { double from, db, fraction, phase; } x = { 1.0, NAN, NAN, 0.0 };
	static const struct field f[] = {
		{ "from", offsetof(struct xt, from) },
		{ "db", offsetof(struct xt, db) },
		{ "fraction", offsetof(struct xt, fraction) },
		{ "phase", offsetof(struct xt, phase) },
	};
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: crosstalk is { from db phase } or { from fraction phase }");
		return -EINVAL;
	}
	if (parse_entry(conf, "crosstalk", f, 4, &x) < 0)
		return -EINVAL;
	double from = x.from, db = x.db, fraction = x.fraction;
	ch->xt_phase = x.phase;
	if (!isnan(db) && !isnan(fraction)) {
		SNDERR("probe: crosstalk takes db or fraction, not both");
		return -EINVAL;
	}
	if (!isnan(db)) {
		if (!(db >= -200.0 && db <= 0.0)) {
			SNDERR("probe: crosstalk db must be from -200 to 0");
			return -EINVAL;
		}
		fraction = pow(10.0, db / 20.0);
	}
	if (isnan(fraction) || !(fabs(fraction) <= 1.0) || !(fabs(ch->xt_phase) <= 360.0) ||
	    !(from >= 1.0 && from <= MAXCHAN) || from != floor(from)) {
		SNDERR("probe: crosstalk needs from 1 to %d, a fraction from -1 to 1 (or db) and a phase within 360",
		       MAXCHAN);
		return -EINVAL;
	}
	ch->xt_from = (int)from - 1;
	ch->xt_fraction = fraction;
	return 0;
}

/* hum { amplitude 3 frequency 50 phase 0 }: a CT's lead beside mains wiring. */
static int parse_hum(snd_config_t *conf, struct channel *ch)
{
	static const struct field f[] = {
		{ "amplitude", offsetof(struct channel, hum_amplitude) },
		{ "frequency", offsetof(struct channel, hum_frequency) },
		{ "phase", offsetof(struct channel, hum_phase) },
	};
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: hum is { amplitude frequency phase }");
		return -EINVAL;
	}
	if (parse_entry(conf, "hum", f, 3, ch) < 0)
		return -EINVAL;
	if (!(fabs(ch->hum_amplitude) <= 1e6 && ch->hum_frequency >= 0.0 && ch->hum_frequency <= 1e6)) {
		SNDERR("probe: hum needs an amplitude within 1e6 and a frequency from 0 to 1e6 Hz");
		return -EINVAL;
	}
	return 0;
}

static int parse_am(snd_config_t *conf, struct channel *ch)
{
	snd_config_iterator_t i, next;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: am is { frequency depth shape }");
		return -EINVAL;
	}
	ch->am_on = 1;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "frequency") == 0) {
			if (get_num(n, id, &ch->am_freq) < 0)
				return -EINVAL;
		} else if (strcmp(id, "depth") == 0) {
			if (get_num(n, id, &ch->am_depth) < 0)
				return -EINVAL;
		} else if (strcmp(id, "shape") == 0) {
			const char *v;
			if (snd_config_get_string(n, &v) < 0 ||
			    (strcmp(v, "sine") != 0 && strcmp(v, "rectangular") != 0)) {
				SNDERR("probe: am shape must be sine or rectangular");
				return -EINVAL;
			}
			ch->am_square = strcmp(v, "rectangular") == 0;
		} else {
			SNDERR("probe: unknown am field %s", id);
			return -EINVAL;
		}
	}
	if (!(ch->am_freq >= 0.0 && ch->am_freq <= 1e6 && fabs(ch->am_depth) <= 10.0)) {
		SNDERR("probe: am needs a frequency from 0 to 1e6 Hz and a depth from -10 to 10");
		return -EINVAL;
	}
	return 0;
}

/* What the channel's settings make once all are read: the fundamental's
 * frequency for the steps, and where each amplitude step falls. */
static void settle(struct channel *ch)
{
	ch->fq.f0 = ch->frequency;
	for (int k = 0; k < ch->fq.n; k++)
		ch->fq.s[k].at /= 1000.0;
	for (int k = 0; k < ch->nstep; k++) {
		struct step *st = &ch->step[k];
		st->from = synth_step_start(&ch->fq, ch->phase, st->at_ms / 1000.0, st->angle);
		st->until = st->from + st->duration_ms / 1000.0;
	}
}

static int parse_channel(snd_config_t *conf, struct channel *ch)
{
	snd_config_iterator_t i, next;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: a channel (left, right, an input) is a compound");
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		double *dst = NULL;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "amplitude") == 0)
			dst = &ch->amplitude;
		else if (strcmp(id, "frequency") == 0)
			dst = &ch->frequency;
		else if (strcmp(id, "phase") == 0)
			dst = &ch->phase;
		else if (strcmp(id, "offset") == 0)
			dst = &ch->offset;
		else if (strcmp(id, "noise") == 0)
			dst = &ch->noise;
		else if (strcmp(id, "harmonics") == 0) {
			if (parse_harmonics(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "switch") == 0) {
			if (parse_switch(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "counter") == 0) {
			if (snd_config_get_integer(n, &ch->counter) < 0 || ch->counter < 0) {
				SNDERR("probe: counter must be a whole number >= 0");
				return -EINVAL;
			}
			continue;
		} else if (strcmp(id, "sign") == 0) {
			long v;
			if (snd_config_get_integer(n, &v) < 0 || (v != 1 && v != -1)) {
				SNDERR("probe: sign must be 1 or -1");
				return -EINVAL;
			}
			ch->sign = (double)v;
			continue;
		} else if (strcmp(id, "steps") == 0) {
			if (parse_steps(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "fsteps") == 0) {
			if (parse_fsteps(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "am") == 0) {
			if (parse_am(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "crosstalk") == 0) {
			if (parse_crosstalk(n, ch) < 0)
				return -EINVAL;
			continue;
		} else if (strcmp(id, "hum") == 0) {
			if (parse_hum(n, ch) < 0)
				return -EINVAL;
			continue;
		} else {
			SNDERR("probe: unknown channel field %s", id);
			return -EINVAL;
		}
		if (get_num(n, id, dst) < 0)
			return -EINVAL;
	}
	return 0;
}

static int set_constraints(struct probe *p)
{
	static const unsigned int access[] = { SND_PCM_ACCESS_RW_INTERLEAVED };
	snd_pcm_ioplug_t *io = &p->io;
	int err;

	if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, p->nformats, p->formats)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, p->channels, p->channels)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, p->nrates, p->rates)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 23)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
		return err;
	return 0;
}

static const snd_pcm_format_t all_formats[NFORMATS] = {
	SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE
};
static const unsigned int all_rates[] = { 44100, 48000, 96000 };

/* formats [ S16_LE S32_LE ]: what the card offers, of all_formats. */
static int parse_formats(snd_config_t *conf, struct probe *p)
{
	snd_config_iterator_t i, next;
	unsigned int mask = 0;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: formats is a list of S16_LE, S24_3LE, S24_LE, S32_LE");
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *v;
		int k;
		if (snd_config_get_string(n, &v) < 0)
			v = "";
		for (k = 0; k < NFORMATS && strcmp(v, snd_pcm_format_name(all_formats[k])) != 0; k++)
			;
		if (k == NFORMATS) {
			SNDERR("probe: formats is a list of S16_LE, S24_3LE, S24_LE, S32_LE");
			return -EINVAL;
		}
		mask |= 1u << k;
	}
	p->nformats = 0;
	for (int k = 0; k < NFORMATS; k++)
		if (mask & (1u << k))
			p->formats[p->nformats++] = (unsigned int)all_formats[k];
	if (p->nformats == 0) {
		SNDERR("probe: formats must name one at least");
		return -EINVAL;
	}
	return 0;
}

/* rates [ 44100 48000 ]: the rates offered, kept in ascending order (as
 * alsa-lib's lists must be). */
static int parse_rates(snd_config_t *conf, struct probe *p)
{
	snd_config_iterator_t i, next;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: rates is a list of whole numbers from 1000 to 384000");
		return -EINVAL;
	}
	p->nrates = 0;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		long r;
		if (snd_config_get_integer(n, &r) < 0 || r < 1000 || r > 384000 || p->nrates == MAXRATES) {
			SNDERR("probe: rates is a list of up to %d whole numbers from 1000 to 384000", MAXRATES);
			return -EINVAL;
		}
		unsigned int k = p->nrates++;
		while (k > 0 && p->rates[k - 1] > (unsigned int)r) {
			p->rates[k] = p->rates[k - 1];
			k--;
		}
		p->rates[k] = (unsigned int)r;
	}
	if (p->nrates == 0) {
		SNDERR("probe: rates must name one at least");
		return -EINVAL;
	}
	return 0;
}

/* inputs [ { channel } ... ]: one channel each, in order. */
static int parse_inputs(snd_config_t *conf, struct probe *p)
{
	snd_config_iterator_t i, next;
	unsigned int n = 0;
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("probe: inputs is a list of channels");
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf) {
		if (n == MAXCHAN) {
			SNDERR("probe: at most %d inputs", MAXCHAN);
			return -EINVAL;
		}
		if (parse_channel(snd_config_iterator_entry(i), &p->ch[n++]) < 0)
			return -EINVAL;
	}
	if (n == 0) {
		SNDERR("probe: inputs must have one channel at least");
		return -EINVAL;
	}
	p->channels = n;
	return 0;
}

static int get_range(snd_config_t *n, const char *id, double lo, double hi, double *v)
{
	if (get_num(n, id, v) < 0)
		return -EINVAL;
	if (!(*v >= lo && *v <= hi)) {
		SNDERR("probe: %s must be from %g to %g", id, lo, hi);
		return -EINVAL;
	}
	return 0;
}

/* The plug-in's configuration into the probe's settings; kept apart from
 * the opening so that a test can feed it any configuration. */
static int parse_conf(snd_config_t *conf, struct probe *p)
{
	snd_config_iterator_t i, next;
	double overrun_ms = -1.0, suspend_ms = -1.0, vanish_ms = -1.0, xrun_ms = -1.0;
	long rate = 0, seed = 1, channels = 0;
	int stereo = 0, inputs = 0, has_rates = 0, has_formats = 0;
	int err = -EINVAL;

	p->click_ms = 0.0;
	p->dead_ms = -1.0;
	p->speed = 1.0;
	p->ppm = 0.0;
	for (int c = 0; c < MAXCHAN; c++) {
		p->ch[c].sign = 1.0;
		p->ch[c].xt_from = -1;
		p->ch[c].hum_frequency = 50.0;
	}

	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 ||
		    strcmp(id, "hint") == 0)
			continue;
		if (strcmp(id, "rate") == 0) {
			if (snd_config_get_integer(n, &rate) < 0 || rate < 1000 || rate > 384000) {
				SNDERR("probe: rate must be a whole number from 1000 to 384000");
				goto fail;
			}
		} else if (strcmp(id, "rates") == 0) {
			if (parse_rates(n, p) < 0)
				goto fail;
			has_rates = 1;
		} else if (strcmp(id, "formats") == 0) {
			if (parse_formats(n, p) < 0)
				goto fail;
			has_formats = 1;
		} else if (strcmp(id, "seed") == 0) {
			if (snd_config_get_integer(n, &seed) < 0) {
				SNDERR("probe: seed must be a whole number");
				goto fail;
			}
		} else if (strcmp(id, "click_ms") == 0) {
			if ((err = get_num(n, id, &p->click_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "dead_ms") == 0) {
			if ((err = get_num(n, id, &p->dead_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "overrun_ms") == 0) {
			if ((err = get_num(n, id, &overrun_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "suspend_ms") == 0) {
			if ((err = get_num(n, id, &suspend_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "vanish_ms") == 0) {
			if ((err = get_num(n, id, &vanish_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "vanish_xrun_ms") == 0) {
			if ((err = get_num(n, id, &xrun_ms)) < 0)
				goto fail;
		} else if (strcmp(id, "speed") == 0) {
			if ((err = get_range(n, id, 0.01, 1000.0, &p->speed)) < 0)
				goto fail;
		} else if (strcmp(id, "ppm") == 0) {
			if ((err = get_range(n, id, -100000.0, 100000.0, &p->ppm)) < 0)
				goto fail;
		} else if (strcmp(id, "channels") == 0) {
			if (snd_config_get_integer(n, &channels) < 0 || channels < 1 || channels > 2) {
				SNDERR("probe: channels must be 1 or 2");
				goto fail;
			}
			stereo = 1;
		} else if (strcmp(id, "clock") == 0) {
			const char *v;
			if (snd_config_get_string(n, &v) < 0 ||
			    (strcmp(v, "stream") != 0 && strcmp(v, "wall") != 0)) {
				SNDERR("probe: clock must be stream or wall");
				goto fail;
			}
			p->wall_clock = strcmp(v, "wall") == 0;
		} else if (strcmp(id, "left") == 0 || strcmp(id, "right") == 0) {
			if ((err = parse_channel(n, &p->ch[strcmp(id, "right") == 0])) < 0)
				goto fail;
			stereo = 1;
		} else if (strcmp(id, "inputs") == 0) {
			if ((err = parse_inputs(n, p)) < 0)
				goto fail;
			inputs = 1;
		} else {
			SNDERR("probe: unknown field %s", id);
			goto fail;
		}
	}
	if (stereo && inputs) {
		SNDERR("probe: inputs lists every channel; left, right and channels are for two");
		goto fail;
	}
	if (rate && has_rates) {
		SNDERR("probe: rate is the one rate offered, rates a list: give one of them");
		goto fail;
	}
	if (!inputs)
		p->channels = channels ? (unsigned int)channels : 2;
	for (unsigned int c = 0; c < p->channels; c++) {
		settle(&p->ch[c]);
		if (p->ch[c].xt_from >= (int)p->channels || p->ch[c].xt_from == (int)c) {
			SNDERR("probe: crosstalk from names another input of the card");
			goto fail;
		}
		if (p->wall_clock && (p->ch[c].nstep || p->ch[c].fq.n || p->ch[c].am_on)) {
			SNDERR("probe: steps, fsteps and am run on clock stream");
			goto fail;
		}
	}

	/* Two channels offer what a stereo line input of old did: 16 bits at
	 * 44100 Hz; a list of inputs what a multi-input interface does. */
	if (!has_formats) {
		p->nformats = inputs ? NFORMATS : 1;
		for (unsigned int k = 0; k < p->nformats; k++)
			p->formats[k] = (unsigned int)all_formats[k];
	}
	if (rate) {
		p->nrates = 1;
		p->rates[0] = (unsigned int)rate;
	} else if (!has_rates) {
		p->nrates = inputs ? 3 : 1;
		for (unsigned int k = 0; k < p->nrates; k++)
			p->rates[k] = all_rates[k];
	}
	p->pace = p->speed * (1.0 + p->ppm * 1e-6);
	use_rate(p, p->rates[0], (snd_pcm_format_t)p->formats[0]);
	p->overrun_ns = fault_ns(overrun_ms);
	p->suspend_ns = fault_ns(suspend_ms);
	p->vanish_ns = fault_ns(vanish_ms);
	p->xrun_ns = fault_ns(xrun_ms);
	/* Distinct, never-zero generator states for the channels; the first
	 * two as they always were. */
	p->ch[0].rng = (uint64_t)seed * 0x9E3779B97F4A7C15ULL + 1;
	p->ch[1].rng = (uint64_t)seed * 0xBF58476D1CE4E5B9ULL + 2;
	for (int c = 2; c < MAXCHAN; c++)
		p->ch[c].rng = ((uint64_t)seed + (uint64_t)c) * 0x94D049BB133111EBULL | 1;
	return 0;

fail:
	return err < 0 ? err : -EINVAL;
}

SND_PCM_PLUGIN_DEFINE_FUNC(probe)
{
	struct probe *p;
	int err;

	(void)root;
	if (stream != SND_PCM_STREAM_CAPTURE) {
		SNDERR("probe: %s is a capture device only", name);
		return -EINVAL;
	}
	p = calloc(1, sizeof *p);
	if (!p)
		return -ENOMEM;
	p->timer = -1;

	err = parse_conf(conf, p);
	if (err < 0)
		goto fail;

	p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (p->timer < 0) {
		err = -errno;
		SNDERR("probe: no timer: %s", strerror(errno));
		goto fail;
	}

	p->io.version = SND_PCM_IOPLUG_VERSION;
	p->io.name = "Synthetic measuring probe";
	p->io.callback = &probe_callback;
	p->io.private_data = p;
	p->io.poll_fd = p->timer;
	p->io.poll_events = POLLIN;
	p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;

	err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
	if (err < 0)
		goto fail;
	err = set_constraints(p);
	if (err < 0) {
		snd_pcm_ioplug_delete(&p->io);	/* calls probe_close */
		return err;
	}
	*pcmp = p->io.pcm;
	return 0;

fail:
	if (p->timer >= 0)
		close(p->timer);
	free(p);
	return err;
}

SND_PCM_PLUGIN_SYMBOL(probe);
