// The stereo probe's zero step: what its current input picks up from the
// voltage input with no current flowing, and its noise floor, in a small
// file of its own beside the calibration file (whose format tarnoke reads
// stays as it is). Text in, values out, and back.
#pragma once

#include <string>

struct zero_values {
    double pickup = 0;      // share of the voltage input, in phase
    double pickup_q = 0;    // share of the voltage a quarter cycle ahead
    double noise = 0;       // the current input's noise floor, RMS of full scale
};

// The zero file of the calibration file at calpath: vorlenzero.dat in its folder.
std::string zero_path(const std::string &calpath);

// The zero file's text at path, whole: 0, or an errno (ENOENT: there is
// none; EFBIG: over 64 KiB, which a file of three lines never is).
int read_zero_file(const std::string &path, std::string *text);

// Parses "key = number" lines ('#' starts a comment). 0, or -1 with *err
// "LINE: reason" (an unknown key, a value that is not a number or beyond
// a tenth of full scale).
int parse_zero(const std::string &text, zero_values *z, std::string *err);

// The file's text for z, with a comment that says what it is.
std::string zero_text(const zero_values &z);
