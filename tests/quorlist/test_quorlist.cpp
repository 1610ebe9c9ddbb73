// The real quorlist binary on virtual cards: the whole report, the exit
// status, nothing on stderr, and a card left as it was.
#include <gtest/gtest.h>

#include <string>

#include "cards.h"
#include "runproc.h"
#include "tmpdir.h"

namespace {

ProcResult quorlist(const TmpDir &dir, const std::string &conf)
{
    dir.write("asound.conf", conf);
    return runproc(QUORLIST_BIN, {"any", "arguments"}, dir.path,
                   {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")}, 20.0);
}

const char kAC97Report[] =
    "Mixer Device 0 is Virtual AC97, # dest. lines is 2\n"
    "\n"
    "Destination #0 = Master Volume, LineID is 0xffff0000, # ctrls = 2, # sources = 6\n"
    "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
    "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
    "\t\tSource #0 = Headphone, LineID = 0x0, type = 0x1000, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = Headphone Volume\n"
    "\t\t\tControl 1, ID = 0x4, type = 0x20010002, name = Headphone Mute\n"
    "\t\tSource #1 = PCM, LineID = 0x1, type = 0x1008, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x5, type = 0x50030001, name = PCM Volume\n"
    "\t\t\tControl 1, ID = 0x6, type = 0x20010002, name = PCM Mute\n"
    "\t\tSource #2 = Line, LineID = 0x2, type = 0x1002, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x7, type = 0x50030001, name = Line Volume\n"
    "\t\t\tControl 1, ID = 0x8, type = 0x20010002, name = Line Mute\n"
    "\t\tSource #3 = CD, LineID = 0x3, type = 0x1005, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x9, type = 0x50030001, name = CD Volume\n"
    "\t\t\tControl 1, ID = 0xa, type = 0x20010002, name = CD Mute\n"
    "\t\tSource #4 = Mic, LineID = 0x4, type = 0x1003, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0xb, type = 0x50030001, name = Mic Volume\n"
    "\t\t\tControl 1, ID = 0xc, type = 0x20010002, name = Mic Mute\n"
    "\t\tSource #5 = Mic Boost (+20dB), LineID = 0x5, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0xd, type = 0x20010001, name = Mic Boost (+20dB) Switch\n"
    "Destination #1 = Recording Control, LineID is 0xffff0001, # ctrls = 2, # sources = 8\n"
    "\tControl 0, ID = 0xe, type = 0x70010001, name = Recording Source\n"
    "\tControl 1, ID = 0xf, type = 0x50030001, name = Recording Volume\n"
    "\t\tSource #0 = Line, LineID = 0x10000, type = 0x1002, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x10, type = 0x50030001, name = Line Volume\n"
    "\t\tSource #1 = CD, LineID = 0x10001, type = 0x1005, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x11, type = 0x50030001, name = CD Volume\n"
    "\t\tSource #2 = Mic, LineID = 0x10002, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x12, type = 0x50030001, name = Mic Volume\n"
    "\t\tSource #3 = Video, LineID = 0x10003, type = 0x100a, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x13, type = 0x50030001, name = Video Volume\n"
    "\t\tSource #4 = Phone, LineID = 0x10004, type = 0x1006, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x14, type = 0x50030001, name = Phone Volume\n"
    "\t\tSource #5 = Aux, LineID = 0x10005, type = 0x1009, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x15, type = 0x50030001, name = Aux Volume\n"
    "\t\tSource #6 = Mix, LineID = 0x10006, type = 0x100a, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x16, type = 0x50030001, name = Mix Volume\n"
    "\t\tSource #7 = Mix Mono, LineID = 0x10007, type = 0x100a, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x17, type = 0x50030001, name = Mix Mono Volume\n";

const char kHDAReport[] =
    "Mixer Device 0 is Virtual HDA, # dest. lines is 2\n"
    "\n"
    "Destination #0 = Master Volume, LineID is 0xffff0000, # ctrls = 2, # sources = 7\n"
    "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
    "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
    "\t\tSource #0 = Headphone, LineID = 0x0, type = 0x1000, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = Headphone Volume\n"
    "\t\t\tControl 1, ID = 0x4, type = 0x20010002, name = Headphone Mute\n"
    "\t\tSource #1 = PCM, LineID = 0x1, type = 0x1008, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x5, type = 0x50030001, name = PCM Volume\n"
    "\t\tSource #2 = Front Mic, LineID = 0x2, type = 0x1003, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x6, type = 0x50030001, name = Front Mic Volume\n"
    "\t\t\tControl 1, ID = 0x7, type = 0x20010002, name = Front Mic Mute\n"
    "\t\tSource #3 = Front Mic Boost, LineID = 0x3, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x8, type = 0x50030001, name = Front Mic Boost Volume\n"
    "\t\tSource #4 = Line, LineID = 0x4, type = 0x1002, # ctrls = 2\n"
    "\t\t\tControl 0, ID = 0x9, type = 0x50030001, name = Line Volume\n"
    "\t\t\tControl 1, ID = 0xa, type = 0x20010002, name = Line Mute\n"
    "\t\tSource #5 = Line Boost, LineID = 0x5, type = 0x1002, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0xb, type = 0x50030001, name = Line Boost Volume\n"
    "\t\tSource #6 = Rear Mic Boost, LineID = 0x6, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0xc, type = 0x50030001, name = Rear Mic Boost Volume\n"
    "Destination #1 = Recording Control, LineID is 0xffff0001, # ctrls = 2, # sources = 4\n"
    "\tControl 0, ID = 0xd, type = 0x70010001, name = Recording Source\n"
    "\tControl 1, ID = 0xe, type = 0x50030001, name = Recording Volume\n"
    "\t\tSource #0 = Rear Mic, LineID = 0x10000, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0xf, type = 0x50030001, name = Rear Mic Volume\n"
    "\t\tSource #1 = Front Mic, LineID = 0x10001, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x10, type = 0x50030001, name = Front Mic Volume\n"
    "\t\tSource #2 = Line, LineID = 0x10002, type = 0x1002, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x11, type = 0x50030001, name = Line Volume\n"
    "\t\tSource #3 = CD, LineID = 0x10003, type = 0x1005, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x12, type = 0x50030001, name = CD Volume\n";

const char kSwitchReport[] =
    "Mixer Device 0 is Virtual Switch Card, # dest. lines is 2\n"
    "\n"
    "Destination #0 = Master Volume, LineID is 0xffff0000, # ctrls = 2, # sources = 0\n"
    "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
    "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
    "Destination #1 = Recording Control, LineID is 0xffff0001, # ctrls = 1, # sources = 4\n"
    "\tControl 0, ID = 0x3, type = 0x71010001, name = Recording Source\n"
    "\t\tSource #0 = Line, LineID = 0x10000, type = 0x1002, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x4, type = 0x50030001, name = Line Volume\n"
    "\t\tSource #1 = CD, LineID = 0x10001, type = 0x1005, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x5, type = 0x50030001, name = CD Volume\n"
    "\t\tSource #2 = Mic, LineID = 0x10002, type = 0x1003, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x6, type = 0x50030001, name = Mic Volume\n"
    "\t\tSource #3 = Aux, LineID = 0x10003, type = 0x1009, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x7, type = 0x50030001, name = Aux Volume\n";

} // namespace

// Must show: on the AC97-style card the full report and status 0.
TEST(Quorlist, ReportsEachCard)
{
    struct Case {
        const char *card;
        const char *controls;
        const char *report;
    } cases[] = {
        {"Virtual AC97", kAC97, kAC97Report},
        {"Virtual HDA", kHDA, kHDAReport},
        {"Virtual Switch Card", kSwitches, kSwitchReport},
    };
    for (const auto &c : cases) {
        TmpDir dir;
        ProcResult r = quorlist(dir, card_config(c.card, c.controls, dir.file("state")));
        EXPECT_EQ(r.out, c.report) << c.card;
        EXPECT_EQ(r.status, 0) << c.card;
        EXPECT_EQ(r.err, "") << c.card;
        // Listing changes nothing on the card.
        EXPECT_TRUE(read_state(dir.file("state")).empty()) << c.card;
    }
}

// Without a card the open error with ALSA's reason on a line of its own,
// status 1, and nothing of alsa-lib's own on stderr.
TEST(Quorlist, NoCard)
{
    TmpDir dir;
    std::string nolib =
        "ctl_type.vmixer { lib \"" + dir.file("missing.so") + "\" }\nctl.default { type vmixer }\n";
    struct {
        std::string conf, reason;
    } cases[] = {
        {"", "Invalid CTL default"},
        {nolib, "Cannot open shared library " + dir.file("missing.so") + " (" + dir.file("missing.so") +
                    ": cannot open shared object file: No such file or directory)"},
    };
    for (const auto &c : cases) {
        ProcResult r = quorlist(dir, c.conf);
        EXPECT_EQ(r.out, "ERROR: Can't open Mixer Device! -- 00000002\nALSA: " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
    }
}
