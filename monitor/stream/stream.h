// A continuous capture stream for a gap-free energy meter: the capture is
// opened once and read for the program's whole life, one period at a time,
// woken by the recorder (poll), never spinning: 44100 Hz 16-bit stereo
// (stream_open, stream_read), or any channel count in the best format and
// rate a card offers (stream_open_multi, stream_read32).
//
// Why alsa-lib directly and not the program's Allegro driver
// (sound/alsarec.cpp): that driver hands out only the newest whole buffer,
// from a thread of its own, and restarts the stream after an overrun
// without a word. Whatever buffer completes while the caller is busy is
// overwritten, and nothing tells how much was lost. A meter that
// integrates energy must see every frame or know exactly how many it
// missed. Measured on the virtual probe (bench_stream, 10 s of time code):
// a reader of 50 ms blocks that stalls 200 ms once a second (a slow disk,
// a broker that does not answer) missed 12.5 % and 13.5 % of the frames
// (two runs) through the Allegro driver, and was told nothing; through this stream
// it missed none (the 0.5 s ring holds the stall), and a fault's cost is
// told.
//
// One stream per thread. alsa-lib's messages are kept off the console
// (snd_lib_error_set_handler, which is process-wide: a program uses this
// or the Allegro driver, not both) and end up in err instead.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

enum { STREAM_RATE = 44100 };

// One capture stream's state, owned by the caller.
struct stream {
    snd_pcm_t *pcm = nullptr;
    std::string device;             // ALSA PCM name, "default" unless set
    unsigned period = 0;            // frames per period chosen
    unsigned buffer = 0;            // frames in the ring chosen
    unsigned long long frames = 0;  // frames delivered since open
    unsigned channels = 2;          // interleaved channels in a frame
    unsigned rate = STREAM_RATE;    // frames per second of signal
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    char err[256] = "";             // why the last call failed
    std::vector<pollfd> pfd;        // the PCM's descriptors, then the stop descriptor
    // Boot clock (ns; it runs on through a system sleep, as the signal
    // does): when the next frame to deliver was recorded, and when frames
    // last came (or the stream started), for the dead-input bound.
    long long next_due = 0;
    long long last_news = 0;
    // A source faster than real time (a synthetic probe run at a speed):
    // once frames come at more than 1.5 times the rate (no card's clock is
    // that far off), next_due follows the frames delivered instead of the
    // boot clock, and lost frames are estimated at the speed measured. A
    // card stays on the boot clock. The first read after a start is timed
    // by its frames when they are ahead, so that a reader marking its
    // start there marks it right at any speed.
    bool fast = false;
    double speed = 1.0;             // frames recorded per boot-clock second / rate
    long long started = 0;          // boot clock just before the last start
    long long base = 0;             // next_due of the first frame after the last start
    long long due_boot = 0;         // next frame's time on the boot clock
    unsigned long long since_start = 0;  // frames delivered since the last start
    std::vector<unsigned char> raw; // samples as the card gives them, for stream_read32
};

// Opens device (nullptr or "": "default") for 44100 Hz S16_LE stereo
// capture, without blocking (a missing or busy device fails at once),
// with a period of about 10 ms and a ring of about 0.5 s, and starts it.
// A stream already open is closed first. 0, or -1 with s->err.
int stream_open(stream *s, const char *device);

// Waits (poll on the PCM's descriptors and on stopfd, which may be -1) until
// frames are ready and reads up to max frames of interleaved L/R int16
// into buf. timeout_ms < 0 waits without a limit, 0 does not wait.
// Returns the frames read (> 0); 0 when stopfd became readable or
// timeout_ms passed with nothing; -1 when the device failed (gone, or an
// input that delivers nothing for more than 2 s) with s->err naming the
// device and saying why. An overrun or a suspend is recovered inside: the
// stream restarts and *lost (may be nullptr) gets the frames not recorded,
// estimated from the boot clock; *lost is 0 otherwise.
int stream_read(stream *s, int16_t *buf, int max, int stopfd, int timeout_ms, long long *lost);

// Opens device for capture of `channels` channels (2..32) at `rate` (0: the card's
// preference: 48000 where offered, else 44100, else 96000) in the best format the card
// offers of S32_LE, S24_LE, S24_3LE, S16_LE. After it: s->channels, s->rate, s->format
// (snd_pcm_format_t). 0, or -1 with s->err (a device with fewer channels says how many it has).
// Period and ring as stream_open's, in time.
int stream_open_multi(stream *s, const char *device, int channels, unsigned rate);

// As stream_read, but delivers up to max frames of s->channels interleaved int32 samples,
// left-justified (full scale 2^31, whatever the format: S16 << 16, S24 << 8).
// Works on a stream of either open; stream_read takes a 16-bit stereo one only.
int stream_read32(stream *s, int32_t *buf, int max, int stopfd, int timeout_ms, long long *lost);

// Stops and closes the device; s->err stays for the caller to read.
void stream_close(stream *s);

// Frames recorded in ns nanoseconds at 44100 Hz, or at rate, rounded to the
// nearest; pure.
long long stream_frames_in(long long ns);
long long stream_frames_at(long long ns, unsigned rate);
