// tarnok --circuits: from the frames captured on a multi-input card and
// the circuits file to the new values of one circuit or voltage and the
// lines that show them, and the lines of a check. Pure: the capture, the
// console and the file are tarnok.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "circedit.h"
#include "circuits.h"

// Frames as captured: n frames of `channels` interleaved left-justified
// int32 samples at rate.
struct circ_frames {
    const int32_t *frames;
    long n;
    int channels;
    double rate;
};

// The frames of one block: ten nominal mains periods.
long circ_block_frames(double rate, int mains_hz);

// Calibrates circuit number `circuit` of conf against a resistive load of
// volts and watts or amps (one of them 0), from the frames cut into
// blocks. Every channel of the circuit that carries a current gets its
// factor and phase correction; one that does not keeps its values (the
// load may be on one phase at a time). TK_OK with *v (for edit_circuits)
// and *report (the console's lines), or the status with msg.
int calibrate_circuit(const circuits_conf &conf, int circuit, const circ_frames &cap,
                      double volts, double watts, double amps, circ_values *v,
                      std::string *report, char *msg, size_t msglen);

// The same for measured voltage number `voltage`: its factor for volts.
int calibrate_voltage(const circuits_conf &conf, int voltage, const circ_frames &cap,
                      double volts, circ_values *v, std::string *report, char *msg,
                      size_t msglen);

// The lines of one check: every channel of the card with its name from
// the file ("1 L1", "2 kitchen", "8 unused"), its level and frequency
// (with a meter bar when bar), then the advice for the channels the file
// uses.
std::string check_text(const circuits_conf &conf, const circ_frames &cap, bool bar);
