/*
 * Starts a local VictoriaMetrics or InfluxDB process for tests and reads back what was written to
 * it. start() must succeed before anything else here is useful: it picks the port, launches the
 * server, polls it until it answers and, for InfluxDB, creates the database that the write URL and
 * the queries name. The readers, points() and series(), send HTTP requests through one helper,
 * using the auth string that start() may have set, and turn both servers' different JSON replies
 * into the same maps. stop() ends the process and leaves the port number in place for another
 * start().
 */
#include "tsdb.h"

#include <gtest/gtest.h>

#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "record.h"

// Each call opens its own client. A GET ignores body, and when no response arrives *reply stays as
// it was, so callers that parse it see their own initial value.
int http_req(int port, const std::string &method, const std::string &path,
             const std::string &body, std::string *reply, const std::string &auth)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    httplib::Headers h;
    if (!auth.empty())
        h.emplace("Authorization", auth);
    httplib::Result r = method == "GET" ? c.Get(path.c_str(), h)
                                        : c.Post(path.c_str(), h, body, "text/plain");
    if (!r)
        return 0;
    if (reply)
        *reply = r->body;
    return r->status;
}

std::string enc(const std::string &s)
{
    std::string r;
    char b[4];
    // The unsigned type matters twice: isalnum() is undefined for negative values, and a
    // sign-extended char would print as more than two hex digits. As it is, b holds exactly '%',
    // two digits and the terminator, so a space becomes "%20".
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            r += (char)c;
        } else {
            snprintf(b, sizeof b, "%%%02X", c);
            r += b;
        }
    }
    return r;
}

std::string b64(const std::string &s)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    // Three bytes make one 24-bit group, read as four 6-bit indexes into t. Missing bytes at the
    // end count as zero bits and their places become '=': "a:b" gives "YTpi", "a" gives "YQ==".
    for (size_t i = 0; i < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16;
        if (i + 1 < s.size())
            v |= (unsigned char)s[i + 1] << 8;
        if (i + 2 < s.size())
            v |= (unsigned char)s[i + 2];
        r += t[(v >> 18) & 63];
        r += t[(v >> 12) & 63];
        r += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
        r += i + 2 < s.size() ? t[v & 63] : '=';
    }
    return r;
}

namespace {

// The column and factor of a metric name of the table.
bool metric_column(const std::string &name, std::string *col, double *factor)
{
    // The first match wins, and entries with a null metric are skipped. With no match, *col and
    // *factor are left untouched.
    for (int k = 0; k < NQ; k++)
        if (quantities[k].metric && name == quantities[k].metric) {
            *col = quantities[k].column;
            *factor = quantities[k].metric_factor;
            return true;
        }
    return false;
}

}  // namespace

