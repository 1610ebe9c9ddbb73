// One logged row and the texts made of it: the CSV header and row, the
// MQTT state and harmonics messages, the Home Assistant discovery configs.
// Every quantity is listed once, in the table below; each output derives
// its own form from it, so the CSV, MQTT and HTTP always carry the same
// numbers.
#pragma once

#include <string>
#include <vector>

#include "status.h"

// The quantities of a row, in the CSV's column order.
enum qid {
    Q_POWER, Q_VOLTAGE, Q_CURRENT, Q_APPARENT, Q_PF, Q_FREQ, Q_ENERGY,
    Q_POWER_MIN, Q_POWER_MAX, Q_GAP, Q_ENERGY_EXPORT,
    Q_VTHD, Q_ITHD, Q_DPF, Q_CLIPPED,
    NQ
};

struct quantity {
    const char *key;            // JSON key, discovery object id
    const char *column;         // CSV column
    int decimals;               // CSV and JSON carry the value rounded to these
    const char *unit;           // the column's own unit; "" for a ratio
    bool signed_only;           // present only with --signed
    // Home Assistant sensor: name (null: none), unit, device class (null:
    // none), state class, value template (null: the plain JSON value).
    const char *ha_name, *ha_unit, *ha_class, *ha_state, *ha_template;
    // Prometheus gauge or counter (null: none), factor to its base unit.
    const char *metric, *metric_type;
    double metric_factor;
    const char *help;
};

extern const quantity quantities[NQ];

enum { LOG_NHARM = 50 };

struct logrec {
    long long ms;       // end of the row's interval, ms since 1970 UTC
    double v[NQ];       // indexed by qid; NaN where not measured
    int circuit = 0;    // whose row: an index into logconf::circuits
};

// The spectrum of a row: RMS of harmonic orders 1..50 of both channels.
struct logharm {
    long long ms;
    float v[LOG_NHARM], i[LOG_NHARM];
    int circuit = 0;
};

// Whether quantity k is part of the rows when --signed is sign.
bool present(int k, bool sign);

// v rounded to the given decimals.
double rounded(double v, int decimals);

// v as text to the given decimals, or none when it is not a number (an
// empty CSV field, a JSON null).
std::string fixed_or(double v, int decimals, const char *none);

// The value of quantity k as written: rounded to its decimals.
double rounded_value(const logrec &x, int k);

// Which of a row's fields go out: the API's columns, named as the CSV's.
struct colsel {
    bool time = true, unix_time = true;
    bool q[NQ];
};

// Appends the row's fields with the CSV's rounding, null where not
// measured: as a JSON object keyed by the CSV's columns (the web server's
// rows and events), or (keyed false) as an array in the order of
// column_names. By hand: a day of rows is 86,400 of them.
void row_json(std::string &o, const logrec &x, const colsel &c, bool keyed);

// The names of colsel's fields, as a JSON array.
std::string column_names(const colsel &c);

// The header, with its line end.
std::string csv_header(bool sign);

// "2026-12-14T10:45:00.123Z"
std::string iso_time(long long ms);

// The row, with its line end.
std::string csv_row(const logrec &x, bool sign);

// The row's quantities as InfluxDB line protocol fields, named by their CSV
// columns and written with the CSV's digits: "power_w=12.345,voltage_v=..."
// A quantity not measured is left out; "" when none is.
std::string line_fields(const logrec &x);

// The JSON object published on PREFIX/state.
std::string state_json(const logrec &x, bool sign);

// The JSON object published on PREFIX/harmonics.
std::string harmonics_json(const logharm &h);

// The CSV's column names of a header line (without its line end).
std::vector<std::string> csv_columns(const std::string &header);

// Reads a data line back under the columns of its file's header: the
// quantities named there are filled, the others NaN. False when the line
// is not a whole row (cut short, or not the columns' count).
bool parse_csv_row(const std::vector<std::string> &columns, const std::string &line,
                   logrec *x);

struct discovery_msg {
    std::string topic, payload;
};

// One retained config per quantity with a Home Assistant sensor, for each
// row named in circuits: all on one device. An unnamed row (the single
// circuit of the calibration file) has its state on PREFIX/state and its
// sensors named by the quantity alone; a named one (NAME) on
// PREFIX/NAME/state, with the name in its sensors' names and ids.
std::vector<discovery_msg> discovery_configs(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix, bool sign,
                                             const std::vector<std::string> &circuits = {""});

// The mean of n values whose mean is a and one more, b.
double mean_merged(double a, int n, double b);

// Merges row b into a, which holds n rows already: what the rows would
// read had they been one. Means and RMS values combine by count, the
// extremes by their extremes, the registers take the newest, gaps add up.
void merge_rows(logrec *a, int n, const logrec &b);

// Prometheus' text format: a label value escapes \, " and newlines.
std::string prom_label_value(const std::string &s);

// The Prometheus text of each row's newest quantities that have a metric,
// in base units, then the status board's samples that have one. rows[k]
// counts where have[k]; names[k] is its circuit label ("" or beyond
// names: none). A quantity not measured is left out; a family without a
// sample too.
std::string prom_text(const std::string &nodeid, const std::vector<std::string> &names,
                      const std::vector<logrec> &rows, const std::vector<char> &have, bool sign,
                      const std::vector<board_sample> &board);

// The CSV path when none is given: the calibration file's data path with
// its extension replaced by .csv, or tarnolog.csv when that is empty.
std::string default_csv(const std::string &datapath);

// A file in the folder of the data file csv (events.csv, quality.csv).
std::string beside(const std::string &csv, const char *name);
