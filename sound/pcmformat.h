// The capture formats the program asks ALSA for (16-bit stereo, and any
// channel count in the best format offered), what a device says when it
// can't give them, what it offers, and alsa-lib's own messages made into
// one line. Shared by the Allegro driver
// (alsarec.cpp) and the logger's continuous stream; ALSA alone.
#pragma once

#include <alsa/asoundlib.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Interleaved signed 16-bit little-endian stereo at rate, on hw (filled
// with the device's whole space first). 0, or ALSA's error with what the
// device offers instead in detail: "it has 1 channel", "it records at
// 48000 Hz" ("" when it did not say).
int pcm_set_stereo16(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned rate, char *detail,
                     size_t size);

// The formats a multi-channel capture takes, best first, and the rates in
// the order of preference (48000 where offered: the rate of most
// interfaces with several line inputs).
extern const snd_pcm_format_t pcm_formats[4];
extern const unsigned pcm_rates[3];

// Interleaved capture of channels at *rate (0: the first of pcm_rates the
// device offers) in the best of pcm_formats it offers, on hw (filled with
// the device's whole space first). 0 with *rate and *format set, or ALSA's
// error with what the device offers instead in detail ("it has 4
// channels", "it records at 22050 Hz", "it offers none of S32_LE, ...").
int pcm_set_multi(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned channels, unsigned *rate,
                  snd_pcm_format_t *format, char *detail, size_t size);

// n samples of format (one of pcm_formats) from src into dst, each
// left-justified in 32 bits: full scale is 2^31 whatever the format
// (S16 << 16, S24 << 8; an S24_LE sample's unused top byte is ignored).
// S32_LE may be converted in place (src == dst). Pure.
void pcm_to_s32(snd_pcm_format_t format, const void *src, int32_t *dst, size_t n);

// What an open device offers, as one line: "2 channels; S16_LE, S32_LE;
// 44100, 48000 Hz" (channels min–max when a range, the formats of
// pcm_formats it has, and of the common rates those it has, or its range).
// "" with why set when the device would not say.
std::string pcm_offers_text(snd_pcm_t *pcm, std::string *why);

// alsa-lib's message (an error handler's err, fmt and arguments) as one
// line in out: its error's text after a colon, no line ends, tabs or "|"
// (a message box's line break), no trailing blanks.
void alsa_message_line(char *out, size_t size, int err, const char *fmt, va_list ap);
