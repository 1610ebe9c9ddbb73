// The logger's capture: the card is read on a thread of its own into a
// ring of 32 s of frames, so that nothing the outputs do (a CSV on a slow
// disk, a network) can keep the card waiting; the metering loop takes the
// frames from the ring. The card's own faults come through the ring too,
// in their place among the frames: a loss (an overrun), a failure, the
// device back after one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct capture;

// What to open: the channels at a rate (0: the card's preference) in the
// best format the card offers, or (stereo16) the calibration file's
// circuit as tarnoke records it: 16-bit stereo at 44100 Hz.
struct capture_spec {
    std::string device;
    int channels = 2;
    unsigned rate = 0;
    bool stereo16 = false;
};

enum cap_kind {
    CAP_FRAMES,     // n frames; lost frames the card lost just before them
    CAP_FAILED,     // the device failed (text says why); tried again every second
    CAP_STILL,      // another reason it can't be opened again (text)
    CAP_BACK,       // open again after gap seconds
};

struct cap_chunk {
    int kind = CAP_FRAMES;
    std::vector<int32_t> frames;    // n frames of the capture's channels, left-justified
    int n = 0;
    long long lost = 0;
    double due = 0;                 // boot clock (s) of the frame after these
    double gap = 0;                 // CAP_BACK: seconds away
    std::string text;
};

// Opens the device (here, so that a card that can't be opened fails the
// start) and starts the thread. Null with *err when it can't be opened.
capture *capture_start(const capture_spec &spec, std::string *err);

// The card's rate and channels, as opened.
unsigned capture_rate(const capture *c);
int capture_channels(const capture *c);

// Takes the oldest chunk into *out (its buffer goes back to the ring).
// Waits for one up to timeout_ms (-1: no limit) or until stopfd (-1: none)
// is readable. 1: a chunk; 0: none (a timeout or stopfd).
int capture_take(capture *c, cap_chunk *out, int stopfd, int timeout_ms);

// Stops reading the card: the frames read so far stay in the ring for
// capture_take (which then no longer waits).
void capture_halt(capture *c);

// Halts the capture if need be, closes the device and frees c.
void capture_end(capture *c);
