// quorlist's report over a scripted mixer: the odd mixers and the failure
// of each call, with the exit status.
#include <gtest/gtest.h>

#include "fakemixer.h"
#include "stdoutcap.h"

int quorlist_main(void);

namespace {

const DWORD VOL = MIXERCONTROL_CONTROLTYPE_VOLUME;
const DWORD MUTE = MIXERCONTROL_CONTROLTYPE_MUTE;

FakeMixer card(std::vector<FakeDest> dests)
{
    FakeMixer m;
    m.dests = std::move(dests);
    return m;
}

FakeDest speakers()
{
    return {{"Speakers", {{1, "Master Volume", VOL}, {2, "Master Mute", MUTE}}, 0, 0, 0, 4},
            {{"CD", {{3, "CD Volume"}}, 0, 0, 0, 0x1005}, {"Beep", {}, 0, 0, 0, 0x1007}}};
}

const char kHeader[] = "Mixer Device 0 is Scripted Mixer, # dest. lines is ";
const char kSpeakers[] =
    "Destination #0 = Speakers, LineID is 0xffff0000, # ctrls = 2, # sources = 2\n"
    "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
    "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
    "\t\tSource #0 = CD, LineID = 0x0, type = 0x1005, # ctrls = 1\n"
    "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = CD Volume\n"
    "\t\tSource #1 = Beep, LineID = 0x1, type = 0x1007, # ctrls = 0\n"
    "No controls for this line\n";

} // namespace

