// The run's table of rows: the calibration file's single circuit, or the
// circuits of a circuits file and their mains sum. Each gives the meter's
// table (cm_conf) and the sinks' names (logcircuit), so the rest of the
// program has one path for both.
#pragma once

#include <string>
#include <vector>

#include "circmeter.h"
#include "circuits.h"
#include "sink.h"
#include "startup.h"

// The meter's table for the calibration file's one circuit: the voltage
// on the left channel, the current on the right, paired with the
// whole-sample shift reduced as the block reading reduces it, at 44100 Hz.
cm_conf calibration_meter(const calfields &cal);

// The meter's table for a circuits file at rate, each current's delay the
// phase of its voltage and its own (to a hundredth of a sample).
cm_conf circuits_meter(const circuits_conf &cc, unsigned rate, int channels);

// Reads and checks a circuits file whole, as the meter will take it at
// any rate it may run at: 0, or -1 with *err "PATH:LINE: reason" (or
// "PATH: reason"). Opens nothing but the file.
int load_circuits(const std::string &path, circuits_conf *cc, std::string *err);

// The name of the mains sum's row: "mains", or "mains_sum" when a circuit
// is named "mains" in any case (with a number after it while that is taken too).
std::string mains_row_name(const circuits_conf &cc);

// The measured voltages, in the file's order: those power quality
// analyses (a derived one is a copy of its source).
std::vector<logvoltage> measured_voltages(const circuits_conf &cc);

// Makes the data folder dir and any folder above it that is missing. 0, or
// -1 with *err saying which could not be made.
int make_folder(const std::string &dir, std::string *err);

// The rows' names, CSV files (DIR/NAME.csv) and topic prefixes
// (PREFIX/NAME): the circuits in the file's order, then the mains sum
// when any circuit is part of the mains. Each row's voltage is the
// measured one its first input's voltage is or comes from.
std::vector<logcircuit> circuit_rows(const circuits_conf &cc, const std::string &dir,
                                     const std::string &prefix);

// The channel counts a capture device offers, from an open that records
// nothing. 0, or -1 with *err.
int card_channels(const std::string &device, unsigned *min, unsigned *max, std::string *err);
