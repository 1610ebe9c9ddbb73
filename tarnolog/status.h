// The status board: a table of named samples that the parts of the
// logger write (the capture's state, the rows and gaps, the broker link's
// queue, the upload's counters, the power-quality counts and Pst) and
// that /metrics and the console read, so that no output calls another.
// Any thread may write or read it.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum board_id {
    B_CAPTURE_UP, B_ROWS, B_GAP,
    B_MQTT_QUEUED, B_MQTT_DROPPED, B_MQTT_STATE,
    B_PUSH_ROWS, B_PUSH_ERRORS, B_PUSH_LAG,
    B_DIPS, B_SWELLS, B_INTERRUPTIONS, B_PST, B_CARD_PPM,
    B_DECLARED,
    NBOARD
};

// A sample's Prometheus family (metric null: the board's own, not on
// /metrics), in the order /metrics tells them.
struct board_entry {
    const char *metric, *type, *help;
};
extern const board_entry board_table[NBOARD];

// One sample: labels are the ones beside the node's, written as
// Prometheus writes them ("circuit=\"grid\""; "" for none).
struct board_sample {
    int id;
    std::string labels;
    double value;               // NaN: none yet
    std::string text;           // B_MQTT_STATE's words
};

void board_set(int id, double v, const std::string &labels = "");
void board_add(int id, double dv, const std::string &labels = "");
void board_text(int id, const std::string &text, const std::string &labels = "");
// A sample its writer keeps itself (a queue's length, a lag that grows
// between writes): read each time the board is read.
void board_source(int id, std::function<double()> read, const std::string &labels = "");
void board_source_text(int id, std::function<std::string()> read, const std::string &labels = "");

// Every sample, by the table's order, each id's in the order first written.
std::vector<board_sample> board_read(void);
// One sample's value (NaN when it has none) or text ("" when none).
double board_value(int id, const std::string &labels = "");
std::string board_words(int id, const std::string &labels = "");
bool board_has(int id);

// Empties the board, for a new run (tests that start sinks again).
void board_clear(void);
