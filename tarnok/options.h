// tarnok's command line: a pure function from argv to the options, so that
// it can be tested and fuzzed without running a calibration.
#pragma once

#include <cstddef>

struct tarnok_options {
    double volts = 0;        // mains voltage, V RMS (0: not given)
    double watts = 0;        // load power, W (0: not given)
    double amps = 0;         // load current, A RMS (0: not given)
    int blocks = 20;         // sample blocks to average
    int manual = 0;          // --man: leave the mixer alone
    int rev = 0;             // --rev: count recording sources from the end
    int dry_run = 0;         // --dry-run: write nothing
    int check = 0;           // --check: show the signal's levels, calibrate nothing
    int zero = 0;            // --zero: measure the pickup and noise with no current
    int seconds = 0;         // --check's line sets; 0: until stopped
    const char *file = "vorlencal.dat";
    const char *device = "default";   // ALSA capture PCM
    int device_set = 0;      // --device given (over the circuits file's device)
    const char *circuits = nullptr;   // --circuits: the circuits file
    const char *circuit = nullptr;    // --circuit: the circuit to calibrate
    const char *voltage = nullptr;    // --voltage: the voltage to calibrate
    const char *mixer = nullptr;      // ALSA control name; null: from the device
};

// What parse_options found: go on, print the help or the version, or stop
// with the usage text (err then says why).
// OPTS_LIST: --list-devices.
enum { OPTS_RUN, OPTS_HELP, OPTS_VERSION, OPTS_BAD, OPTS_LIST };

// Reads argv[1..argc-1] with getopt_long. Prints nothing and keeps no state
// between calls; err (errlen bytes) gets one line on OPTS_BAD. The pointers
// in o may point into argv.
int parse_options(int argc, char **argv, tarnok_options *o, char *err, size_t errlen);

// The usage text, ending in a line end.
extern const char tarnok_usage[];
