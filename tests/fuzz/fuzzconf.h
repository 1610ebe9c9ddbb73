/*
 * For the plug-ins' fuzz targets: alsa-lib kept quiet (a refused
 * configuration is an answer, not news), and a fuzz input read as an ALSA
 * configuration.
 */
#pragma once

#include <alsa/asoundlib.h>
#include <stdint.h>
#include <stdlib.h>

static void silent(const char *file, int line, const char *function, int err, const char *fmt, ...)
{
	(void)file;
	(void)line;
	(void)function;
	(void)err;
	(void)fmt;
}

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	snd_lib_error_set_handler(silent);
	return 0;
}

/* The input as a configuration tree in *top (always made; the caller
 * deletes it): 0 when alsa-lib parsed it, or its error. */
static int fuzz_load_conf(const uint8_t *data, size_t size, snd_config_t **top)
{
	snd_input_t *in;

	if (snd_config_top(top) < 0)
		abort();
	if (snd_input_buffer_open(&in, (const char *)data, (ssize_t)size) < 0)
		abort();
	int err = snd_config_load(*top, in);
	snd_input_close(in);
	return err < 0 ? err : 0;
}
