// The logger's pipeline: the capture hands frames to the meters (the
// circuit meter, and the power-quality meter beside it, fed the same
// frames); the meters' records (a row with its spectrum, an event or a
// ten-minute value, the capture's state) go to every output through the
// sink table, and the capture and rows write the status board.
//
//   card -> capture (own thread, ring) -> meters -> records -> outputs
//                                                       \-> status board
#pragma once

#include <string>
#include <vector>

#include "capture.h"
#include "circmeter.h"
#include "circuits.h"
#include "sink.h"

enum { EXIT_CAPTURE = 3 };

// A row's register and this run's totals.
struct rowstate {
    double e_in, e_out;         // the register, kWh
    double run_e, run_t;        // this run's energy (J) and measured time (s)
};

// The run's state between rows.
struct run {
    circmeter m;
    capture *cap = nullptr;
    capture_spec spec;
    double start;               // boot-clock time of the first frame
    double now, wall;           // boot and wall time of the next frame after the last taken
    long long k;                // the rows in progress are due at start + k * interval
    std::vector<rowstate> rows; // by the meter's row index
    std::vector<cm_row> out;    // the meter's rows just ended
    logstats stats;
    bool up;                    // frames came since the capture was (re)opened
    bool first = true;          // no frame taken yet
    int level = 0;              // the mixer's recording level (the calibration file's)
    std::vector<std::string> chname;    // each card channel's input, for the console
    uint32_t clipping = 0;      // the channels at full scale in the last rows
};

// Starts the outputs in their order. 0, or the exit status of the first
// that can't start.
int start_sinks(const logconf &c);

// Stops the outputs that started, in the reverse order.
void stop_sinks(int status);

// Opens the capture, sets the meters up at the card's rate (mc, or the
// circuits file's table cc at that rate) and meters until the duration
// is over or a stop signal comes on sigfd. 0, or the exit status.
int capture_and_meter(run &r, const logconf &c, cm_conf mc, const circuits_conf &cc,
                      int sigfd);
