// Control discovery and mixer configuration over a scripted mixer: the
// odd mixers that no real card is made to be, and the failure of each call.
#include <gtest/gtest.h>

#include <ostream>

#include "fakemixer.h"
#include "mixsetup.h"
#include "stdoutcap.h"

bool operator==(const FakeSet &a, const FakeSet &b)
{
    return a.id == b.id && a.items == b.items && a.values == b.values;
}

void PrintTo(const FakeSet &s, std::ostream *os)
{
    *os << "{id " << s.id << ", items " << s.items << ", values";
    for (DWORD v : s.values)
        *os << " " << v;
    *os << "}";
}

namespace {

const DWORD MUTE = MIXERCONTROL_CONTROLTYPE_MUTE;
const DWORD MUX = MIXERCONTROL_CONTROLTYPE_MUX;

const std::string kMuted = "Speaker should be muted now...\n";
const std::string kLineIn = "Recording input should be Line In now...\n";
const std::string kNoIDs = "Error finding control IDs\n";
const std::string kNoMute = "unable to find Master Volume Mute\n";
const std::string kNoSel = "unable to find Recording Control\n";
const std::string kNoLevel = "unable to find Line-in Recording Volume\n";

std::string found(DWORD mute, DWORD sel, DWORD level)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "Found Master mute at ID 0x%x\nFound Recording source control at ID 0x%x\n"
             "Found Line-in level control at ID 0x%x\n",
             mute, sel, level);
    return buf;
}

std::string level(int v)
{
    return "Rec Volume should now be " + std::to_string(v) + "\n";
}

FakeDest master()
{
    return {{"Master Volume", {{1, "Master Volume"}, {2, "Master Mute", MUTE}}},
            {{"PCM", {{3, "PCM Volume"}}}, {"Line In", {{4, "Line Volume"}}}}};
}

// A recording destination whose sources are named by the list; a source
// named "Line" holds the line-in level control.
FakeDest recording(std::vector<std::string> sources, DWORD firstid = 0x20)
{
    FakeDest d{{"Recording Control", {{0x10, "Recording Source", MUX}}}, {}};
    DWORD id = firstid;
    for (const auto &s : sources)
        d.sources.push_back({s, {{id++, s + " Volume"}}});
    return d;
}

FakeMixer card(std::vector<FakeDest> dests)
{
    FakeMixer m;
    m.dests = std::move(dests);
    return m;
}

struct Result {
    std::string out;        // every line, as tarnoke prints them
    std::string faults;     // the lines handed on as faults
    int status;
};

std::string faults_said;

void print_and_keep(int error, const char *line)
{
    mixer_print(error, line);
    if (error)
        faults_said += std::string(line) + "\n";
}

Result run_set_mixer(const FakeMixer &m, int level, int rev)
{
    fake_load(m);
    faults_said.clear();
    int status = -1;
    HMIXER h;
    std::string out = stdout_of([&] { status = set_mixer(&h, level, rev, print_and_keep); });
    return {out, faults_said, status};
}

// The lines of a set-up's account that tell of a fault: each failed call,
// ALSA's reason and each control not found.
std::string fault_lines(const std::string &out)
{
    std::string r;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string l = out.substr(at, nl - at + 1);
        if (l.rfind("Error", 0) == 0 || l.rfind("ERROR", 0) == 0 || l.rfind("ALSA:", 0) == 0 ||
            l.rfind("unable", 0) == 0)
            r += l;
        at = nl + 1;
    }
    return r;
}

} // namespace

