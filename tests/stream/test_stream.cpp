// The continuous capture stream on real alsa-lib and the probe plug-in:
// every frame delivered, faults recovered with their cost told, failures
// named, and the waits woken as promised.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "probecard.h"
#include "stream.h"
#include "tmpdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

class Stream : public ::testing::Test {
protected:
    TmpDir dir;
    int nconf = 0;
    stream s;
    std::vector<int16_t> buf = std::vector<int16_t>(2 * 8192);

    void TearDown() override { stream_close(&s); }

    // alsa-lib reads its configuration again when the path changes.
    void use(const std::string &conf)
    {
        std::string name = "asound" + std::to_string(nconf++) + ".conf";
        dir.write(name, conf);
        setenv("ALSA_CONFIG_PATH", dir.file(name).c_str(), 1);
    }

    int read(int timeout_ms = 1000, long long *lost = nullptr, int stopfd = -1)
    {
        return stream_read(&s, buf.data(), (int)buf.size() / 2, stopfd, timeout_ms, lost);
    }
};

// The time code of frame k of the last read (timecode(): left the low 16
// bits of the frame number, right the high ones).
long long code(const std::vector<int16_t> &buf, int k)
{
    unsigned lo = (uint16_t)buf[2 * k] ^ 0x8000u, hi = (uint16_t)buf[2 * k + 1] ^ 0x8000u;
    return (long long)hi << 16 | lo;
}

// ---- a healthy input ---------------------------------------------------------

// Three seconds of reads: the time code runs on without a skip from frame
// 0, the count keeps pace with the clock, and the reads come a period or
// so at a time rather than in a spin of slivers.
TEST_F(Stream, DeliversEveryFrameInPeriodSizedReads)
{
    use(timecode());
    auto begin = Clock::now();
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    auto started = Clock::now();
    EXPECT_EQ(s.device, "default");
    EXPECT_GE(s.period, 441u * 9 / 10);
    EXPECT_LE(s.period, 882u * 11 / 10);
    EXPECT_GE(s.buffer, 22050u * 9 / 10);

    long long want = 0, lostsum = 0;
    int reads = 0, skips = 0;
    Clock::time_point called, back;
    while (secs(started, Clock::now()) < 3.0) {
        long long lost = -1;
        called = Clock::now();
        int n = read(1000, &lost);
        back = Clock::now();
        ASSERT_GT(n, 0) << s.err;
        lostsum += lost;
        reads++;
        for (int k = 0; k < n; k++, want++)
            if (code(buf, k) != (want & 0xffffffff)) {
                skips++;
                want = code(buf, k);
            }
    }
    EXPECT_EQ(skips, 0) << "frames missing, repeated or out of order";
    EXPECT_EQ(lostsum, 0);
    EXPECT_EQ(s.frames, (unsigned long long)want);
    // The last read took what was there at some moment inside the call.
    long long lo = (long long)(secs(started, called) * STREAM_RATE) - s.period;
    long long hi = (long long)(secs(begin, back) * STREAM_RATE) + s.period;
    EXPECT_GE(want, lo);
    EXPECT_LE(want, hi);
    EXPECT_LE(reads, want / (s.period / 2)) << "reads of slivers";
}

// A reader that comes late finds the ring holding what it missed, and
// gets it in pieces of the size it asks for.
TEST_F(Stream, AReaderLateByLessThanTheRingLosesNothing)
{
    use(timecode());
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long want = 0;
    int skips = 0;
    std::vector<int16_t> small(2 * 1000);
    while (want < STREAM_RATE) {
        long long lost = -1;
        int n = stream_read(&s, small.data(), 1000, -1, 1000, &lost);
        ASSERT_GT(n, 0) << s.err;
        ASSERT_LE(n, 1000);
        EXPECT_EQ(lost, 0);
        for (int k = 0; k < n; k++, want++)
            skips += code(small, k) != want;
    }
    EXPECT_EQ(skips, 0);
}

// ---- faults recovered inside ---------------------------------------------------

