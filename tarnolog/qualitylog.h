// Power quality in the logger: the voltage's samples go through the
// quality core beside the meter; its events and 10-minute values go to
// events.csv and quality.csv beside the data file, to MQTT (PREFIX/event,
// PREFIX/quality), to /metrics and to the live page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quality.h"
#include "record.h"
#include "sink.h"

// The frames as captured (n frames of channels int32 samples, left-
// justified): the voltage on channel, in volts as (sample / 65536 - offset)
// * volts_per_count; rate: frames a second; wall: the wall time of the
// first frame; boot: the steady clock's time of the next frame (s). The
// first row's frequency sets the mains' nominal frequency: until then
// nothing is measured.
void qlog_feed(const int32_t *frames, int n, int channels, int channel, double volts_per_count,
               double offset, double rate, double wall, double boot);

// Frames lost before the next feed (counted ones: lost > 0).
void qlog_gap(long long lost);

// The texts, pure: the files' headers and lines, the MQTT messages.
std::string events_csv_header(void);
std::string events_csv_row(const qual_event &e);
std::string quality_csv_header(void);
// thd: the rows' voltage THD over the interval (%), NaN without; plt NaN
// except on a 2-hour tick; ppm the card clock's correction.
std::string quality_csv_row(const qual_out &o, const char *name, double thd, double plt);
std::string event_json(const qual_event &e);
std::string quality_json(const qual_out &o, const char *name, double thd, double plt,
                         double ppm);

// events.csv and quality.csv in the data file's folder.
std::string beside(const std::string &csv, const char *name);

// Retained Home Assistant configs: an event entity on PREFIX/event and a
// Pst sensor on PREFIX/quality.
std::vector<discovery_msg> quality_discovery(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix);

// The counters, Pst and the card clock for /metrics, under labels (the
// node's, without braces).
std::string qlog_metrics(const std::string &labels);

// {"declared":..,"events":[newest first],"tenmin":[oldest first],...}
std::string qlog_json(void);

// The unit as a sink: it opens the files, takes each row's frequency and
// THD, and closes the files at the stop.
extern const sink quality_sink;
