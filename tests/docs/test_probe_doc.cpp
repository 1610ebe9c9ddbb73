// The probe's build page: its worked example recomputed from its inputs,
// the example held to the design rules the text states, and every relative
// link and picture of the page present.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string docs = DOCS_DIR;
const std::string root = SOURCE_DIR;

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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
example parse_example(const std::string &page)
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
double rounding(const std::string &text)
{
    size_t dot = text.find('.');
    int decimals = dot == std::string::npos ? 0 : (int)(text.size() - dot - 1);
    return 0.5 * std::pow(10.0, -decimals);
}

using vars = std::map<std::string, double>;

const std::vector<std::string> inputs = {
    "line_fullscale_rms", "mains_nominal", "mains_high_pct", "adapter_rated",
    "adapter_noload_pct", "r1", "r2", "r_series", "line_input_impedance", "ct_primary_rated",
    "ct_secondary_rated", "i_max", "crest_factor", "r_burden", "vct_output", "i_check",
    "sample_rate", "mains_freq",
};

double db(double ratio) { return 20 * std::log10(ratio); }

// Each result from the inputs alone, as the page's formula tables give it;
// a result is never computed from another stated result.
vars compute(const vars &in)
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
    r["i_cal_min"] = 0.01 * fs * turns / g("r_burden");
    r["p_cal_min"] = 0.01 * fs * turns / g("r_burden") * g("mains_nominal");
    r["v_loading_pct"] = rv / (rv + zin) * 100;
    r["i_loading_pct"] = ri / (ri + zin) * 100;
    r["p_r1"] = idiv * idiv * g("r1") * 1000;
    r["p_r2"] = idiv * idiv * g("r2") * 1000;
    r["p_burden"] = std::pow(g("i_max") / turns, 2) * g("r_burden") * 1000;
    r["p_burden_ct_rated"] = std::pow(g("ct_secondary_rated") / 1000, 2) * g("r_burden") * 1000;
    r["vct_rated_min"] = g("i_max") * g("crest_factor") * g("vct_output") / fsp;
    r["sample_deg"] = deg;
    r["shift_range_deg"] = 20 * deg;
    r["pf05_err_per_sample"] = (1 - std::cos((60 + deg) * pi / 180) / std::cos(pi / 3)) * 100;
    r["i_check_out"] = g("i_check") / turns * g("r_burden");
    return r;
}

// Every disagreement between the block and the arithmetic, one line each:
// a name that is neither input nor result, a missing one, a stated result
// off by more than its own rounding.
std::vector<std::string> check_example(const example &ex)
{
    std::vector<std::string> bad = ex.errors;
    vars in, stated;
    std::map<std::string, std::string> text;
    std::set<std::string> known(inputs.begin(), inputs.end());
    for (const entry &e : ex.entries) {
        (known.count(e.name) ? in : stated)[e.name] = e.value;
        text[e.name] = e.text;
    }
    for (const std::string &k : inputs)
        if (!in.count(k))
            bad.push_back("input " + k + " is missing");
    if (!bad.empty())
        return bad;
    vars want = compute(in);
    for (const auto &[k, v] : stated)
        if (!want.count(k))
            bad.push_back(k + " is not a result the test knows how to recompute");
    for (const auto &[k, v] : want) {
        if (!stated.count(k)) {
            bad.push_back("result " + k + " is missing");
            continue;
        }
        double tol = rounding(text[k]) + 1e-9 * std::fabs(v);
        if (std::fabs(stated[k] - v) > tol) {
            std::ostringstream s;
            s << k << " = " << text[k] << " but the inputs give " << v << " (rounding ±" << tol
              << ")";
            bad.push_back(s.str());
        }
    }
    return bad;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += "  " + x + "\n";
    return s;
}

class ProbePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        page = slurp(docs + "/probe.md");
        ASSERT_FALSE(page.empty()) << docs << "/probe.md is missing or empty";
        ex = parse_example(page);
        ASSERT_TRUE(ex.found) << "no ``` worked-example block in probe.md";
    }
    std::string page;
    example ex;
};

TEST_F(ProbePage, WorkedExampleAgreesWithItsInputs)
{
    std::vector<std::string> bad = check_example(ex);
    EXPECT_TRUE(bad.empty()) << join(bad);
    EXPECT_GE(ex.entries.size(), inputs.size() + 20);
}

