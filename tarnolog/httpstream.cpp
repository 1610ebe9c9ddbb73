// The web server's event stream (a row per event, resumed after a
// reconnection) and its table of routes.
#include <cstring>

#include "httpquery.h"
#include "httpstate.h"
#include "webassets.h"

// One event per row as it is taken, its id the row's Unix time in ms. A
// client that gives ?after=T (Unix seconds) or a Last-Event-ID (a reconnecting
// EventSource) first gets the rows after it that are still in the ring,
// so nothing is lost across a reconnection. A stream that falls more than
// EVENT_RING rows behind skips to the newest; a comment every 15 s finds
// clients that went away.
void on_events(const httplib::Request &req, httplib::Response &res)
{
    bool id = req.has_header("Last-Event-ID");
    std::string a = id                       ? req.get_header_value("Last-Event-ID")
                    : req.has_param("after") ? req.get_param_value("after")
                                             : "";
    long long after;
    std::string why = parse_events_after(a, id, &after);
    if (!why.empty())
        return bad_request(res, why);
    unsigned long long next;
    {
        std::lock_guard<std::mutex> lk(web->m);
        if (web->streams >= MAX_STREAMS || web->stopping) {
            res.status = 503;
            res.set_header("Retry-After", "10");
            res.set_content("too many event streams\n", "text/plain; charset=utf-8");
            return;
        }
        web->streams++;
        next = web->seq;
        unsigned long long oldest = web->seq - web->events.size();
        while (after >= 0 && next > oldest && web->event_ms[next - 1 - oldest] > after)
            next--;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");  // a reverse proxy passes events at once
    res.set_chunked_content_provider(
        "text/event-stream",
        [next](size_t, httplib::DataSink &sink) mutable {
            std::string o;
            {
                std::unique_lock<std::mutex> lk(web->m);
                web->cv.wait_for(lk, std::chrono::seconds(15),
                                [&] { return web->stopping || web->seq > next; });
                if (web->stopping)
                    return false;
                unsigned long long oldest = web->seq - web->events.size();
                if (next < oldest)
                    next = oldest;
                for (; next < web->seq; next++)
                    o += "id: " + std::to_string(web->event_ms[next - oldest]) + "\ndata: " +
                         web->events[next - oldest] + "\n\n";
            }
            if (o.empty())
                o = ":\n\n";
            return sink.write(o.data(), o.size());
        },
        [](bool) {
            std::lock_guard<std::mutex> lk(web->m);
            web->streams--;
        });
}

namespace {

void not_allowed(const httplib::Request &, httplib::Response &res)
{
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
}

}  // namespace

void routes(httplib::Server &svr)
{
    for (int k = 0; k < n_web_assets; k++) {
        const webasset &a = web_assets[k];
        std::string pattern;
        for (const char *p = a.path; *p; p++)
            pattern += std::strchr(".+*?()[]{}|^$\\", *p) ? std::string("\\") + *p
                                                          : std::string(1, *p);
        svr.Get(pattern, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
        });
    }
    svr.Get("/metrics", on_metrics);
    svr.Get("/api/readings", on_readings);
    svr.Get("/api/harmonics", on_harmonics);
    svr.Get("/api/columns", on_columns);
    svr.Get("/api/latest", on_latest);
    svr.Get("/api/stack", on_stack);
    svr.Get("/api/quality", on_quality);
    svr.Get("/events", on_events);
    svr.Post(".*", not_allowed);
    svr.Put(".*", not_allowed);
    svr.Patch(".*", not_allowed);
    svr.Delete(".*", not_allowed);
    svr.Options(".*", not_allowed);
}
