// Capture faults of the virtual probe and how a run of three readings
// (6 s at the 3 s interval) ends with each: the table that the run tests
// (offscreen and on the real binary) share. Each program that records
// gets its own expectation column; tarnolog's goes beside `run`.
#pragma once

#include <ostream>

struct RunEnd {
    int readings;       // lines the data file keeps
    const char *says;   // the capture's reason in the box; "" for the summary
};

struct CaptureFault {
    const char *name;
    const char *probe;  // the probe's fault setting
    RunEnd run;
};

inline void PrintTo(const CaptureFault &f, std::ostream *os) { *os << f.name; }

// The probe's faults strike in every capture, 20 ms after its start: inside
// the capture of every reading, since a run starts recording at each
// reading's slot. Overrun and suspend are recovered within the capture; a
// device that vanishes or goes dead fails the first reading.
inline const CaptureFault capture_faults[] = {
    {"Overrun", "overrun_ms 20", {3, ""}},
    {"Suspend", "suspend_ms 20", {3, ""}},
    {"Vanishes", "vanish_ms 20",
     {0, "Sound input \"default\" failed while recording: No such device"}},
    {"GoesDead", "dead_ms 20",
     {0, "Sound input \"default\" stopped delivering: no sound for 2.1 s"}},
    {"RefusedRate", "rate 48000",
     {0, "Sound input \"default\" cannot record 44100 Hz 16-bit stereo: Invalid argument; "
         "it records at 48000 Hz"}},
    {"OneChannel", "channels 1",
     {0, "Sound input \"default\" cannot record 44100 Hz 16-bit stereo: Invalid argument; "
         "it has 1 channel"}},
};
