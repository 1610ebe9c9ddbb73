// Power quality in the logger: a meter beside the circuit meter, fed the
// same frames. Each measured voltage's samples go through the quality
// core; their events and 10-minute values, each naming its voltage, are
// records (logqual) handed to the outputs: events.csv and quality.csv
// beside the data file, MQTT (PREFIX/event, PREFIX/quality or
// PREFIX/quality/NAME), the live page. Its counts, Pst and the card clock
// go on the status board, for /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quality.h"
#include "record.h"
#include "sink.h"

// The frames as captured (n frames of channels int32 samples, left-
// justified): each voltage of the run's logconf::voltages on its channel,
// in volts as (sample / 65536 - offsets[k]) * factor / 32768, offsets[k]
// being voltage k's DC offset in 16-bit counts (noffsets of them); rate:
// frames a second; wall: the wall time of the first frame; boot: the
// steady clock's time of the next frame (s). The first half second of
// signal sets the mains' nominal frequency and, without --declared, the
// declared voltage (the nominal class of the voltage measured); it is then
// analysed with the rest, so that events count from the first sample.
void qlog_feed(const int32_t *frames, int n, int channels, const double *offsets, int noffsets,
               double rate, double wall, double boot);

// Frames lost before the next feed (counted ones: lost > 0).
void qlog_gap(long long lost);

// Sets the meter up for the run's voltages; emit takes each record.
void qlog_start(const logconf &c, void (*emit)(const logqual &));

// A row of the circuit meter: the first one's frequency sets the mains'
// nominal frequency; each row's voltage THD goes into its voltage's
// 10-minute value.
void qlog_row(const logrec &x, const logharm *h);

// Ends an event in progress (its record is emitted) and the meter.
void qlog_end(void);

// The texts, pure: the files' headers and lines, the MQTT messages.
std::string events_csv_header(void);
std::string events_csv_row(const qual_event &e);
std::string quality_csv_header(void);
// The rows' voltage THD over an interval (%, NaN without): of orders 2-50
// as the rows give it, and of 2-40 as EN 50160 counts it.
struct qual_thd {
    double to50, to40;
};
// plt NaN except on a 2-hour tick; ppm the card clock's correction.
std::string quality_csv_row(const qual_out &o, const char *name, const qual_thd &thd, double plt);
std::string event_json(const qual_event &e);
std::string quality_json(const qual_out &o, const char *name, const qual_thd &thd, double plt,
                         double ppm);

// The MQTT subtopic of a voltage's 10-minute values: "quality" when the
// run analyses one voltage, "quality/NAME" for each of several.
std::string quality_topic(const std::string &name, size_t nvoltages);

// Retained Home Assistant configs: an event entity on PREFIX/event (for
// the events of every voltage, each naming its own) and a Pst sensor per
// voltage on its quality topic: "flicker_pst" for one voltage,
// "flicker_pst_NAME" for each of several.
std::vector<discovery_msg> quality_discovery(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix,
                                             const std::vector<std::string> &voltages);
