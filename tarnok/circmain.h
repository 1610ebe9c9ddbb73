// tarnok --circuits: calibrating a circuit or a voltage of a multi-input
// card, or checking its channels' levels (the options say which).
#pragma once

#include "options.h"

// The exit status, every message printed.
int run_circuits(const tarnok_options &o);
