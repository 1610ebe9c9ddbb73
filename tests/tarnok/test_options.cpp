// tarnok's option parsing as a pure function: every accepted form and
// every refusal with its one-line reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// Runs parse_options() in this process on made-up command lines and checks the status, the options
// filled in and the error text. parse() builds an argv like the one main() receives and returns a
// Parsed, whose strings are copies because that argv is gone by then. Two tests follow accepted
// lines field by field, one walks a table of refused lines with their exact messages, and the last
// repeats calls to see that nothing carries over. The tests share no state of their own, so any
// link between them could come only from what the parser keeps.
struct Parsed {
    int status;
    // Numbers and flags here stay good after parse() returns, and so does file, which parse()
    // redirects. The other text pointers refer to dead arguments by then, so compare the string
    // copies below instead.
    tarnok_options o;
    std::string err;
    std::string device, mixer;   // o's, which point into the arguments
    std::string circuits, circuit, voltage;     // the same; "(null)" when unset
};

Parsed parse(std::vector<std::string> args)
{
    // getopt_long starts at index 1, so a program name must fill index 0. This insertion has to
    // come before the pointers are taken, since it moves the strings.
    args.insert(args.begin(), "tarnok");
    std::vector<char *> argv;
    // By reference: a copy's data() would dangle after each turn of the loop.
    for (auto &a : args)
        argv.push_back(a.data());
    // main()'s argv ends in a null pointer, and so must this one. The count passed below is that
    // of args, not argv, so the null is not counted.
    argv.push_back(nullptr);
    Parsed p;
    // The filler text shows whether the parser writes the buffer on success too: an accepted line
    // must leave it empty, not "unset".
    char err[256] = "unset";
    p.status = parse_options((int)args.size(), argv.data(), &p.o, err, sizeof err);
    p.err = err;
    // These copies are made whatever the status, so parse_options() must set each pointer to null
    // or to a valid string even when it refuses the line.
    p.device = p.o.device != nullptr ? p.o.device : "(null)";
    p.mixer = p.o.mixer != nullptr ? p.o.mixer : "(null)";
    p.circuits = p.o.circuits != nullptr ? p.o.circuits : "(null)";
    p.circuit = p.o.circuit != nullptr ? p.o.circuit : "(null)";
    p.voltage = p.o.voltage != nullptr ? p.o.voltage : "(null)";
    // Swapped for a literal, which outlives the arguments. Tests can thus tell the default name
    // from another one, but not which other one: "/tmp/x/cal.dat" comes back as "other". The
    // std::string makes this a comparison of text, not of addresses.
    if (p.o.file != nullptr)
        p.o.file = p.o.file == std::string("vorlencal.dat") ? "vorlencal.dat" : "other";
    return p;
}

