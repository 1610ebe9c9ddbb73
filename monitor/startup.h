// The window program's start-up: the option word, the calibration file
// read into the shared values, and the display texts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "calparse.h"

// Exit statuses of the ends before the window opens.
enum { EXIT_VERSION = 0, EXIT_NOCAL = 1, EXIT_BADOPT = 2 };

int get_option(int argc, char **argv);

// Reads the rest of fp as a calibration file into the shared values, as
// tarnoke does at start-up (with a notice when the path is cut).
void read_cal(FILE *fp);

int read_calfile(void);
void format_texts(void);
