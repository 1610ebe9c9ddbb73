// The logger's outputs (sinks): each is one small unit made per run behind
// the same calls, one per kind of record the meters emit, and main runs
// them from one table. A record reaches every sink in turn; a sink never
// holds up the next (what may wait, such as the broker or a web client,
// waits on a thread of its own). A sink includes no other sink's header:
// what they tell of themselves goes on the status board (status.h).
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "record.h"

// A row of the run: a circuit's, or the mains sum's. Without --circuits
// there is one, without a name, and its outputs are named as they always
// were (the CSV file, PREFIX/state).
struct logcircuit {
    std::string name;           // "" for the single circuit of the calibration file
    std::string csv;            // its CSV file's path
    std::string topic;          // its MQTT topic prefix: PREFIX or PREFIX/NAME
    bool sum = false;           // the mains sum's row
    int voltage = 0;            // the analysed voltage (index into logconf::voltages) its
                                // row's voltage THD is of; -1: none (the mains sum)
};

// A measured voltage, which power quality analyses. A derived one is a
// delayed copy of the voltage it comes from and is not analysed again.
struct logvoltage {
    std::string name;           // "mains" for the calibration file's voltage
    int channel = 0;            // the card's channel, 0-based
    double factor = 0;          // V per unit of full scale
};

// What every sink knows of the run, fixed at the start.
struct logconf {
    logopts o;
    std::string csv;            // the CSV file's path (the first row's)
    std::string nodeid;         // --node-id or the host name
    std::string prefix;         // MQTT topic prefix
    std::vector<logcircuit> circuits;   // the rows, in the order the meter gives them
    std::vector<logvoltage> voltages;   // the measured voltages, in the meter's order
    // The headers of the power-quality files, events.csv and quality.csv.
    std::string events_header, tenmin_header;
};

// Running totals beside the row, for the sinks that show them.
struct logstats {
    unsigned long rows;         // rows taken since the start
    double gap_total;           // seconds not measured since the start
};

// A power-quality record of one measured voltage: an event (a dip, a
// swell, an interruption) or a ten-minute value, in the forms the outputs
// carry it in.
struct logqual {
    bool event;                 // an event; else a ten-minute value
    std::string voltage;        // whose
    std::string json;           // as published on MQTT and shown on the page
    std::string csv;            // its line there
    std::string topic;          // its MQTT subtopic: "event", "quality" or "quality/NAME"
};

// The capture's state as it changes.
enum { CAPTURE_LOST, CAPTURE_FAILED, CAPTURE_STILL, CAPTURE_BACK };
struct logstate {
    int kind;
    std::string why;            // CAPTURE_FAILED, CAPTURE_STILL: the device's fault
    double seconds;             // CAPTURE_LOST: signal lost; CAPTURE_BACK: time away
    bool retrying;              // CAPTURE_FAILED: tried again every second
};

struct sink {
    const char *name;
    bool (*wanted)(const logconf &c);
    int (*start)(const logconf &c);     // 0, or the exit status to end with
    // A row; h is null when the row has no spectrum.
    void (*put)(const logrec &x, const logharm *h, const logstats &s);
    void (*quality)(const logqual &q);  // null: the sink keeps none
    void (*state)(const logstate &s);   // null: the sink tells none
    void (*stop)(int status);           // status: the program's exit status
};
