// The web server's JSON API and /metrics: the readings of the last day
// (rows, or buckets for a graph), every row's newest, the circuits'
// stacked power, the latest spectrum, the columns, the power-quality
// records, and Prometheus' text from the rows and the status board.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "buckets.h"
#include "httpquery.h"
#include "httpstate.h"
#include "status.h"

namespace {

// n buckets from t0 to t1 of each series v[c] at the times t, and in
// count the rows each bucket holds.
std::vector<std::vector<bucket>> bucket_all(const std::vector<long long> &t,
                                            const std::vector<std::vector<double>> &v,
                                            long long t0, long long t1, long n,
                                            std::vector<bucket> *count)
{
    count->assign((size_t)n, bucket());
    std::vector<double> zero(t.size(), 0.0);
    bucket_series(t.data(), zero.data(), t.size(), t0, t1, (int)n, count->data());
    std::vector<std::vector<bucket>> b(v.size(), std::vector<bucket>((size_t)n));
    for (size_t c = 0; c < v.size(); c++)
        bucket_series(t.data(), v[c].data(), t.size(), t0, t1, (int)n, b[c].data());
    return b;
}

// Every row's newest and whether it has one, copied under the lock.
void newest_rows(std::vector<logrec> *rows, std::vector<char> *have)
{
    std::lock_guard<std::mutex> lk(web->m);
    *rows = web->newest;
    *have = web->have_newest;
}

}  // namespace

void on_metrics(const httplib::Request &, httplib::Response &res)
{
    std::vector<logrec> rows;
    std::vector<char> have;
    newest_rows(&rows, &have);
    std::vector<std::string> names;
    for (const logcircuit &c : web->conf.circuits)
        names.push_back(c.name);
    std::string o =
        prom_text(web->conf.nodeid, names, rows, have, web->conf.o.signed_, board_read());
    res.set_content(o, "text/plain; version=0.0.4; charset=utf-8");
}

// The power-quality events (newest first) and 10-minute values.
void on_quality(const httplib::Request &, httplib::Response &res)
{
    std::string o = "{\"declared\":" + fixed_or(board_value(B_DECLARED), 1, "null");
    {
        std::lock_guard<std::mutex> lk(web->m);
        o += ",\"events\":[";
        for (size_t k = 0; k < web->qevents.size(); k++)
            o += (k ? "," : "") + web->qevents[k];
        o += "],\"tenmin\":[";
        for (size_t k = 0; k < web->qtenmin.size(); k++)
            o += (k ? "," : "") + web->qtenmin[k];
    }
    o += "]}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(o + "\n", JSON_TYPE);
}

