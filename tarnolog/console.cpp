#include "console.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "status.h"

namespace {

struct console {
    std::mutex lock;
    bool tty;
    bool quiet;
    bool line_shown;        // a status line stands without its line end
    bool sign;
    std::vector<std::string> names;     // the rows' names; one "" without --circuits
    std::vector<double> power;          // the newest power of each, for the status line
} con;

void clear_status(void)
{
    if (con.line_shown) {
        fputs("\r\033[K", stdout);
        fflush(stdout);
        con.line_shown = false;
    }
}

bool con_wanted(const logconf &)
{
    return true;
}

int con_start(const logconf &c)
{
    con.sign = c.o.signed_;
    con.names.clear();
    for (const logcircuit &k : c.circuits)
        con.names.push_back(k.name);
    if (con.names.empty())
        con.names.push_back("");
    con.power.assign(con.names.size(), NAN);
    return 0;
}

void con_put(const logrec &x, const logharm *, const logstats &s)
{
    std::string link;
    if (board_has(B_MQTT_STATE)) {
        link = " | MQTT " + board_words(B_MQTT_STATE);
        double q = board_value(B_MQTT_QUEUED), d = board_value(B_MQTT_DROPPED);
        if (q > 1)
            link += ", " + std::to_string((size_t)q) + " queued";
        if (d > 0)
            link += ", " + std::to_string((unsigned long)d) + " dropped";
    }
    const double *v = x.v;
    std::lock_guard<std::mutex> g(con.lock);
    if (con.quiet)
        return;
    size_t who = x.circuit >= 0 && (size_t)x.circuit < con.names.size() ? (size_t)x.circuit : 0;
    const std::string &name = con.names[who];
    if (con.tty && !name.empty()) {
        // Every circuit's power on one line, redrawn when the row set is whole.
        con.power[who] = v[Q_POWER];
        if (who + 1 < con.names.size())
            return;
        std::string line;
        for (size_t k = 0; k < con.names.size(); k++) {
            char b[96];
            snprintf(b, sizeof b, "%s%s %.1f W", k ? "  " : "", con.names[k].c_str(),
                     con.power[k]);
            line += b;
        }
        printf("\r\033[K%s | %lu readings%s", line.c_str(), s.rows, link.c_str());
        fflush(stdout);
        con.line_shown = true;
        return;
    }
    if (con.tty) {
        printf("\r\033[K%.1f W  %.1f V  %.3f A  pf %.3f  %.2f Hz | %lu readings | %.4f kWh%s",
               v[Q_POWER], v[Q_VOLTAGE], v[Q_CURRENT], v[Q_PF], v[Q_FREQ], s.rows, v[Q_ENERGY],
               link.c_str());
        fflush(stdout);
        con.line_shown = true;
        return;
    }
    if (!name.empty())
        printf("%s ", name.c_str());
    printf("%s %.3f W %.3f V %.5f A %.3f VA pf %.4f %.3f Hz %.7f kWh", iso_time(x.ms).c_str(),
           v[Q_POWER], v[Q_VOLTAGE], v[Q_CURRENT], v[Q_APPARENT], v[Q_PF], v[Q_FREQ],
           v[Q_ENERGY]);
    if (con.sign)
        printf(" %.7f kWh out", v[Q_ENERGY_EXPORT]);
    if (std::isfinite(v[Q_VTHD]))
        printf(" THD %.2f %% %.2f %%", v[Q_VTHD], v[Q_ITHD]);
    if (v[Q_GAP] > 0)
        printf(" gap %.3f s", v[Q_GAP]);
    putchar('\n');
}

std::string secs(double s)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

// The capture's faults and recoveries, in their place among the rows.
void con_state(const logstate &s)
{
    switch (s.kind) {
    case CAPTURE_LOST:
        tell(1, "the capture lost " + secs(s.seconds) + " of signal (an overrun); that time is "
                "a gap in its row");
        break;
    case CAPTURE_FAILED:
        tell(1, "capture failed: " + s.why + (s.retrying ? "; trying again every second" : ""));
        break;
    case CAPTURE_STILL:
        tell(1, "capture failed: " + s.why);
        break;
    case CAPTURE_BACK:
        tell(0, "the capture is back after " + secs(s.seconds) +
                    "; that time is a gap in its row");
        break;
    }
}

void con_stop(int)
{
    console_end();
}

}  // namespace

const sink console_sink = {"console", con_wanted, con_start, con_put, nullptr, con_state,
                           con_stop};

void console_setup(bool tty, bool quiet)
{
    con.tty = tty;
    con.quiet = quiet;
}

void tell(int err, const char *text)
{
    std::lock_guard<std::mutex> g(con.lock);
    if (con.quiet && !err)
        return;
    clear_status();
    fprintf(err ? stderr : stdout, "tarnolog: %s\n", text);
    fflush(err ? stderr : stdout);
}

void tell(int err, const std::string &text)
{
    tell(err, text.c_str());
}

void console_end(void)
{
    std::lock_guard<std::mutex> g(con.lock);
    clear_status();
}
