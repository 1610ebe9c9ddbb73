#include "record.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

const char csv_header[] = "time,unix_time,power_w,voltage_v,current_a,apparent_va,"
                          "power_factor,frequency_hz,energy_kwh\n";

namespace {

// Each quantity is rounded once to the decimals it is written with; the
// CSV prints the rounded value with those decimals and JSON its shortest
// exact form, so both parse back to the same number.
struct field {
    const char *key;        // JSON key and discovery object id
    int decimals;
};

const field fields[] = {
    {"power", 3}, {"voltage", 3}, {"current", 5}, {"apparent_power", 3},
    {"power_factor", 4}, {"frequency", 3}, {"energy", 7},
};
enum { nfields = sizeof fields / sizeof fields[0] };

double rounded(double v, int decimals)
{
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

void values(const logrec &x, double out[nfields])
{
    const double raw[nfields] = {x.r.power, x.r.vrms, x.r.irms, x.r.apparent,
                                 x.r.pf,    x.r.freq, x.energy};
    for (int k = 0; k < nfields; k++)
        out[k] = rounded(raw[k], fields[k].decimals);
}

}  // namespace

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

std::string csv_row(const logrec &x)
{
    double v[nfields];
    values(x, v);
    char buf[64];
    snprintf(buf, sizeof buf, ",%lld.%03lld", x.ms / 1000, x.ms % 1000);
    std::string row = iso_time(x.ms) + buf;
    for (int k = 0; k < nfields; k++) {
        snprintf(buf, sizeof buf, ",%.*f", fields[k].decimals, v[k]);
        row += buf;
    }
    return row + "\n";
}

std::string state_json(const logrec &x)
{
    double v[nfields];
    values(x, v);
    nlohmann::ordered_json j;
    j["time"] = iso_time(x.ms);
    for (int k = 0; k < nfields; k++) {
        if (std::isfinite(v[k]))
            j[fields[k].key] = v[k];
        else
            j[fields[k].key] = nullptr;
    }
    return j.dump();
}

std::vector<discovery_msg> discovery_configs(const std::string &disc_prefix,
                                             const std::string &nodeid,
                                             const std::string &prefix)
{
    struct quantity {
        const char *key, *name, *unit, *devclass, *stateclass, *tmpl;
    };
    // Power factor goes out as a ratio; Home Assistant wants it in % (or
    // without a unit), so its template scales it.
    static const quantity qs[] = {
        {"power", "Power", "W", "power", "measurement", "{{ value_json.power }}"},
        {"voltage", "Voltage", "V", "voltage", "measurement", "{{ value_json.voltage }}"},
        {"current", "Current", "A", "current", "measurement", "{{ value_json.current }}"},
        {"apparent_power", "Apparent power", "VA", "apparent_power", "measurement",
         "{{ value_json.apparent_power }}"},
        {"power_factor", "Power factor", "%", "power_factor", "measurement",
         "{{ (value_json.power_factor * 100) | round(2) }}"},
        {"frequency", "Frequency", "Hz", "frequency", "measurement",
         "{{ value_json.frequency }}"},
        {"energy", "Energy", "kWh", "energy", "total_increasing", "{{ value_json.energy }}"},
    };
    nlohmann::ordered_json device;
    device["identifiers"] = nlohmann::json::array({"tarnoke_" + nodeid});
    device["name"] = "tarnoke " + nodeid;
    device["model"] = "tarnolog";
    device["sw_version"] = "1.0";

    std::vector<discovery_msg> out;
    for (const quantity &q : qs) {
        nlohmann::ordered_json j;
        j["name"] = q.name;
        j["unique_id"] = nodeid + "_" + q.key;
        j["object_id"] = "tarnoke_" + nodeid + "_" + q.key;
        j["state_topic"] = prefix + "/state";
        j["value_template"] = q.tmpl;
        j["unit_of_measurement"] = q.unit;
        j["device_class"] = q.devclass;
        j["state_class"] = q.stateclass;
        j["availability_topic"] = prefix + "/status";
        j["payload_available"] = "online";
        j["payload_not_available"] = "offline";
        j["device"] = device;
        out.push_back({disc_prefix + "/sensor/" + nodeid + "/" + q.key + "/config", j.dump()});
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

double energy_step(float p0, float p1, double dt_s)
{
    return ((double)p0 + (double)p1) / 2.0 * dt_s / 3600.0 / 1000.0;
}
