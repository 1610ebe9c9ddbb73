/*
 * The synthetic probe's configuration on any text: the reader takes it or
 * refuses it without a fault, a probe it takes holds settings in their
 * ranges (channels, formats, rates, speed, the events' times), and its
 * samples can be made from them in every format it offers.
 */
#include "pcm_probe.c"
#include "fuzzconf.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	snd_config_t *top;
	struct probe *p = calloc(1, sizeof *p);

	if (p == NULL)
		abort();
	if (fuzz_load_conf(data, size, &top) == 0 && parse_conf(top, p) == 0) {
		static const uint64_t frames[] = { 0, 1, 2205, 44100ULL * 3600 * 24 * 365 };
		if (p->rate < 1000 || p->rate > 384000)
			abort();
		/* at the epoch, and a wall time of this century */
		static const int64_t starts[] = { 0, 1700000000123456789LL };
		if (p->channels < 1 || p->channels > MAXCHAN || p->nformats < 1 ||
		    p->nformats > NFORMATS || p->nrates < 1 || p->nrates > MAXRATES ||
		    !(p->speed >= 0.01 && p->speed <= 1000.0) || !(fabs(p->ppm) <= 100000.0))
			abort();
		/* a fault's time is none (-1) or a time */
		if (p->overrun_ns < -1 || p->suspend_ns < -1 || p->vanish_ns < -1 || p->xrun_ns < -1)
			abort();
		for (unsigned int r = 1; r < p->nrates; r++)
			if (p->rates[r - 1] > p->rates[r])
				abort();
		for (unsigned int c = 0; c < p->channels; c++) {
			const struct channel *ch = &p->ch[c];
			if (ch->nharm < 0 || ch->nharm > MAXHARM || ch->counter < 0)
				abort();
			if (ch->sign != 1.0 && ch->sign != -1.0)
				abort();
			if (ch->nstep < 0 || ch->nstep > MAXSTEP || ch->fq.n < 0 || ch->fq.n > SYNTH_MAXFSTEP)
				abort();
			for (int k = 0; k < ch->nstep; k++)
				if (!(ch->step[k].from >= ch->step[k].at_ms / 1000.0 - 1e-9))
					abort();
			if (ch->period_ns < 0 || ch->on_ns < 0 || ch->on_ns > ch->period_ns ||
			    (ch->period_ns > 0 && (!isfinite(ch->on_gain) || !isfinite(ch->off_gain))))
				abort();
			for (unsigned int f = 0; f < p->nformats; f++) {
				use_rate(p, p->rates[f % p->nrates], (snd_pcm_format_t)p->formats[f]);
				for (size_t w = 0; w < sizeof starts / sizeof starts[0]; w++) {
					p->wall_start = starts[w];
					for (size_t k = 0; k < sizeof frames / sizeof frames[0]; k++)
						(void)sample(p, (int)c, frames[k]);
				}
			}
		}
	}
	snd_config_delete(top);
	free(p);
	return 0;
}