// The check itself: an input edited without its results, a result
// rounded wrongly, a line added that nothing recomputes, a line lost.
TEST_F(ProbePage, AnEditedExampleIsCaught)
{
    struct edit {
        const char *what, *from, *to;
    } edits[] = {
        {"an input changed alone", "r2                   = 560 ", "r2                   = 620 "},
        {"the burden changed alone", "r_burden             = 39 ", "r_burden             = 47 "},
        {"a result off by one in its last digit", "divider_ratio        = 0.05303",
         "divider_ratio        = 0.05304"},
        {"a result with a name nothing computes", "# results\n", "# results\nmystery = 1.0\n"},
        {"a result lost", "p_burden             = 2.50     # mW\n", ""},
        {"a line that is not a number", "ct_turns             = 2000", "ct_turns             = lots"},
    };
    for (const edit &e : edits) {
        std::string changed = page;
        size_t at = changed.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.what << ": the page no longer holds \"" << e.from << "\"";
        changed.replace(at, std::string(e.from).size(), e.to);
        EXPECT_FALSE(check_example(parse_example(changed)).empty()) << e.what << " went unnoticed";
    }
}

// The text explains each number: every name of the block stands in
// backticks somewhere outside it.
TEST_F(ProbePage, EveryExampleValueIsReferredToByTheText)
{
    for (const entry &e : ex.entries)
        EXPECT_NE(ex.prose.find("`" + e.name + "`"), std::string::npos)
            << e.name << " (line " << e.line << ") is never referred to in the text";
}

bool in_series(double r, const std::vector<int> &series)
{
    for (double decade = 1; decade <= 1e6; decade *= 10)
        for (int v : series)
            if (std::fabs(r - v * decade / 10) < 1e-6 * r)
                return true;
    return false;
}

// What the text promises of the example's design, so that new inputs
// can't make the worked example an unsafe or clipping one.
TEST_F(ProbePage, ExampleMeetsTheDesignRulesTheTextStates)
{
    const std::vector<int> e24 = {10, 11, 12, 13, 15, 16, 18, 20, 22, 24, 27, 30,
                                  33, 36, 39, 43, 47, 51, 56, 62, 68, 75, 82, 91};
    vars in, got;
    for (const entry &e : ex.entries)
        in[e.name] = e.value;
    for (const std::string &k : inputs)
        ASSERT_TRUE(in.count(k)) << "input " << k << " is missing";
    got = compute(in);
    for (const char *r : {"r1", "r2", "r_burden", "r_series"})
        EXPECT_TRUE(in_series(in[r], e24)) << r << " = " << in[r] << " is not an E24 value";
    EXPECT_GE(got["v_headroom_db"], 3.0) << "the voltage's largest peak is closer than 3 dB to full scale";
    EXPECT_LE(in["r_burden"], got["burden_max"]) << "the burden clips the most distorted largest current";
    EXPECT_GT(got["i_headroom_crest_db"], 0.0);
    // 1 % of full scale is tarnok's lower limit; the voltage channel must sit well above it.
    EXPECT_GE(got["v_out_nominal_pct"], 20.0);
    // 0.25 W resistors, with a margin of 4 at the largest current and at the CT's rating.
    for (const char *p : {"p_r1", "p_r2", "p_burden"})
        EXPECT_LT(got[p], 250.0 / 4) << p;
    EXPECT_LT(got["p_burden_ct_rated"], 100.0) << "the text says Rb stays under 0.1 W at the CT's rating";
}

// GitHub's anchor of a heading: lower case, blanks to hyphens, punctuation
// other than hyphens and underscores dropped, non-ASCII kept.
std::string slug(const std::string &heading)
{
    std::string s;
    for (unsigned char c : heading) {
        if (c >= 0x80 || std::isalnum(c))
            s += (char)std::tolower(c);
        else if (c == ' ')
            s += '-';
        else if (c == '-' || c == '_')
            s += (char)c;
    }
    return s;
}

std::set<std::string> anchors(const std::string &markdown)
{
    std::set<std::string> a;
    std::istringstream in(markdown);
    std::string line;
    bool fence = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0)
            fence = !fence;
        if (fence || line.empty() || line[0] != '#')
            continue;
        size_t text = line.find_first_not_of('#');
        if (text == std::string::npos || line[text] != ' ')
            continue;
        a.insert(slug(line.substr(text + 1)));
    }
    return a;
}