// What discovery finds, shown by what set_mixer then sets.
TEST(SetMixer, DiscoveryAndSettings)
{
    FakeMixer both = card({{{"Volume Rec", {{1, "Mute Source"}}},
                            {{"Line", {{2, "Line Volume"}}}}}});
    FakeMixer speaker = card({{{"Speaker Out", {{7, "Speaker Mute", MUTE}}}, {}},
                              recording({"Mic", "Line"})});
    FakeMixer twomutes = card({master(),
                               {{"Wave Volume", {{5, "Wave Mute", MUTE}}}, {}},
                               recording({"Line"})});
    FakeDest twosel = recording({"Line"});
    twosel.line.ctls.push_back({0x11, "Input Select", MUX});
    FakeMixer twoselectors = card({master(), twosel});
    FakeMixer levelword = card({master(), {{"Recording Control", {{0x10, "Recording Source"}}},
                                           {{"Mic", {{0x20, "Mic Volume"}}},
                                            {"Line", {{0x21, "Line Level"}}}}}});
    // The first line-in control wins; later ones, on the same source, a
    // later source or a later destination, print nothing.
    FakeDest firstrec = recording({"Mic", "Line", "Line"});
    firstrec.sources[1].ctls.push_back({0x30, "Line Level"});
    FakeMixer firstwins = card({master(), firstrec, recording({"Line"}, 0x40)});
    FakeMixer five = card({master(), recording({"Mic", "Line", "CD", "Aux", "Phone"})});
    FakeMixer one = card({master(), recording({"Line"})});

    struct Case {
        const char *what;
        FakeMixer mixer;
        int vol, rev;
        std::string out;
        std::vector<FakeSet> sets;
    } cases[] = {
        {"typical", card({master(), recording({"Mic", "Line", "CD"})}), 200, 0,
         found(2, 0x10, 0x21) + kMuted + kLineIn + level(200),
         {{2, 0, {1}}, {0x10, 3, {0, 1, 0}}, {0x21, 0, {200}}}},
        {"one destination both master and recording; one control matches both", both, 5, 0,
         "Found Master mute at ID 0x1\nFound Recording source control at ID 0x1\n"
         "Found Line-in level control at ID 0x2\n" + kMuted + kLineIn + level(5),
         {{1, 0, {1}}, {1, 1, {1}}, {2, 0, {5}}}},
        {"Speaker without Volume is a master destination", speaker, 1, 0,
         found(7, 0x10, 0x21) + kMuted + kLineIn + level(1),
         {{7, 0, {1}}, {0x10, 2, {0, 1}}, {0x21, 0, {1}}}},
        {"two mute controls: both printed, the later set", twomutes, 1, 0,
         "Found Master mute at ID 0x2\nFound Master mute at ID 0x5\n"
         "Found Recording source control at ID 0x10\nFound Line-in level control at ID 0x20\n" +
             kMuted + kLineIn + level(1),
         {{5, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {1}}}},
        {"two selectors: both printed, the later set", twoselectors, 1, 0,
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x10\n"
         "Found Recording source control at ID 0x11\nFound Line-in level control at ID 0x20\n" +
             kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x11, 1, {1}}, {0x20, 0, {1}}}},
        {"Level as the level word; Line Volume of a playback source ignored", levelword, 9, 0,
         found(2, 0x10, 0x21) + kMuted + kLineIn + level(9),
         {{2, 0, {1}}, {0x10, 2, {0, 1}}, {0x21, 0, {9}}}},
        {"first line-in control wins", firstwins, 3, 0,
         found(2, 0x10, 0x21) + "Found Recording source control at ID 0x10\n" + kMuted + kLineIn +
             level(3),
         {{2, 0, {1}}, {0x10, 3, {0, 1, 0}}, {0x21, 0, {3}}}},
        {"five items, line-in second", five, 1, 0, found(2, 0x10, 0x21) + kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x10, 5, {0, 1, 0, 0, 0}}, {0x21, 0, {1}}}},
        {"five items counted from the other end", five, 1, 1,
         found(2, 0x10, 0x21) + kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x10, 5, {0, 0, 0, 1, 0}}, {0x21, 0, {1}}}},
        {"a reverse flag other than 1 counts as 0", five, 1, 2,
         found(2, 0x10, 0x21) + kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x10, 5, {0, 1, 0, 0, 0}}, {0x21, 0, {1}}}},
        {"one item", one, 1, 0, found(2, 0x10, 0x20) + kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {1}}}},
        {"one item counted from the other end", one, 1, 1,
         found(2, 0x10, 0x20) + kMuted + kLineIn + level(1),
         {{2, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {1}}}},
        {"level 0", one, 0, 0, found(2, 0x10, 0x20) + kMuted + kLineIn + level(0),
         {{2, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {0}}}},
        {"a level beyond any range goes unchanged", one, 1000000, 0,
         found(2, 0x10, 0x20) + kMuted + kLineIn + level(1000000),
         {{2, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {1000000}}}},
        {"a negative level goes as its bits", one, -5, 0,
         found(2, 0x10, 0x20) + kMuted + kLineIn + level(-5),
         {{2, 0, {1}}, {0x10, 1, {1}}, {0x20, 0, {0xFFFFFFFBu}}}},
    };
    for (const auto &c : cases) {
        Result r = run_set_mixer(c.mixer, c.vol, c.rev);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(fake_log().sets, c.sets) << c.what;
        EXPECT_EQ(fake_log().opens, 1) << c.what;
        EXPECT_EQ(fake_log().closes, 1) << c.what;
        EXPECT_EQ(fake_log().misuse, 0) << c.what;
    }
}

