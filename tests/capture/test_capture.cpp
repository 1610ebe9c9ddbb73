// Sample block capture through the whole real path: Allegro 4, our ALSA
// capture driver, alsa-lib, and the probe plug-in named by the ALSA
// configuration that each case writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <string>

#include "alsarec.h"
#include "capture.h"
#include "port.h"
#include "power.h"
#include "reading.h"
#include "probecard.h"
#include "shared.h"
#include "tmpdir.h"

namespace {

const double kPi = 3.14159265358979323846;

// Threads of this process: the recorder's thread lives only while it
// records, so a count back at its idle value shows the recording stopped.
int threads()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0)
            return atoi(line.c_str() + 8);
    return -1;
}

// Open descriptors of this process.
int descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

class Capture : public ::testing::Test {
protected:
    TmpDir dir;
    int nconf = 0;
    int S = 0;
    int idle = 0;

    void SetUp() override
    {
        init_sound_input();
        idle = threads();
        std::fill(ch1, ch1 + npts3c, -1.0f);
        std::fill(ch2, ch2 + npts3c, -1.0f);
    }
    void TearDown() override { alsarec_set_bufsize(8820); }

    // alsa-lib reads its configuration again when the path changes.
    void use(const std::string &conf)
    {
        std::string name = "asound" + std::to_string(nconf++) + ".conf";
        dir.write(name, conf);
        setenv("ALSA_CONFIG_PATH", dir.file(name).c_str(), 1);
    }

    // One capture as the callers make it; the result of collect_block.
    int capture(long waitms = 0)
    {
        init_sound_input();
        S = start_capture();
        Sleep(waitms);
        int r = collect_block(S);
        EXPECT_EQ(threads(), idle) << "the recorder still runs after the capture";
        return r;
    }
};

long frame(int k)
{
    return (long)ch2[k] * 65536 + (long)ch1[k];
}

// The block is npts3c consecutive frames starting at a buffer boundary
// after the first buffer.
void expect_block_of_second_or_later_buffer(int S)
{
    long f = S / 4;
    long n0 = frame(0);
    EXPECT_GE(n0, f) << "the block came from the first buffer";
    EXPECT_EQ(n0 % f, 0) << "the block does not start a buffer";
    int gaps = 0;
    for (int k = 1; k < npts3c; k++)
        gaps += frame(k) != n0 + k;
    EXPECT_EQ(gaps, 0) << "frames missing, repeated or out of order";
}

// Amplitude and phase (degrees) of the f Hz part of a channel.
void tone(const float *a, double f, double *amp, double *phase)
{
    double mean = 0, s = 0, c = 0;
    for (int k = 0; k < npts3c; k++)
        mean += a[k];
    mean /= npts3c;
    for (int k = 0; k < npts3c; k++) {
        double w = 2 * kPi * f * k / 44100.0;
        s += (a[k] - mean) * sin(w);
        c += (a[k] - mean) * cos(w);
    }
    *amp = 2.0 / npts3c * sqrt(s * s + c * c);
    *phase = atan2(c, s) * 180.0 / kPi;
}

double spread(const float *a)
{
    return maxarr(a, npts3c) - minarr(a, npts3c);
}

// ---- which input goes where ----------------------------------------------

struct Route {
    const char *name, *fields;
    bool left, right;
};

void PrintTo(const Route &r, std::ostream *os) { *os << r.name; }

class Routing : public Capture, public ::testing::WithParamInterface<Route> {};

