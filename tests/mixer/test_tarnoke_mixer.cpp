// The real tarnoke binary setting up virtual cards at start-up: its console
// lines, and what it left on the card, read back from the card's state.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cards.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

const std::string kMuted = "Speaker should be muted now...\n";
const std::string kLineIn = "Recording input should be Line In now...\n";
const std::string kNoIDs = "Error finding control IDs\n";
// ALSA's reason follows the fixed message on a line of its own.
const std::string kNoCard =
    "ERROR: Can't open Mixer Device! -- 00000002\nALSA: Invalid CTL default\n";
const std::string kRefused = "ALSA: Input/output error\n";

struct Started {
    ProcResult r;
    std::map<std::string, std::string> state;
    bool changed;
};

// Once start-up is over tarnoke either ends (no window yet) or sits in its
// window's event loop until it is stopped; both are a start-up that went on.
Started tarnoke(const std::string &controls, const std::vector<std::string> &args,
            const std::string &level = "30000")
{
    TmpDir dir;
    dir.write("vorlencal.dat", level + "\n0.25 1.5e-2 -3\n/tmp/run.dat\n");
    std::string conf = controls.empty() ? "" : card_config("Test Card", controls, dir.file("state"));
    dir.write("asound.conf", conf);
    Started run;
    run.r = runproc(TARNOKE_BIN, args, dir.path,
                    {"ALSA_CONFIG_PATH=" + dir.file("asound.conf"), "QT_QPA_PLATFORM=offscreen"},
                    2.0);
    run.state = read_state(dir.file("state"));
    run.changed = !run.state.empty();
    return run;
}

void expect_went_on(const Started &run, const std::string &what)
{
    EXPECT_TRUE(run.r.timedout || run.r.status == 0) << what << ": status " << run.r.status;
    // alsa-lib says nothing of its own.
    EXPECT_EQ(run.r.err.find("ALSA"), std::string::npos) << what << ": " << run.r.err;
}

} // namespace

// Must show: on the AC97-style card the speaker is muted, line-in selected
// and the level set, with exactly the three progress lines after the
// found lines.
TEST(TarnokeMixer, SetsUpEachCardStyle)
{
    std::string found = "Found Master mute at ID 0x2\nFound Recording source control at ID 0xe\n"
                        "Found Line-in level control at ID 0x10\n";
    std::string foundhda = "Found Master mute at ID 0x2\nFound Recording source control at ID 0xd\n"
                           "Found Line-in level control at ID 0x11\n";
    struct Case {
        const char *what;
        std::string controls;
        std::vector<std::string> args;
        std::string level;
        std::string out;
        std::map<std::string, std::string> changes;
    } cases[] = {
        {"AC97", kAC97, {}, "30000", found + kMuted + kLineIn + "Rec Volume should now be 30000\n",
         // Line is item 4 of Capture Source; 30000 of 65535 is 7 of 15.
         {{"Master Playback Switch", "0"}, {"Capture Source", "4 4"}, {"Capture Switch", "1"},
          {"Capture Volume", "7 7"}}},
        {"AC97 counted from the other end", kAC97, {"-rev"}, "30000",
         "Reverse count mode set for mixer channel enumeration.\n" + found + kMuted + kLineIn +
             "Rec Volume should now be 30000\n",
         // Source 7 of 8 is Mix Mono, item 6.
         {{"Master Playback Switch", "0"}, {"Capture Source", "6 6"}, {"Capture Switch", "1"},
          {"Capture Volume", "7 7"}}},
        {"AC97 level 0", kAC97, {}, "0", found + kMuted + kLineIn + "Rec Volume should now be 0\n",
         {{"Master Playback Switch", "0"}, {"Capture Source", "4 4"}, {"Capture Switch", "1"}}},
        {"AC97 level beyond the range", kAC97, {}, "100000",
         found + kMuted + kLineIn + "Rec Volume should now be 100000\n",
         {{"Master Playback Switch", "0"}, {"Capture Source", "4 4"}, {"Capture Switch", "1"},
          {"Capture Volume", "15 15"}}},
        {"HDA", kHDA, {},
         "30000",
         foundhda + kMuted + kLineIn + "Rec Volume should now be 30000\n",
         {{"Master Playback Switch", "0"}, {"Input Source", "2"}, {"Capture Switch", "1 1"},
          {"Capture Volume", "29 29"}}},
        // A negative level is printed as asked for; the card gets the
        // bottom of its range, never its full gain.
        {"HDA negative level", kHDA, {}, "-5",
         foundhda + kMuted + kLineIn + "Rec Volume should now be -5\n",
         {{"Master Playback Switch", "0"}, {"Input Source", "2"}, {"Capture Switch", "1 1"},
          {"Capture Volume", "0 0"}}},
        {"capture switches", kSwitches, {}, "30000",
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x3\n"
         "Found Line-in level control at ID 0x4\n" +
             kMuted + kLineIn + "Rec Volume should now be 30000\n",
         {{"Master Playback Switch", "0 0"}, {"Line Capture Switch", "1 1"},
          {"Mic Capture Switch", "0 0"}, {"CD Capture Switch", "0 0"},
          {"Line Capture Volume", "14 14"}}},
    };
    for (const auto &c : cases) {
        Started run = tarnoke(c.controls, c.args, c.level);
        EXPECT_EQ(run.r.out, c.out) << c.what;
        expect_went_on(run, c.what);
        EXPECT_EQ(run.state, card_state(c.controls, c.changes)) << c.what;
    }
}

