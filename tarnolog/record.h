// One logged reading and the texts made of it: the CSV row, the MQTT
// state message and the Home Assistant discovery configs. Pure functions,
// so that the CSV and MQTT always carry the same numbers.
#pragma once

#include <string>
#include <vector>

#include "reading.h"

struct logrec {
    long long ms;       // wall-clock time of the reading, ms since 1970 UTC
    reading r;
    double energy;      // kWh since the program started
};

extern const char csv_header[];     // with its line end

// "2026-12-14T10:45:00.123Z"
std::string iso_time(long long ms);

// The row for one reading, with its line end.
std::string csv_row(const logrec &x);

// The JSON object published on PREFIX/state.
std::string state_json(const logrec &x);

struct discovery_msg {
    std::string topic, payload;
};

// One retained config per quantity for Home Assistant.
std::vector<discovery_msg> discovery_configs(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix);

// The CSV path when none is given: the calibration file's data path with
// its extension replaced by .csv, or tarnolog.csv when that is empty.
std::string default_csv(const std::string &datapath);

// Energy in kWh between two readings dt_s seconds apart (trapezoid).
double energy_step(float p0, float p1, double dt_s);
