// Writing calibrated values back into a circuits file: the user's text
// with only those values changed, every comment, blank line and key order
// kept (a TOML serialiser would drop the comments). Pure: text in, text
// out; the caller replaces the file.
#pragma once

#include <string>
#include <vector>

// New values for one [[circuit]] or [[voltage]]; an empty list or -1 leaves
// the key as it is.
struct circ_values {
    std::vector<double> factor;   // one per channel, > 0 (the direction is reverse)
    std::vector<double> phase;    // one per channel, degrees
    int reverse = -1;             // 0 or 1; circuits only
    // One per channel, the zero step's.
    std::vector<double> pickup = {}, pickup_q = {}, noise = {};
};

// The text of the circuits file text (named path, for messages) with the
// table of kind "circuit" or "voltage" named name given the values v. A
// key that holds a list gets a list; a single value stays single when the
// new values are all the same, and becomes a list otherwise; a key that
// was absent is added after the table's last key (false reverse is not
// added). Numbers are written to 7 significant digits, phases to 4
// decimals. 0 with *out; -1 with *err ("PATH:LINE: reason", or "PATH:
// reason" when there is no such table).
int edit_circuits(const std::string &text, const std::string &path, const std::string &kind,
                  const std::string &name, const circ_values &v, std::string *out,
                  std::string *err);

// A number as edit_circuits writes it, in TOML: a factor to 7 significant
// digits, a phase to 4 decimals (a hundredth of a sample at 96 kHz is
// 0.0019 degrees of 50 Hz), trailing zeros dropped.
std::string circ_number(double x, bool phase);
