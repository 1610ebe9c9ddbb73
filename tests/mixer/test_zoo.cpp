// Every card of the zoo (zoo.h) under every program that opens the mixer:
// the listing reports the card, and each set-up either leaves line-in
// selected at its level with the output muted, or says which control it
// could not find and changes nothing; the program goes on either way.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "cards.h"
#include "runproc.h"
#include "tmpdir.h"
#include "zoo.h"

namespace {

// A program that opens the mixer. Another program joins the zoo by a row
// here: its binary, its command line, and whether it sets the mixer up
// (printing the set-up lines) or lists it.
struct ZooProgram {
    const char *name;
    std::string path;
    std::vector<std::string> args;
    bool setup;
    // A program with a window or a loop of its own never ends by itself:
    // it is stopped after this long, its set-up long done.
    double stop_s;
    // How a program shows it went on past the set-up: a line it prints
    // next and the status it ends with (-1: still running when stopped).
    // The zoo's cards have no capture device, so a console program ends
    // at its first capture.
    const char *next;
    int status;
    // Where the set-up's faults go: "" on standard output with its news
    // (the window program), else on standard error after this prefix.
    const char *fault_prefix;
};

const ZooProgram kPrograms[] = {
    {"quorlist", QUORLIST_BIN, {}, false, 30.0, "", 0, ""},
    {"tarnoke", TARNOKE_BIN, {}, true, 10.0, "", -1, ""},
    {"tarnok", TARNOK_BIN, {"--volts", "230", "--watts", "1000"}, true, 30.0,
     "Capturing 20 blocks...\n", 3, "tarnok: "},
    // Not --quiet: that leaves out the set-up's news (tarnolog's tests).
    {"tarnolog", TARNOLOG_BIN, {}, true, 30.0, "", 3, "tarnolog: "},
};

const std::string kMuted = "Speaker should be muted now...\n";
const std::string kLineIn = "Recording input should be Line In now...\n";
const std::string kNoIDs = "Error finding control IDs\n";

struct ZooRun {
    ProcResult r;
    std::map<std::string, std::string> state;
};

ZooRun run_on(const ZooProgram &p, const ZooCard &c)
{
    TmpDir dir;
    dir.write("vorlencal.dat", std::to_string(kZooLevel) + "\n0.25 1.5e-2 -3\n" + dir.file("run.dat") + "\n");
    dir.write("asound.conf", c.nocard ? "" : card_config(c.card, c.controls, dir.file("state")));
    ZooRun run;
    run.r = runproc(p.path, p.args, dir.path,
                    {"ALSA_CONFIG_PATH=" + dir.file("asound.conf"), "QT_QPA_PLATFORM=offscreen"},
                    p.stop_s);
    run.state = read_state(dir.file("state"));
    return run;
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

void check_listing(const ZooCard &c, const ZooRun &run, const std::string &what)
{
    const std::string &out = run.r.out;
    EXPECT_FALSE(run.r.timedout) << what;
    if (c.nocard) {
        EXPECT_EQ(run.r.status, 1) << what;
        EXPECT_EQ(out.rfind("ERROR: Can't open Mixer Device! -- 00000002\nALSA: ", 0), 0u) << what << out;
        return;
    }
    EXPECT_EQ(run.r.status, 0) << what;
    std::string head = "Mixer Device 0 is " + std::string(c.card).substr(0, 31) + ", # dest. lines is ";
    ASSERT_EQ(out.rfind(head, 0), 0u) << what << "\n" << out;
    int dests = std::stoi(out.substr(head.size()));
    EXPECT_EQ(count(out, "\nDestination #"), (size_t)dests) << what;
    EXPECT_EQ(out.find("Error"), std::string::npos) << what << "\n" << out;
    // A card with any capture path shows it as the recording destination.
    if (!c.set.empty()) {
        EXPECT_NE(out.find("Destination #1 = Recording Control"), std::string::npos) << what;
    }
    EXPECT_TRUE(run.state.empty()) << what << ": listing changed the card";
}

// The set-up's fault lines as the program told them, without its prefix.
std::string faults_of(const ZooProgram &p, const ZooRun &run)
{
    if (p.fault_prefix[0] == '\0')
        return run.r.out;
    const std::string pre = p.fault_prefix;
    std::string r;
    size_t at = 0;
    while (at < run.r.err.size()) {
        size_t nl = run.r.err.find('\n', at);
        std::string l = run.r.err.substr(at, nl == std::string::npos ? nl : nl - at + 1);
        if (l.rfind(pre, 0) == 0)
            r += l.substr(pre.size());
        at = nl == std::string::npos ? run.r.err.size() : nl + 1;
    }
    return r;
}

void check_setup(const ZooProgram &p, const ZooCard &c, const ZooRun &run,
                 const std::string &what)
{
    const std::string &out = run.r.out;
    const std::string faults = faults_of(p, run);
    if (p.fault_prefix[0] != '\0') {
        for (const char *word : {"ERROR", "Error", "unable", "ALSA:"})
            EXPECT_EQ(out.find(word), std::string::npos) << what << ": a fault on stdout\n" << out;
    }
    // Start-up went on: to the window, still open when stopped, or to the
    // program's first capture.
    if (p.status < 0)
        EXPECT_TRUE(run.r.timedout || run.r.status == 0) << what << ": status " << run.r.status;
    else
        EXPECT_TRUE(!run.r.timedout && run.r.status == p.status)
            << what << ": status " << run.r.status;
    EXPECT_NE(out.find(p.next), std::string::npos) << what << "\n" << out;
    // alsa-lib's own lines ("ALSA lib ...") never reach the console; a
    // program's message may carry ALSA's reason in its own words.
    EXPECT_EQ(run.r.err.find("ALSA lib"), std::string::npos) << what << "\n" << run.r.err;
    if (c.nocard) {
        EXPECT_EQ(faults.rfind("ERROR: Can't open Mixer Device! -- 00000002\nALSA: ", 0), 0u)
            << what << faults;
        return;
    }
    if (c.missing[0] != '\0') {
        // It says which control it could not find, and changes nothing.
        size_t at = faults.find(c.missing);
        EXPECT_NE(at, std::string::npos) << what << "\n" << faults;
        EXPECT_EQ(count(faults, "unable to find"), count(c.missing, "unable to find"))
            << what << "\n" << faults;
        EXPECT_NE(faults.find(kNoIDs), std::string::npos) << what << "\n" << faults;
        EXPECT_EQ(out.find("should be"), std::string::npos) << what << "\n" << out;
        EXPECT_TRUE(run.state.empty()) << what << ": the card was changed";
        return;
    }
    // Muted, line-in selected, level set: the three lines, and exactly
    // the expected elements changed on the card.
    EXPECT_NE(out.find(kMuted + kLineIn + "Rec Volume should now be " + std::to_string(kZooLevel) + "\n"),
              std::string::npos)
        << what << "\n" << out;
    EXPECT_EQ(faults.find("unable"), std::string::npos) << what << "\n" << faults;
    EXPECT_EQ(faults.find("Error"), std::string::npos) << what << "\n" << faults;
    EXPECT_EQ(run.state, card_state(c.controls, c.set)) << what;
}

} // namespace

TEST(Zoo, EveryCardUnderEveryProgram)
{
    static_assert(sizeof kZoo / sizeof kZoo[0] >= 20, "the zoo holds at least 20 cards");
    for (const ZooProgram &p : kPrograms) {
        // The cards run side by side, a few at a time: a program with a
        // window is stopped only after its wait.
        const size_t batch = 4;
        for (size_t first = 0; first < std::size(kZoo); first += batch) {
            std::vector<std::future<ZooRun>> runs;
            for (size_t i = first; i < std::min(first + batch, std::size(kZoo)); i++)
                runs.push_back(std::async(std::launch::async, run_on, std::cref(p), std::cref(kZoo[i])));
            for (size_t i = first; i < first + runs.size(); i++) {
                ZooRun run = runs[i - first].get();
                std::string what = std::string(p.name) + " on " + kZoo[i].card;
                if (p.setup)
                    check_setup(p, kZoo[i], run, what);
                else
                    check_listing(kZoo[i], run, what);
            }
        }
    }
}