void bad_request(httplib::Response &res, const std::string &why)
{
    res.status = 400;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// A Unix time in seconds from parameter name; false when it is there and
// not one.
static bool time_param(const httplib::Request &req, const char *name, double *t)
{
    if (!req.has_param(name))
        return true;
    std::string a = req.get_param_value(name);
    char *end;
    *t = strtod(a.c_str(), &end);
    return !a.empty() && *end == '\0' && std::isfinite(*t);
}

// ?points=N: the history from since up to until cut into N equal buckets,
// each with its rows' count and, per column, the lowest, highest and mean
// value: what a graph N pixels wide can show, at a small part of the size
// of the rows. Only buckets with rows are listed, by their index:
// {"columns":[...],"since":S,"until":U,"points":N,"last":T,
//  "buckets":[[index,rows,min,max,mean,...],...]}
// until defaults to just after the latest row, since to a day before it.
// ?points=N&since=S&until=U: "" with them read (since and until NaN when
// not given), or why the request is bad.
static std::string span_params(const httplib::Request &req, long *n, double *since, double *until)
{
    std::string a = req.get_param_value("points");
    char *end;
    *n = strtol(a.c_str(), &end, 10);
    if (a.empty() || *end != '\0' || *n < 1 || *n > POINTS_MAX)
        return "points wants a whole number from 1 to " + std::to_string(POINTS_MAX) +
               ", not \"" + a + "\"";
    *since = *until = NAN;
    if (!time_param(req, "since", since) || !time_param(req, "until", until))
        return "since and until want a Unix time in seconds";
    return "";
}

// A time in ms as Unix seconds with its ms: "1765000000.123".
static std::string secs(long long ms)
{
    char b[48];
    snprintf(b, sizeof b, "%lld.%03lld", ms / 1000, ms % 1000);
    return b;
}

// The rest of a span's points after its head: the span, then a line for
// each bucket that holds rows (its index, its count, then what cells gives
// for it). The readings' and the stack's points share it.
static std::string span_buckets(long long t0, long long t1, long n, const std::string &last,
                                const std::vector<bucket> &count,
                                const std::function<std::string(long)> &cells)
{
    std::string o = ",\"since\":" + secs(t0) + ",\"until\":" + secs(t1) +
                    ",\"points\":" + std::to_string(n) + ",\"last\":" + last + ",\"buckets\":[";
    bool first = true;
    for (long k = 0; k < n; k++) {
        if (count[k].n == 0)
            continue;
        o += first ? "\n[" : ",\n[";
        first = false;
        o += std::to_string(k) + "," + std::to_string(count[k].n) + cells(k) + "]";
    }
    return o + "]}\n";
}

static void on_buckets(const httplib::Request &req, httplib::Response &res, const colsel &cols)
{
    long n;
    double since, until;
    std::string why = span_params(req, &n, &since, &until);
    if (!why.empty())
        return bad_request(res, why);
    std::vector<int> qs;
    for (int k = 0; k < NQ; k++)
        if (cols.q[k])
            qs.push_back(k);
    std::vector<long long> t;
    std::vector<std::vector<double>> v(qs.size());
    long long t0, t1, last = 0;
    {
        std::lock_guard<std::mutex> lk(web->m);
        long long newest = web->hist.empty() ? now_ms() : web->hist.back().x.ms;
        t1 = std::isnan(until) ? newest + 1 : (long long)std::ceil(until * 1000);
        t0 = std::isnan(since) ? t1 - HIST_MS : (long long)std::floor(since * 1000);
        auto it = std::lower_bound(web->hist.begin(), web->hist.end(), t0,
                                   [](const histrow &h, long long x) { return h.x.ms < x; });
        auto stop = std::lower_bound(it, web->hist.end(), t1,
                                     [](const histrow &h, long long x) { return h.x.ms < x; });
        size_t rows = (size_t)(stop - it);
        t.resize(rows);
        for (auto &c : v)
            c.resize(rows);
        // The values as kept: the figures are rounded once, on the way out.
        for (size_t r = 0; it != stop; ++it, ++r) {
            t[r] = it->x.ms;
            for (size_t c = 0; c < qs.size(); c++)
                v[c][r] = it->x.v[qs[c]];
        }
    }
    if (t1 <= t0)
        return bad_request(res, "until must come after since");
    if (!t.empty())
        last = t.back();
    // The rows of each bucket, then each column's figures.
    std::vector<bucket> count;
    std::vector<std::vector<bucket>> b = bucket_all(t, v, t0, t1, n, &count);

    std::string o = "{\"columns\":[";
    for (size_t c = 0; c < qs.size(); c++)
        o += std::string(c ? ",\"" : "\"") + quantities[qs[c]].column + "\"";
    o += "]" + span_buckets(t0, t1, n, last ? secs(last) : "null", count, [&](long k) {
        std::string cells;
        for (size_t c = 0; c < qs.size(); c++) {
            int d = quantities[qs[c]].decimals;
            for (double x : {b[c][k].min, b[c][k].max, b[c][k].mean})
                cells += "," + fixed_or(x, d, "null");
        }
        return cells;
    });
    res.set_header("Cache-Control", "no-store");
    res.set_content(o, JSON_TYPE);
}

// The history from ?since= on, as a JSON array of objects keyed by the
// CSV's columns, or with form=table as {"columns":[...],"rows":[[...]]}
// (half the size and quicker to parse: the page's day of rows). Written a
// chunk at a time: each chunk is found by the last row's time and copied
// under the lock, so a day of rows neither holds the lock nor sits in
// memory.
void on_readings(const httplib::Request &req, httplib::Response &res)
{
    auto param = [&](const char *name, std::string *v) {
        if (!req.has_param(name))
            return (std::string *)nullptr;
        *v = req.get_param_value(name);
        return v;
    };
    // ?points= serves buckets instead of rows, whatever the form.
    bool points = req.has_param("points");
    std::string since, columns, form;
    readings_query q;
    std::string why =
        parse_readings_query(param("since", &since), param("columns", &columns),
                             points ? nullptr : param("form", &form), web->conf.o.signed_, &q);
    if (!why.empty())
        return bad_request(res, why);
    colsel cols = q.cols;
    if (points)
        return on_buckets(req, res, cols);
    bool table = q.table;
    long long after = q.after_ms;
    bool first = true;
    res.set_header("Cache-Control", "no-store");
    // With a charset the type is one cpp-httplib leaves uncompressed: its
    // brotli takes some 14 s over a day of rows, for 8 MB sent at once on
    // a local network.
    res.set_chunked_content_provider(
        JSON_TYPE, [=](size_t, httplib::DataSink &sink) mutable {
            std::vector<logrec> rows;
            {
                std::lock_guard<std::mutex> lk(web->m);
                auto it = std::upper_bound(
                    web->hist.begin(), web->hist.end(), after,
                    [](long long t, const histrow &h) { return t < h.x.ms; });
                for (; it != web->hist.end() && rows.size() < ROWS_PER_CHUNK; ++it)
                    rows.push_back(it->x);
            }
            std::string o;
            if (first)
                o = table ? "{\"columns\":" + column_names(cols) + ",\"rows\":[" : "[";
            for (const logrec &x : rows) {
                if (!first)
                    o += ',';
                first = false;
                o += '\n';
                if (table)
                    row_json(o, x, cols, false);
                else
                    row_json(o, x, cols, true);
            }
            if (rows.size() < ROWS_PER_CHUNK) {
                o += first ? "]" : "\n]";
                o += table ? "}\n" : "\n";
                bool ok = sink.write(o.data(), o.size());
                sink.done();
                return ok;
            }
            after = rows.back().ms;
            return sink.write(o.data(), o.size());
        });
}

// The rows' names as JSON objects: {"circuit":NAME,"sum":false}, the
// name "" for the calibration file's single circuit.
static std::string row_head(size_t k)
{
    const std::vector<logcircuit> &cs = web->conf.circuits;
    std::string name = k < cs.size() ? cs[k].name : "";
    bool sum = k < cs.size() && cs[k].sum;
    return "{\"circuit\":" + nlohmann::json(name).dump() +
           ",\"sum\":" + (sum ? "true" : "false");
}

// Every row's newest, in the meter's order: the circuits, then the mains
// sum when there is one. A row not taken yet is null.
// [{"circuit":NAME,"sum":false,"row":{...}},...]
void on_latest(const httplib::Request &, httplib::Response &res)
{
    std::vector<logrec> rows;
    std::vector<char> have;
    newest_rows(&rows, &have);
    colsel cols = all_columns(web->conf.o.signed_);
    std::string o = "[";
    for (size_t k = 0; k < rows.size(); k++) {
        o += (k ? ",\n" : "\n") + row_head(k) + ",\"row\":";
        if (have[k])
            row_json(o, rows[k], cols, true);
        else
            o += "null";
        o += "}";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(o + "\n]\n", JSON_TYPE);
}

// Every row's power over a span cut into N buckets (?points=N, since and
// until as for /api/readings), for a graph of the circuits stacked:
// {"rows":[{"circuit":NAME,"sum":false},...],"since":S,"until":U,
//  "points":N,"last":T,"buckets":[[index,times,mean0,mean1,...],...]}
// with each row's mean power in the bucket (null: none), in the order of
// rows. Only buckets with rows are listed.
void on_stack(const httplib::Request &req, httplib::Response &res)
{
    long n;
    double since, until;
    std::string why = span_params(req, &n, &since, &until);
    if (!why.empty())
        return bad_request(res, why);
    std::vector<long long> t;
    std::vector<std::vector<double>> v;
    long long t0, t1;
    {
        std::lock_guard<std::mutex> lk(web->m);
        const auto &st_t = web->stack_t;
        long long newest = st_t.empty() ? now_ms() : st_t.back();
        t1 = std::isnan(until) ? newest + 1 : (long long)std::ceil(until * 1000);
        t0 = std::isnan(since) ? t1 - HIST_MS : (long long)std::floor(since * 1000);
        size_t a = (size_t)(std::lower_bound(st_t.begin(), st_t.end(), t0) - st_t.begin());
        size_t b = (size_t)(std::lower_bound(st_t.begin(), st_t.end(), t1) - st_t.begin());
        if (b < a)
            b = a;
        t.assign(st_t.begin() + (long)a, st_t.begin() + (long)b);
        for (const auto &p : web->stack_p)
            v.emplace_back(p.begin() + (long)a, p.begin() + (long)b);
    }
    if (t1 <= t0)
        return bad_request(res, "until must come after since");
    std::vector<bucket> count;
    std::vector<std::vector<bucket>> b = bucket_all(t, v, t0, t1, n, &count);
    std::string o = "{\"rows\":[";
    for (size_t c = 0; c < v.size(); c++)
        o += (c ? "," : "") + row_head(c) + "}";
    o += "]" + span_buckets(t0, t1, n, t.empty() ? "null" : secs(t.back()), count, [&](long k) {
        std::string cells;
        for (size_t c = 0; c < v.size(); c++)
            cells += "," + fixed_or(b[c][k].mean, quantities[Q_POWER].decimals, "null");
        return cells;
    });
    res.set_header("Cache-Control", "no-store");
    res.set_content(o, JSON_TYPE);
}

void on_harmonics(const httplib::Request &, httplib::Response &res)
{
    logharm h;
    {
        std::lock_guard<std::mutex> lk(web->m);
        if (!web->have_harm) {
            res.status = 404;
            res.set_content("{\"error\":\"no spectrum yet\"}\n", JSON_TYPE);
            return;
        }
        h = web->harm;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(harmonics_json(h) + "\n", JSON_TYPE);
}

// What the page needs of the table: the columns, their rounding and units.
void on_columns(const httplib::Request &, httplib::Response &res)
{
    std::string o = "[";
    for (int k = 0; k < NQ; k++) {
        if (!present(k, web->conf.o.signed_))
            continue;
        const quantity &q = quantities[k];
        char b[256];
        snprintf(b, sizeof b, "%s{\"column\":\"%s\",\"key\":\"%s\",\"decimals\":%d,\"unit\":\"%s\"}",
                 o.size() > 1 ? "," : "", q.column, q.key, q.decimals, q.unit);
        o += b;
    }
    res.set_content(o + "]\n", JSON_TYPE);
}
