// The CSV file: a row per interval, appended as it is taken, and the
// energy register read back from it at the start.
#pragma once

#include <functional>
#include <string>

#include "sink.h"

// The last whole row of the CSV at path, read under its own header; false
// when there is none (no file, an empty one, only a header).
bool csv_last_row(const std::string &path, logrec *x);

// The rows of the CSV at path that end at since_ms or later, each handed
// to row in the file's order: what a restart shows of the past. The first
// is found by bisection on the rows' times, so a long file costs a few
// seeks, not a read of it all. None without a file or a unix_time column.
void csv_tail(const std::string &path, long long since_ms,
              const std::function<void(const logrec &)> &row);

extern const sink csv_sink;
