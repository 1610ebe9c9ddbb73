#include "pcmformat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What the device offers instead, when it lacks stereo or the rate: "it
// has 1 channel", "it records at 48000 Hz".
void offers(const snd_pcm_hw_params_t *hw, bool channels, char *out, size_t size)
{
    unsigned lo = 0, hi = 0;
    int dir = 0;
    out[0] = '\0';
    if (channels) {
        if (snd_pcm_hw_params_get_channels_min(hw, &lo) < 0 ||
            snd_pcm_hw_params_get_channels_max(hw, &hi) < 0)
            return;
        if (lo == hi)
            snprintf(out, size, "it has %u channel%s", lo, lo == 1 ? "" : "s");
        else
            snprintf(out, size, "it has %u to %u channels", lo, hi);
    } else {
        if (snd_pcm_hw_params_get_rate_min(hw, &lo, &dir) < 0 ||
            snd_pcm_hw_params_get_rate_max(hw, &hi, &dir) < 0)
            return;
        if (lo == hi)
            snprintf(out, size, "it records at %u Hz", lo);
        else
            snprintf(out, size, "it records at %u to %u Hz", lo, hi);
    }
}

// The rates a device list names when a device offers a range.
const unsigned common_rates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                                 48000, 88200, 96000, 176400, 192000};

}  // namespace

const snd_pcm_format_t pcm_formats[4] = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                         SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE};
const unsigned pcm_rates[3] = {48000, 44100, 96000};

int pcm_set_stereo16(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned rate, char *detail,
                     size_t size)
{
    int err;
    detail[0] = '\0';
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
        return err;
    // A failed setter may leave the space empty: ask first.
    if (snd_pcm_hw_params_test_channels(pcm, hw, 2) < 0)
        offers(hw, true, detail, size);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0)
        return err;
    if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) < 0)
        offers(hw, false, detail, size);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        return err;
    detail[0] = '\0';
    return 0;
}

int pcm_set_multi(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned channels, unsigned *rate,
                  snd_pcm_format_t *format, char *detail, size_t size)
{
    int err;
    detail[0] = '\0';
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return err;
    // A failed setter may leave the space empty: ask first.
    if (snd_pcm_hw_params_test_channels(pcm, hw, channels) < 0)
        offers(hw, true, detail, size);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0)
        return err;
    unsigned want = *rate;
    for (size_t i = 0; want == 0 && i < sizeof pcm_rates / sizeof pcm_rates[0]; i++)
        if (snd_pcm_hw_params_test_rate(pcm, hw, pcm_rates[i], 0) == 0)
            want = pcm_rates[i];
    if (want == 0 || snd_pcm_hw_params_test_rate(pcm, hw, want, 0) < 0) {
        offers(hw, false, detail, size);
        if (want == 0)
            return -EINVAL;
    }
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, want, 0)) < 0)
        return err;
    // The best format at that rate: some cards have their widest samples at
    // some rates only.
    snd_pcm_format_t best = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t f : pcm_formats)
        if (best == SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(pcm, hw, f) == 0)
            best = f;
    if (best == SND_PCM_FORMAT_UNKNOWN) {
        snprintf(detail, size, "it offers none of S32_LE, S24_LE, S24_3LE, S16_LE at %u Hz", want);
        return -EINVAL;
    }
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, best)) < 0)
        return err;
    *rate = want;
    *format = best;
    detail[0] = '\0';
    return 0;
}

void pcm_to_s32(snd_pcm_format_t format, const void *src, int32_t *dst, size_t n)
{
    // Byte by byte: the samples are little-endian whatever the machine.
    const uint8_t *b = (const uint8_t *)src;
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        for (size_t i = 0; i < n; i++, b += 2)
            dst[i] = (int32_t)((uint32_t)b[0] << 16 | (uint32_t)b[1] << 24);
        break;
    case SND_PCM_FORMAT_S24_3LE:
        for (size_t i = 0; i < n; i++, b += 3)
            dst[i] = (int32_t)((uint32_t)b[0] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 24);
        break;
    case SND_PCM_FORMAT_S24_LE:
        for (size_t i = 0; i < n; i++, b += 4)
            dst[i] = (int32_t)((uint32_t)b[0] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 24);
        break;
    case SND_PCM_FORMAT_S32_LE:
        for (size_t i = 0; i < n; i++, b += 4)
            dst[i] = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                               (uint32_t)b[3] << 24);
        break;
    default:
        for (size_t i = 0; i < n; i++)
            dst[i] = 0;
    }
}

std::string pcm_offers_text(snd_pcm_t *pcm, std::string *why)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned lo = 0, hi = 0, rlo = 0, rhi = 0;
    int dir = 0, err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_get_channels_min(hw, &lo)) < 0 ||
        (err = snd_pcm_hw_params_get_channels_max(hw, &hi)) < 0 ||
        (err = snd_pcm_hw_params_get_rate_min(hw, &rlo, &dir)) < 0 ||
        (err = snd_pcm_hw_params_get_rate_max(hw, &rhi, &dir)) < 0) {
        *why = snd_strerror(err);
        return "";
    }
    char b[64];
    std::string out;
    if (lo == hi)
        snprintf(b, sizeof b, "%u channel%s; ", lo, lo == 1 ? "" : "s");
    else
        snprintf(b, sizeof b, "%u to %u channels; ", lo, hi);
    out = b;
    // Narrowest first, as a card's data sheet lists them.
    std::string fmts;
    for (int i = 3; i >= 0; i--)
        if (snd_pcm_hw_params_test_format(pcm, hw, pcm_formats[i]) == 0)
            fmts += std::string(fmts.empty() ? "" : ", ") + snd_pcm_format_name(pcm_formats[i]);
    out += fmts.empty() ? "none of S16_LE, S24_3LE, S24_LE, S32_LE" : fmts;
    std::string rates;
    if (rlo == rhi) {
        snprintf(b, sizeof b, "%u Hz", rlo);
        rates = b;
    } else {
        for (unsigned r : common_rates)
            if (r >= rlo && r <= rhi && snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0) {
                snprintf(b, sizeof b, "%s%u", rates.empty() ? "" : ", ", r);
                rates += b;
            }
        if (rates.empty()) {
            snprintf(b, sizeof b, "%u to %u", rlo, rhi);
            rates = b;
        }
        rates += " Hz";
    }
    return out + "; " + rates;
}

void alsa_message_line(char *out, size_t size, int err, const char *fmt, va_list ap)
{
    vsnprintf(out, size, fmt, ap);
    size_t n = strlen(out);
    if (err && n + 2 < size)
        snprintf(out + n, size - n, ": %s", snd_strerror(err));
    for (char *c = out; *c; c++)
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == '|')
            *c = ' ';
    for (n = strlen(out); n > 0 && out[n - 1] == ' '; n--)
        out[n - 1] = '\0';
}
