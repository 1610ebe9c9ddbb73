// Allegro 4.4 has no recording on Linux: its ALSA driver only plays. This
// driver supplies the recording methods of a DIGI_DRIVER over ALSA.
//
// A thread reads the device continuously into a buffer of the size that
// start_sound_input reports; each time the buffer is full it becomes the
// "newest complete buffer" that read_sound_input hands out. So a caller
// that waits seconds between start and read still gets fresh sound, and
// ALSA's ring never overruns meanwhile. Samples are delivered as Allegro
// delivers them: unsigned 16-bit, host byte order, left then right.
#include "alsarec.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Last: its macros must not reach the other headers.
#include <allegro.h>

namespace {

const char device[] = "default";

int bufsize = 8820;             // bytes per buffer at the next start

snd_pcm_t *pcm;                 // open while recording
std::thread worker;
int wakefd = -1;                // wakes the worker for stop
std::atomic<bool> stopping{false};
std::atomic<int> broken{0};
std::atomic<unsigned> done{0};  // buffers completed since the start
unsigned taken;                 // buffers handed out since the start

std::mutex lock;                // guards ready and errtext while recording
std::vector<unsigned char> fill, ready;
char errtext[256];

DIGI_DRIVER drv;
_DRIVER_INFO drvlist[] = {{ALSAREC_ID, &drv, TRUE}, {0, NULL, 0}};

void quiet(const char *, int, const char *, int, const char *, ...)
{
}

void fail(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(lock);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtext, sizeof errtext, fmt, ap);
    va_end(ap);
}

// Reads until stopped or until the device fails. Holding the lock only to
// swap buffers keeps read_sound_input's copy from tearing.
void record(void)
{
    const snd_pcm_uframes_t frames = fill.size() / 4;
    snd_pcm_uframes_t filled = 0;

    int n = snd_pcm_poll_descriptors_count(pcm);
    if (n < 0) {
        fail("Sound input \"%s\" cannot be polled: %s", device, snd_strerror(n));
        broken = 1;
        return;
    }
    std::vector<pollfd> pfd((size_t)n + 1);
    n = snd_pcm_poll_descriptors(pcm, pfd.data(), (unsigned)n);
    pfd[n].fd = wakefd;
    pfd[n].events = POLLIN;

    while (!stopping) {
        snd_pcm_sframes_t got = snd_pcm_readi(pcm, fill.data() + filled * 4, frames - filled);
        if (got > 0) {
            uint16_t *s = (uint16_t *)(fill.data() + filled * 4);
            for (snd_pcm_sframes_t k = 0; k < got * 2; k++)
                s[k] ^= 0x8000;                 // signed to unsigned
            filled += (snd_pcm_uframes_t)got;
            if (filled == frames) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    fill.swap(ready);
                    done.fetch_add(1, std::memory_order_release);
                }
                filled = 0;
            }
            continue;
        }
        if (got == -EAGAIN || got == 0) {
            // A timeout only guards against a device whose poll never wakes.
            if (poll(pfd.data(), (nfds_t)n + 1, 1000) < 0 && errno != EINTR) {
                fail("Sound input \"%s\" cannot be polled: %s", device, strerror(errno));
                broken = 1;
                return;
            }
            if (pfd[n].revents)
                return;
            unsigned short rev = 0;
            snd_pcm_poll_descriptors_revents(pcm, pfd.data(), (unsigned)n, &rev);
            continue;
        }
        if (got == -EPIPE || got == -ESTRPIPE) {
            // Overrun or suspend: the buffer in hand lost its continuity.
            filled = 0;
            int err = snd_pcm_recover(pcm, (int)got, 1);
            if (err >= 0)
                err = snd_pcm_start(pcm);
            if (err >= 0)
                continue;
            got = err;
        }
        fail("Sound input \"%s\" failed while recording: %s", device, snd_strerror((int)got));
        broken = 1;
        return;
    }
}

int setup(unsigned rate)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_sw_params_t *sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    int err;

    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        return err;
    // Short periods keep the newest buffer close to real time; a long ring
    // rides out a worker that is held up for a moment. Both are wishes.
    unsigned period = 10000, buffer = 500000;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, NULL);
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, NULL);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return err;

    snd_pcm_uframes_t psize = 0;
    snd_pcm_hw_params_get_period_size(hw, &psize, NULL);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, psize ? psize : 1)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return err;
    return 0;
}

