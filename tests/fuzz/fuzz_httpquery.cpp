// The web server's query parameters on any query string: no crash or
// undefined behaviour (a time far out of range included), a reason for
// every refusal, and what is accepted is what the parameters say: the
// columns named and no others, the form asked for, and the start time
// within a millisecond of the one given.
//
// The input's first byte: bit 0 the run's --signed, bit 1 whether the
// events' start comes as a Last-Event-ID instead of ?after=. The rest is
// the query: name=value pairs between '&', the first of each name counts.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "httpquery.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &query)
{
    fprintf(stderr, "%s, on the query \"%s\"\n", what, query.c_str());
    abort();
}

std::map<std::string, std::string> params_of(const std::string &q)
{
    std::map<std::string, std::string> p;
    size_t at = 0;
    while (at <= q.size()) {
        size_t amp = q.find('&', at);
        std::string pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = pair.find('=');
        p.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return p;
}

// A time in seconds as the parameters take it: the whole text a finite
// number.
bool seconds(const std::string &s, double *t)
{
    char *end;
    *t = strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && std::isfinite(*t);
}

// Whether ms is within a millisecond of want (in ms), or both are beyond
// the range a row's time can take.
bool near(long long ms, double want)
{
    if (std::fabs(want) > 8e18)
        return (want > 0) == (ms > 0) && std::llabs(ms) > 8e18;
    return std::fabs((double)ms - want) <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool sign = data[0] & 1, event_id = data[0] & 2;
    std::string query((const char *)data + 1, size - 1);
    std::map<std::string, std::string> p = params_of(query);
    auto get = [&](const char *name) {
        auto it = p.find(name);
        return it == p.end() ? nullptr : &it->second;
    };

    readings_query q;
    std::string why = parse_readings_query(get("since"), get("columns"), get("form"), sign, &q);
    double since = 0;
    bool since_ok = !get("since") || seconds(*get("since"), &since);
    bool form_ok = !get("form") || *get("form") == "objects" || *get("form") == "table";
    // The columns: each name one of the CSV's for this run.
    colsel want = all_columns(sign);
    bool cols_ok = true;
    if (get("columns")) {
        want.time = want.unix_time = false;
        for (bool &b : want.q)
            b = false;
        for (const std::string &name : csv_columns(*get("columns"))) {
            bool known = false;
            if (name == "time")
                known = want.time = true;
            if (name == "unix_time")
                known = want.unix_time = true;
            for (int k = 0; k < NQ; k++)
                if (present(k, sign) && name == quantities[k].column)
                    known = want.q[k] = true;
            cols_ok = cols_ok && known;
        }
    }
    if (why.empty() != (since_ok && form_ok && cols_ok))
        fail(why.empty() ? "a bad query accepted" : "a good query refused", query);
    if (why.empty()) {
        bool same = q.cols.time == want.time && q.cols.unix_time == want.unix_time;
        for (int k = 0; k < NQ; k++)
            same = same && q.cols.q[k] == want.q[k];
        if (!same)
            fail("other columns than those named", query);
        if (q.table != (get("form") && *get("form") == "table"))
            fail("another form than the one asked for", query);
        // Rows after after_ms: the first served ends at since or later.
        if (!near(q.after_ms + 1, std::floor(since * 1000)))
            fail("the rows' start is not since", query);
    }

    std::string a = get("after") ? *get("after") : "";
    long long after;
    why = parse_events_after(a, event_id, &after);
    double t = 0;
    bool after_ok = a.empty() || (seconds(a, &t));
    if (why.empty() != after_ok)
        fail(why.empty() ? "a bad start of events accepted" : "a good start of events refused",
             query);
    if (why.empty() && a.empty() && after != -1)
        fail("a start of events where none was asked", query);
    if (why.empty() && !a.empty() && !near(after, event_id ? std::trunc(t) : t * 1000))
        fail("the events' start is not the one given", query);
    return 0;
}
