// The probe page's worked example: the fenced block read into names and
// numbers, and each result recomputed from the inputs alone by the
// formulas the page gives. Shared by the page's own test and the test
// that holds tarnok --check to what the page predicts.
#pragma once

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace worked {

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// One `name = value  # comment` line of the worked example.
struct entry {
    std::string name, text;
    double value;
    int line;
};

struct example {
    std::vector<entry> entries;
    std::vector<std::string> errors;  // lines that don't parse, names given twice
    std::string prose;                // the page without the block
    bool found = false;
};

// The fenced block whose info string is "worked-example".
inline example parse_example(const std::string &page)
{
    example ex;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    std::set<std::string> seen;
    static const std::regex open(R"(^```\s*worked-example\s*$)");
    static const std::regex row(R"(^([a-z][a-z0-9_]*)\s*=\s*([-+]?[0-9]+(\.[0-9]+)?)\s*(#.*)?$)");
    for (int n = 1; std::getline(in, line); n++) {
        if (!inside && std::regex_match(line, open)) {
            inside = ex.found = true;
            continue;
        }
        if (inside && line.rfind("```", 0) == 0) {
            inside = false;
            continue;
        }
        if (!inside) {
            ex.prose += line + "\n";
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            ex.errors.push_back("line " + std::to_string(n) + " is not `name = number`: " + line);
            continue;
        }
        if (!seen.insert(m[1]).second)
            ex.errors.push_back("line " + std::to_string(n) + " gives " + m[1].str() + " again");
        ex.entries.push_back({m[1], m[2], std::stod(m[2]), n});
    }
    if (inside)
        ex.errors.push_back("the worked-example block is not closed");
    return ex;
}

// Half a unit of the last digit written: the rounding a stated result claims.
inline double rounding(const std::string &text)
{
    size_t dot = text.find('.');
    int decimals = dot == std::string::npos ? 0 : (int)(text.size() - dot - 1);
    return 0.5 * std::pow(10.0, -decimals);
}

using vars = std::map<std::string, double>;

inline const std::vector<std::string> inputs = {
    "line_fullscale_rms", "mains_nominal", "mains_high_pct", "adapter_rated",
    "adapter_noload_pct", "r1", "r2", "r_series", "line_input_impedance", "ct_primary_rated",
    "ct_secondary_rated", "i_max", "crest_factor", "r_burden", "vct_output", "protection_v",
    "i_check",
    "sample_rate", "mains_freq",
};

inline double db(double ratio) { return 20 * std::log10(ratio); }

// Each result from the inputs alone, as the page's formula tables give it;
// a result is never computed from another stated result.
inline vars compute(const vars &in)
{
    auto g = [&](const char *k) { return in.at(k); };
    const double pi = std::acos(-1.0), root2 = std::sqrt(2.0);
    vars r;
    double fs = g("line_fullscale_rms"), fsp = fs * root2;
    double noload = g("adapter_rated") * (1 + g("adapter_noload_pct") / 100);
    double amax = noload * (1 + g("mains_high_pct") / 100);
    double ratio = g("r2") / (g("r1") + g("r2"));
    double turns = g("ct_primary_rated") / (g("ct_secondary_rated") / 1000);
    double iout = g("i_max") / turns * g("r_burden");
    double zin = g("line_input_impedance");
    double rv = g("r1") * g("r2") / (g("r1") + g("r2")) + g("r_series");
    double ri = g("r_burden") + g("r_series");
    double idiv = amax / (g("r1") + g("r2"));
    double deg = 360 * g("mains_freq") / g("sample_rate");
    r["line_fullscale_peak"] = fsp;
    r["adapter_max"] = amax;
    r["divider_ratio"] = ratio;
    r["divider_inverse"] = 1 / ratio;
    r["v_out_max_rms"] = amax * ratio;
    r["v_out_max_peak"] = amax * ratio * root2;
    r["v_headroom_db"] = db(fsp / (amax * ratio * root2));
    r["v_out_nominal_pct"] = noload * ratio / fs * 100;
    r["ct_turns"] = turns;
    r["i_secondary_max"] = g("i_max") / turns * 1000;
    r["burden_max"] = fsp * turns / (g("i_max") * g("crest_factor"));
    r["i_out_rms"] = iout;
    r["i_out_pct"] = iout / fs * 100;
    r["i_out_peak_sine"] = iout * root2;
    r["i_out_peak_crest"] = iout * g("crest_factor");
    r["i_headroom_sine_db"] = db(fsp / (iout * root2));
    r["i_headroom_crest_db"] = db(fsp / (iout * g("crest_factor")));
    r["crest_factor_max"] = fsp / iout;
    // tarnok's floor is an RMS of 1 % of full scale's peak (32768), and the
    // line input's impedance takes its share of the burden's voltage.
    double ical = 0.01 * fsp * turns / g("r_burden") * (ri + zin) / zin;
    r["i_cal_min"] = ical;
    r["p_cal_min"] = ical * g("mains_nominal");
    r["cal_min_check_pct"] = 0.01 * fsp / fs * 100;
    // What the card sees with the probe plugged in: the tap or the burden
    // through its series resistor into the input's impedance.
    double vcard = noload * ratio * zin / (rv + zin);
    r["v_card_rms"] = vcard;
    r["v_check_pct"] = vcard / fs * 100;
    r["i_check_pct"] = g("i_check") / turns * g("r_burden") * zin / (ri + zin) / fs * 100;
    r["v_loading_pct"] = rv / (rv + zin) * 100;
    r["i_loading_pct"] = ri / (ri + zin) * 100;
    r["p_r1"] = idiv * idiv * g("r1") * 1000;
    r["p_r2"] = idiv * idiv * g("r2") * 1000;
    r["p_burden"] = std::pow(g("i_max") / turns, 2) * g("r_burden") * 1000;
    r["p_burden_ct_rated"] = std::pow(g("ct_secondary_rated") / 1000, 2) * g("r_burden") * 1000;
    // The largest burden the CT at its rated current drives under the
    // protection diode's voltage, as a multiple of the burden.
    r["burden_growth_max"] = g("protection_v") / (g("ct_secondary_rated") / 1000 * root2) / g("r_burden");
    r["vct_rated_min"] = g("i_max") * g("crest_factor") * g("vct_output") / fsp;
    r["sample_deg"] = deg;
    r["shift_range_deg"] = 20 * deg;
    r["pf05_err_per_sample"] = (1 - std::cos((60 + deg) * pi / 180) / std::cos(pi / 3)) * 100;
    r["i_check_out"] = g("i_check") / turns * g("r_burden");
    return r;
}

}  // namespace worked
