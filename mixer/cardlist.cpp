#include "alsaname.h"

#include <alsa/asoundlib.h>
#include <cstring>

#include "pcmformat.h"

namespace {

void quiet(const char *, int, const char *, int, const char *, ...) {}

// What the capture device name offers, on a line of its own under the
// device's: "  2 channels; S16_LE; 44100 Hz", or why it would not say.
std::string offer_line(const char *name)
{
    std::string why, text;
    snd_pcm_t *pcm;
    int err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        why = std::string("cannot be opened: ") + snd_strerror(err);
    } else {
        text = pcm_offers_text(pcm, &why);
        snd_pcm_close(pcm);
    }
    return std::string(24, ' ') + (text.empty() ? "(" + why + ")" : text) + "\n";
}

}  // namespace

std::string list_capture_devices(std::string *why)
{
    // Opening each device to ask is what makes alsa-lib talk: its words
    // go into the lines, not onto the console.
    snd_lib_error_set_handler(quiet);
    std::string out = "default                 the default device (the ALSA configuration's)\n" +
                      offer_line("default");
    int card = -1, err;
    while ((err = snd_card_next(&card)) == 0 && card >= 0) {
        char hw[32];
        snprintf(hw, sizeof hw, "hw:%d", card);
        snd_ctl_t *ctl;
        if ((err = snd_ctl_open(&ctl, hw, 0)) < 0) {
            out += std::string(hw) + "  (cannot be opened: " + snd_strerror(err) + ")\n";
            continue;
        }
        snd_ctl_card_info_t *info;
        snd_ctl_card_info_alloca(&info);
        std::string cname = "?", cid;
        if (snd_ctl_card_info(ctl, info) == 0) {
            cname = snd_ctl_card_info_get_name(info);
            cid = snd_ctl_card_info_get_id(info);
        }
        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
            snd_pcm_info_t *pi;
            snd_pcm_info_alloca(&pi);
            snd_pcm_info_set_device(pi, (unsigned)dev);
            snd_pcm_info_set_subdevice(pi, 0);
            snd_pcm_info_set_stream(pi, SND_PCM_STREAM_CAPTURE);
            if (snd_ctl_pcm_info(ctl, pi) < 0)
                continue;   // a playback-only device
            char name[160];
            snprintf(name, sizeof name, "plughw:CARD=%s,DEV=%d", cid.c_str(), dev);
            char line[512];
            snprintf(line, sizeof line, "%-23s %s: %s (also hw:%d,%d; mixer hw:%s)\n", name,
                     cname.c_str(), snd_pcm_info_get_name(pi), card, dev, cid.c_str());
            out += line;
            char hwname[32];
            snprintf(hwname, sizeof hwname, "hw:%d,%d", card, dev);
            out += offer_line(hwname);
        }
        snd_ctl_close(ctl);
    }
    if (err < 0) {
        *why = std::string("cannot list the sound cards: ") + snd_strerror(err);
        snd_lib_error_set_handler(nullptr);
        return "";
    }
    // The PCMs the configuration defines (the virtual card's among them):
    // the hints with no direction or with capture.
    void **hints = NULL;
    if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
        for (void **h = hints; *h != NULL; h++) {
            char *name = snd_device_name_get_hint(*h, "NAME");
            char *io = snd_device_name_get_hint(*h, "IOID");
            char *desc = snd_device_name_get_hint(*h, "DESC");
            if (name != NULL && strcmp(name, "default") != 0 && strcmp(name, "null") != 0 &&
                (io == NULL || strcmp(io, "Input") == 0)) {
                std::string d = desc != NULL ? desc : "";
                for (char &c : d)
                    c = c == '\n' ? ',' : c;
                char line[512];
                snprintf(line, sizeof line, "%-23s %s\n", name, d.c_str());
                out += line;
                out += offer_line(name);
            }
            free(name);
            free(io);
            free(desc);
        }
        snd_device_name_free_hint(hints);
    }
    snd_lib_error_set_handler(nullptr);
    return out;
}
