// Sample block capture: one block of npts3c stereo frames from the line
// input into ch1 (left, voltage) and ch2 (right, current).
#pragma once

#include "block.h"

// Starts the sound library (once per process) and selects the line input.
void init_sound_input(void);

// Starts recording 44100 Hz 16-bit stereo; the buffer size S in bytes, or
// 0 when recording cannot start.
int start_capture(void);

// Waits for two buffers, stops the recording and fills v (left) and i
// (right) from the first npts3c frames of the second. 0 on success; 1 on
// failure, with capmsg saying why and v, i untouched. Always ends within
// about two seconds beyond the time the two buffers take.
int collect_block_into(int S, float *v, float *i);

// The same into the window program's shared block ch1/ch2 (block.cpp, in
// the library only tarnoke links).
int collect_block(int S);

// Why the last capture failed: one line, fit for a message box.
extern char capmsg[256];
