/*
 * Keeps the latest samples of the run in memory, a list per id, each sample told from its
 * neighbours by its label text. Writers find or create their sample and store a number, a text or
 * a function that supplies one; readers prefer the function's answer to what is stored. One mutex
 * guards all the lists, and functions are called only after it is released.
 */
#include "status.h"

#include <cmath>
#include <mutex>

// Matched to board_id by position alone: a new id needs its row at the same place here, or the
// rows after it describe the wrong samples.
const board_entry board_table[NBOARD] = {
    {"tarnoke_capture_up", "gauge",
     "1 while the capture delivers frames, 0 while it is failing or reopening."},
    {"tarnoke_readings_total", "counter", "Rows taken since the logger started."},
    {"tarnoke_gap_seconds_total", "counter", "Seconds not measured since the logger started."},
    {"tarnoke_mqtt_queued_readings", "gauge", "Readings not yet acknowledged by the MQTT broker."},
    {nullptr, nullptr, "Readings dropped because the MQTT queue was full."},
    {nullptr, nullptr, "The broker link: connected, connecting, waiting or off."},
    {"tarnoke_push_rows_total", "counter", "Rows the database acknowledged since the start."},
    {"tarnoke_push_errors_total", "counter",
     "Upload requests that failed and rows the database refused, since the start."},
    {"tarnoke_push_lag_seconds", "gauge", "Age of the newest row the database acknowledged."},
    {"tarnoke_voltage_dips_total", "counter",
     "Voltage dips (below 90 % of declared, above 5 %) since the logger started."},
    {"tarnoke_voltage_swells_total", "counter",
     "Voltage swells (above 110 % of declared) since the logger started."},
    {"tarnoke_voltage_interruptions_total", "counter",
     "Voltage interruptions (below 5 % of declared) since the logger started."},
    {"tarnoke_flicker_pst", "gauge", "Short-term flicker severity of the last 10 minutes."},
    {"tarnoke_card_clock_ppm", "gauge",
     "The sound card's sample rate against the system clock, ppm (positive: fast)."},
    {nullptr, nullptr, "The declared supply voltage power quality measures against, V."},
};

namespace {

// A number is held in value or supplied by read, a text in text or supplied by words. A set
// function hides the stored one, so a later board_set on that sample isn't seen by readers.
struct entry {
    std::string labels;
    double value = NAN;
    std::string text;
    std::function<double()> read;
    std::function<std::string()> words;
};

std::mutex lock;
std::vector<entry> board[NBOARD];

// The caller must hold lock, and use the pointer only while holding it: a later push_back to the
// same id may move the entries. Unknown labels add an entry; an id out of range gives null, and
// the writers then do nothing.
entry *find(int id, const std::string &labels)
{
    if (id < 0 || id >= NBOARD)
        return nullptr;
    for (entry &e : board[id])
        if (e.labels == labels)
            return &e;
    board[id].push_back(entry());
    board[id].back().labels = labels;
    return &board[id].back();
}

}  // namespace

void board_set(int id, double v, const std::string &labels)
{
    std::lock_guard<std::mutex> g(lock);
    if (entry *e = find(id, labels))
        e->value = v;
}

void board_add(int id, double dv, const std::string &labels)
{
    std::lock_guard<std::mutex> g(lock);
    // A new sample holds NaN, and NaN plus anything stays NaN, so the count begins from 0: adding
    // 1 twice gives 1, then 2.
    if (entry *e = find(id, labels))
        e->value = (std::isfinite(e->value) ? e->value : 0) + dv;
}

void board_text(int id, const std::string &text, const std::string &labels)
{
    std::lock_guard<std::mutex> g(lock);
    if (entry *e = find(id, labels))
        e->text = text;
}

// The function may run on any reading thread, and a reader that has already copied it may still
// call it after board_clear, so what it captures must outlive such calls.
void board_source(int id, std::function<double()> read, const std::string &labels)
{
    std::lock_guard<std::mutex> g(lock);
    if (entry *e = find(id, labels))
        e->read = std::move(read);
}

void board_source_text(int id, std::function<std::string()> read, const std::string &labels)
{
    std::lock_guard<std::mutex> g(lock);
    if (entry *e = find(id, labels))
        e->words = std::move(read);
}

std::vector<board_sample> board_read(void)
{
    std::vector<board_sample> out;
    std::vector<entry> copy;
    {
        std::lock_guard<std::mutex> g(lock);
        for (int id = 0; id < NBOARD; id++)
            for (const entry &e : board[id]) {
                out.push_back({id, e.labels, e.value, e.text});
                // Added in step with out, so index k is the same sample in both. The copy stays
                // valid if the board changes once the lock is released.
                copy.push_back(e);
            }
    }
    // Outside the lock: a source takes its owner's lock, and an owner may
    // write the board under it.
    for (size_t k = 0; k < out.size(); k++) {
        if (copy[k].read)
            out[k].value = copy[k].read();
        if (copy[k].words)
            out[k].text = copy[k].words();
    }
    return out;
}

// Searches without find, so that asking for an unknown sample doesn't create it.
double board_value(int id, const std::string &labels)
{
    std::function<double()> read;
    double v = NAN;
    {
        std::lock_guard<std::mutex> g(lock);
        if (id < 0 || id >= NBOARD)
            return NAN;
        for (const entry &e : board[id])
            if (e.labels == labels) {
                v = e.value;
                read = e.read;
            }
    }
    return read ? read() : v;
}

std::string board_words(int id, const std::string &labels)
{
    std::function<std::string()> read;
    std::string text;
    {
        std::lock_guard<std::mutex> g(lock);
        if (id < 0 || id >= NBOARD)
            return "";
        for (const entry &e : board[id])
            if (e.labels == labels) {
                text = e.text;
                read = e.words;
            }
    }
    return read ? read() : text;
}

// True from the first write of any kind, even while the value is still NaN.
bool board_has(int id)
{
    std::lock_guard<std::mutex> g(lock);
    return id >= 0 && id < NBOARD && !board[id].empty();
}

void board_clear(void)
{
    std::lock_guard<std::mutex> g(lock);
    for (auto &b : board)
        b.clear();
}
