// The mixer layer over real ALSA, on virtual cards: how each card appears
// as destinations, sources and controls, what a setting does to the card,
// and the layer's error numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "cards.h"
#include "mixapi.h"
#include "tmpdir.h"

namespace {

struct Line {
    MIXERLINEA info;
    std::vector<MIXERCONTROLA> ctls;
};

struct Layout {
    std::vector<Line> dests;
    std::vector<std::vector<Line>> sources;
};

// A virtual card made the process's "default" for the length of a test.
struct Card {
    TmpDir dir;
    HMIXER h = nullptr;

    explicit Card(const std::string &controls, const std::string &name = "Test Card")
    {
        dir.write("asound.conf", card_config(name, controls, dir.file("state")));
        setenv("ALSA_CONFIG_PATH", dir.file("asound.conf").c_str(), 1);
        EXPECT_EQ(mixerOpen(&h, 0, 0, 0, 0), 0u);
    }
    ~Card()
    {
        if (h)
            mixerClose(h);
    }
    std::map<std::string, std::string> state() const { return read_state(dir.file("state")); }
};

Line readline(HMIXER h, DWORD d, DWORD s, DWORD flags)
{
    Line l;
    memset(&l.info, 0, sizeof l.info);
    l.info.cbStruct = 168;
    l.info.dwDestination = d;
    l.info.dwSource = s;
    EXPECT_EQ(mixerGetLineInfoA(h, &l.info, flags), 0u);
    l.ctls.resize(l.info.cControls);
    MIXERLINECONTROLSA lc = {};
    lc.cbStruct = 24;
    lc.dwLineID = l.info.dwLineID;
    lc.cControls = l.info.cControls;
    lc.cbmxctrl = 148;
    lc.pamxctrl = l.ctls.data();
    EXPECT_EQ(mixerGetLineControlsA(h, &lc, MIXER_GETLINECONTROLSF_ALL), 0u);
    return l;
}

Layout layout(HMIXER h)
{
    Layout lay;
    MIXERCAPSA caps;
    EXPECT_EQ(mixerGetDevCapsA(h, &caps, sizeof caps), 0u);
    for (DWORD d = 0; d < caps.cDestinations; d++) {
        lay.dests.push_back(readline(h, d, 0, MIXER_GETLINEINFOF_DESTINATION));
        lay.sources.emplace_back();
        for (DWORD s = 0; s < lay.dests[d].info.cConnections; s++)
            lay.sources[d].push_back(readline(h, d, s, MIXER_GETLINEINFOF_SOURCE));
    }
    return lay;
}

const MIXERCONTROLA *findctl(const Layout &lay, const std::string &name)
{
    for (size_t d = 0; d < lay.dests.size(); d++) {
        for (const auto &c : lay.dests[d].ctls)
            if (name == c.szName)
                return &c;
        for (const auto &s : lay.sources[d])
            for (const auto &c : s.ctls)
                if (name == c.szName)
                    return &c;
    }
    return nullptr;
}

MMRESULT set(HMIXER h, DWORD id, std::vector<DWORD> values, DWORD items = 0, DWORD channels = 1,
             DWORD size = 4)
{
    MIXERCONTROLDETAILS cd = {};
    cd.cbStruct = 24;
    cd.dwControlID = id;
    cd.cChannels = channels;
    cd.cMultipleItems = items;
    cd.cbDetails = size;
    cd.paDetails = values.data();
    return mixerSetControlDetails(h, &cd, MIXER_SETCONTROLDETAILSF_VALUE);
}

std::vector<DWORD> pick(DWORD n, DWORD i)
{
    std::vector<DWORD> v(n, 0);
    v[i] = 1;
    return v;
}

} // namespace

