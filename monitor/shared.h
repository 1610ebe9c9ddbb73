// The main program's shared state: file-level variables that live for the
// whole process. Each is written only in the places named beside it.
#pragma once

#include <cstdio>

#include "block.h"

extern int manual;               // start-up: leave the mixer alone
extern int revcnt;               // start-up: count recording sources from the end
extern int vol;                  // start-up: line-in recording level
extern float vfact;              // start-up: voltage channel factor
extern float curfact;            // start-up: current channel factor
extern int pshift;               // start-up: current channel shift, samples
extern char defsavfil[256];      // start-up: default data file path
extern char savfil[256];         // window build, Change: data file in use

extern float ch1[npts3c];        // capture, then conditioning: voltage
extern float ch2[npts3c];        // capture, then conditioning: current
extern float t[npts3c];          // waveform check: time axis, seconds

extern int duration;             // settings: run length, seconds
extern int interval;             // settings: seconds between readings, >= 3
extern int ndata;                // settings: readings in a run
extern float timefact;           // settings: seconds to display unit
extern char timelabel[4];        // settings: "s", "m" or "h"

extern int iabort;               // run: abort request

extern int imain, idh, idm, ids, iinth, iintm, iints;   // window build
extern int labelpos;             // window build: left edge of points label

// Display texts formatted by start-up for the window.
extern char voltxt[128];
extern char vfacttxt[128];
extern char curfacttxt[128];
extern char pshifttxt[128];
extern const char savprefix[];   // "Data will be saved in file "
