#include "httpquery.h"

#include <cmath>
#include <cstdlib>

namespace {

// A time in ms held within the range of a row's times (where a cast to an
// integer is defined): a far future asks for no rows, a far past for all.
long long whole_ms(double ms)
{
    const double lim = 9e18;
    return (long long)std::fmax(-lim, std::fmin(lim, ms));
}

}  // namespace

colsel all_columns(bool sign)
{
    colsel c;
    for (int k = 0; k < NQ; k++)
        c.q[k] = present(k, sign);
    return c;
}

bool parse_columns(const std::string &list, bool sign, colsel *c)
{
    c->time = c->unix_time = false;
    for (int k = 0; k < NQ; k++)
        c->q[k] = false;
    for (const std::string &name : csv_columns(list)) {
        if (name == "time") {
            c->time = true;
            continue;
        }
        if (name == "unix_time") {
            c->unix_time = true;
            continue;
        }
        int k = 0;
        while (k < NQ && (name != quantities[k].column || !present(k, sign)))
            k++;
        if (k == NQ)
            return false;
        c->q[k] = true;
    }
    return true;
}

std::string parse_readings_query(const std::string *since, const std::string *columns,
                                 const std::string *form, bool sign, readings_query *q)
{
    double s = 0;
    if (since) {
        char *end;
        s = strtod(since->c_str(), &end);
        if (since->empty() || *end != '\0' || !std::isfinite(s))
            return "since wants a Unix time in seconds, not \"" + *since + "\"";
    }
    q->cols = all_columns(sign);
    if (columns && !parse_columns(*columns, sign, &q->cols))
        return "columns wants CSV column names separated by commas";
    std::string f = form ? *form : "objects";
    if (f != "objects" && f != "table")
        return "form wants objects or table";
    q->table = f == "table";
    q->after_ms = whole_ms(std::floor(s * 1000)) - 1;
    return "";
}

std::string parse_events_after(const std::string &a, bool event_id, long long *after_ms)
{
    *after_ms = -1;
    if (a.empty())
        return "";
    char *end;
    double t = strtod(a.c_str(), &end);
    if (*end != '\0' || !std::isfinite(t))
        return "after wants a Unix time in seconds, not \"" + a + "\"";
    *after_ms = whole_ms(event_id ? std::trunc(t) : std::round(t * 1000));
    return "";
}