TEST(Options, AcceptedForms)
{
    Parsed p = parse({"--volts", "230", "--watts", "1000"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.o.volts, 230);
    EXPECT_EQ(p.o.watts, 1000);
    // Zero means not given. It cannot be mistaken for a value, because the parser refuses 0 for a
    // load.
    EXPECT_EQ(p.o.amps, 0);
    EXPECT_EQ(p.o.blocks, 20);
    // One sum checks that all three flags are off, as each is 0 or 1.
    EXPECT_EQ(p.o.manual + p.o.rev + p.o.dry_run, 0);
    EXPECT_STREQ(p.o.file, "vorlencal.dat");

    p = parse({"--amps=4.35", "--volts=229.5", "--blocks", "1000", "--man", "--rev",
               "--file", "/tmp/x/cal.dat", "--dry-run"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    // 4.35 has no exact binary form, so equality holds only if the parser arrives at the same
    // nearest double as the compiler. A detour through float would fail here.
    EXPECT_EQ(p.o.amps, 4.35);
    EXPECT_EQ(p.o.volts, 229.5);
    // The largest count accepted; 1001 is among the refusals.
    EXPECT_EQ(p.o.blocks, 1000);
    EXPECT_EQ(p.o.manual, 1);
    EXPECT_EQ(p.o.rev, 1);
    EXPECT_EQ(p.o.dry_run, 1);
    EXPECT_STREQ(p.o.file, "other");

    // Unique abbreviations, as getopt_long takes them; the least block count.
    p = parse({"--vol", "230", "--am", "1e-3", "--blo", "1"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    // Exponents are accepted as such: 1e7 is refused further down for its size, not its notation.
    EXPECT_EQ(p.o.amps, 1e-3);
    EXPECT_EQ(p.o.blocks, 1);

    // No load is given, yet nothing is reported missing: help, version and listing are settled
    // before the check for required options.
    EXPECT_EQ(parse({"--help"}).status, OPTS_HELP);
    // -h does not end the parsing. The bad voltage after it is still found, and a refusal outranks
    // help.
    EXPECT_EQ(parse({"-h", "--volts", "x"}).status, OPTS_BAD);
    EXPECT_EQ(parse({"-h"}).status, OPTS_HELP);
    EXPECT_EQ(parse({"--version"}).status, OPTS_VERSION);
    // Help wins over version even when it comes second.
    EXPECT_EQ(parse({"--version", "--help"}).status, OPTS_HELP);

    // The card, the check and the listing.
    p = parse({"--check", "--seconds", "3", "--device", "plughw:CARD=Device,DEV=0", "--mixer",
               "hw:Device"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.o.check, 1);
    EXPECT_EQ(p.o.seconds, 3);
    EXPECT_EQ(p.device, "plughw:CARD=Device,DEV=0");
    EXPECT_EQ(p.mixer, "hw:Device");
    p = parse({"--check"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    // Zero again means not given, since --seconds itself starts at 1.
    EXPECT_EQ(p.o.seconds, 0);
    EXPECT_EQ(p.device, "default");
    EXPECT_EQ(p.mixer, "(null)");
    EXPECT_EQ(parse({"--list-devices"}).status, OPTS_LIST);
    EXPECT_EQ(parse({"--list-devices", "--help"}).status, OPTS_HELP);
    // p still holds the bare --check line, as the two listing calls above used temporaries.
    EXPECT_EQ(p.circuits, "(null)");
    // device reads "default" here as well, so only this flag tells a defaulted device from one the
    // user named.
    EXPECT_EQ(p.o.device_set, 0);
}

TEST(Options, CircuitsForms)
{
    Parsed p = parse({"--circuits", "house.toml", "--circuit", "kitchen", "--volts", "230",
                      "--watts", "2000", "--device", "hw:2", "--blocks", "5", "--dry-run"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.circuits, "house.toml");
    EXPECT_EQ(p.circuit, "kitchen");
    EXPECT_EQ(p.voltage, "(null)");
    EXPECT_EQ(p.o.volts, 230);
    EXPECT_EQ(p.o.watts, 2000);
    EXPECT_EQ(p.o.device_set, 1);
    EXPECT_EQ(p.device, "hw:2");

    // --voltage beside --volts: "--vol" is still --volts, "--volta" --voltage.
    p = parse({"--circuits=h", "--volta", "L1", "--vol", "231.5"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.voltage, "L1");
    // "--vol" begins both --voltage and --volts, which getopt_long would normally call ambiguous,
    // so the parser has to settle it. Checking both fields shows that neither value landed in the
    // other's place.
    EXPECT_EQ(p.o.volts, 231.5);
    EXPECT_EQ(p.circuit, "(null)");
    // --circuits comes last here: whether options belong together must be judged once the whole
    // line is read, not as each one turns up.
    p = parse({"--voltage=L2", "--volts=230", "--circuits", "h"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.voltage, "L2");

    p = parse({"--check", "--circuits", "h", "--seconds", "2"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.o.check, 1);
    EXPECT_EQ(p.circuits, "h");

    // The zero step: the stereo probe's (with the mixer's options) or a circuits file's.
    p = parse({"--zero", "--file", "cal.dat", "--man", "--dry-run"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.o.zero, 1);
    EXPECT_EQ(p.o.dry_run, 1);
    // --device may go with --circuits, while --file, --mixer, --man and --rev may not, as the
    // refusals show.
    p = parse({"--zero", "--circuits", "h", "--device", "hw:2"});
    ASSERT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.o.zero, 1);
    EXPECT_EQ(p.circuits, "h");
}

// A refused line, without the program name, and its complete message. There is no status field
// because every row expects OPTS_BAD.
struct Bad {
    std::vector<std::string> args;
    std::string err;
};

TEST(Options, RefusalsSayWhy)
{
    // Rows that break several rules fix which is reported first: an empty line lacks voltage and
    // load but names --volts, and "--seconds 3" alone complains of --check before the missing
    // voltage. "-man" is read as the short options m, a, n, so the message names -m. After "--"
    // even --rev is a plain argument. The twenty-digit block count overflows a 64-bit integer and
    // must be quoted as typed, not clamped. The 128-letter device makes a message of 170
    // characters, which still fits parse()'s 256-byte buffer whole.
    const Bad cases[] = {
        {{}, "--volts is missing: give the mains voltage"},
        {{"--watts", "1000"}, "--volts is missing: give the mains voltage"},
        {{"--volts", "230"}, "--watts or --amps is missing: give the load's power or current"},
        {{"--volts", "230", "--watts", "1000", "--amps", "4"},
         "give either --watts or --amps, not both"},
        {{"--volts", "0", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not '0'"},
        {{"--volts", "-230", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not '-230'"},
        {{"--volts", "230", "--watts", "1e7"},
         "--watts needs a positive number up to 1000000, not '1e7'"},
        {{"--volts", "230V", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not '230V'"},
        {{"--volts", "nan", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not 'nan'"},
        {{"--volts", "inf", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not 'inf'"},
        {{"--volts", "", "--watts", "1000"},
         "--volts needs a positive number up to 1000000, not ''"},
        {{"--volts", "230", "--amps", "-0"},
         "--amps needs a positive number up to 1000000, not '-0'"},
        {{"--volts", "230", "--volts", "231", "--watts", "1"}, "--volts is given twice"},
        {{"--volts", "230", "--watts", "1", "--blocks", "0"},
         "--blocks needs a whole number from 1 to 1000, not '0'"},
        {{"--volts", "230", "--watts", "1", "--blocks", "1001"},
         "--blocks needs a whole number from 1 to 1000, not '1001'"},
        {{"--volts", "230", "--watts", "1", "--blocks", "2.5"},
         "--blocks needs a whole number from 1 to 1000, not '2.5'"},
        {{"--volts", "230", "--watts", "1", "--blocks", "99999999999999999999"},
         "--blocks needs a whole number from 1 to 1000, not '99999999999999999999'"},
        {{"--volts", "230", "--watts", "1", "--file", ""}, "--file needs a path"},
        {{"--volts", "230", "--watts"}, "option '--watts' needs a value"},
        {{"--volts", "230", "--watts", "1", "--colour"}, "unknown option '--colour'"},
        {{"--volts", "230", "--watts", "1", "-man"}, "unknown option '-m'"},
        {{"--volts", "230", "--watts", "1", "-hx"}, "unknown option '-x'"},
        {{"--volts", "230", "--watts", "1", "--man=1"}, "option '--man' takes no value"},
        {{"--volts", "230", "--watts", "1", "--device", "hw:1 0"},
         "--device needs an ALSA device name, not 'hw:1 0'"},
        {{"--volts", "230", "--watts", "1", "--mixer", ""},
         "--mixer needs an ALSA mixer name, not ''"},
        {{"--volts", "230", "--watts", "1", "--device", std::string(128, 'a')},
         "--device needs an ALSA device name, not '" + std::string(128, 'a') + "'"},
        {{"--check", "--seconds", "0"}, "--seconds needs a whole number from 1 to 86400, not '0'"},
        {{"--check", "--seconds", "86401"},
         "--seconds needs a whole number from 1 to 86400, not '86401'"},
        {{"--seconds", "3"}, "--seconds goes with --check"},
        {{"--check", "--volts", "230"}, "--check measures levels only: give no load and no --dry-run"},
        {{"--check", "--dry-run"}, "--check measures levels only: give no load and no --dry-run"},
        {{"--volts", "230", "--watts", "1", "kettle"}, "unexpected argument 'kettle'"},
        {{"--volts", "230", "--watts", "1", "--", "--rev"}, "unexpected argument '--rev'"},
        {{"--circuit", "k", "--volts", "230", "--watts", "1"}, "--circuit goes with --circuits FILE"},
        {{"--voltage", "L1", "--volts", "230"}, "--voltage goes with --circuits FILE"},
        {{"--circuits", "h", "--volts", "230", "--watts", "1"},
         "--circuits needs --circuit NAME, --voltage NAME or --check"},
        {{"--circuits", "h", "--circuit", "k", "--voltage", "L1", "--volts", "230"},
         "give either --circuit or --voltage, not both"},
        {{"--circuits", "h", "--circuit", "k", "--watts", "1"},
         "--volts is missing: give the mains voltage"},
        {{"--circuits", "h", "--circuit", "k", "--volts", "230"},
         "--watts or --amps is missing: give the load's power or current"},
        {{"--circuits", "h", "--voltage", "L1", "--volts", "230", "--amps", "2"},
         "--voltage needs the voltage only: give no --watts or --amps"},
        {{"--circuits", "h", "--voltage", "L1"}, "--volts is missing: give the mains voltage"},
        {{"--circuits", "h", "--circuit", "k", "--volts", "230", "--amps", "1", "--file", "c"},
         "--file, --mixer, --man and --rev go with the calibration file, not --circuits"},
        {{"--zero", "--volts", "230"},
         "--zero measures with no current flowing: give no --check, circuit, voltage or load"},
        {{"--zero", "--check"},
         "--zero measures with no current flowing: give no --check, circuit, voltage or load"},
        {{"--zero", "--circuits", "h", "--circuit", "k"},
         "--zero measures with no current flowing: give no --check, circuit, voltage or load"},
        {{"--zero", "--circuits", "h", "--rev"},
         "--file, --mixer, --man and --rev go with the calibration file, not --circuits"},
        {{"--check", "--circuits", "h", "--man"},
         "--file, --mixer, --man and --rev go with the calibration file, not --circuits"},
        {{"--check", "--circuits", "h", "--circuit", "k"},
         "--check measures levels only: give no circuit, voltage or load and no --dry-run"},
        {{"--circuits", "", "--check"}, "--circuits needs a path"},
        {{"--circuits", "h", "--circuit", "", "--volts", "1", "--amps", "1"},
         "--circuit needs a name"},
        {{"--circuits", "h", "--voltage", "a", "--voltage", "b", "--volts", "1"},
         "--voltage is given twice"},
        {{"--circ", "h", "--check"}, "unknown option '--circ'"},
    };
    for (const Bad &c : cases) {
        std::string shown;
        // Brackets keep empty arguments and inner spaces visible in a failure: "--volts" with an
        // empty value shows as " [--volts] []".
        for (const auto &a : c.args)
            shown += " [" + a + "]";
        Parsed p = parse(c.args);
        // EXPECT, not ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(p.status, OPTS_BAD) << shown;
        EXPECT_EQ(p.err, c.err) << shown;
    }
}

// Each call starts afresh: an earlier call's getopt state must not leak
// into the next one.
TEST(Options, CallsAreIndependent)
{
    // Stopping at x leaves getopt's optind at 6, the end of this six-entry argv. Without a restart
    // the next call, with five entries, would start past its end, see no options and report
    // --volts missing.
    EXPECT_EQ(parse({"--volts", "230", "--watts", "1", "-hx"}).status, OPTS_BAD);
    Parsed p = parse({"--volts", "230", "--watts", "1"});
    EXPECT_EQ(p.status, OPTS_RUN) << p.err;
    // The same line once more, now after a success: a call that read everything also leaves optind
    // at the end, so the restart cannot be tied to refusals.
    p = parse({"--volts", "230", "--watts", "1"});
    EXPECT_EQ(p.status, OPTS_RUN) << p.err;
    EXPECT_EQ(p.o.blocks, 20);
}

} // namespace
