// The link to the MQTT broker: a thread of its own connects, reconnects
// with back-off and publishes the queued readings in order, so a reading
// never waits for the broker.
#pragma once

#include <string>
#include <vector>

#include "record.h"
#include "sink.h"

struct mqttconf {
    std::string host;
    int port = 1883;
    std::string user, password, cafile;
    std::string prefix;           // topics PREFIX/state and PREFIX/status
    std::string discovery;        // discovery prefix; empty: none
    std::string nodeid;
    size_t capacity = 28800;      // readings held while the broker is away
    bool sign = false;            // rows carry the export register
    // The rows' names and topic prefixes, by logrec::circuit: one unnamed
    // row with the topic PREFIX without --circuits, else PREFIX/NAME each.
    std::vector<std::string> names{""};
    std::vector<std::string> topics;
};

// What the link tells the console: err is 1 for faults, 0 for news.
typedef void (*mqtt_say)(int err, const char *text);

// Starts the link's thread. 0, or 1 when the client library can't start.
int mqtt_start(const mqttconf &conf, mqtt_say say);

// Queues one reading; when the queue is full the oldest goes.
void mqtt_push(const logrec &x);

// The newest spectrum, sent after the reading it belongs to. Only the
// newest waits while the broker is away: a spectrum is a snapshot.
void mqtt_push_harmonics(const logharm &h);

// A message on PREFIX/subtopic, sent after the readings queued before it
// and kept, like them, until the broker acknowledges it; at most 1000
// wait while the broker is away (the oldest go).
void mqtt_push_message(const std::string &subtopic, const std::string &payload, bool retain);

// Discovery configs sent beside the readings' own, whenever those are.
void mqtt_add_discovery(const std::vector<discovery_msg> &configs);

// Delivers what it can within wait_s seconds, publishes "offline",
// disconnects and ends the thread.
void mqtt_stop(double wait_s);

// "connected", "connecting", "waiting" (for the next try) or "off".
const char *mqtt_state(void);

// Readings not yet acknowledged by the broker, and those dropped because
// the queue was full.
size_t mqtt_queued(void);
unsigned long mqtt_dropped(void);
// Messages (events, 10-minute values) not yet acknowledged.
size_t mqtt_queued_messages(void);

// The link as one of the logger's sinks. mqtt_setup makes its
// configuration from the options first: it reads the password file and
// checks the CA file, telling why and returning 1 when it can't.
int mqtt_setup(const logconf &c);
extern const sink mqtt_sink;
