#include "record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

const char pf_tmpl[] = "{{ (value_json.power_factor * 100) | round(2) }}";
const char dpf_tmpl[] = "{{ (value_json.displacement_pf * 100) | round(2) }}";

}  // namespace

// Power factor goes out as a ratio; Home Assistant wants it in % (or
// without a unit), so its template scales it. THD has no device class
// there. Energy counts on across restarts (the register), so it is a
// total_increasing sensor and a Prometheus counter.
const quantity quantities[NQ] = {
    {"power", "power_w", 3, "W", false, "Power", "W", "power", "measurement", nullptr,
     "tarnoke_power_watts", "gauge", 1, "Real power, the mean over the row's interval."},
    {"voltage", "voltage_v", 3, "V", false, "Voltage", "V", "voltage", "measurement", nullptr,
     "tarnoke_voltage_volts", "gauge", 1, "RMS voltage over the row's interval."},
    {"current", "current_a", 5, "A", false, "Current", "A", "current", "measurement", nullptr,
     "tarnoke_current_amperes", "gauge", 1, "RMS current over the row's interval."},
    {"apparent_power", "apparent_va", 3, "VA", false, "Apparent power", "VA", "apparent_power",
     "measurement", nullptr, "tarnoke_apparent_power_voltamperes", "gauge", 1,
     "Apparent power over the row's interval."},
    {"power_factor", "power_factor", 4, "", false, "Power factor", "%", "power_factor",
     "measurement", pf_tmpl, "tarnoke_power_factor_ratio", "gauge", 1,
     "Real over apparent power over the row's interval."},
    {"frequency", "frequency_hz", 3, "Hz", false, "Frequency", "Hz", "frequency", "measurement",
     nullptr, "tarnoke_frequency_hertz", "gauge", 1, "Mains frequency over the row's interval."},
    {"energy", "energy_kwh", 7, "kWh", false, "Energy", "kWh", "energy", "total_increasing",
     nullptr, "tarnoke_energy_joules_total", "counter", 3.6e6,
     "Energy drawn, the meter's register."},
    {"power_min", "power_min_w", 3, "W", false, nullptr, nullptr, nullptr, nullptr, nullptr,
     "tarnoke_power_min_watts", "gauge", 1, "Lowest single-cycle power in the row's interval."},
    {"power_max", "power_max_w", 3, "W", false, nullptr, nullptr, nullptr, nullptr, nullptr,
     "tarnoke_power_max_watts", "gauge", 1, "Highest single-cycle power in the row's interval."},
    {"gap", "gap_s", 3, "s", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     1, nullptr},
    {"energy_export", "energy_export_kwh", 7, "kWh", true, "Energy export", "kWh", "energy",
     "total_increasing", nullptr, "tarnoke_energy_export_joules_total", "counter", 3.6e6,
     "Energy fed back to the mains, the meter's export register."},
    {"voltage_thd", "voltage_thd_pct", 3, "%", false, "Voltage THD", "%", nullptr, "measurement",
     nullptr, "tarnoke_voltage_thd_ratio", "gauge", 0.01,
     "Total harmonic distortion of the voltage, orders 2 to 50 over the fundamental."},
    {"current_thd", "current_thd_pct", 3, "%", false, "Current THD", "%", nullptr, "measurement",
     nullptr, "tarnoke_current_thd_ratio", "gauge", 0.01,
     "Total harmonic distortion of the current, orders 2 to 50 over the fundamental."},
    {"displacement_pf", "displacement_pf", 4, "", false, "Displacement power factor", "%",
     "power_factor", "measurement", dpf_tmpl, "tarnoke_displacement_power_factor_ratio",
     "gauge", 1, "Cosine of the angle between the fundamentals of voltage and current."},
    // A problem for Home Assistant (a binary sensor): on while a row has
    // a sample at full scale, which reads low.
    {"clipped", "clipped_s", 3, "s", false, "Clipped", nullptr, "problem", nullptr,
     "{{ 'ON' if value_json.clipped > 0 else 'OFF' }}", "tarnoke_clipped_seconds", "gauge", 1,
     "Time of the row's interval with a sample at full scale on any of its inputs."},
};

