// A calibration file's text as values, for every program that reads it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// What a calibration file's text holds, read as tarnoke reads it: each
// value with whether the text had it (a value it lacks stays as it was),
// and whether the text has the three-line layout (line 1 the level alone,
// line 2 the three numbers alone) with where line 2 lies.
struct calfields {
    bool hasvol = false;
    int vol = 0;
    int nfactors = 0;          // of vfact, curfact, pshift, in that order
    float vfact = 0, curfact = 0;
    int pshift = 0;
    bool haspath = false;
    char path[256] = "";
    bool pathcut = false;      // the path line was longer than 255 characters
    bool layout = false;
    size_t line2 = 0, line2end = 0;   // line 2's bytes, its line end included
};

// Parses a calibration file's whole text. Pure: keeps no state, prints
// nothing.
void parse_cal(const std::string &text, calfields *f);

// Opens a calibration file for reading; NULL with errno set when it can't
// be opened or is not a plain file (a folder, a pipe, a device). Never
// waits for a pipe's writer.
FILE *open_calfile(const char *path);