TEST(QuorlistScripted, Reports)
{
    FakeMixer empty;
    FakeMixer typical = card({speakers()});
    // A destination without controls still gets its query; refused, the
    // error line follows it and the sources are listed as usual.
    FakeMixer refused = card({speakers(), {{"Wave In", {}, 0, 11, 0, 7}, {{"Line", {{4, "Line Volume"}}}}}});
    FakeMixer nosources = card({{{"Wave In", {{4, "Wave In Volume"}}, 0, 0, 0, 7}, {}}});
    FakeMixer srcrefused = card({speakers()});
    srcrefused.dests[0].sources[0].ctlerr = 11;
    // A failed source query of destination 2 ends the report with 2.
    FakeMixer srcfails = card({speakers(), speakers(), speakers()});
    srcfails.dests[2].sources[1].infoerr = 1024;
    FakeMixer destfails = card({speakers(), speakers()});
    destfails.dests[1].line.infoerr = 1024;
    FakeMixer capsfail = typical;
    capsfail.capserr = 5;
    FakeMixer openfails = typical;
    openfails.openerr = 2;
    FakeMixer eight = card({speakers()});
    eight.dests[0].line.ctls.clear();
    for (DWORD k = 0; k < 8; k++)
        eight.dests[0].line.ctls.push_back({0x10 + k, "Tone " + std::to_string(k)});
    std::string later = "Destination #1 = Speakers, LineID is 0xffff0001, # ctrls = 2, # sources = 2\n"
                        "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
                        "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
                        "\t\tSource #0 = CD, LineID = 0x10000, type = 0x1005, # ctrls = 1\n"
                        "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = CD Volume\n"
                        "\t\tSource #1 = Beep, LineID = 0x10001, type = 0x1007, # ctrls = 0\n"
                        "No controls for this line\n";

    struct Case {
        const char *what;
        FakeMixer mixer;
        std::string out;
        int status;
        int closes;
    } cases[] = {
        {"no destinations", empty, std::string(kHeader) + "0\n\n", 0, 1},
        {"one destination", typical, std::string(kHeader) + "1\n\n" + kSpeakers, 0, 1},
        {"destination without controls, query refused", refused,
         std::string(kHeader) + "2\n\n" + kSpeakers +
             "Destination #1 = Wave In, LineID is 0xffff0001, # ctrls = 0, # sources = 1\n"
             "Error #11 calling mixerGetLineControls()\n"
             "\t\tSource #0 = Line, LineID = 0x10000, type = 0x0, # ctrls = 1\n"
             "\t\t\tControl 0, ID = 0x4, type = 0x50030001, name = Line Volume\n",
         0, 1},
        {"destination without sources", nosources,
         std::string(kHeader) + "1\n\n" +
             "Destination #0 = Wave In, LineID is 0xffff0000, # ctrls = 1, # sources = 0\n"
             "\tControl 0, ID = 0x4, type = 0x50030001, name = Wave In Volume\n",
         0, 1},
        {"a source's control list refused, the listing goes on", srcrefused,
         std::string(kHeader) + "1\n\n" +
             "Destination #0 = Speakers, LineID is 0xffff0000, # ctrls = 2, # sources = 2\n"
             "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
             "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
             "\t\tSource #0 = CD, LineID = 0x0, type = 0x1005, # ctrls = 1\n"
             "Error #11 calling mixerGetLineControls()\n"
             "\t\tSource #1 = Beep, LineID = 0x1, type = 0x1007, # ctrls = 0\n"
             "No controls for this line\n",
         0, 1},
        {"source query of destination 2 fails", srcfails,
         std::string(kHeader) + "3\n\n" + kSpeakers + later +
             "Destination #2 = Speakers, LineID is 0xffff0002, # ctrls = 2, # sources = 2\n"
             "\tControl 0, ID = 0x1, type = 0x50030001, name = Master Volume\n"
             "\tControl 1, ID = 0x2, type = 0x20010002, name = Master Mute\n"
             "\t\tSource #0 = CD, LineID = 0x20000, type = 0x1005, # ctrls = 1\n"
             "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = CD Volume\n"
             "Error #1024 calling mixerGetLineInfo(), n was 2\n",
         1, 1},
        {"destination query fails", destfails,
         std::string(kHeader) + "2\n\n" + kSpeakers +
             "Error #1024 calling mixerGetLineInfo(), n was 1\n",
         1, 1},
        {"capability query fails", capsfail, "Error #5 calling mixerGetDevCaps()\n", 1, 1},
        {"open fails", openfails, "ERROR: Can't open Mixer Device! -- 00000002\n", 1, 0},
        {"a line with eight controls lists six and says so", eight,
         std::string(kHeader) + "1\n\n" +
             "Destination #0 = Speakers, LineID is 0xffff0000, # ctrls = 8, # sources = 2\n"
             "\tControl 0, ID = 0x10, type = 0x50030001, name = Tone 0\n"
             "\tControl 1, ID = 0x11, type = 0x50030001, name = Tone 1\n"
             "\tControl 2, ID = 0x12, type = 0x50030001, name = Tone 2\n"
             "\tControl 3, ID = 0x13, type = 0x50030001, name = Tone 3\n"
             "\tControl 4, ID = 0x14, type = 0x50030001, name = Tone 4\n"
             "\tControl 5, ID = 0x15, type = 0x50030001, name = Tone 5\n"
             "\t(2 more controls not listed)\n"
             "\t\tSource #0 = CD, LineID = 0x0, type = 0x1005, # ctrls = 1\n"
             "\t\t\tControl 0, ID = 0x3, type = 0x50030001, name = CD Volume\n"
             "\t\tSource #1 = Beep, LineID = 0x1, type = 0x1007, # ctrls = 0\n"
             "No controls for this line\n",
         0, 1},
    };
    for (const auto &c : cases) {
        fake_load(c.mixer);
        int status = -1;
        std::string out = stdout_of([&] { status = quorlist_main(); });
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(fake_log().closes, c.closes) << c.what;
        EXPECT_EQ(fake_log().misuse, 0) << c.what;
        EXPECT_LE(fake_log().mostasked, 6u) << c.what;
        // It lists; it never sets.
        EXPECT_TRUE(fake_log().sets.empty()) << c.what;
    }
}

// A source without controls gets no control query; a destination without
// controls does.
TEST(QuorlistScripted, ControlQueries)
{
    fake_load(card({{{"Speakers", {}}, {{"Beep", {}}, {"CD", {{3, "CD Volume"}}}}}}));
    stdout_of([] { quorlist_main(); });
    std::vector<DWORD> asked = {0xFFFF0000u, 0x1};
    EXPECT_EQ(fake_log().ctlqueries, asked);
}