TEST(MixerOpen, Refusals)
{
    TmpDir dir;
    dir.write("empty.conf", "");
    dir.write("nolib.conf", "ctl_type.vmixer { lib \"" + dir.file("missing.so") +
                                "\" }\nctl.default { type vmixer }\n");
    dir.write("card.conf", card_config("Test Card", kAC97, dir.file("state")));
    struct Case {
        const char *what;
        std::string conf;
        UINT device;
        DWORD flags;
        MMRESULT err;
    } cases[] = {
        {"no card at all", "empty.conf", 0, 0, MMSYSERR_BADDEVICEID},
        {"a card whose plug-in is missing", "nolib.conf", 0, 0, MMSYSERR_BADDEVICEID},
        {"device 1", "card.conf", 1, 0, MMSYSERR_BADDEVICEID},
        {"a callback flag", "card.conf", 0, 0x10000, MMSYSERR_INVALFLAG},
    };
    for (const auto &c : cases) {
        setenv("ALSA_CONFIG_PATH", dir.file(c.conf).c_str(), 1);
        HMIXER h = reinterpret_cast<HMIXER>(1);
        EXPECT_EQ(mixerOpen(&h, c.device, 0, 0, c.flags), c.err) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    EXPECT_EQ(mixerOpen(nullptr, 0, 0, 0, 0), (MMRESULT)MMSYSERR_INVALPARAM);
}

TEST(MixerOpen, ClosedHandleIsRefused)
{
    Card card(kAC97);
    HMIXER h = card.h;
    ASSERT_EQ(mixerClose(h), 0u);
    card.h = nullptr;
    MIXERCAPSA caps;
    MIXERLINEA line = {};
    MIXERLINECONTROLSA lc = {};
    MIXERCONTROLDETAILS cd = {};
    EXPECT_EQ(mixerGetDevCapsA(h, &caps, 48), (MMRESULT)MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerGetLineInfoA(h, &line, 0), (MMRESULT)MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerGetLineControlsA(h, &lc, 0), (MMRESULT)MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerSetControlDetails(h, &cd, 0), (MMRESULT)MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerClose(h), (MMRESULT)MMSYSERR_INVALHANDLE);
}

// On every card style the selector has one item per recording source, and
// setting item i makes source i the card's recording source.
TEST(MixerLayout, SelectorItemIsSource)
{
    const char *ac97items[] = {"Mic", "CD", "Video", "Aux", "Line", "Mix", "Mix Mono", "Phone"};
    struct Case {
        const char *what;
        const char *controls;
        DWORD sources;
    } cases[] = {
        {"AC97", kAC97, 8},
        {"HDA", kHDA, 4},
        {"capture switches", kSwitches, 4},
    };
    for (const auto &c : cases) {
        Card card(c.controls);
        Layout lay = layout(card.h);
        ASSERT_EQ(lay.dests.size(), 2u) << c.what;
        EXPECT_STREQ(lay.dests[0].info.szName, "Master Volume") << c.what;
        EXPECT_STREQ(lay.dests[1].info.szName, "Recording Control") << c.what;
        const Line &rec = lay.dests[1];
        ASSERT_EQ(rec.info.cConnections, c.sources) << c.what;
        const MIXERCONTROLA *sel = findctl(lay, "Recording Source");
        ASSERT_NE(sel, nullptr) << c.what;
        EXPECT_EQ(sel->cMultipleItems, c.sources) << c.what;
        for (DWORD i = 0; i < c.sources; i++) {
            std::string src = lay.sources[1][i].info.szName;
            ASSERT_EQ(set(card.h, sel->dwControlID, pick(c.sources, i), c.sources), 0u)
                << c.what << " " << src;
            auto st = card.state();
            if (c.controls == kAC97) {
                int item = -1;
                for (int k = 0; k < 8; k++)
                    if (src == ac97items[k])
                        item = k;
                EXPECT_EQ(st["Capture Source"], std::to_string(item) + " " + std::to_string(item))
                    << src;
                EXPECT_EQ(st["Capture Switch"], "1") << src;
            } else if (c.controls == kHDA) {
                EXPECT_EQ(st["Input Source"], std::to_string(i)) << src;
                EXPECT_EQ(st["Capture Switch"], "1 1") << src;
            } else {
                for (DWORD k = 0; k < c.sources; k++) {
                    std::string other = lay.sources[1][k].info.szName;
                    EXPECT_EQ(st[other + " Capture Switch"], k == i ? "1 1" : "0 0") << src;
                }
            }
        }
    }
}

// Every line and control has an ID of its own, and every element of the
// card is reached by some control.
TEST(MixerLayout, IdsAreUniqueAndEveryElementIsReached)
{
    struct Case {
        const char *controls;
        std::vector<std::string> names;
    } cases[] = {
        {kAC97, {"Master Volume", "Master Mute", "Headphone Volume", "PCM Volume", "Line Mute",
                 "CD Volume", "Mic Volume", "Mic Boost (+20dB) Switch", "Recording Volume",
                 "Video Volume", "Mix Mono Volume", "Phone Volume", "Aux Volume"}},
        {kHDA, {"Master Mute", "Headphone Mute", "Front Mic Boost Volume", "Line Boost Volume",
                "Rear Mic Boost Volume", "Recording Volume", "Rear Mic Volume", "CD Volume"}},
        {kNoLine, {"Master Mute", "Speaker Mute", "Mic Boost Volume", "Internal Mic Volume"}},
    };
    for (const auto &c : cases) {
        Card card(c.controls);
        Layout lay = layout(card.h);
        std::set<DWORD> lines, ctls;
        size_t nctls = 0;
        for (size_t d = 0; d < lay.dests.size(); d++) {
            lines.insert(lay.dests[d].info.dwLineID);
            for (const auto &k : lay.dests[d].ctls)
                ctls.insert(k.dwControlID), nctls++;
            for (const auto &s : lay.sources[d]) {
                lines.insert(s.info.dwLineID);
                EXPECT_LE(s.info.cControls, 6u);
                for (const auto &k : s.ctls)
                    ctls.insert(k.dwControlID), nctls++;
            }
        }
        EXPECT_EQ(ctls.size(), nctls);
        EXPECT_EQ(*ctls.begin(), 1u);
        EXPECT_EQ(*ctls.rbegin(), nctls);
        for (const auto &n : c.names)
            EXPECT_NE(findctl(lay, n), nullptr) << n;
    }
}

// Volumes take 0..65535 onto the element's own range, rounded, and a
// larger value gives the top: ALSA itself would ignore it. A value with the
// top bit set is a negative level and gives the bottom.
TEST(MixerSet, VolumeIsScaledOntoTheRange)
{
    Card card(R"(
    { name "Master Playback Volume" count 2 min 0 max 31 value 5 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Capture Volume" count 2 min 10 max 25 value 12 }
    { name "Input Source" type enumerated items [ "Mic" "Line" ] value 0 }
)");
    Layout lay = layout(card.h);
    const MIXERCONTROLA *play = findctl(lay, "Master Volume");
    const MIXERCONTROLA *rec = findctl(lay, "Line Volume");
    ASSERT_TRUE(play && rec);
    EXPECT_EQ(rec->Bounds.dwMinimum, 0u);
    EXPECT_EQ(rec->Bounds.dwMaximum, 65535u);
    struct Case {
        DWORD value;
        const char *master, *capture;
    } cases[] = {
        {0, "0 0", "10 10"},
        {65535, "31 31", "25 25"},
        {32767, "15 15", "17 17"},
        {32768, "16 16", "18 18"},
        {2114, "1 1", "10 10"},
        {100000, "31 31", "25 25"},
        {0x7FFFFFFFu, "31 31", "25 25"},
        {0xFFFFFFFFu, "0 0", "10 10"},
        {65535, "31 31", "25 25"},
        {0x80000000u, "0 0", "10 10"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(set(card.h, play->dwControlID, {c.value}), 0u);
        ASSERT_EQ(set(card.h, rec->dwControlID, {c.value}), 0u);
        auto st = card.state();
        EXPECT_EQ(st["Master Playback Volume"], c.master) << c.value;
        EXPECT_EQ(st["Capture Volume"], c.capture) << c.value;
    }
}

TEST(MixerSet, MuteAndSwitches)
{
    Card card(kAC97);
    Layout lay = layout(card.h);
    DWORD mute = findctl(lay, "Master Mute")->dwControlID;
    DWORD boost = findctl(lay, "Mic Boost (+20dB) Switch")->dwControlID;
    EXPECT_EQ(set(card.h, mute, {1}), 0u);
    EXPECT_EQ(card.state()["Master Playback Switch"], "0");
    EXPECT_EQ(set(card.h, mute, {0}), 0u);
    EXPECT_EQ(card.state()["Master Playback Switch"], "1");
    EXPECT_EQ(set(card.h, boost, {1}), 0u);
    EXPECT_EQ(card.state()["Mic Boost (+20dB)"], "1");
}

// A card that selects by independent switches takes any set of sources.
TEST(MixerSet, SwitchCardTakesSeveralSources)
{
    Card card(kSwitches);
    Layout lay = layout(card.h);
    const MIXERCONTROLA *sel = findctl(lay, "Recording Source");
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->dwControlType, (DWORD)MIXERCONTROL_CONTROLTYPE_MIXER);
    ASSERT_EQ(set(card.h, sel->dwControlID, {1, 0, 1, 0}, 4), 0u);
    auto st = card.state();
    EXPECT_EQ(st["Line Capture Switch"], "1 1");
    EXPECT_EQ(st["CD Capture Switch"], "0 0");
    EXPECT_EQ(st["Mic Capture Switch"], "1 1");
    EXPECT_EQ(st["Aux Capture Switch"], "0 0");
}

TEST(MixerSet, Refusals)
{
    Card card(kAC97);
    Layout lay = layout(card.h);
    DWORD sel = findctl(lay, "Recording Source")->dwControlID;
    DWORD vol = findctl(lay, "Recording Volume")->dwControlID;
    DWORD last = 0;
    for (const auto &s : lay.sources[1])
        for (const auto &c : s.ctls)
            last = std::max(last, c.dwControlID);
    struct Case {
        const char *what;
        DWORD id;
        std::vector<DWORD> values;
        DWORD items, channels, size;
        MMRESULT err;
    } cases[] = {
        {"control 0", 0, {1}, 0, 1, 4, MIXERR_INVALCONTROL},
        {"a control past the last", last + 1, {1}, 0, 1, 4, MIXERR_INVALCONTROL},
        {"two channels", vol, {1, 1}, 0, 2, 4, MMSYSERR_INVALPARAM},
        {"two-byte details", vol, {1}, 0, 1, 2, MMSYSERR_INVALPARAM},
        {"items for a volume", vol, {1, 0}, 2, 1, 4, MMSYSERR_INVALPARAM},
        {"too few items", sel, pick(7, 1), 7, 1, 4, MMSYSERR_INVALPARAM},
        {"too many items", sel, pick(9, 1), 9, 1, 4, MMSYSERR_INVALPARAM},
        {"no item chosen", sel, std::vector<DWORD>(8, 0), 8, 1, 4, MIXERR_INVALVALUE},
        {"two items chosen", sel, {1, 1, 0, 0, 0, 0, 0, 0}, 8, 1, 4, MIXERR_INVALVALUE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(set(card.h, c.id, c.values, c.items, c.channels, c.size), c.err) << c.what;
    // Nothing reached the card.
    EXPECT_TRUE(card.state().empty());

    MIXERCONTROLDETAILS cd = {24, vol, 1, 0, 4, nullptr};
    EXPECT_EQ(mixerSetControlDetails(card.h, &cd, 0), (MMRESULT)MMSYSERR_INVALPARAM);
    DWORD one = 1;
    cd.paDetails = &one;
    EXPECT_EQ(mixerSetControlDetails(card.h, &cd, 1), (MMRESULT)MMSYSERR_INVALFLAG);
    EXPECT_EQ(mixerSetControlDetails(card.h, nullptr, 0), (MMRESULT)MMSYSERR_INVALPARAM);
}

TEST(MixerSet, CardThatRefusesAWriteGivesError1)
{
    Card card(failing(kAC97, "Capture Volume"));
    Layout lay = layout(card.h);
    EXPECT_EQ(set(card.h, findctl(lay, "Recording Volume")->dwControlID, {30000}),
              (MMRESULT)MMSYSERR_ERROR);
    EXPECT_EQ(set(card.h, findctl(lay, "Master Mute")->dwControlID, {1}), 0u);
    EXPECT_EQ(card.state()["Capture Volume"], "0 0");
}

TEST(MixerQuery, LineAndControlQueries)
{
    Card card(kAC97, "A Card Whose Name Is Longer Than Its Room");
    MIXERCAPSA caps;
    memset(&caps, 0x5A, sizeof caps);
    // Only as many bytes as asked for are written.
    ASSERT_EQ(mixerGetDevCapsA(card.h, &caps, 4), 0u);
    EXPECT_EQ(caps.vDriverVersion, 0x5A5A5A5Au);
    ASSERT_EQ(mixerGetDevCapsA(card.h, &caps, 48), 0u);
    EXPECT_STREQ(caps.szPname, "A Card Whose Name Is Longer Tha");
    EXPECT_EQ(caps.cDestinations, 2u);

    MIXERLINEA line = {};
    line.cbStruct = 168;
    line.dwDestination = 2;
    EXPECT_EQ(mixerGetLineInfoA(card.h, &line, 0), (MMRESULT)MIXERR_INVALLINE);
    line.dwDestination = 1;
    line.dwSource = 8;
    EXPECT_EQ(mixerGetLineInfoA(card.h, &line, 1), (MMRESULT)MIXERR_INVALLINE);
    EXPECT_EQ(mixerGetLineInfoA(card.h, &line, 2), (MMRESULT)MMSYSERR_INVALFLAG);
    line.dwSource = 7;
    ASSERT_EQ(mixerGetLineInfoA(card.h, &line, 1), 0u);
    EXPECT_STREQ(line.szName, "Mix Mono");
    EXPECT_EQ(line.fdwLine, (DWORD)(MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_SOURCE));
    ASSERT_EQ(mixerGetLineInfoA(card.h, &line, 0), 0u);
    EXPECT_STREQ(line.szName, "Recording Control");
    EXPECT_EQ(line.cControls, 2u);

    // Fewer records than the line has: only those are written, at the
    // stride asked for.
    struct Rec {
        MIXERCONTROLA c;
        char pad[52];
    } recs[3];
    memset(recs, 0x5A, sizeof recs);
    MIXERLINECONTROLSA lc = {24, line.dwLineID, {0}, 1, sizeof(Rec), &recs[0].c};
    ASSERT_EQ(mixerGetLineControlsA(card.h, &lc, 0), 0u);
    EXPECT_STREQ(recs[0].c.szName, "Recording Source");
    EXPECT_EQ(recs[0].c.cMultipleItems, 8u);
    EXPECT_EQ((unsigned char)recs[0].pad[0], 0x5A);
    EXPECT_EQ((unsigned char)recs[1].c.szName[0], 0x5A);
    lc.cControls = 2;
    ASSERT_EQ(mixerGetLineControlsA(card.h, &lc, 0), 0u);
    EXPECT_STREQ(recs[1].c.szName, "Recording Volume");
    EXPECT_EQ((unsigned char)recs[2].c.szName[0], 0x5A);

    struct Case {
        const char *what;
        DWORD line, count, stride;
        MMRESULT err;
    } cases[] = {
        {"more than the line has", line.dwLineID, 3, 148, MMSYSERR_INVALPARAM},
        {"records too small", line.dwLineID, 1, 100, MMSYSERR_INVALPARAM},
        {"no such line", 0x00050000, 1, 148, MIXERR_INVALLINE},
        {"none asked", line.dwLineID, 0, 148, MMSYSERR_NOERROR},
    };
    for (const auto &c : cases) {
        MIXERLINECONTROLSA q = {24, c.line, {0}, c.count, c.stride, &recs[0].c};
        EXPECT_EQ(mixerGetLineControlsA(card.h, &q, 0), c.err) << c.what;
    }
    EXPECT_EQ(mixerGetLineControlsA(card.h, &lc, 1), (MMRESULT)MMSYSERR_INVALFLAG);
}
