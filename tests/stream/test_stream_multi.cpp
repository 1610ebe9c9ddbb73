// The multi-channel stream on real alsa-lib and the probe plug-in: every
// format, rate and channel count a card may offer read back as the probe
// made it (values, sign, channel order, full scale), the card's preferred
// format and rate chosen, refusals named, and a probe faster than real
// time read without a frame lost or a clock gone astray.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "probe_synth.h"
#include "probecard.h"
#include "stream.h"
#include "tmpdir.h"

namespace {

const double kPi = 3.14159265358979323846;

class Multi : public ::testing::Test {
protected:
    TmpDir dir;
    int nconf = 0;
    stream s;

    void TearDown() override { stream_close(&s); }

    // alsa-lib reads its configuration again when the path changes.
    void use(const std::string &conf)
    {
        std::string name = "multi" + std::to_string(nconf++) + ".conf";
        dir.write(name, conf);
        setenv("ALSA_CONFIG_PATH", dir.file(name).c_str(), 1);
    }

    // The first `frames` frames of the open, read a piece at a time.
    std::vector<int32_t> take(long frames, long long *lostsum = nullptr)
    {
        std::vector<int32_t> all, buf(s.channels * 4096);
        long long lost_total = 0;
        while ((long)(all.size() / s.channels) < frames) {
            long long lost = -1;
            int n = stream_read32(&s, buf.data(), 4096, -1, 2000, &lost);
            if (n <= 0) {
                ADD_FAILURE() << "read " << n << ": " << s.err;
                break;
            }
            lost_total += lost;
            all.insert(all.end(), buf.begin(), buf.begin() + (long)n * s.channels);
        }
        all.resize((size_t)frames * s.channels);
        if (lostsum)
            *lostsum = lost_total;
        return all;
    }
};

long long boot_ns()
{
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int bits_of(snd_pcm_format_t f)
{
    return f == SND_PCM_FORMAT_S16_LE ? 16 : f == SND_PCM_FORMAT_S32_LE ? 32 : 24;
}

// ---- formats x rates x channels -----------------------------------------------

struct Shape {
    snd_pcm_format_t format;
    unsigned rate;
    int channels;
};

void PrintTo(const Shape &c, std::ostream *os)
{
    *os << snd_pcm_format_name(c.format) << "_" << c.rate << "_" << c.channels;
}

class Shapes : public Multi, public ::testing::WithParamInterface<Shape> {};

// Channel 0 a time code, channel 1 a reversed sine, the rest DC levels of
// their own, two of them beyond full scale either way: each known at
// every frame, so a swapped channel, a lost sign, a wrong shift or a
// misread byte shows.
std::string inputs(int channels)
{
    std::string in = "{ counter 1 } { amplitude 3000 frequency 50 phase 30 offset 1000.25 sign -1 } ";
    for (int c = 2; c < channels; c++) {
        double dc = c == 2 ? 40000 : c == 3 ? -40000 : (c % 2 ? -1 : 1) * c * 1111.125;
        in += "{ offset " + std::to_string(dc) + " } ";
    }
    return "inputs [ " + in + "]";
}

// The value the probe gives channel c at frame n, as a left-justified
// 32-bit sample of a format of `bits` bits.
int64_t expected(int c, long n, unsigned rate, int bits)
{
    int shift = 32 - bits;
    if (c == 0)
        return (int64_t)(int16_t)(uint16_t)((n & 0xffff) ^ 0x8000) * 65536;
    double v;
    if (c == 1)
        v = -(1000.25 + 3000 * std::sin(2 * kPi * 50 * ((double)n / rate) + 30 * kPi / 180));
    else
        v = c == 2 ? 40000 : c == 3 ? -40000 : (c % 2 ? -1 : 1) * c * 1111.125;
    return (int64_t)synth_quantise(v, bits) * ((int64_t)1 << shift);
}

TEST_P(Shapes, EveryChannelReadsBackAsMade)
{
    const Shape &sh = GetParam();
    use(probecard(std::string("formats [ ") + snd_pcm_format_name(sh.format) + " ] rates [ " +
                  std::to_string(sh.rate) + " ] speed 8 " + inputs(sh.channels)));
    ASSERT_EQ(stream_open_multi(&s, nullptr, sh.channels, 0), 0) << s.err;
    EXPECT_EQ(s.format, sh.format);
    EXPECT_EQ(s.rate, sh.rate);
    EXPECT_EQ(s.channels, (unsigned)sh.channels);

    const long frames = sh.rate / 5;
    long long lost = -1;
    std::vector<int32_t> got = take(frames, &lost);
    EXPECT_EQ(lost, 0);
    const int bits = bits_of(sh.format);
    const int64_t lsb = (int64_t)1 << (32 - bits);
    int wrong[8] = {0};
    for (long n = 0; n < frames; n++)
        for (int c = 0; c < sh.channels; c++) {
            int64_t want = expected(c, n, sh.rate, bits), g = got[(size_t)n * sh.channels + c];
            // The sine may round the other way in its last bit; nothing
            // else may differ at all.
            if (c == 1 ? std::llabs(g - want) > lsb : g != want) {
                if (wrong[c]++ == 0)
                    ADD_FAILURE() << "channel " << c << " frame " << n << ": " << g << ", not "
                                  << want;
            }
        }
    for (int c = 0; c < sh.channels; c++)
        EXPECT_EQ(wrong[c], 0) << "channel " << c;
    // Full scale either way: the top and the bottom of 32 bits, less the
    // bits the format lacks.
    if (sh.channels >= 4) {
        EXPECT_EQ(got[2], INT32_MAX - (int32_t)(lsb - 1));
        EXPECT_EQ(got[3], INT32_MIN);
    }
}

std::vector<Shape> shapes()
{
    std::vector<Shape> v;
    for (snd_pcm_format_t f : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE,
                               SND_PCM_FORMAT_S32_LE})
        for (unsigned r : {44100u, 48000u, 96000u})
            for (int c : {2, 4, 8})
                v.push_back({f, r, c});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Stream, Shapes, ::testing::ValuesIn(shapes()), [](const auto &i) {
    return std::string(snd_pcm_format_name(i.param.format)) + "_" + std::to_string(i.param.rate) +
           "_" + std::to_string(i.param.channels);
});

// ---- the card's preference ---------------------------------------------------

struct Offer {
    const char *name;
    std::string fields;
    unsigned ask;  // rate asked for, 0 for the card's preference
    snd_pcm_format_t format;
    unsigned rate;
};

void PrintTo(const Offer &o, std::ostream *os) { *os << o.name; }

class Prefers : public Multi, public ::testing::WithParamInterface<Offer> {};

// The widest format the card has, and 48 kHz unless the card lacks it.
TEST_P(Prefers, TheBestFormatAndRateOffered)
{
    const Offer &o = GetParam();
    use(probecard(o.fields + " inputs [ {} {} {} {} ]"));
    ASSERT_EQ(stream_open_multi(&s, "default", 4, o.ask), 0) << s.err;
    EXPECT_EQ(s.format, o.format) << snd_pcm_format_name(s.format);
    EXPECT_EQ(s.rate, o.rate);
    EXPECT_EQ(take(100).size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Prefers,
    ::testing::Values(
        Offer{"Everything", "", 0, SND_PCM_FORMAT_S32_LE, 48000},
        Offer{"AskedRate", "", 96000, SND_PCM_FORMAT_S32_LE, 96000},
        Offer{"No48k", "rates [ 96000 44100 ]", 0, SND_PCM_FORMAT_S32_LE, 44100},
        Offer{"Only96k", "rates [ 96000 ]", 0, SND_PCM_FORMAT_S32_LE, 96000},
        Offer{"S24InFour", "formats [ S16_LE S24_3LE S24_LE ]", 0, SND_PCM_FORMAT_S24_LE, 48000},
        Offer{"S24InThree", "formats [ S24_3LE S16_LE ]", 0, SND_PCM_FORMAT_S24_3LE, 48000},
        Offer{"S16Only", "formats [ S16_LE ] rate 44100", 0, SND_PCM_FORMAT_S16_LE, 44100}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- refusals ----------------------------------------------------------------

struct Refusal {
    const char *name;
    std::string fields;
    int channels;
    unsigned rate;
    std::string err;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class MultiRefused : public Multi, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MultiRefused, FailsAtOpenWithItsReason)
{
    const Refusal &r = GetParam();
    use(probecard(r.fields));
    EXPECT_EQ(stream_open_multi(&s, nullptr, r.channels, r.rate), -1);
    EXPECT_EQ(std::string(s.err), r.err);
    EXPECT_EQ(s.pcm, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, MultiRefused,
    ::testing::Values(
        Refusal{"FewerChannels", "inputs [ {} {} {} {} ]", 8, 0,
                "Sound input \"default\" cannot record 8 channels at 48000, 44100 or 96000 Hz: "
                "Invalid argument; it has 4 channels"},
        Refusal{"StereoCard", "", 8, 48000,
                "Sound input \"default\" cannot record 8 channels at 48000 Hz: Invalid argument; "
                "it has 2 channels"},
        Refusal{"NoCommonRate", "rates [ 22050 32000 ] inputs [ {} {} ]", 2, 0,
                "Sound input \"default\" cannot record 2 channels at 48000, 44100 or 96000 Hz: "
                "Invalid argument; it records at 22050 to 32000 Hz"},
        Refusal{"OtherRate", "rate 48000 inputs [ {} {} ]", 2, 96000,
                "Sound input \"default\" cannot record 2 channels at 96000 Hz: Invalid argument; "
                "it records at 48000 Hz"},
        Refusal{"OneChannel", "", 1, 0,
                "Sound input \"default\": 1 channels asked for; 2 to 32 can be recorded"},
        Refusal{"TooMany", "", 33, 0,
                "Sound input \"default\": 33 channels asked for; 2 to 32 can be recorded"}),
    [](const auto &i) { return std::string(i.param.name); });

// A stream of 32-bit samples is not handed out as 16-bit ones; a 16-bit
// stereo stream is, and reads in 32 bits as well.
TEST_F(Multi, EachReadTakesTheStreamsItCan)
{
    use(probecard("inputs [ { offset 1000 } { offset -2000 } ]"));
    ASSERT_EQ(stream_open_multi(&s, nullptr, 2, 0), 0) << s.err;
    std::vector<int16_t> b16(2 * 1000);
    EXPECT_EQ(stream_read(&s, b16.data(), 1000, -1, 1000, nullptr), -1);
    EXPECT_EQ(std::string(s.err),
              "Sound input \"default\" records 2 channels of S32_LE: read it in 32 bits");

    use(probecard("left { offset 1000 } right { offset -2000 }"));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    std::vector<int32_t> got = take(50);
    EXPECT_EQ(got[0], 1000 << 16);
    EXPECT_EQ(got[1], -2000 * 65536);
    EXPECT_EQ(got[98], 1000 << 16);
}

// ---- a probe faster than real time --------------------------------------------

// At speed 8 the frames come eight times as fast, every one of them, even
// past a reader that sleeps longer than the ring lasts at that speed; the
// stream's clock follows the frames, not the boot clock, and tells of no
// loss.
TEST_F(Multi, AFastProbeDeliversEveryFrameOnASignalClock)
{
    use(timecode("speed 8"));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    std::vector<int16_t> buf(2 * 4096);
    auto t0 = std::chrono::steady_clock::now();
    long long boot0 = boot_ns(), want = 0, lostsum = 0;
    int skips = 0;
    bool slept = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        long long lost = -1;
        int n = stream_read(&s, buf.data(), 4096, -1, 1000, &lost);
        ASSERT_GT(n, 0) << s.err;
        lostsum += lost;
        for (int k = 0; k < n; k++, want++) {
            unsigned lo = (uint16_t)buf[2 * k] ^ 0x8000u, hi = (uint16_t)buf[2 * k + 1] ^ 0x8000u;
            if (((long long)hi << 16 | lo) != want)
                skips++, want = (long long)hi << 16 | lo;
        }
        if (!slept && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(500)) {
            // 150 ms: the half-second ring lasts 62 ms at speed 8.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            slept = true;
        }
    }
    double real = (boot_ns() - boot0) / 1e9;
    EXPECT_EQ(skips, 0);
    EXPECT_EQ(lostsum, 0);
    EXPECT_TRUE(s.fast);
    EXPECT_NEAR(s.speed, 8.0, 2.0);
    // Four times real time at the least, however loaded the machine (the
    // probe waits for its reader), and never more than eight.
    EXPECT_GE((double)want, 4.0 * 44100 * (real - 0.3));
    EXPECT_LE((double)want, 8.0 * 44100 * real + s.period);
    // The clock: the next frame is due a frame's length after the last,
    // from the start, and it has run ahead of the boot clock.
    long long signal = (long long)(want / 44100) * 1000000000LL + (want % 44100) * 1000000000LL / 44100;
    EXPECT_EQ(s.next_due - s.base, signal);
    EXPECT_GT(s.next_due - boot_ns(), 2000000000LL);
}

class Speeds : public Multi, public ::testing::WithParamInterface<int> {};

// A reader that marks its start at the first read (the first frame's time
// is next_due less the frames read) and cuts rows where next_due says
// cuts them on the right frames: from the first read, and at the latest
// from 0.9 s of signal on (before a row of 1 s is due), next_due is the
// start plus the frames read; in between it never runs ahead of them.
TEST_P(Speeds, TheClockFollowsTheFramesFromTheFirstRead)
{
    use(timecode("speed " + std::to_string(GetParam())));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    std::vector<int16_t> buf(2 * 4096);
    long long start = 0, read = 0, behind_until = 0;
    while (read < 2 * 44100) {
        long long lost = -1;
        int n = stream_read(&s, buf.data(), 4096, -1, 1000, &lost);
        ASSERT_GT(n, 0) << s.err;
        ASSERT_EQ(lost, 0);
        read += n;
        long long by_frames = (read / 44100) * 1000000000LL + (read % 44100) * 1000000000LL / 44100;
        if (read == n)
            start = s.next_due - by_frames;
        long long off = s.next_due - start - by_frames;
        ASSERT_LE(off, 1000) << "ahead of the frames at frame " << read;
        if (off < -1000)
            behind_until = read;
    }
    EXPECT_TRUE(s.fast);
    EXPECT_LE(behind_until, 44100 * 9 / 10) << "the clock lagged the frames until then";
    EXPECT_NEAR((double)start, (double)s.base, 2e6) << "the start is the stream's start";
}

INSTANTIATE_TEST_SUITE_P(Stream, Speeds, ::testing::Values(2, 8, 20),
                         [](const auto &i) { return "Speed" + std::to_string(i.param); });

// A card in real time stays on the boot clock.
TEST_F(Multi, ACardInRealTimeStaysOnTheBootClock)
{
    use(probecard("inputs [ {} {} ]"));
    ASSERT_EQ(stream_open_multi(&s, nullptr, 2, 0), 0) << s.err;
    take(48000 * 4 / 10);
    EXPECT_FALSE(s.fast);
    EXPECT_EQ(s.speed, 1.0);
    EXPECT_LT(std::llabs(s.next_due - boot_ns()), 100000000LL);
}

// ---- the probe's synthesis ------------------------------------------------------

synth_freq at(double f0, std::initializer_list<synth_fstep> steps = {})
{
    synth_freq fq{};
    fq.f0 = f0;
    for (const synth_fstep &s : steps)
        fq.s[fq.n++] = s;
    return fq;
}

struct StepCase {
    const char *name;
    synth_freq fq;
    double phase, at, angle;
    double start;  // where the step begins
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class StepStart : public ::testing::TestWithParam<StepCase> {};

// A step begins at the first instant at or after its time at which the
// fundamental stands at its angle: 90 degrees is the peak.
TEST_P(StepStart, AtTheAngleAskedFor)
{
    const StepCase &c = GetParam();
    double t = synth_step_start(&c.fq, c.phase, c.at, c.angle);
    EXPECT_NEAR(t, c.start, 1e-12);
    EXPECT_GE(t, c.at);
    if (c.fq.n == 0 && c.fq.f0 > 0) {
        EXPECT_NEAR(std::sin(2 * kPi * c.fq.f0 * t + c.phase * kPi / 180),
                    std::sin(c.angle * kPi / 180), 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, StepStart,
    ::testing::Values(StepCase{"PeakAt90", at(50), 0, 0.1003, 90, 0.105},
                      StepCase{"RisingZero", at(50), 0, 0.1003, 0, 0.12},
                      StepCase{"FallingZero", at(50), 0, 0.1003, 180, 0.11},
                      StepCase{"AlreadyThere", at(50), 0, 0.105, 90, 0.105},
                      StepCase{"OwnPhase", at(50), 30, 0.0, 90, 1.0 / 300},
                      StepCase{"NegativeAngle", at(60), 0, 0.0, -90, 0.75 / 60},
                      // 50.4 cycles at 1.01 s: the next peak at 51.25.
                      StepCase{"AfterAFrequencyStep", at(50, {{1.0, 40}}), 0, 1.01, 90,
                               1.0 + 1.25 / 40},
                      StepCase{"DCHasNoPhase", at(0), 0, 0.5, 90, 0.5}),
    [](const auto &i) { return std::string(i.param.name); });

// Frequency steps keep the phase: the cycles run on without a jump.
TEST(ProbeSynth, FrequencyStepsAreContinuousInPhase)
{
    synth_freq fq = at(50, {{1.0, 49.5}, {3.0, 51}});
    EXPECT_DOUBLE_EQ(synth_cycles(&fq, 0.5), 25);
    EXPECT_DOUBLE_EQ(synth_cycles(&fq, 1.0), 50);
    EXPECT_DOUBLE_EQ(synth_cycles(&fq, 2.0), 99.5);
    EXPECT_DOUBLE_EQ(synth_cycles(&fq, 4.0), 50 + 99 + 51);
    EXPECT_NEAR(synth_time_of_cycles(&fq, 99.5, 0), 2.0, 1e-12);
    EXPECT_NEAR(synth_time_of_cycles(&fq, 200, 0), 4.0, 1e-12);
    synth_freq stop = at(50, {{1.0, 0}});
    EXPECT_TRUE(std::isinf(synth_time_of_cycles(&stop, 51, 0)));
}

// The modulation's depth is the relative change from the lowest amplitude
// to the highest, whichever the shape.
TEST(ProbeSynth, ModulationDepthIsTheChangeFromLowToHigh)
{
    const double d = 0.02, fm = 8.8;
    EXPECT_DOUBLE_EQ(synth_am(0, fm, d, 0.25 / fm), 1.01);
    EXPECT_DOUBLE_EQ(synth_am(0, fm, d, 0.75 / fm), 0.99);
    EXPECT_DOUBLE_EQ(synth_am(1, fm, d, 0.1 / fm), 1.01);
    EXPECT_DOUBLE_EQ(synth_am(1, fm, d, 0.6 / fm), 0.99);
    EXPECT_DOUBLE_EQ(synth_am(1, fm, d, 1.1 / fm), 1.01);
}

// A card whose clock runs fast by ppm takes its frames closer in time.
TEST(ProbeSynth, AFastClockShrinksTheTimeOfAFrame)
{
    EXPECT_DOUBLE_EQ(synth_time(48000, 48000, 0), 1.0);
    EXPECT_NEAR(synth_time(48000, 48000, 100), 1.0 / 1.0001, 1e-15);
    EXPECT_NEAR(synth_time(48000, 48000, -250), 1.0 / 0.99975, 1e-15);
}

// Full scale in every format, rounding to the nearest and clipping.
TEST(ProbeSynth, QuantisedToEachFormatsScale)
{
    EXPECT_EQ(synth_quantise(1000.25, 16), 1000);
    EXPECT_EQ(synth_quantise(1000.25, 24), 256064);
    EXPECT_EQ(synth_quantise(1000.25, 32), 65552384);
    EXPECT_EQ(synth_quantise(-0.75, 16), -1);
    EXPECT_EQ(synth_quantise(40000, 16), 32767);
    EXPECT_EQ(synth_quantise(40000, 24), 8388607);
    EXPECT_EQ(synth_quantise(40000, 32), INT32_MAX);
    EXPECT_EQ(synth_quantise(-32768, 32), INT32_MIN);
    EXPECT_EQ(synth_quantise(-40000, 24), -8388608);
    EXPECT_EQ(synth_quantise(NAN, 24), 0);
}

// ---- power-quality events through the real plug-in -----------------------------

struct Event {
    const char *name;
    std::string fields;                       // the channel's, or the card's
    std::function<double(double t)> ideal;    // its value at t s of signal, in 16-bit units
    double ppm;
};

void PrintTo(const Event &e, std::ostream *os) { *os << e.name; }

class Events : public Multi, public ::testing::WithParamInterface<Event> {};

// Half a second of a 50 Hz wave of 10000 with the event, at 44100 Hz in
// 16 bits, each frame within a count of what it ought to be.
TEST_P(Events, ShapeTheWaveAsAsked)
{
    const Event &e = GetParam();
    std::string ch = "{ amplitude 10000 frequency 50 " + e.fields + " }";
    use(probecard("formats [ S16_LE ] rate 44100 speed 8 " +
                  (e.ppm != 0 ? "ppm " + std::to_string(e.ppm) + " " : std::string()) +
                  "inputs [ " + ch + " {} ]"));
    ASSERT_EQ(stream_open_multi(&s, nullptr, 2, 0), 0) << s.err;
    const long frames = 44100 / 2;
    std::vector<int32_t> got = take(frames);
    int bad = 0;
    for (long n = 0; n < frames; n++) {
        double t = n / (44100.0 * (1 + e.ppm * 1e-6));
        double want = e.ideal(t), g = got[2 * n] / 65536.0;
        if (std::fabs(g - want) > 1.0 && bad++ == 0)
            ADD_FAILURE() << "frame " << n << " (" << t << " s): " << g << ", not " << want;
    }
    EXPECT_EQ(bad, 0);
}

double wave(double t) { return 10000 * std::sin(2 * kPi * 50 * t); }

INSTANTIATE_TEST_SUITE_P(
    Probe, Events,
    ::testing::Values(
        // A dip to 30 % asked for at 100.3 ms begins at the peak, 105 ms,
        // and lasts two cycles; a swell of 20 % at 300 ms, from the rising
        // zero crossing, one cycle.
        Event{"Steps",
              "steps [ { at_ms 100.3 depth 0.7 duration_ms 40 angle 90 } "
              "{ at_ms 300 depth -0.2 duration_ms 20 angle 0 } ]",
              [](double t) {
                  double g = t >= 0.105 && t < 0.145 ? 0.3 : t >= 0.3 && t < 0.32 ? 1.2 : 1.0;
                  return g * wave(t);
              },
              0},
        Event{"FrequencyStep", "fsteps [ { at_ms 100 frequency 45 } ]",
              [](double t) {
                  double c = t < 0.1 ? 50 * t : 5 + 45 * (t - 0.1);
                  return 10000 * std::sin(2 * kPi * c);
              },
              0},
        Event{"RectangularModulation", "am { frequency 8 depth 0.2 shape rectangular }",
              [](double t) {
                  double ph = 8 * t - std::floor(8 * t);
                  return (ph < 0.5 ? 1.1 : 0.9) * wave(t);
              },
              0},
        Event{"SineModulation", "am { frequency 8.8 depth 0.1 shape sine }",
              [](double t) { return (1 + 0.05 * std::sin(2 * kPi * 8.8 * t)) * wave(t); }, 0},
        Event{"Reversed", "sign -1", [](double t) { return -wave(t); }, 0},
        Event{"ScheduleOnTheStreamsClock",
              "switch { on_ms 100 off_ms 100 epoch 50.01 clock stream }",
              [](double t) {
                  double r = std::fmod(t - 0.05001 + 1.0, 0.2);
                  return (r < 0.1 ? 1.0 : 0.0) * wave(t);
              },
              0},
        Event{"ClockFastBy1000ppm", "", wave, 1000}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
