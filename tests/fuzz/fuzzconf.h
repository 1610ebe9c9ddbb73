/*
 * For the plug-ins' fuzz targets: alsa-lib kept quiet (a refused
 * configuration is an answer, not news), and a fuzz input read as an ALSA
 * configuration.
 */
#pragma once

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
 * deletes it): 0 when alsa-lib parsed it, or its error.
 *
 * alsa-lib 1.2.8 (Debian 12) crashes in its own parser's error path on a
 * node reopened in the "?" mode when the text ends inside a compound
 * ("a { } ?a { x {"), before any plug-in code runs. The plug-ins see only
 * the tree alsa-lib makes, never the mode, so an input with a '?' is
 * refused unread, as alsa-lib would refuse a broken file. */
static int fuzz_load_conf(const uint8_t *data, size_t size, snd_config_t **top)
{
	snd_input_t *in;

	if (snd_config_top(top) < 0)
		abort();
	if (size > 0 && memchr(data, '?', size) != NULL)
		return -EINVAL;
	if (snd_input_buffer_open(&in, (const char *)data, (ssize_t)size) < 0)
		abort();
	int err = snd_config_load(*top, in);
	snd_input_close(in);
	return err < 0 ? err : 0;
}
