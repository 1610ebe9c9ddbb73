// The logger's web server: the live page, its JSON and event stream, and
// Prometheus metrics. It only reads: no route changes anything. Runs on
// threads of its own; http_put copies the row under a lock and returns.
#pragma once

#include <string>

#include "sink.h"

// Binds c.o.http_addr:c.o.http_port and starts serving. Fills the history
// from the tail of c.csv first. 0, or 1 with *err saying why (a port in
// use, an address that can't be bound).
int http_start(const logconf &c, std::string *err);

void http_put(const logrec &x, const logharm *h, const logstats &s);

// An event or a 10-minute value, for /api/quality and the page.
void http_quality(const logqual &q);

void http_stop(void);

// The server as one of the logger's sinks: wanted with --http.
extern const sink http_sink;