// Where set-up stops, the card keeps what was set before the failure and
// nothing after it; start-up goes on to the window in every case.
// alsa-lib writes every control of an element at once, so a refused level
// needs a card whose level element carries nothing the selection writes.
TEST(TarnokeMixer, StopsAtTheFirstFailure)
{
    std::string hdanoswitch = kHDA;
    size_t sw = hdanoswitch.find("{ name \"Capture Switch\"");
    hdanoswitch.erase(sw, hdanoswitch.find('}', sw) + 1 - sw);
    std::string found = "Found Master mute at ID 0x2\nFound Recording source control at ID 0xe\n"
                        "Found Line-in level control at ID 0x10\n";
    struct Case {
        const char *what;
        std::string controls;
        std::vector<std::string> args;
        std::string out;
        bool untouched;   // the card was never written to
        std::map<std::string, std::string> changes;
    } cases[] = {
        {"no card at all", "", {}, kNoCard, true, {}},
        // A mistyped setting of the card's plug-in: the plug-in's own
        // complaint is the reason given.
        {"a card whose configuration has a mistyped field", "{ name \"Master Playback Switch\" nmae 1 }",
         {}, "ERROR: Can't open Mixer Device! -- 00000002\nALSA: vmixer: unknown field nmae\n",
         true, {}},
        {"manual mode", kAC97, {"-man"},
         "Manual mode selected, mixer settings will not be changed.\n", true, {}},
        {"manual mode wins over -rev", kAC97, {"-man", "-rev"},
         "Manual mode selected, mixer settings will not be changed.\n", true, {}},
        {"no line input", kNoLine, {},
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x6\n"
         "unable to find Line-in Recording Volume\n" + kNoIDs,
         true, {}},
        {"mute refused", failing(kAC97, "Master Playback Switch"), {},
         found + "Error #1 calling mixerSetControlDetails() for muting speaker\n" + kRefused, false,
         {}},
        {"selection refused", failing(kAC97, "Capture Source"), {},
         found + kMuted + "Error #1 calling mixerSetControlDetails() for choosing line in\n" +
             kRefused,
         false,
         {{"Master Playback Switch", "0"}}},
        {"level refused", failing(hdanoswitch, "Capture Volume"), {},
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0xd\n"
         "Found Line-in level control at ID 0x11\n" + kMuted + kLineIn +
             "Error #1 calling mixerSetControlDetails() for Rec Volume\n" + kRefused,
         false, {{"Master Playback Switch", "0"}, {"Input Source", "2"}}},
    };
    for (const auto &c : cases) {
        Started run = tarnoke(c.controls, c.args);
        EXPECT_EQ(run.r.out, c.out) << c.what;
        expect_went_on(run, c.what);
        if (c.untouched) {
            EXPECT_FALSE(run.changed) << c.what;
        } else if (run.changed || !c.changes.empty()) {
            // A refused write may come after others to the same element
            // that wrote back what was there.
            EXPECT_EQ(run.state, card_state(c.controls, c.changes)) << c.what;
        }
    }
}
