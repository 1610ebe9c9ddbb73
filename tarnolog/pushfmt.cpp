// The upload's formats: line protocol, Prometheus remote write, the URL,
// the credential, the back-off and the cursor file. Pure functions.
#include "push.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <snappy.h>

#include "remote_write.pb.h"

std::string lp_escape(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == ',' || c == '=' || c == ' ')
            r += '\\';
        r += c;
    }
    return r;
}

pushtags push_tags_of(const pushconf &c, const pushsrc &s)
{
    pushtags t = {{"node", c.nodeid}};
    if (!s.circuit.empty())
        t.push_back({"circuit", s.circuit});
    t.insert(t.end(), c.tags.begin(), c.tags.end());
    return t;
}

// The tags go through lp_escape, while the text from line_fields is inserted as it comes. The
// trailing time is in milliseconds, which the server reads rightly because push_write_url asks for
// precision=ms.
std::string influx_line(const pushtags &tags, const logrec &x)
{
    std::string f = line_fields(x);
    if (f.empty())
        return "";
    std::string l = "tarnoke";
    for (const auto &t : tags)
        l += "," + lp_escape(t.first) + "=" + lp_escape(t.second);
    return l + " " + f + " " + std::to_string(x.ms) + "\n";
}

// The outer loop runs over quantities and the inner one over rows from up to but not including to,
// since the format groups samples under their series. Samples keep the order of the rows, so rows
// must come oldest first.
std::string prom_request(const pushtags &tags, const std::vector<logrec> &rows, size_t from,
                         size_t to)
{
    // Labels sorted by name after __name__, as the protocol asks.
    pushtags sorted = tags;
    std::sort(sorted.begin(), sorted.end());
    tarnoke::remote::WriteRequest req;
    for (int k = 0; k < NQ; k++) {
        const quantity &q = quantities[k];
        if (!q.metric)
            continue;
        tarnoke::remote::TimeSeries *ts = nullptr;
        for (size_t r = from; r < to; r++) {
            double v = rounded_value(rows[r], k);
            if (!std::isfinite(v))
                continue;
            // The series is made at its first finite value, so a quantity not measured in the
            // whole range leaves no series without samples in the request.
            if (!ts) {
                ts = req.add_timeseries();
                tarnoke::remote::Label *l = ts->add_labels();
                l->set_name("__name__");
                l->set_value(q.metric);
                for (const auto &t : sorted) {
                    l = ts->add_labels();
                    l->set_name(t.first);
                    l->set_value(t.second);
                }
            }
            tarnoke::remote::Sample *s = ts->add_samples();
            // The value is rounded in the row's own unit first and scaled after that.
            s->set_value(v * q.metric_factor);
            s->set_timestamp(rows[r].ms);
        }
    }
    return req.SerializeAsString();
}

std::string prom_body(const pushtags &tags, const std::vector<logrec> &rows, size_t from,
                      size_t to)
{
    std::string raw = prom_request(tags, rows, from, to), out;
    snappy::Compress(raw.data(), raw.size(), &out);
    return out;
}

// "/write?db=x" becomes "/write?db=x&precision=ms", and "/write" without a query gets
// "?precision=ms". A path with another ending is returned as given.
std::string push_write_url(const std::string &url, bool prom)
{
    if (prom)
        return url;
    size_t q = url.find('?');
    std::string path = url.substr(0, q);
    bool lp = path.size() >= 6 && (path.compare(path.size() - 6, 6, "/write") == 0);
    // The search begins at the query. Without one it begins at the end of the string and finds
    // nothing, so the same text in the path does not count.
    if (!lp || url.find("precision=", q == std::string::npos ? url.size() : q) !=
                   std::string::npos)
        return url;
    return url + (q == std::string::npos ? "?" : "&") + "precision=ms";
}

std::string push_url_shown(const std::string &url)
{
    return url.substr(0, url.find_first_of("?#"));
}

std::string push_auth_value(const std::string &line)
{
    std::string s = line;
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t lead = s.find_first_not_of(" \t");
    s = lead == std::string::npos ? "" : s.substr(lead);
    if (s.empty())
        return "";
    // The scheme is matched without regard to case, and the line keeps its own spelling.
    for (const char *scheme : {"Bearer ", "Token ", "Basic "})
        if (strncasecmp(s.c_str(), scheme, strlen(scheme)) == 0)
            return s;
    return "Bearer " + s;
}

double push_backoff(int n, double r)
{
    // The fourth failure gives 8 s. The seventh would give 64 and is held to 60. The inner limit
    // keeps the exponent small however long the failures last.
    double d = n <= 1 ? 1 : std::min(60.0, std::ldexp(1.0, std::min(n - 1, 10)));
    // Jitter is applied after the cap, so the longest wait comes close to 72 s.
    return d * (0.8 + 0.4 * r);
}

std::string cursor_text(long long ms)
{
    char b[96];
    // The three-digit padding matters: 5 ms past the second must read .005, not .5.
    snprintf(b, sizeof b, "%lld.%03lld %s\n", ms / 1000, ms % 1000, iso_time(ms).c_str());
    return b;
}

long long cursor_parse(const std::string &text)
{
    const char *s = text.c_str();
    char *end;
    double d = strtod(s, &end);
    // The number must end at a space, a line end or the end of the text; the readable time after
    // it is ignored. The upper bound keeps the later product well inside long long.
    if (end == s || (*end != ' ' && *end != '\n' && *end != '\0') || !std::isfinite(d) ||
        d <= 0 || d > 1e11)
        return 0;
    // Rounding, not truncation, restores the exact millisecond, as a decimal fraction is seldom
    // exact in a double.
    return std::llround(d * 1000);
}