// Every way the sequence stops, with its lines. Nothing is set after a
// failure, and a mixer that opened is closed exactly once on every path,
// also after a discovery that found too little.
TEST(SetMixer, Failures)
{
    FakeMixer ok = card({master(), recording({"Mic", "Line", "CD"})});
    FakeMixer openfails = ok;
    openfails.openerr = 2;
    openfails.reason = "Invalid CTL default";
    FakeMixer openfails2 = ok;
    openfails2.openerr = 0xABCD1234u;
    FakeMixer capsfail = ok;
    capsfail.capserr = 5;
    FakeMixer destfails = ok;
    destfails.dests[1].line.infoerr = 1024;
    // Source 3 of destination 1 fails after all three were found.
    FakeMixer srcfails = card({master(), recording({"Mic", "Line", "CD", "Aux"})});
    srcfails.dests[1].sources[3].infoerr = 1024;
    FakeMixer ctlsrefused = card({master(), recording({"Mic", "Line"})});
    ctlsrefused.dests[1].sources[0].ctlerr = 11;
    FakeMixer destctlsrefused = card({{{"Master Volume", {}, 0, 11}, {{"Line", {{3, "Line Volume"}}}}},
                                      recording({"Line"})});
    FakeMixer nothing;
    FakeMixer noline = card({master(), recording({"Mic", "CD"})});
    FakeMixer lowercase = card({master(), recording({"line", "LINE"})});
    FakeMixer mutefails = ok;
    mutefails.seterr[2] = 1;
    FakeMixer selfails = ok;
    selfails.seterr[0x10] = 1026;
    FakeMixer levelfails = ok;
    levelfails.seterr[0x21] = 1;
    levelfails.reason = "Input/output error";

    struct Case {
        const char *what;
        FakeMixer mixer;
        std::string out;
        int status;
        size_t sets;
        int opens, closes;
    } cases[] = {
        // ALSA's reason, where it gave one, goes on a line of its own.
        {"open fails", openfails,
         "ERROR: Can't open Mixer Device! -- 00000002\nALSA: Invalid CTL default\n", 1, 0, 0, 0},
        {"open fails, large number", openfails2, "ERROR: Can't open Mixer Device! -- ABCD1234\n", 1,
         0, 0, 0},
        {"capability query fails", capsfail, "Error #5 calling mixerGetDevCaps()\n" + kNoIDs, 1, 0, 1,
         1},
        {"destination query fails", destfails,
         "Found Master mute at ID 0x2\nError #1024 calling mixerGetLineInfo(), n was 1\n" + kNoIDs, 1,
         0, 1, 1},
        {"source query of destination 1 fails after all were found", srcfails,
         found(2, 0x10, 0x21) + "Error #1024 calling mixerGetLineInfo(), n was 1\n" + kNoIDs, 1, 0, 1,
         1},
        {"a refused source control list, discovery goes on", ctlsrefused,
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x10\n"
         "Error #11 calling mixerGetLineControls()\nFound Line-in level control at ID 0x21\n" +
             kMuted + kLineIn + level(7),
         0, 3, 1, 1},
        {"a refused destination control list, its sources still searched", destctlsrefused,
         "Error #11 calling mixerGetLineControls()\nFound Recording source control at ID 0x10\n"
         "Found Line-in level control at ID 0x20\n" + kNoMute + kNoIDs,
         1, 0, 1, 1},
        {"no destinations", nothing, kNoMute + kNoSel + kNoLevel + kNoIDs, 1, 0, 1, 1},
        {"no line input", noline,
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x10\n" + kNoLevel + kNoIDs,
         1, 0, 1, 1},
        {"line only in lower case or capitals", lowercase,
         "Found Master mute at ID 0x2\nFound Recording source control at ID 0x10\n" + kNoLevel + kNoIDs,
         1, 0, 1, 1},
        {"mute fails", mutefails,
         found(2, 0x10, 0x21) + "Error #1 calling mixerSetControlDetails() for muting speaker\n", 1, 1,
         1, 1},
        {"selection fails", selfails,
         found(2, 0x10, 0x21) + kMuted +
             "Error #1026 calling mixerSetControlDetails() for choosing line in\n",
         1, 2, 1, 1},
        {"level fails", levelfails,
         found(2, 0x10, 0x21) + kMuted + kLineIn +
             "Error #1 calling mixerSetControlDetails() for Rec Volume\nALSA: Input/output error\n",
         1, 3, 1, 1},
    };
    for (const auto &c : cases) {
        Result r = run_set_mixer(c.mixer, 7, 0);
        EXPECT_EQ(r.out, c.out) << c.what;
        // The caller is told which lines are faults, to show them apart.
        EXPECT_EQ(r.faults, fault_lines(c.out)) << c.what;
        EXPECT_NE(r.faults, "") << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(fake_log().sets.size(), c.sets) << c.what;
        EXPECT_EQ(fake_log().opens, c.opens) << c.what;
        EXPECT_EQ(fake_log().closes, c.closes) << c.what;
        EXPECT_EQ(fake_log().misuse, 0) << c.what;
    }
}

