// The web server's request watchdog: cuts a connection whose request is
// still being read after too many bytes or seconds (endless headers, a
// dribbling client), which cpp-httplib does not bound. It runs on a
// thread of its own and learns from the server which connections are
// answering; it finds their sockets by the server's port.
#pragma once

#include <string>

struct watchdog;

// Starts watching the connections to local port.
watchdog *watchdog_start(int port);

// A request from addr:port was read and is being answered.
void watchdog_serving(watchdog *w, const std::string &addr, int port);

// The answer to addr:port was sent: its next request begins.
void watchdog_done(watchdog *w, const std::string &addr, int port);

// Stops the thread and frees w.
void watchdog_stop(watchdog *w);
