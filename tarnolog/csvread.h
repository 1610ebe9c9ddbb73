// Reading a data file back: its last row (the register at a start) and
// the rows of its tail (the page's past). The CSV output (csvlog.cpp)
// writes the files these read; the web server reads them without it.
#pragma once

#include <functional>
#include <string>

#include "record.h"

// The last whole row of the CSV at path, read under its own header; false
// when there is none (no file, an empty one, only a header).
bool csv_last_row(const std::string &path, logrec *x);

// The rows of the CSV at path that end at since_ms or later, each handed
// to row in the file's order: what a restart shows of the past. The first
// is found by bisection on the rows' times, so a long file costs a few
// seeks, not a read of it all. None without a file or a unix_time column.
void csv_tail(const std::string &path, long long since_ms,
              const std::function<void(const logrec &)> &row);
