// Time-series databases from Debian for the upload's tests, each started
// here on a free loopback port with its data in a folder of its own:
// VictoriaMetrics and InfluxDB 1.x. And what they hold, read back through
// their query APIs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

struct Tsdb {
    enum kind { VICTORIA, INFLUX };
    kind k;
    TmpDir dir;
    int port = 0;
    std::vector<std::string> args;      // more flags (VictoriaMetrics)
    std::string influx_http;            // more lines of InfluxDB's [http]
    std::string auth;                   // Authorization header for reading back
    std::string influx_admin;           // "user:password": made before the database
    Child proc;

    explicit Tsdb(kind k) : k(k) {}
    // Starts (again, on the same port and data) and waits until it answers.
    void start();
    void stop();
    ~Tsdb() { stop(); }
    const char *name() const { return k == VICTORIA ? "VictoriaMetrics" : "InfluxDB"; }
    // Line protocol's URL into the database "house".
    std::string write_url() const;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Every point of the measurement "tarnoke" as column -> time (ms) ->
    // values (a time twice is a duplicate). Line protocol's fields are the
    // CSV's columns; with prom, series of the table's metric names are
    // mapped back to their columns and units.
    // circuit: only the points of that circuit's tag.
    std::map<std::string, std::multimap<long long, double>> points(
        bool prom = false, const std::string &circuit = "") const;
    // The labels (tags) of the series of one column.
    std::vector<std::map<std::string, std::string>> series(const std::string &column,
                                                           bool prom = false) const;
};

// An HTTP request to 127.0.0.1:port: the status (0 when none came) and
// body in *body.
int http_req(int port, const std::string &method, const std::string &path,
             const std::string &body, std::string *reply, const std::string &auth = "");

std::string b64(const std::string &s);
// Percent-encoding of a query's value.
std::string enc(const std::string &s);
