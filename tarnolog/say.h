// The program's printer: a line for the console from any thread, news on
// standard output and faults on standard error, each with the program's
// name. On a terminal it takes down the console's status line first.
#pragma once

#include <string>

void console_setup(bool tty, bool quiet);

// err 1: a fault (always shown); 0: news (not with --quiet).
void tell(int err, const char *text);
void tell(int err, const std::string &text);

// Ends a status line left standing, before the program's last words.
void console_end(void);
