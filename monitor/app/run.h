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

// The closing box text over the n readings taken: single-precision mean
// and trapezoid energy in kWh.
void run_summary(char *msg, size_t size, const float *power, int n, int interval);

// The live graph as the run draws it, for the run and for whatever must
// draw the same picture. run_graph_setup follows disini: black page, the
// axis box and both axis titles (the x title in timelabel's unit).
// run_graph draws the graph of readings 0 to i on the open plot, with the
// figures line (if any) above the axes, and ends it with endgrf, which
// hands it to the draw widget.
void run_graph_setup(void);
void run_graph(const float *tarr, const float *power, int i, const char *line);