// The relative targets of a page's links and pictures, markdown and <img>.
std::vector<std::string> targets(const std::string &markdown)
{
    std::vector<std::string> t;
    static const std::regex link(R"(\]\(([^)\s]+)(\s+"[^"]*")?\))");
    static const std::regex img(R"(<img[^>]*\ssrc="([^"]+)\")");
    for (const std::regex *re : {&link, &img})
        for (std::sregex_iterator i(markdown.begin(), markdown.end(), *re), end; i != end; ++i) {
            std::string u = (*i)[1];
            if (u.find("://") == std::string::npos && u.rfind("mailto:", 0) != 0)
                t.push_back(u);
        }
    return t;
}

// Dangling links of a page in folder dir: a file that isn't there, or an
// anchor that no heading of its markdown file makes.
std::vector<std::string> dangling(const std::string &dir, const std::string &self)
{
    std::vector<std::string> bad;
    for (const std::string &u : targets(slurp(dir + "/" + self))) {
        size_t hash = u.find('#');
        std::string file = u.substr(0, hash), frag = hash == std::string::npos ? "" : u.substr(hash + 1);
        std::string path = dir + "/" + (file.empty() ? self : file);
        if (!exists(path)) {
            bad.push_back(u + ": no such file");
            continue;
        }
        bool md = path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0;
        if (!frag.empty() && md && !anchors(slurp(path)).count(frag))
            bad.push_back(u + ": no heading makes #" + frag);
    }
    return bad;
}

TEST_F(ProbePage, EveryRelativeLinkAndPictureExists)
{
    std::vector<std::string> t = targets(page);
    int svgs = 0;
    for (const std::string &u : t)
        svgs += u.size() > 4 && u.compare(u.size() - 4, 4, ".svg") == 0;
    EXPECT_GE(svgs, 3) << "the page shows fewer drawings than it was written with";
    std::vector<std::string> bad = dangling(docs, "probe.md");
    EXPECT_TRUE(bad.empty()) << join(bad);
}

TEST(Readme, LinksTheProbePageAndShowsItsDrawing)
{
    std::string readme = slurp(root + "/README.md");
    std::vector<std::string> t = targets(readme);
    std::set<std::string> have(t.begin(), t.end());
    EXPECT_TRUE(have.count("docs/probe.md")) << "README.md does not link docs/probe.md";
    bool drawing = false;
    for (const std::string &u : t)
        if (u.rfind("docs/probe", 0) == 0 && u.size() > 4 && u.compare(u.size() - 4, 4, ".svg") == 0) {
            drawing = true;
            EXPECT_TRUE(exists(root + "/" + u)) << u;
        }
    EXPECT_TRUE(drawing) << "README.md shows none of the probe's drawings";
}

// Every documentation page: the README and each page in docs/.
std::vector<std::pair<std::string, std::string>> pages()
{
    std::vector<std::pair<std::string, std::string>> p = {{root, "README.md"}};
    for (const auto &e : std::filesystem::directory_iterator(docs))
        if (e.path().extension() == ".md")
            p.push_back({docs, e.path().filename().string()});
    return p;
}

// A page moved or a heading renamed leaves no link or picture behind it.
TEST(Docs, EveryRelativeLinkAndPictureOfEveryPageExists)
{
    std::vector<std::pair<std::string, std::string>> p = pages();
    EXPECT_GE(p.size(), 10u) << "fewer documentation pages than were written";
    for (const auto &[dir, self] : p) {
        std::vector<std::string> bad = dangling(dir, self);
        EXPECT_TRUE(bad.empty()) << self << ":\n" << join(bad);
    }
}

// The README is the map: every page in docs/ has its line there.
TEST(Readme, MapsEveryPage)
{
    std::vector<std::string> t = targets(slurp(root + "/README.md"));
    std::set<std::string> have;
    for (const std::string &u : t)
        have.insert(u.substr(0, u.find('#')));
    for (const auto &[dir, self] : pages())
        if (dir == docs) {
            EXPECT_TRUE(have.count("docs/" + self)) << "README.md does not link docs/" << self;
        }
}

// The anchor rule on headings of the kind these pages have.
TEST(Slug, MatchesGithubAnchors)
{
    struct {
        const char *heading, *anchor;
    } cases[] = {
        {"Sound input and the virtual card", "sound-input-and-the-virtual-card"},
        {"Set-up (Debian 12)", "set-up-debian-12"},
        {"Unattended logging: `tarnolog`", "unattended-logging-tarnolog"},
        {"The mixer set-up and `quorlist`", "the-mixer-set-up-and-quorlist"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(slug(c.heading), c.anchor);
}

}  // namespace
