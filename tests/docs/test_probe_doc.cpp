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

#include "worked_example.h"

namespace {

using namespace worked;

const std::string docs = DOCS_DIR;
const std::string root = SOURCE_DIR;

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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
