/*
 * The synthetic probe's configuration on any text: the reader takes it or
 * refuses it without a fault, a probe it takes holds settings in their
 * ranges, and its samples can be made from them.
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
		for (int c = 0; c < 2; c++) {
			if (p->ch[c].nharm < 0 || p->ch[c].nharm > MAXHARM || p->ch[c].counter < 0)
				abort();
			for (size_t k = 0; k < sizeof frames / sizeof frames[0]; k++)
				(void)sample(p, c, frames[k]);
		}
	}
	snd_config_delete(top);
	free(p);
	return 0;
}
