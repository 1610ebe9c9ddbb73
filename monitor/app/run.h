// The measurement run: START and ABORT.
#pragma once

#include <cstddef>

// Set while a run is under way (from START until its last box is
// confirmed). The kit dispatches every button's clicks inside a run, so
// START, Check Waveform, Refresh and Change return at once while it is
// set: no run nests in another and no setting or file changes under one.
extern int running;

void take_data(int id);
void abortit(int id);

// The closing box text over all ndata elements of power: single-precision
// mean and trapezoid energy in kWh.
void run_summary(char *msg, size_t size, const float *power, int ndata, int interval);
