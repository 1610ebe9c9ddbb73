// The web server's query parameters read into what a route serves: pure,
// apart from the server, so that tests and a fuzz target can call them.
#pragma once

#include <string>

#include "record.h"

// Every field of a row when --signed is sign.
colsel all_columns(bool sign);

// A comma list of the CSV's column names; false on a name that isn't one.
bool parse_columns(const std::string &list, bool sign, colsel *c);

// What /api/readings serves: the rows ending after after_ms, with the
// fields of cols, as objects or (table) as a table.
struct readings_query {
    long long after_ms = -1;
    colsel cols;
    bool table = false;
};

// The parameters since, columns and form of /api/readings, each null when
// not given: "" with *q filled, or why the request is bad.
std::string parse_readings_query(const std::string *since, const std::string *columns,
                                 const std::string *form, bool sign, readings_query *q);

// Where an event stream begins: after (Unix seconds) or a Last-Event-ID
// (event_id: its id, Unix ms), or "" for none. "" with *after_ms filled
// (-1: from the next row), or why the request is bad.
std::string parse_events_after(const std::string &a, bool event_id, long long *after_ms);