void Tsdb::start()
{
    // A port chosen once is kept, so after a restart the URLs handed out earlier still hold.
    if (port == 0)
        port = free_port();
    if (k == VICTORIA) {
        std::vector<std::string> argv = {
            "victoria-metrics", "-httpListenAddr", "127.0.0.1:" + std::to_string(port),
            "-storageDataPath", dir.file("data"), "-retentionPeriod", "100y",
            // Points sent twice at one time are one point.
            "-dedup.minScrapeInterval", "1ms", "-loggerLevel", "WARN"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc.start(argv, dir.path, dir.file("db.out"), dir.file("db.err"));
    } else {
        std::string d = dir.path;
        // The file is written anew at each start. influx_http is pasted between the [http] lines
        // and [monitor], so it has to end in a newline or the next section header would join its
        // last line.
        dir.write("influxdb.conf",
                  "reporting-disabled = true\n"
                  "bind-address = \"127.0.0.1:" + std::to_string(free_port()) + "\"\n"
                  "[meta]\n  dir = \"" + d + "/meta\"\n"
                  "[data]\n  dir = \"" + d + "/data\"\n  wal-dir = \"" + d + "/wal\"\n"
                  "  query-log-enabled = false\n"
                  "[http]\n  bind-address = \"127.0.0.1:" + std::to_string(port) + "\"\n"
                  "  log-enabled = false\n" + influx_http +
                  "[monitor]\n  store-enabled = false\n"
                  "[continuous_queries]\n  enabled = false\n");
        proc.start({"influxd", "run", "-config", dir.file("influxdb.conf")}, dir.path,
                   dir.file("db.out"), dir.file("db.err"));
    }
    const char *ping = k == VICTORIA ? "/health" : "/ping";
    bool up = eventually(
        [&] {
            int st = http_req(port, "GET", ping, "", nullptr);
            // Status 0 means nothing answered yet. A 4xx counts as up, because even a refusal
            // shows that the server is handling requests.
            return st >= 200 && st < 500;
        },
        30);
    ASSERT_TRUE(up) << name() << " did not start: " << slurp(dir.file("db.err"));
    if (k == INFLUX) {
        std::string r;
        if (!influx_admin.empty()) {
            // Allowed without a credential while there is no user yet.
            std::string u = influx_admin.substr(0, influx_admin.find(':')),
                        p = influx_admin.substr(influx_admin.find(':') + 1);
            http_req(port, "POST",
                     "/query?q=" + enc("CREATE USER " + u + " WITH PASSWORD '" + p +
                                       "' WITH ALL PRIVILEGES"),
                     "", &r);
            auth = "Basic " + b64(influx_admin);
        }
        // InfluxDB accepts this for a database that already exists, so a restart on the same data
        // passes too.
        int st = http_req(port, "POST", "/query?q=" + enc("CREATE DATABASE house"), "", &r, auth);
        ASSERT_EQ(st, 200) << r;
    }
}

void Tsdb::stop()
{
    if (proc.pid > 0) {
        proc.signal(SIGTERM);
        proc.wait(20);
    }
}

std::string Tsdb::write_url() const
{
    return base() + "/write?db=house";
}

std::map<std::string, std::multimap<long long, double>> Tsdb::points(
    bool prom, const std::string &circuit) const
{
    std::map<std::string, std::multimap<long long, double>> r;
    std::string body;
    if (k == VICTORIA) {
        // What was taken is searchable once flushed, which takes it a
        // second or two after a request.
        sleep_s(3);
        http_req(port, "GET", "/internal/force_flush", "", nullptr, auth);
        sleep_s(1);
        int st = http_req(port, "GET",
                          "/api/v1/export?" + enc("match[]") + "=" +
                              enc("{__name__=~\"tarnoke_.*\"" +
                                  (circuit.empty() ? std::string()
                                                   : ",circuit=\"" + circuit + "\"") +
                                  "}"),
                          "", &body, auth);
        EXPECT_EQ(st, 200) << body.substr(0, 300);
        std::istringstream in(body);
        std::string line;
        // The export has one JSON object per line, one for each series, with timestamps and values
        // as parallel arrays.
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line);
            // Eight is the length of "tarnoke_". With prom, the table's column replaces this
            // remainder, and names not in the table are skipped.
            std::string name = j["metric"]["__name__"], col = name.substr(8);
            double f = 1;
            if (prom && !metric_column(name, &col, &f))
                continue;
            // Series that differ only in labels share one column's map, so a repeated time can
            // also come from two series. Dividing by the factor returns to the column's unit: 1500
            // with factor 1000 becomes 1.5.
            auto &m = r[col];
            for (size_t i = 0; i < j["timestamps"].size(); i++)
                m.insert({j["timestamps"][i].get<long long>(), j["values"][i].get<double>() / f});
        }
        return r;
    }
    int st = http_req(port, "GET",
                      "/query?db=house&epoch=ms&chunked=true&chunk_size=20000&q=" +
                          enc("SELECT * FROM tarnoke" +
                              (circuit.empty() ? std::string()
                                               : " WHERE circuit='" + circuit + "'")),
                      "", &body, auth);
    EXPECT_EQ(st, 200) << body.substr(0, 300);
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        // A chunked reply is several JSON documents, one per line, and their rows add up in r. For
        // an empty result "series" is missing; indexing it yields null, over which the loop runs
        // zero times.
        auto j = nlohmann::json::parse(line);
        for (auto &res : j["results"])
            for (auto &s : res["series"]) {
                auto cols = s["columns"];
                for (auto &v : s["values"])
                    for (size_t c = 1; c < cols.size(); c++)
                        if (v[c].is_number())
                            r[cols[c].get<std::string>()].insert(
                                {v[0].get<long long>(), v[c].get<double>()});
            }
    }
    return r;
}

std::vector<std::map<std::string, std::string>> Tsdb::series(const std::string &column,
                                                             bool prom) const
{
    std::vector<std::map<std::string, std::string>> r;
    std::string body, name = "tarnoke_" + column;
    // Without a table entry for the column, the "tarnoke_" name stays in use.
    if (prom)
        for (int q = 0; q < NQ; q++)
            if (quantities[q].metric && column == quantities[q].column)
                name = quantities[q].metric;
    if (k == VICTORIA) {
        http_req(port, "GET", "/internal/force_flush", "", nullptr, auth);
        // The start of 0 reaches back to the epoch, so series with old points are listed as well.
        http_req(port, "GET", "/api/v1/series?" + enc("match[]") + "=" + enc(name) +
                                  "&start=0",
                 "", &body, auth);
        auto j = nlohmann::json::parse(body);
        for (auto &s : j["data"])
            r.push_back(s.get<std::map<std::string, std::string>>());
        return r;
    }
    // InfluxDB keeps tags per measurement, so column and prom do not affect this branch.
    http_req(port, "GET", "/query?db=house&q=" + enc("SHOW SERIES FROM tarnoke"), "", &body,
             auth);
    auto j = nlohmann::json::parse(body);
    for (auto &res : j["results"])
        for (auto &s : res["series"])
            for (auto &v : s["values"]) {
                // "tarnoke,house=north,node=n"
                std::map<std::string, std::string> tags;
                auto parts = split(v[0].get<std::string>(), ',');
                // Part 0 is the measurement name, so the example yields house=north and node=n.
                for (size_t p = 1; p < parts.size(); p++) {
                    size_t eq = parts[p].find('=');
                    tags[parts[p].substr(0, eq)] = parts[p].substr(eq + 1);
                }
                r.push_back(tags);
            }
    return r;
}