void rec_stop(void)
{
    if (!pcm)
        return;
    stopping = true;
    if (worker.joinable()) {
        uint64_t one = 1;
        if (write(wakefd, &one, sizeof one) < 0) {
            // The worker still sees the flag within its poll timeout.
        }
        worker.join();
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    pcm = NULL;
    if (wakefd >= 0)
        close(wakefd);
    wakefd = -1;
    std::vector<unsigned char>().swap(fill);
    std::vector<unsigned char>().swap(ready);
}

int rec_start(int rate, int bits, int stereo)
{
    rec_stop();
    errtext[0] = '\0';
    broken = 0;
    done = 0;
    taken = 0;
    stopping = false;

    if (bits != 16 || !stereo || rate <= 0) {
        fail("Sound input \"%s\" records 16-bit stereo only, not %d-bit %s", device,
             bits, stereo ? "stereo" : "mono");
        return 0;
    }
    int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm = NULL;
        fail("Cannot open sound input \"%s\": %s", device, snd_strerror(err));
        return 0;
    }
    if ((err = setup((unsigned)rate)) < 0) {
        fail("Sound input \"%s\" cannot record %d Hz 16-bit stereo: %s", device, rate,
             snd_strerror(err));
        rec_stop();
        return 0;
    }
    wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd < 0) {
        fail("Cannot start sound input \"%s\": %s", device, strerror(errno));
        rec_stop();
        return 0;
    }
    int size = bufsize;
    fill.assign((size_t)size, 0);
    ready.assign((size_t)size, 0);
    if ((err = snd_pcm_start(pcm)) < 0) {
        fail("Cannot start sound input \"%s\": %s", device, snd_strerror(err));
        rec_stop();
        return 0;
    }
    try {
        worker = std::thread(record);
    } catch (const std::system_error &e) {
        fail("Cannot start sound input \"%s\": %s", device, e.what());
        rec_stop();
        return 0;
    }
    return size;
}

int rec_read(void *buf)
{
    // The caller polls back to back: no lock until there is news.
    if (done.load(std::memory_order_acquire) == taken)
        return 0;
    std::lock_guard<std::mutex> g(lock);
    memcpy(buf, ready.data(), ready.size());
    taken = done.load(std::memory_order_relaxed);
    return 1;
}

int rec_source(int source)
{
    // The mixer layer selects the recording source on the card itself.
    return source >= SOUND_INPUT_MIC && source <= SOUND_INPUT_CD ? 0 : -1;
}

int rec_cap_rate(int bits, int stereo)
{
    return bits == 16 && stereo ? 44100 : 0;
}

int rec_cap_parm(int rate, int bits, int stereo)
{
    if (bits != 16 || !stereo)
        return 0;
    return rate == 44100 ? 2 : -44100;
}

int detect(int)
{
    return TRUE;
}

int init(int input, int voices)
{
    // Plays nothing, but Allegro installs input only over an output driver.
    if (!input)
        drv.voices = voices;
    snd_lib_error_set_handler(quiet);
    return 0;
}

void drvexit(int input)
{
    if (input)
        rec_stop();
}

int set_mixer_volume(int) { return 0; }
int get_mixer_volume(void) { return -1; }
void init_voice(int, const SAMPLE *) {}
void noop1(int) {}
void noop2(int, int) {}
void noop3(int, int, int) {}
int get_position(int) { return -1; }
int get0(int) { return 0; }

} // namespace

void alsarec_register(void)
{
    snd_lib_error_set_handler(quiet);

    drv.id = ALSAREC_ID;
    drv.name = drv.desc = drv.ascii_name = "ALSA capture";
    drv.max_voices = 0xFFFF;
    drv.detect = detect;
    drv.init = init;
    drv.exit = drvexit;
    drv.set_mixer_volume = set_mixer_volume;
    drv.get_mixer_volume = get_mixer_volume;
    drv.init_voice = init_voice;
    drv.release_voice = noop1;
    drv.start_voice = noop1;
    drv.stop_voice = noop1;
    drv.loop_voice = noop2;
    drv.get_position = get_position;
    drv.set_position = noop2;
    drv.get_volume = get0;
    drv.set_volume = noop2;
    drv.get_frequency = get0;
    drv.set_frequency = noop2;
    drv.get_pan = get0;
    drv.set_pan = noop2;
    // Non-null sweeps and ramps: otherwise install_sound starts a timer
    // thread to emulate them.
    drv.ramp_volume = noop3;
    drv.stop_volume_ramp = noop1;
    drv.sweep_frequency = noop3;
    drv.stop_frequency_sweep = noop1;
    drv.sweep_pan = noop3;
    drv.stop_pan_sweep = noop1;
    drv.set_echo = noop3;
    drv.set_tremolo = noop3;
    drv.set_vibrato = noop3;
    drv.rec_cap_bits = 16;
    drv.rec_cap_stereo = TRUE;
    drv.rec_cap_rate = rec_cap_rate;
    drv.rec_cap_parm = rec_cap_parm;
    drv.rec_source = rec_source;
    drv.rec_start = rec_start;
    drv.rec_stop = rec_stop;
    drv.rec_read = rec_read;

    system_none.digi_drivers = [](void) -> _DRIVER_INFO * { return drvlist; };
}

const char *alsarec_device(void)
{
    return device;
}

void alsarec_set_bufsize(int bytes)
{
    bufsize = bytes < 4 ? 4 : bytes / 4 * 4;
}

int alsarec_failed(void)
{
    return broken.load(std::memory_order_relaxed);
}

const char *alsarec_error(void)
{
    return errtext;
}
