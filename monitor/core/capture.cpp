#include "capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../port.h"
#include "alsarec.h"

#include <allegro.h>

char capmsg[256];

enum {
    bytes_per_sec = 44100 * 4,          // 44100 frames of 16-bit stereo
    minbuf = 4 * npts3c,                // the block must lie in one buffer
    maxbuf = bytes_per_sec,             // two buffers fill the store
    storesize = 2 * maxbuf,
};

static int allegro_up;                  // installed, driver registered
static char initmsg[256];               // why the sound library is not up

void init_sound_input(void)
{
    if (!allegro_up) {
        // The null system driver: the autodetected ones need an X display
        // or a console and bring windows, threads and signal handlers of
        // their own. The 4.4 library refuses a request for 4.2.3, so ask
        // for the version of the headers built against.
        if (_install_allegro_version_check(SYSTEM_NONE, &errno, atexit,
                MAKE_VERSION(ALLEGRO_VERSION, ALLEGRO_SUB_VERSION, ALLEGRO_WIP_VERSION)) != 0) {
            snprintf(initmsg, sizeof initmsg, "The sound library did not start: %s",
                     allegro_error);
            return;
        }
        alsarec_register();
        allegro_up = 1;
    }
    // Both return at once once installed; a repeated start-up is harmless.
    if (install_sound(ALSAREC_ID, MIDI_NONE, NULL) != 0 ||
        install_sound_input(ALSAREC_ID, MIDI_NONE) != 0) {
        snprintf(initmsg, sizeof initmsg, "The sound input did not start: %s", allegro_error);
        return;
    }
    initmsg[0] = '\0';
    set_sound_input_source(SOUND_INPUT_LINE);
}

int start_capture(void)
{
    return start_sound_input(44100, 16, 1);
}

static int failed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static int failed(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(capmsg, sizeof capmsg, fmt, ap);
    va_end(ap);
    return 1;
}

int collect_block_into(int S, float *v, float *i)
{
    if (S < minbuf || S > maxbuf || S % 4 != 0) {
        stop_sound_input();
        if (S != 0)
            return failed("Sound input buffer of %d bytes is outside %d to %d bytes", S,
                          (int)minbuf, (int)maxbuf);
        if (alsarec_error()[0])
            return failed("%s", alsarec_error());
        if (initmsg[0])
            return failed("%s", initmsg);
        return failed("The sound input did not start");
    }

    std::vector<unsigned char> store(storesize);
    unsigned char *dest = store.data();
    int count = 0;

    // A device that stops delivering would hold this loop for ever: give
    // it the two buffers' time and two seconds more.
    long waitms = 2000 + 2 * 1000L * S / bytes_per_sec;
    long deadline = msclock() + waitms;
    while (count < 2) {
        if (read_sound_input(dest)) {
            count++;
            dest = store.data() + (size_t)count * S;
            continue;
        }
        long left = deadline - msclock();
        if (alsarec_failed() || left < 0)
            break;
        // Asleep until the recorder has news; the bound still holds.
        alsarec_wait((int)(left < 1000 ? left + 1 : 1000));
    }
    stop_sound_input();

    if (count < 2) {
        if (alsarec_error()[0])
            return failed("%s", alsarec_error());
        return failed("Sound input \"%s\" stopped delivering: no sound for %.1f s",
                      alsarec_device(), waitms / 1000.0);
    }

    // The second buffer: the first may predate the caller's wait or hold
    // the click of the input starting.
    const unsigned char *blk = store.data() + S;
    for (int k = 0; k < npts3c; k++) {
        uint16_t l, r;
        memcpy(&l, blk + 4 * k, 2);
        memcpy(&r, blk + 4 * k + 2, 2);
        v[k] = (float)l;
        i[k] = (float)r;
    }
    capmsg[0] = '\0';
    return 0;
}