double rounded(double v, int decimals)
{
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

std::string fixed_or(double v, int decimals, const char *none)
{
    if (!std::isfinite(v))
        return none;
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

namespace {

std::string fmt5(float v)
{
    char b[32];
    snprintf(b, sizeof b, "%.5g", (double)v);
    return b;
}

}  // namespace

bool present(int k, bool sign)
{
    return sign || !quantities[k].signed_only;
}

double rounded_value(const logrec &x, int k)
{
    return rounded(x.v[k], quantities[k].decimals);
}

std::string csv_header(bool sign)
{
    std::string h = "time,unix_time";
    for (int k = 0; k < NQ; k++)
        if (present(k, sign))
            h += std::string(",") + quantities[k].column;
    return h + "\n";
}

std::string iso_time(long long ms)
{
    time_t s = (time_t)(ms / 1000);
    int frac = (int)(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        s -= 1;
    }
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::string csv_row(const logrec &x, bool sign)
{
    char buf[64];
    snprintf(buf, sizeof buf, ",%lld.%03lld", x.ms / 1000, x.ms % 1000);
    std::string row = iso_time(x.ms) + buf;
    for (int k = 0; k < NQ; k++) {
        if (!present(k, sign))
            continue;
        double v = rounded_value(x, k);
        if (std::isfinite(v))
            snprintf(buf, sizeof buf, ",%.*f", quantities[k].decimals, v);
        else
            snprintf(buf, sizeof buf, ",");
        row += buf;
    }
    return row + "\n";
}

std::string line_fields(const logrec &x)
{
    // Column names need no escape (letters, digits, '_'); every value has
    // decimals, so the database types it a float once and for all.
    std::string f;
    char buf[64];
    for (int k = 0; k < NQ; k++) {
        double v = rounded_value(x, k);
        if (!std::isfinite(v))
            continue;
        snprintf(buf, sizeof buf, "%s%s=%.*f", f.empty() ? "" : ",", quantities[k].column,
                 quantities[k].decimals, v);
        f += buf;
    }
    return f;
}

std::string state_json(const logrec &x, bool sign)
{
    nlohmann::ordered_json j;
    j["time"] = iso_time(x.ms);
    for (int k = 0; k < NQ; k++) {
        if (!present(k, sign))
            continue;
        double v = rounded_value(x, k);
        if (std::isfinite(v))
            j[quantities[k].key] = v;
        else
            j[quantities[k].key] = nullptr;
    }
    return j.dump();
}

std::string harmonics_json(const logharm &h)
{
    // Five significant digits: finer than the analysis' own 0.05 % of the
    // fundamental, and the message stays near 1 kB.
    auto list = [](const float *a) {
        nlohmann::json l = nlohmann::json::array();
        for (int k = 0; k < LOG_NHARM; k++)
            l.push_back(std::isfinite(a[k]) ? std::stod(fmt5(a[k])) : 0.0);
        return l;
    };
    nlohmann::ordered_json j;
    j["time"] = iso_time(h.ms);
    j["voltage"] = list(h.v);
    j["current"] = list(h.i);
    return j.dump();
}

std::vector<std::string> csv_columns(const std::string &header)
{
    std::vector<std::string> c;
    size_t at = 0;
    for (;;) {
        size_t comma = header.find(',', at);
        c.push_back(header.substr(at, comma == std::string::npos ? std::string::npos
                                                                 : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (!c.empty() && !c.back().empty() && c.back().back() == '\r')
        c.back().pop_back();
    return c;
}

bool parse_csv_row(const std::vector<std::string> &columns, const std::string &line,
                   logrec *x)
{
    std::vector<std::string> f = csv_columns(line);
    if (f.size() != columns.size() || columns.size() < 2)
        return false;
    for (int k = 0; k < NQ; k++)
        x->v[k] = NAN;
    x->ms = 0;
    // Each column's quantity (-1: none, NQ: the time), worked out once for
    // the file's header rather than for every row read under it.
    static thread_local std::vector<std::string> known;
    static thread_local std::vector<int> what;
    if (columns != known) {
        known = columns;
        what.assign(columns.size(), -1);
        for (size_t c = 0; c < columns.size(); c++)
            for (int k = 0; k < NQ; k++)
                if (columns[c] == "unix_time")
                    what[c] = NQ;
                else if (columns[c] == quantities[k].column)
                    what[c] = k;
    }
    for (size_t c = 0; c < columns.size(); c++) {
        if (what[c] < 0)
            continue;
        const char *s = f[c].c_str();
        char *end;
        double d = strtod(s, &end);
        bool num = *s != '\0' && *end == '\0' && std::isfinite(d);
        if (what[c] == NQ) {
            if (!num)
                return false;
            x->ms = (long long)std::llround(d * 1000);
        } else
            x->v[what[c]] = num ? d : NAN;
    }
    return x->ms > 0;
}

std::vector<discovery_msg> discovery_configs(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix, bool sign,
                                             const std::vector<std::string> &circuits)
{
    nlohmann::ordered_json device;
    device["identifiers"] = nlohmann::json::array({"tarnoke_" + nodeid});
    device["name"] = "tarnoke " + nodeid;
    device["model"] = "tarnolog";
    device["sw_version"] = "1.0";

    std::vector<discovery_msg> out;
    for (const std::string &name : circuits) {
        std::string id = name.empty() ? nodeid : nodeid + "_" + name;
        std::string topic = name.empty() ? prefix : prefix + "/" + name;
        for (int k = 0; k < NQ; k++) {
            const quantity &q = quantities[k];
            if (!q.ha_name || !present(k, sign))
                continue;
            // A problem is on or off: a binary sensor, without unit or state class.
            bool binary = q.ha_class && std::string(q.ha_class) == "problem";
            nlohmann::ordered_json j;
            j["name"] = name.empty() ? std::string(q.ha_name) : name + " " + q.ha_name;
            j["unique_id"] = id + "_" + q.key;
            // Home Assistant from 2026.4 takes default_entity_id, with its
            // domain; older ones object_id.
            j["object_id"] = "tarnoke_" + id + "_" + q.key;
            j["default_entity_id"] =
                (binary ? "binary_sensor." : "sensor.") + j["object_id"].get<std::string>();
            j["state_topic"] = topic + "/state";
            j["value_template"] =
                q.ha_template ? std::string(q.ha_template)
                              : std::string("{{ value_json.") + q.key + " }}";
            if (!binary)
                j["unit_of_measurement"] = q.ha_unit;
            if (q.ha_class)
                j["device_class"] = q.ha_class;
            if (!binary)
                j["state_class"] = q.ha_state;
            j["availability_topic"] = prefix + "/status";
            j["payload_available"] = "online";
            j["payload_not_available"] = "offline";
            j["device"] = device;
            std::string obj = name.empty() ? std::string(q.key) : name + "_" + q.key;
            out.push_back({disc_prefix + (binary ? "/binary_sensor/" : "/sensor/") + nodeid + "/" +
                               obj + "/config",
                           j.dump()});
        }
    }
    return out;
}

std::string default_csv(const std::string &datapath)
{
    if (datapath.empty())
        return "tarnolog.csv";
    size_t slash = datapath.rfind('/');
    size_t dot = datapath.rfind('.');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= base)
        return datapath + ".csv";
    return datapath.substr(0, dot) + ".csv";
}

namespace {

// Mean of n values and one more; a value not measured leaves it be.
void mean_add(double *a, int n, double b)
{
    if (!std::isfinite(b))
        return;
    *a = std::isfinite(*a) ? *a + (b - *a) / (n + 1) : b;
}

// RMS values combine as the root of the mean of their squares.
void rms_add(double *a, int n, double b)
{
    if (!std::isfinite(b))
        return;
    *a = std::isfinite(*a) ? std::sqrt((*a * *a * n + b * b) / (n + 1)) : b;
}

}  // namespace

double mean_merged(double a, int n, double b)
{
    mean_add(&a, n, b);
    return a;
}

void merge_rows(logrec *a, int n, const logrec &b)
{
    for (int k : {Q_POWER, Q_APPARENT, Q_FREQ, Q_VTHD, Q_ITHD, Q_DPF})
        mean_add(&a->v[k], n, b.v[k]);
    for (int k : {Q_VOLTAGE, Q_CURRENT})
        rms_add(&a->v[k], n, b.v[k]);
    if (std::isfinite(a->v[Q_POWER]) && std::isfinite(a->v[Q_APPARENT]) && a->v[Q_APPARENT] > 0)
        a->v[Q_PF] = a->v[Q_POWER] / a->v[Q_APPARENT];
    else
        mean_add(&a->v[Q_PF], n, b.v[Q_PF]);
    a->v[Q_POWER_MIN] = std::fmin(a->v[Q_POWER_MIN], b.v[Q_POWER_MIN]);
    a->v[Q_POWER_MAX] = std::fmax(a->v[Q_POWER_MAX], b.v[Q_POWER_MAX]);
    for (int k : {Q_ENERGY, Q_ENERGY_EXPORT})
        if (std::isfinite(b.v[k]))
            a->v[k] = b.v[k];
    for (int k : {Q_GAP, Q_CLIPPED})
        if (std::isfinite(b.v[k]))
            a->v[k] = std::isfinite(a->v[k]) ? a->v[k] + b.v[k] : b.v[k];
    a->ms = b.ms;
}

std::string prom_label_value(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\\' || c == '"')
            r += '\\';
        if (c == '\n') {
            r += "\\n";
            continue;
        }
        r += c;
    }
    return r;
}

std::string prom_text(const std::string &nodeid, const std::vector<std::string> &names,
                      const std::vector<logrec> &rows, const std::vector<char> &have, bool sign,
                      const std::vector<board_sample> &board)
{
    std::string node = "node=\"" + prom_label_value(nodeid) + "\"";
    std::string labels = "{" + node + "}";
    auto row_labels = [&](size_t k) {
        if (k >= names.size() || names[k].empty())
            return labels;
        return "{" + node + ",circuit=\"" + prom_label_value(names[k]) + "\"}";
    };
    std::string o;
    char b[64], b_[64];
    auto family = [&](const char *name, const char *type, const char *help, auto value) {
        std::string samples;
        for (size_t k = 0; k < rows.size(); k++) {
            double v = k < have.size() && have[k] ? value(rows[k]) : NAN;
            if (!std::isfinite(v))
                continue;
            snprintf(b, sizeof b, "%.15g", v);
            samples += name + row_labels(k) + " " + b + "\n";
        }
        if (!samples.empty())
            o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                 "\n" + samples;
    };
    for (int k = 0; k < NQ; k++) {
        const quantity &q = quantities[k];
        if (!q.metric || !present(k, sign))
            continue;
        family(q.metric, q.metric_type, q.help,
               [&](const logrec &x) { return rounded_value(x, k) * q.metric_factor; });
    }
    // The values above stay while the card is away: these two tell their age.
    family("tarnoke_last_row_timestamp_seconds", "gauge",
           "End of the latest row's interval, Unix time.",
           [](const logrec &x) { return x.ms / 1000.0; });
    for (int id = 0; id < NBOARD; id++) {
        const board_entry &e = board_table[id];
        if (!e.metric)
            continue;
        std::string samples;
        for (const board_sample &b : board) {
            if (b.id != id || !std::isfinite(b.value))
                continue;
            snprintf(b_, sizeof b_, "%.15g", b.value);
            samples += e.metric + ("{" + node + (b.labels.empty() ? "" : "," + b.labels) + "} ") +
                       b_ + "\n";
        }
        if (!samples.empty())
            o += std::string("# HELP ") + e.metric + " " + e.help + "\n# TYPE " + e.metric + " " +
                 e.type + "\n" + samples;
    }
    return o;
}

std::string beside(const std::string &csv, const char *name)
{
    size_t slash = csv.rfind('/');
    return slash == std::string::npos ? std::string(name) : csv.substr(0, slash + 1) + name;
}

// The row's fields with the CSV's rounding, null where not measured: as
// a JSON object keyed by the CSV's columns, or (keyed false) as an array
// in the order of colsel's names. By hand: a day of rows is 86,400 of them.
void row_json(std::string &o, const logrec &x, const colsel &c, bool keyed)
{
    char b[64];
    const char *sep = keyed ? "{" : "[";
    auto key = [&](const char *name) {
        o += sep;
        if (keyed)
            o += std::string("\"") + name + "\":";
        sep = ",";
    };
    if (c.time) {
        key("time");
        o += "\"" + iso_time(x.ms) + "\"";
    }
    if (c.unix_time) {
        key("unix_time");
        snprintf(b, sizeof b, "%lld.%03lld", x.ms / 1000, x.ms % 1000);
        o += b;
    }
    for (int k = 0; k < NQ; k++) {
        if (!c.q[k])
            continue;
        key(quantities[k].column);
        o += fixed_or(rounded_value(x, k), quantities[k].decimals, "null");
    }
    if (*sep != ',')
        o += sep;
    o += keyed ? "}" : "]";
}

// The names of colsel's fields, as a JSON array.
std::string column_names(const colsel &c)
{
    std::string o = "[";
    auto add = [&](const char *n) {
        o += (o.size() > 1 ? ",\"" : "\"") + std::string(n) + "\"";
    };
    if (c.time)
        add("time");
    if (c.unix_time)
        add("unix_time");
    for (int k = 0; k < NQ; k++)
        if (c.q[k])
            add(quantities[k].column);
    return o + "]";
}
