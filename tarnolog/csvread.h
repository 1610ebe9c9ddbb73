// Reading a data file back: its header and lines, its last sane row (the
// register at a start) and the rows of its tail (the page's past). The CSV
// output (csvlog.cpp) writes the files these read; the web server and the
// upload read them without it.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "record.h"

// What the last-row reader passed over, newest first, to reach its row.
struct lastrow {
    long long skipped_bytes = 0;    // after the row (all of the file when none)
    long skipped_lines = 0;         // whole lines that are no sane row
    bool cut = false;               // the file ends in a line without its line end
    std::string last_bad;           // the newest whole line passed over, as it may be shown
    long long row_at = 0;           // where the row begins
};

// The header of the CSV open on fd (its first line, when that ends within
// 4096 bytes) and where the rows begin; false when it has none.
bool csv_read_header(int fd, std::string *head, off_t *body);

// Calls f(start, end, line) for each whole line (one with its line end,
// given without it) from offset from, until f returns false or the lines
// run out; a line of more than 4096 bytes is no row and is stepped over
// unread. Reads in bounded pieces whatever the file holds. Returns the
// offset after the last line read.
off_t csv_lines(int fd, off_t from,
                const std::function<bool(off_t, off_t, const std::string &)> &f);

// The newest row of the CSV at path, read under its own header, that is
// whole and whose registers are sane: numbers, finite, not negative and
// not above what the row's power (or 100 kW, whichever is more) would
// have drawn since the file's first row (its register and a day's slack
// added). Read back from the end as far as it takes, in bounded pieces.
// False when there is none (no file, an empty one, only a header, only
// damaged lines). *how, when given, tells what was passed over.
bool csv_last_row(const std::string &path, logrec *x, lastrow *how = nullptr);

// What to tell of the last-row reader's result: "" when the file's last
// line was the row, else what was passed over and where the register
// comes from (or that it starts at 0).
std::string lastrow_news(const std::string &path, bool found, const logrec &x,
                         const lastrow &how);

// Where the first row of the CSV open on fd (its rows from body, under
// cols) that ends at ms or later begins; the end of its last whole line
// when none does. A binary search by offset, as the rows are in time
// order: a long file costs a few bounded reads, not a read of it all.
off_t csv_find(int fd, off_t body, const std::vector<std::string> &cols, long long ms);

// The rows of the CSV at path that end at since_ms or later, each handed
// to row in the file's order: what a restart shows of the past. The first
// is found by csv_find. None without a file or a unix_time column.
void csv_tail(const std::string &path, long long since_ms,
              const std::function<void(const logrec &)> &row);