struct Fault {
    const char *name;
    const char *fields;
    long long least;  // the fewest frames the probe skips
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class Recovery : public Stream, public ::testing::WithParamInterface<Fault> {};

// The fault strikes once: the read after it reports as lost what the time
// code skipped (within a period), and from then on the code runs on and
// nothing more is lost.
TEST_P(Recovery, ReportsTheFramesTheFaultCost)
{
    use(timecode(GetParam().fields));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    long long want = 0;
    int faults = 0, skips = 0;
    long long lost_told = 0, skipped = 0;
    auto t0 = Clock::now();
    while (secs(t0, Clock::now()) < 1.5) {
        long long lost = -1;
        int n = read(1000, &lost);
        ASSERT_GT(n, 0) << s.err;
        ASSERT_GE(lost, 0);
        if (lost > 0) {
            faults++;
            lost_told = lost;
            skipped = code(buf, 0) - want;
            want = code(buf, 0);
        }
        for (int k = 0; k < n; k++, want++)
            skips += code(buf, k) != want;
    }
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(skips, 0) << "frames skipped that were not told";
    EXPECT_GE(skipped, GetParam().least);
    // From the boot clock: a source at a speed makes its frames that much
    // faster, and the clock's error costs that many more of them.
    EXPECT_NEAR((double)lost_told, (double)skipped, s.period * std::max(1.0, s.speed))
        << "told " << lost_told << ", the time code skipped " << skipped;
    EXPECT_EQ(s.frames, (unsigned long long)(want - skipped));
}

// The overrun holds the reader for the ring and 50 ms more; the suspend
// sleeps 100 ms. A probe at speed 4 makes four times the frames in that
// time, and the stream, which measured its speed, tells as many.
INSTANTIATE_TEST_SUITE_P(
    Stream, Recovery,
    ::testing::Values(Fault{"Overrun", "overrun_ms 300", 22050 + 2205},
                      Fault{"Suspend", "suspend_ms 300", 4410},
                      Fault{"OverrunFast", "overrun_ms 300 speed 4", 22050 + 2205},
                      Fault{"SuspendFast", "suspend_ms 300 speed 4", 4 * 4410}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- failures ------------------------------------------------------------------

// Standard error into a file while f runs: what alsa-lib printed itself.
template <class F> std::string stderr_of(const TmpDir &dir, F f)
{
    std::string path = dir.file("stderr");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return dir.read("stderr");
}

struct Refusal {
    const char *name;
    const char *device;
    std::string fields;
    std::string err;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refused : public Stream, public ::testing::WithParamInterface<Refusal> {};

// The device fails at open with a message that names it and says why, and
// alsa-lib's own complaint goes into the message, not onto the console.
TEST_P(Refused, FailsAtOpenWithItsReason)
{
    const Refusal &r = GetParam();
    use(probecard(r.fields));
    int got = 0;
    std::string printed = stderr_of(dir, [&] { got = stream_open(&s, r.device); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(std::string(s.err), r.err);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(s.pcm, nullptr);
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(std::string(s.err), std::string("Sound input \"") + s.device + "\" is not open");
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Refused,
    ::testing::Values(
        Refusal{"Missing", "meter", "",
                "Cannot open sound input \"meter\": No such file or directory "
                "(ALSA: Unknown PCM meter)"},
        Refusal{"OneChannel", nullptr, "channels 1",
                "Sound input \"default\" cannot record 44100 Hz 16-bit stereo: "
                "Invalid argument; it has 1 channel"},
        Refusal{"OtherRate", "", "rate 48000",
                "Sound input \"default\" cannot record 44100 Hz 16-bit stereo: "
                "Invalid argument; it records at 48000 Hz"},
        Refusal{"BadSettings", nullptr, "channels 3",
                "Cannot open sound input \"default\": Invalid argument "
                "(ALSA: probe: channels must be 1 or 2)"}),
    [](const auto &i) { return std::string(i.param.name); });

// Unplugged while recording: ALSA's reason at once, with the device's
// name, and no wait for the dead-input bound. What came before it did
// arrive, in order; the frames still in the ring go with the device, as
// on a card, so how many those are depends on how late the last read came.
TEST_F(Stream, AVanishedDeviceFailsTheReadAtOnce)
{
    use(timecode("vanish_ms 300", "meter"));
    auto begin = Clock::now();
    ASSERT_EQ(stream_open(&s, "meter"), 0) << s.err;
    auto started = Clock::now();
    // Larger than the ring: each read takes all the ring holds.
    std::vector<int16_t> whole(2 * ((size_t)s.buffer + s.period));
    const int most = (int)(whole.size() / 2);
    long long want = 0;
    int n, skips = 0;
    Clock::time_point called = started, back = started;
    for (;;) {
        auto c = Clock::now();
        n = stream_read(&s, whole.data(), most, -1, 1000, nullptr);
        if (n <= 0)
            break;
        called = c;
        back = Clock::now();
        for (int k = 0; k < n; k++, want++)
            skips += code(whole, k) != want;
        ASSERT_LT(secs(started, back), 4.0) << "still reading after the device went";
    }
    auto failed = Clock::now();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(std::string(s.err), "Sound input \"meter\" failed while recording: No such device");
    // Not before the device went; and soon after the last frames, where
    // the dead-input bound would wait 2 s.
    EXPECT_GE(secs(begin, failed), 0.3);
    EXPECT_LT(secs(back, failed), 1.0);
    EXPECT_EQ(skips, 0) << "frames missing, repeated or out of order";
    EXPECT_EQ(s.frames, (unsigned long long)want);
    // The last read took what was there at some moment inside the call;
    // the probe moves on in ticks of 5 ms (221 frames, rounded up).
    const long long tick = 221;
    EXPECT_GE(want, (long long)(secs(started, called) * STREAM_RATE) - s.period - tick);
    EXPECT_GT(want, 0);
}

// A USB card's unplugging overruns the stream at every start for a while
// (its transfers fail; prepare and start still succeed) before the handle
// says the device is gone: told as the vanish it is, not as an overrun,
// with every frame before it in order. A card that overruns at every
// start for longer than the stream watches it, or that then runs again,
// is still there: its overruns are told as such.
struct Unplug {
    const char *name, *fields, *err;
};

void PrintTo(const Unplug &u, std::ostream *os)
{
    *os << u.name;
}

class Unplugged : public Stream, public ::testing::WithParamInterface<Unplug> {};

TEST_P(Unplugged, IsToldAsWhatItIs)
{
    use(timecode(GetParam().fields, "meter"));
    ASSERT_EQ(stream_open(&s, "meter"), 0) << s.err;
    long long want = 0;
    int n, skips = 0;
    auto started = Clock::now();
    while ((n = read()) > 0) {
        for (int k = 0; k < n; k++, want++)
            skips += code(buf, k) != want;
        ASSERT_LT(secs(started, Clock::now()), 4.0) << "still reading after the fault";
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(std::string(s.err), GetParam().err);
    EXPECT_EQ(skips, 0) << "frames missing, repeated or out of order";
}

INSTANTIATE_TEST_SUITE_P(
    Stream, Unplugged,
    ::testing::Values(
        Unplug{"OverrunsThenGone", "vanish_ms 300 vanish_xrun_ms 150",
               "Sound input \"meter\" failed while recording: No such device"},
        Unplug{"GoneAfterOverrunsAtOnce", "vanish_ms 0 vanish_xrun_ms 250",
               "Sound input \"meter\" failed while recording: No such device"},
        Unplug{"OverrunsLongerThanWatched", "vanish_ms 300 vanish_xrun_ms 60000",
               "Sound input \"meter\" overruns again as soon as it starts: Broken pipe"},
        Unplug{"OverrunsThenRunsAgain", "vanish_xrun_ms 150",
               "Sound input \"meter\" overruns again as soon as it starts: Broken pipe"}),
    [](const auto &i) { return std::string(i.param.name); });

// An input that stops delivering fails after the 2 s bound, however the
// caller slices its waits; before that a timeout returns 0. The bound is
// real time at any speed of the source.
TEST_F(Stream, ADeadInputFailsAfterTwoSeconds)
{
    for (const char *fields : {"dead_ms 0", "dead_ms 200", "dead_ms 800 speed 8"}) {
        SCOPED_TRACE(fields);
        use(probecard(fields));
        ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
        auto t0 = Clock::now();
        int n, zeros = 0;
        while ((n = read(300)) >= 0) {
            zeros += n == 0;
            ASSERT_LT(secs(t0, Clock::now()), 4.0) << "no failure";
        }
        double took = secs(t0, Clock::now());
        EXPECT_GE(zeros, 5);
        EXPECT_GE(took, 2.0);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(std::string(s.err).rfind("Sound input \"default\" stopped delivering: no sound for 2.", 0), 0u)
            << s.err;
        stream_close(&s);
    }
}

// A read without a timeout on a silent input returns 0 as soon as the stop
// descriptor becomes readable, long before the dead-input bound.
TEST_F(Stream, TheStopDescriptorWakesTheRead)
{
    use(probecard("dead_ms 0"));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    int stop = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    auto t0 = Clock::now();
    std::thread poke([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t one = 1;
        EXPECT_EQ(write(stop, &one, sizeof one), (ssize_t)sizeof one);
    });
    int n = read(-1, nullptr, stop);
    double took = secs(t0, Clock::now());
    poke.join();
    EXPECT_EQ(n, 0) << s.err;
    EXPECT_GE(took, 0.2);
    EXPECT_LT(took, 0.7);
    // Still readable: the next read returns at once too.
    EXPECT_EQ(read(-1, nullptr, stop), 0);
    close(stop);
}

// While a stream that overruns at every start is watched for its device
// going, the stop descriptor still ends the read with 0; the next read,
// stopped too, returns 0 as well.
TEST_F(Stream, TheStopDescriptorEndsTheWatchForAnUnplug)
{
    use(probecard("vanish_xrun_ms 60000"));
    ASSERT_EQ(stream_open(&s, nullptr), 0) << s.err;
    int stop = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    uint64_t one = 1;
    ASSERT_EQ(write(stop, &one, sizeof one), (ssize_t)sizeof one);
    long long lost = -1;
    EXPECT_EQ(read(-1, &lost, stop), 0) << s.err;
    EXPECT_STREQ(s.err, "");
    EXPECT_EQ(read(-1, &lost, stop), 0) << s.err;
    EXPECT_STREQ(s.err, "");
    close(stop);
}

} // namespace