TEST(FindIDs, ResultsOfTheLineInSource)
{
    fake_load(card({master(), recording({"Mic", "CD", "Line", "Aux", "Phone"})}));
    HMIXER h;
    ASSERT_EQ(mixerOpen(&h, 0, 0, 0, 0), 0u);
    DWORD mute = 0, sel = 0, level = 0, items = 0, item = 0;
    int status = -1;
    std::string out = stdout_of([&] { status = FindIDs(h, &mute, &sel, &level, &items, &item); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, found(2, 0x10, 0x22));
    EXPECT_EQ(mute, 2u);
    EXPECT_EQ(sel, 0x10u);
    EXPECT_EQ(level, 0x22u);
    EXPECT_EQ(items, 5u);
    EXPECT_EQ(item, 2u);
    // On success discovery leaves the mixer open for its caller.
    EXPECT_EQ(fake_log().closes, 0);
    mixerClose(h);
}

// A failed discovery leaves the mixer open too: closing is its caller's.
TEST(FindIDs, LeavesTheMixerOpenOnFailure)
{
    FakeMixer capsfail = card({master(), recording({"Line"})});
    capsfail.capserr = 5;
    FakeMixer destfails = card({master(), recording({"Line"})});
    destfails.dests[1].line.infoerr = 1024;
    FakeMixer srcfails = card({master(), recording({"Line", "CD"})});
    srcfails.dests[1].sources[1].infoerr = 1024;
    FakeMixer noline = card({master(), recording({"Mic", "CD"})});
    for (const FakeMixer &m : {capsfail, destfails, srcfails, noline}) {
        fake_load(m);
        HMIXER h;
    ASSERT_EQ(mixerOpen(&h, 0, 0, 0, 0), 0u);
        DWORD a, b, c, d, e;
        int status = 0;
        stdout_of([&] { status = FindIDs(h, &a, &b, &c, &d, &e); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(fake_log().closes, 0);
        EXPECT_EQ(mixerClose(h), 0u);
        EXPECT_EQ(fake_log().misuse, 0);
    }
}

TEST(FindIDs, QueriesOnlyLinesThatHaveControls)
{
    FakeMixer m = card({{{"Master Volume", {}}, {{"Silent", {}}, {"PCM", {{3, "PCM Volume"}}}}},
                        recording({"Line"})});
    fake_load(m);
    HMIXER h;
    ASSERT_EQ(mixerOpen(&h, 0, 0, 0, 0), 0u);
    DWORD a, b, c, d, e;
    stdout_of([&] { FindIDs(h, &a, &b, &c, &d, &e); });
    // The destination without controls is asked; its source without is not.
    std::vector<DWORD> asked = {0xFFFF0000u, 0x1, 0xFFFF0001u, 0x10000};
    EXPECT_EQ(fake_log().ctlqueries, asked);
    mixerClose(h);
}

// A line may report more controls than the six records hold: only six are
// asked for, and the line is named so that a control beyond them is not
// missed without a word.
TEST(FindIDs, LineWithMoreThanSixControls)
{
    FakeDest rec = recording({"Line"});
    rec.line.ctls.clear();
    for (DWORD k = 0; k < 7; k++)
        rec.line.ctls.push_back({0x10 + k, "Recording Gain " + std::to_string(k)});
    rec.line.ctls.push_back({0x17, "Recording Source", MUX});
    FakeDest play = master();
    play.line.ctls.insert(play.line.ctls.begin(), 4, {9, "Master Tone"});
    play.line.ctls.push_back({8, "Master Mute 2", MUTE});
    // Master Mute (ID 2) is sixth of seven: found; Master Mute 2 is not.
    Result r = run_set_mixer(card({play, rec}), 1, 0);
    EXPECT_EQ(r.out, "Line Master Volume has 7 controls; only the first 6 were searched\n"
                     "Found Master mute at ID 0x2\n"
                     "Line Recording Control has 8 controls; only the first 6 were searched\n"
                     "Found Line-in level control at ID 0x20\n" +
                         kNoSel + kNoIDs);
    EXPECT_EQ(r.status, 1);
    EXPECT_LE(fake_log().mostasked, 6u);
    EXPECT_EQ(fake_log().misuse, 0);
}