TEST_P(Routing, EachInputReachesOnlyItsOwnArray)
{
    use(probecard(GetParam().fields));
    ASSERT_EQ(capture(), 0) << capmsg;
    for (int c = 0; c < 2; c++) {
        const float *a = c == 0 ? ch1 : ch2;
        bool moves = c == 0 ? GetParam().left : GetParam().right;
        if (moves) {
            double amp, ph;
            tone(a, 60, &amp, &ph);
            EXPECT_NEAR(amp, 10000, 10) << "channel " << c + 1;
        } else {
            EXPECT_EQ(minarr(a, npts3c), 32768.0f) << "channel " << c + 1;
            EXPECT_EQ(maxarr(a, npts3c), 32768.0f) << "channel " << c + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capture, Routing,
    ::testing::Values(Route{"left", "left { amplitude 10000 frequency 60 }", true, false},
                      Route{"right", "right { amplitude 10000 frequency 60 }", false, true},
                      Route{"both", "left { amplitude 10000 frequency 60 } "
                                    "right { amplitude 10000 frequency 60 phase 90 }",
                            true, true}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- levels ----------------------------------------------------------------

TEST_F(Capture, SilenceSitsAtTheZeroLevel)
{
    use(probecard("left { noise 4 } right { noise 4 }"));
    ASSERT_EQ(capture(), 0) << capmsg;
    for (const float *a : {ch1, ch2}) {
        EXPECT_GE(minarr(a, npts3c), 32768 - 40);
        EXPECT_LE(maxarr(a, npts3c), 32768 + 40);
        double mean = 0;
        for (int k = 0; k < npts3c; k++)
            mean += a[k];
        EXPECT_NEAR(mean / npts3c, 32768.0, 1.0);
        EXPECT_GT(spread(a), 0) << "the noise did not come through";
    }
}

// A real card's input: a copy of the voltage input at -40 dB advanced
// 10 degrees, hum at 180 Hz and noise of 1 count RMS, each where it was
// asked for (60 Hz: the block is three whole cycles).
TEST_F(Capture, CrosstalkHumAndNoiseComeAsConfigured)
{
    use(probecard("left { amplitude 20000 frequency 60 } "
                  "right { noise 1 crosstalk { from 1 db -40 phase 10 } "
                  "hum { amplitude 30 frequency 180 phase 0 } }"));
    ASSERT_EQ(capture(), 0) << capmsg;
    auto tone = [](const float *x, double f, double *ph) {
        double c = 0, s = 0;
        for (int k = 0; k < npts3c; k++) {
            double w = 2 * kPi * f * k / 44100;
            c += (x[k] - 32768.0) * std::cos(w);
            s += (x[k] - 32768.0) * std::sin(w);
        }
        *ph = std::atan2(c, s) * 180 / kPi;
        return 2 * std::hypot(c, s) / npts3c;
    };
    double pv, pi, ph;
    double v = tone(ch1, 60, &pv), i = tone(ch2, 60, &pi);
    EXPECT_NEAR(v, 20000, 2);
    EXPECT_NEAR(i / v, 0.01, 0.0002) << "-40 dB of the voltage";
    EXPECT_NEAR(pi - pv, 10, 0.5) << "advanced 10 degrees";
    EXPECT_NEAR(tone(ch2, 180, &ph), 30, 0.5) << "the hum";
    EXPECT_NEAR(tone(ch1, 180, &ph), 0, 0.5) << "the voltage has none";
    // What is left after the two tones is the noise (and the rounding).
    double rest = 0;
    for (int k = 0; k < npts3c; k++) {
        double w = 2 * kPi * 60 * k / 44100;
        double x = ch2[k] - 32768.0 - i * std::sin(w + pi * kPi / 180) -
                   30 * std::sin(3 * w);
        rest += x * x;
    }
    EXPECT_NEAR(std::sqrt(rest / npts3c), 1.04, 0.15);
}

TEST_F(Capture, FullScaleStaysInTheUnsignedRange)
{
    // Clipped at both ends: a sign mix-up would show negative values or
    // values wrapped to the other end.
    use(probecard("left { offset -40000 } right { offset 40000 }"));
    ASSERT_EQ(capture(), 0) << capmsg;
    EXPECT_EQ(minarr(ch1, npts3c), 0.0f);
    EXPECT_EQ(maxarr(ch1, npts3c), 0.0f);
    EXPECT_EQ(minarr(ch2, npts3c), 65535.0f);
    EXPECT_EQ(maxarr(ch2, npts3c), 65535.0f);
}

// ---- which frames make the block --------------------------------------------

class Click : public Capture, public ::testing::WithParamInterface<int> {};

TEST_P(Click, TheClickOfTheFirstBufferNeverReachesTheArrays)
{
    int size = GetParam();
    alsarec_set_bufsize(size);
    // All but 5 ms of the first buffer is full scale.
    double ms = size / 176.4 - 5;
    use(probecard("click_ms " + std::to_string(ms)));
    ASSERT_EQ(capture(), 0) << capmsg;
    EXPECT_EQ(S, size);
    EXPECT_EQ(maxarr(ch1, npts3c), 32768.0f);
    EXPECT_EQ(maxarr(ch2, npts3c), 32768.0f);
    EXPECT_EQ(minarr(ch1, npts3c), 32768.0f);
}

INSTANTIATE_TEST_SUITE_P(Capture, Click, ::testing::Values(8820, 17640));

class Layout : public Capture, public ::testing::WithParamInterface<int> {};

TEST_P(Layout, TheBlockIsTheStartOfTheSecondBuffer)
{
    int size = GetParam();
    alsarec_set_bufsize(size);
    use(timecode());
    ASSERT_EQ(capture(), 0) << capmsg;
    ASSERT_EQ(S, size);
    EXPECT_NE(minarr(ch1, npts3c), -1.0f) << "values left unfilled";
    expect_block_of_second_or_later_buffer(S);
}

// 8820 bytes: the block is the whole buffer; 176400: the largest allowed.
INSTANTIATE_TEST_SUITE_P(Capture, Layout, ::testing::Values(8820, 17640, 44100, 176400));

TEST_F(Capture, AfterTheCallersWaitTheBlockIsFresh)
{
    // The run waits between start and collect: the block must be sound
    // from after the wait, not the first buffers recorded.
    use(timecode());
    ASSERT_EQ(capture(300), 0) << capmsg;
    expect_block_of_second_or_later_buffer(S);
    long waited = 300 * 44100 / 1000;
    EXPECT_GT(frame(0) + S / 4, waited) << "the block predates the wait";
}

TEST_F(Capture, RepeatedCapturesKeepWorking)
{
    use(timecode());
    for (int i = 0; i < 5; i++) {
        std::fill(ch1, ch1 + npts3c, -1.0f);
        ASSERT_EQ(capture(i == 2 ? 120 : 0), 0) << "capture " << i << ": " << capmsg;
        expect_block_of_second_or_later_buffer(S);
    }
}

// ---- signals measured back ---------------------------------------------------

class Phase : public Capture, public ::testing::WithParamInterface<double> {};

TEST_P(Phase, APhaseBetweenTheChannelsIsMeasuredBack)
{
    double phi = GetParam();
    use(probecard("left { amplitude 12000 frequency 60 phase 17 } right { amplitude 7000 "
                  "frequency 60 phase " + std::to_string(17 + phi) + " }"));
    ASSERT_EQ(capture(), 0) << capmsg;
    double a1, p1, a2, p2;
    tone(ch1, 60, &a1, &p1);
    tone(ch2, 60, &a2, &p2);
    double d = std::remainder(p2 - p1, 360.0);
    EXPECT_NEAR(d, phi, 0.05);
    EXPECT_NEAR(a1, 12000, 12);
    EXPECT_NEAR(a2, 7000, 7);
}

INSTANTIATE_TEST_SUITE_P(Capture, Phase, ::testing::Values(0.0, -35.0, 90.0, 170.0));

struct Load {
    const char *name, *fields;
    double watts;       // with vfact 0.01 and curfact 0.002
    double hz;
};

void PrintTo(const Load &l, std::ostream *os) { *os << l.name; }

class Power : public Capture, public ::testing::WithParamInterface<Load> {};

// The block starts wherever the recording happens to start: at 50 Hz, a
// part period that only whole-period sums make up for.
TEST_P(Power, APairGivesTheAnalyticPower)
{
    use(probecard(GetParam().fields));
    ASSERT_EQ(capture(), 0) << capmsg;
    vfact = 0.01f;
    curfact = 0.002f;
    pshift = 0;
    double p = compute_power();
    EXPECT_NEAR(p, GetParam().watts, GetParam().watts * 0.001);
    reading r = compute_reading(ch1, ch2, npts3c, vfact, curfact, pshift);
    EXPECT_EQ(r.power, (float)p);
    EXPECT_NEAR(r.freq, GetParam().hz, 0.01);
}

const double kDeg = kPi / 180;

// P = vfact * curfact * sum over harmonics of A1 * A2 / 2 * cos(phase gap).
INSTANTIATE_TEST_SUITE_P(
    Capture, Power,
    ::testing::Values(
        Load{"sine", "left { amplitude 12000 frequency 60 } "
                     "right { amplitude 6000 frequency 60 phase -30 }",
             2e-5 * 12000 * 6000 / 2 * cos(30 * kDeg), 60},
        Load{"sine50", "left { amplitude 12000 frequency 50 noise 5 } "
                       "right { amplitude 6000 frequency 50 phase -60 noise 10 }",
             2e-5 * 12000 * 6000 / 2 * cos(60 * kDeg), 50},
        Load{"sine50_2", "left { amplitude 11000 frequency 50.2 } "
                         "right { amplitude 8000 frequency 50.2 phase 15 }",
             2e-5 * 11000 * 8000 / 2 * cos(15 * kDeg), 50.2},
        // A probe clipped on the wrong way round: the power is a
        // magnitude, so it reads the same as one the right way round.
        Load{"reversed", "left { amplitude 12000 frequency 60 } "
                         "right { amplitude 6000 frequency 60 phase 180 }",
             2e-5 * 12000 * 6000 / 2, 60},
        Load{"offsets", "left { amplitude 9000 frequency 60 offset 3000 } "
                        "right { amplitude 11000 frequency 60 phase 25 offset -2500 }",
             2e-5 * 9000 * 11000 / 2 * cos(25 * kDeg), 60},
        Load{"harmonics",
             "left { amplitude 12000 frequency 60 harmonics [ { order 3 amplitude 1500 phase 10 } ] } "
             "right { amplitude 6000 frequency 60 phase -20 "
             "harmonics [ { order 3 amplitude 2500 phase 40 } { order 5 amplitude 800 } ] }",
             2e-5 * (12000.0 * 6000 / 2 * cos(20 * kDeg) + 1500.0 * 2500 / 2 * cos(30 * kDeg)),
             60},
        Load{"harmonics50",
             "left { amplitude 12000 frequency 50 harmonics [ { order 3 amplitude 1500 phase 10 } ] } "
             "right { amplitude 6000 frequency 50 phase -20 "
             "harmonics [ { order 3 amplitude 2500 phase 40 } { order 5 amplitude 800 } ] }",
             2e-5 * (12000.0 * 6000 / 2 * cos(20 * kDeg) + 1500.0 * 2500 / 2 * cos(30 * kDeg)),
             50}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- the first start ----------------------------------------------------------

// alsa-lib reads its configuration and loads a device's plug-ins on the
// process's first open of it. The sound input's start-up makes that open,
// so the first capture of a run does no more than every later one. ctest
// runs each case in a process of its own; run by hand after other cases,
// the plug-in is in already and the case is skipped.
TEST(FirstStart, TheStartUpOpensTheDeviceOnceAndLeavesItClosed)
{
    if (void *h = dlopen(PROBE_LIB, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(h);
        GTEST_SKIP() << "the probe plug-in was loaded before this case";
    }
    TmpDir dir;
    dir.write("asound.conf",
              probecard("left { amplitude 5000 frequency 60 } right { amplitude 3000 frequency 60 }"));
    setenv("ALSA_CONFIG_PATH", dir.file("asound.conf").c_str(), 1);
    int nthreads = threads(), nfds = descriptors();

    init_sound_input();
    void *h = dlopen(PROBE_LIB, RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << "the device was not opened before the first start";
    if (h)
        dlclose(h);
    EXPECT_EQ(threads(), nthreads) << "the start-up left a recorder running";
    EXPECT_EQ(descriptors(), nfds) << "the start-up left the device open";
    EXPECT_STREQ(alsarec_error(), "");

    std::fill(ch1, ch1 + npts3c, -1.0f);
    ASSERT_EQ(collect_block(start_capture()), 0) << capmsg;
    EXPECT_GT(spread(ch1), 9000);
    EXPECT_GT(spread(ch2), 5000);
}

// ---- failures ----------------------------------------------------------------

struct Broken {
    const char *name;
    std::string conf;
    const char *says;   // part of the message
    double within;      // seconds the failing capture may take at most
};

void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class Failure : public Capture, public ::testing::WithParamInterface<Broken> {};

TEST_P(Failure, EndsWithAMessageAndTheNextCaptureWorks)
{
    use(GetParam().conf);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture(), 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A device that can't open fails at once; a dead one after its two
    // 50 ms buffers and two seconds more. Room is left for a slow machine.
    EXPECT_LT(took, GetParam().within);
    std::string msg = capmsg;
    EXPECT_NE(msg.find("\"default\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(GetParam().says), std::string::npos) << msg;
    EXPECT_EQ(msg.find_first_of("|\n"), std::string::npos) << "not one line: " << msg;
    EXPECT_EQ(maxarr(ch1, npts3c), -1.0f) << "arrays filled from a failed capture";

    use(probecard("left { amplitude 5000 frequency 60 } right { amplitude 3000 frequency 60 }"));
    ASSERT_EQ(capture(), 0) << capmsg;
    EXPECT_GT(spread(ch1), 9000);
    EXPECT_GT(spread(ch2), 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, Failure,
    ::testing::Values(
        Broken{"NoDevice", "", "No such file or directory", 1.5},
        Broken{"NoCard", "pcm.default { type hw card 29 }", "Cannot open", 1.5},
        Broken{"NoPlugin", "pcm_type.probe { lib \"/nonexistent/libasound_module_pcm_probe.so\" }\n"
                           "pcm.default { type probe }", "Cannot open", 1.5},
        Broken{"BadSettings", probecard("left { colour 3 }"), "Invalid argument", 1.5},
        Broken{"OtherRate", probecard("rate 48000"), "44100 Hz", 1.5},
        Broken{"DeadInput", probecard("dead_ms 0"), "stopped delivering", 3.5},
        Broken{"DiesAfterOneBuffer", probecard("dead_ms 75"), "stopped delivering", 3.5},
        // Unplugged after the first buffer: ALSA's reason at once, no wait
        // for the bound.
        Broken{"Vanishes", probecard("vanish_ms 60"), "failed while recording: No such device", 1.5},
        Broken{"OneChannel", probecard("channels 1"), "stereo: Invalid argument; it has 1 channel", 1.5}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- faults the capture rides out ----------------------------------------------

struct Fault {
    const char *name;
    const char *fields;  // the probe's fault
    long waitms;         // the caller's wait between start and collect
    long lost;           // frames the fault costs at least
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class Recovery : public Capture, public ::testing::WithParamInterface<Fault> {};

// The fault strikes after the first buffer (or during the caller's wait):
// the capture restarts the stream and the block is whole, from after the
// fault, and gives the right reading.
TEST_P(Recovery, TheBlockIsWholeAndFromAfterTheFault)
{
    const Fault &f = GetParam();
    use(timecode(f.fields));
    ASSERT_EQ(capture(f.waitms), 0) << capmsg;
    // Frames lost show as a jump of the time code: a block from after the
    // restart lies beyond them, and has no jump inside.
    EXPECT_GE(frame(0), f.lost + S / 4) << "the block does not lie after the fault";
    int gaps = 0;
    for (int k = 1; k < npts3c; k++)
        gaps += frame(k) != frame(0) + k;
    EXPECT_EQ(gaps, 0) << "the block straddles the fault";

    use(probecard(std::string("left { amplitude 12000 frequency 60 } "
                              "right { amplitude 6000 frequency 60 phase -30 } ") + f.fields));
    ASSERT_EQ(capture(f.waitms), 0) << capmsg;
    vfact = 0.01f;
    curfact = 0.002f;
    pshift = 0;
    double want = 2e-5 * 12000 * 6000 / 2 * cos(30 * kPi / 180);
    EXPECT_NEAR(compute_power(), want, want * 0.001);
}

// The driver asks for a ring of about 0.5 s: an overrun loses all of it.
INSTANTIATE_TEST_SUITE_P(
    Capture, Recovery,
    ::testing::Values(Fault{"Overrun", "overrun_ms 60", 0, 22050},
                      Fault{"OverrunDuringTheWait", "overrun_ms 100", 900, 22050},
                      Fault{"Suspend", "suspend_ms 60", 0, 4410},
                      Fault{"SuspendDuringTheWait", "suspend_ms 100", 900, 4410}),
    [](const auto &i) { return std::string(i.param.name); });

class BadSize : public Capture, public ::testing::WithParamInterface<int> {};

TEST_P(BadSize, ABufferSizeOutsideTheLimitsFailsAtOnce)
{
    int size = GetParam();
    alsarec_set_bufsize(size);
    use(probecard("left { amplitude 5000 frequency 60 }"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture(), 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(S, size);
    EXPECT_NE(std::string(capmsg).find(std::to_string(size)), std::string::npos) << capmsg;
    EXPECT_EQ(maxarr(ch1, npts3c), -1.0f);

    alsarec_set_bufsize(8820);
    ASSERT_EQ(capture(), 0) << capmsg;
    EXPECT_GT(spread(ch1), 9000);
}

INSTANTIATE_TEST_SUITE_P(Capture, BadSize, ::testing::Values(4, 8816, 176404, 352800));

} // namespace
