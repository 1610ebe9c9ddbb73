// The CSV file: a row per interval, appended as it is taken, and the
// energy register read back from it at the start.
#pragma once

#include "csvread.h"
#include "filewrite.h"
#include "sink.h"

extern const sink csv_sink;
