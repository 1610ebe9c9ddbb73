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
};

namespace {

double rounded(double v, int decimals)
{
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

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
    for (size_t c = 0; c < columns.size(); c++) {
        const char *s = f[c].c_str();
        char *end;
        double d = strtod(s, &end);
        bool num = *s != '\0' && *end == '\0' && std::isfinite(d);
        if (columns[c] == "unix_time") {
            if (!num)
                return false;
            x->ms = (long long)std::llround(d * 1000);
            continue;
        }
        for (int k = 0; k < NQ; k++)
            if (columns[c] == quantities[k].column)
                x->v[k] = num ? d : NAN;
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
            nlohmann::ordered_json j;
            j["name"] = name.empty() ? std::string(q.ha_name) : name + " " + q.ha_name;
            j["unique_id"] = id + "_" + q.key;
            j["object_id"] = "tarnoke_" + id + "_" + q.key;
            j["state_topic"] = topic + "/state";
            j["value_template"] =
                q.ha_template ? std::string(q.ha_template)
                              : std::string("{{ value_json.") + q.key + " }}";
            j["unit_of_measurement"] = q.ha_unit;
            if (q.ha_class)
                j["device_class"] = q.ha_class;
            j["state_class"] = q.ha_state;
            j["availability_topic"] = prefix + "/status";
            j["payload_available"] = "online";
            j["payload_not_available"] = "offline";
            j["device"] = device;
            std::string obj = name.empty() ? std::string(q.key) : name + "_" + q.key;
            out.push_back({disc_prefix + "/sensor/" + nodeid + "/" + obj + "/config", j.dump()});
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
