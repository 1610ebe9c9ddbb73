// The logger's console: on a terminal one status line redrawn in place,
// else (a service's journal, a pipe) one plain line per row. Faults go to
// standard error, news to standard output; other threads write here too
// (through say.h's printer).
#pragma once

#include "say.h"
#include "sink.h"

// The console as a sink: a line (or the status line) per row, and the
// capture's faults and recoveries.
extern const sink console_sink;
