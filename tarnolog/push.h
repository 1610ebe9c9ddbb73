// The upload of every row to a time-series database. The CSV is the
// spool: a cursor beside it (NAME.csv.pushed) holds the time of the last
// row the database acknowledged, and a thread of its own reads the rows
// after it from the file and sends them, oldest first, in batches. The
// metering loop only nudges that thread; it never waits for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "record.h"
#include "sink.h"

typedef std::vector<std::pair<std::string, std::string>> pushtags;

// One CSV to upload: today's single file, or a circuit's.
struct pushsrc {
    std::string csv;
    std::string circuit;        // "": none (the single-circuit logger)
};

struct pushconf {
    std::string url;            // as given; the line protocol's gets precision=ms
    bool prom = false;          // Prometheus remote write
    std::string auth;           // the Authorization header's value; "": none
    std::string cafile;
    std::string nodeid;
    pushtags tags;              // --push-tag, after node and circuit
    std::vector<pushsrc> srcs;
    size_t batch = 5000;        // rows a request
    long timeout_s = 60;        // a request's whole time
};

// --- Formats: pure functions -------------------------------------------

// A tag key or value escaped for line protocol (comma, equals, space).
std::string lp_escape(const std::string &s);

// The tags of a source's rows in order: node, circuit (when it has one),
// then the extra ones.
pushtags push_tags_of(const pushconf &c, const pushsrc &s);

// One line per row: "tarnoke,node=N[,circuit=C][,k=v] FIELDS MS\n"; a row
// with no quantity measured gives no line.
std::string influx_line(const pushtags &tags, const logrec &x);

// A Prometheus remote-write request for the rows (one series per quantity
// with a metric name, in the table's base units, the same names and values
// /metrics shows), protobuf compressed with snappy's block format.
std::string prom_body(const pushtags &tags, const std::vector<logrec> &rows, size_t from,
                      size_t to);
// The uncompressed protobuf, for tests.
std::string prom_request(const pushtags &tags, const std::vector<logrec> &rows, size_t from,
                         size_t to);

// The URL requests go to: line protocol's /write and /api/v2/write get
// precision=ms unless the URL names a precision.
std::string push_write_url(const std::string &url, bool prom);

// The URL without its query, for messages: a query may hold a credential.
std::string push_url_shown(const std::string &url);

// The Authorization header's value from the token file's first line: as
// written when it begins with "Bearer ", "Token " or "Basic ", else
// "Bearer " and the line. "" when the line is empty.
std::string push_auth_value(const std::string &line);

// Seconds to wait after the n-th failure in a row (1, 2, 4 ... 60), with
// jitter r in [0, 1): from 80 % to 120 % of that.
double push_backoff(int n, double r);

// The cursor file's text for a row time, and the time read back from it
// (0 when the text is not one).
std::string cursor_text(long long ms);
long long cursor_parse(const std::string &text);

// --- The spool: reading the CSV ----------------------------------------

struct spoolfile {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> cols;  // the header's columns
    off_t body = 0;                 // where the first row begins
};

// Opens path (again when the file there is another one). 0: open; 1: no
// file, or no whole header yet.
int spool_open(spoolfile *f);
void spool_close(spoolfile *f);

// Where the first row later than ms begins (the file's size when none
// is): a binary search by offset, as the rows are in time order.
off_t spool_find(const spoolfile &f, long long ms);

// Reads up to max whole rows later than after_ms from offset from. Each
// row comes with the offset just past it; rows that do not parse (a line
// cut by a crash) are stepped over. Returns the offset after the last line
// read (from, when none was).
off_t spool_read(const spoolfile &f, off_t from, long long after_ms, size_t max,
                 std::vector<logrec> *rows, std::vector<off_t> *ends);

// --- The uploader --------------------------------------------------------

// Reads the token file (its first line; the file's mode is checked: one
// others can read is reported) and makes the configuration from the
// options. 0, or 1 having told why.
int push_setup(const logconf &c, pushconf *pc);

// Starts the uploader's thread. 0, or 1 having told why.
int push_start(const pushconf &c);

// A row was appended: look at the files again. Never blocks.
void push_nudge(void);

// Gives the upload in flight up to wait_s seconds, then ends the thread.
void push_stop(double wait_s);

struct push_status {
    std::string circuit;
    unsigned long long rows;    // acknowledged since the start
    unsigned long long errors;  // requests failed and rows refused
    double lag;                 // age of the newest row acknowledged, s; NaN: none yet
};
std::vector<push_status> push_stats(void);

// CPU seconds the uploader's thread has used, for the benchmark.
double push_thread_cpu(void);

extern const sink push_sink;
