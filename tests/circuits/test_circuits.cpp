// The circuits file reader: broken files each with their line and reason,
// good files read into the struct as the meter uses it, and the phase
// correction's conversion to samples.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "circuits.h"
#include "zerofile.h"
#include "tmpdir.h"

namespace {

// A house: one measured phase, two derived, a single-phase and a
// three-phase circuit.
const char *const house = R"(# the house
device = "hw:CARD=U8"
data = "/var/lib/tarnoke"
mains_hz = 50

[[voltage]]
name = "L1"
channel = 1
factor = 330.5
phase = 1.25

[[voltage]]
name = "L2"
from = "L1"
shift = -120

[[voltage]]
name = "L3"
from = "L1"
shift = 120

[[circuit]]
name = "heatpump"
channels = [2, 3, 4]
voltages = ["L1", "L2", "L3"]
factor = [100.0, 101, 99.5]
phase = 4.5
rating = 100

[[circuit]]
name = "solar-1"
channel = 8
voltage = "L1"
factor = 50
reverse = true
mains = false
)";

TEST(CircuitsFile, ReadsAHouse)
{
    circuits_conf c;
    std::string err;
    ASSERT_EQ(parse_circuits(house, "house.toml", 8, &c, &err), 0) << err;
    EXPECT_EQ(c.path, "house.toml");
    EXPECT_EQ(c.device, "hw:CARD=U8");
    EXPECT_EQ(c.data, "/var/lib/tarnoke");
    EXPECT_EQ(c.mains_hz, 50);
    EXPECT_EQ(c.max_channel, 7);
    ASSERT_EQ(c.voltages.size(), 3u);
    EXPECT_EQ(c.voltages[0].name, "L1");
    EXPECT_EQ(c.voltages[0].channel, 0);
    EXPECT_EQ(c.voltages[0].factor, 330.5);
    EXPECT_EQ(c.voltages[0].phase, 1.25);
    EXPECT_EQ(c.voltages[0].from, -1);
    EXPECT_EQ(c.voltages[0].line, 6);
    // A derived phase: no channel, the measured one's factor and phase.
    EXPECT_EQ(c.voltages[1].name, "L2");
    EXPECT_EQ(c.voltages[1].channel, -1);
    EXPECT_EQ(c.voltages[1].from, 0);
    EXPECT_EQ(c.voltages[1].shift, -120);
    EXPECT_EQ(c.voltages[1].factor, 330.5);
    EXPECT_EQ(c.voltages[1].phase, 1.25);
    EXPECT_EQ(c.voltages[2].shift, 120);
    EXPECT_EQ(c.voltages[2].line, 17);

    ASSERT_EQ(c.circuits.size(), 2u);
    const circ_circuit &hp = c.circuits[0];
    EXPECT_EQ(hp.name, "heatpump");
    EXPECT_EQ(hp.line, 22);
    EXPECT_EQ(hp.rating, 100);
    EXPECT_FALSE(hp.reverse);
    EXPECT_FALSE(hp.mains);
    ASSERT_EQ(hp.inputs.size(), 3u);
    const double f[] = {100.0, 101, 99.5};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(hp.inputs[k].channel, k + 1);
        EXPECT_EQ(hp.inputs[k].voltage, k);
        EXPECT_EQ(hp.inputs[k].factor, f[k]);
        EXPECT_EQ(hp.inputs[k].phase, 4.5);   // one value for every channel
    }
    // reverse folded into the factor's sign; written as given.
    const circ_circuit &pv = c.circuits[1];
    EXPECT_EQ(pv.name, "solar-1");
    EXPECT_TRUE(pv.reverse);
    ASSERT_EQ(pv.inputs.size(), 1u);
    EXPECT_EQ(pv.inputs[0].channel, 7);
    EXPECT_EQ(pv.inputs[0].voltage, 0);
    EXPECT_EQ(pv.inputs[0].factor, -50);
    EXPECT_EQ(pv.inputs[0].phase, 0);
    EXPECT_EQ(pv.rating, 0);
}

TEST(CircuitsFile, DefaultsAndOrder)
{
    // Circuits before voltages, no optional key, channel count unknown (0).
    const char *text = "[[circuit]]\nname = \"a\"\nchannel = 32\nvoltage = \"V\"\nfactor = 1e2\n"
                       "mains = true\n\n[[voltage]]\nname = \"V\"\nchannel = 3\nfactor = 300\n";
    circuits_conf c;
    std::string err;
    ASSERT_EQ(parse_circuits(text, "x", 0, &c, &err), 0) << err;
    EXPECT_EQ(c.device, "");
    EXPECT_EQ(c.data, "");
    EXPECT_EQ(c.mains_hz, 50);
    EXPECT_EQ(c.max_channel, 31);
    EXPECT_EQ(c.voltages[0].phase, 0);
    EXPECT_EQ(c.circuits[0].inputs[0].factor, 100);
    EXPECT_EQ(c.circuits[0].inputs[0].voltage, 0);
    EXPECT_TRUE(c.circuits[0].mains);
    EXPECT_EQ(c.circuits[0].line, 1);

    // mains_hz 60; a single voltage for three channels.
    const char *sixty = "mains_hz = 60\n[[voltage]]\nname=\"V\"\nchannel=1\nfactor=1\n"
                        "[[circuit]]\nname=\"c\"\nchannels=[2,3]\nvoltage=\"V\"\nfactor=[1,2]\n"
                        "phase=[-1.5, 2]\n";
    ASSERT_EQ(parse_circuits(sixty, "x", 4, &c, &err), 0) << err;
    EXPECT_EQ(c.mains_hz, 60);
    EXPECT_EQ(c.circuits[0].inputs[1].voltage, 0);
    EXPECT_EQ(c.circuits[0].inputs[0].phase, -1.5);
    EXPECT_EQ(c.circuits[0].inputs[1].phase, 2);
}

struct broken {
    const char *what;
    const char *text;
    int channels;
    const char *message;   // exactly as given, after "f.toml:"
};

// The smallest good file, for faults to be added after it.
#define V1 "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = 330\n"
#define C1 "[[circuit]]\nname = \"k\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n"

const broken cases[] = {
    {"TOML syntax", V1 "phase = 3.x\n", 8,
     "5: error while parsing floating-point: expected decimal digit, saw 'x'"},
    {"a key given twice", V1 "factor = 2\n", 8, nullptr},
    {"unknown top-level key", "devcie = \"hw:1\"\n" V1 C1, 8, "1: unknown key 'devcie'"},
    {"unknown key in a voltage", V1 "phse = 2\n" C1, 8, "5: unknown key 'phse' in [[voltage]]"},
    {"the first unknown key of two", V1 C1 "zeta = 1\nalpha = 2\n", 8,
     "10: unknown key 'zeta' in [[circuit]]"},
    {"wrong type: channel as a string", "[[voltage]]\nname = \"L1\"\nchannel = \"1\"\nfactor = 1\n" C1,
     8, "3: channel must be a whole number"},
    {"wrong type: channel not whole", "[[voltage]]\nname = \"L1\"\nchannel = 1.0\nfactor = 1\n" C1,
     8, "3: channel must be a whole number"},
    {"wrong type: factor a string", "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = \"330\"\n" C1,
     8, "4: factor must be a number"},
    {"wrong type: reverse", V1 C1 "reverse = 1\n", 8, "10: reverse must be true or false"},
    {"wrong type: name", "[[voltage]]\nname = 1\nchannel = 1\nfactor = 1\n" C1, 8,
     "2: name must be a string in quotes"},
    {"wrong type: device", "device = 3\n" V1 C1, 8, "1: device must be a string in quotes"},
    {"voltage not as tables", "[voltage]\nname = \"L1\"\n" C1, 8,
     "1: voltage must be given as [[voltage]] tables"},
    {"channel 0", V1 "[[circuit]]\nname = \"k\"\nchannel = 0\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "7: channel must be from 1 to 8"},
    {"channel beyond the card", V1 "[[circuit]]\nname = \"k\"\nchannel = 5\nvoltage = \"L1\"\nfactor = 20\n",
     4, "7: channel 5 is beyond the card's 4 channels (1 to 4)"},
    {"channel in a list beyond the card",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [2,\n  9]\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "8: channel 9 is beyond the card's 8 channels (1 to 8)"},
    {"channel beyond 32", V1 "[[circuit]]\nname = \"k\"\nchannel = 33\nvoltage = \"L1\"\nfactor = 20\n",
     0, "7: channel must be from 1 to 32"},
    {"voltage not defined", V1 "[[circuit]]\nname = \"k\"\nchannel = 2\nvoltage = \"L2\"\nfactor = 20\n",
     8, "8: voltage 'L2' is not defined"},
    {"derived from a derived one", V1 "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\nshift = 120\n"
     "[[voltage]]\nname = \"L3\"\nfrom = \"L2\"\nshift = -120\n" C1, 8,
     "11: voltage 'L2' is itself derived: derive from a measured one"},
    {"derived from a missing one", V1 "[[voltage]]\nname = \"L2\"\nfrom = \"L9\"\nshift = 120\n" C1, 8,
     "7: voltage 'L9' is not defined above"},
    {"derived with a channel", V1 "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\nchannel = 3\nshift = 120\n" C1,
     8, "8: channel does not go with from: voltage 'L2' is derived from another"},
    {"derived without shift", V1 "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\n" C1, 8,
     "5: voltage 'L2' has from but no shift (120 or -120)"},
    {"shift of 90", V1 "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\nshift = 90\n" C1, 8,
     "8: shift must be 120 or -120"},
    {"shift without from", V1 "shift = 120\n" C1, 8, "5: shift goes only with from"},
    {"duplicate voltage", V1 "[[voltage]]\nname = \"L1\"\nchannel = 3\nfactor = 330\n" C1, 8,
     "6: voltage 'L1' is defined twice"},
    {"duplicate circuit", V1 C1 "[[circuit]]\nname = \"k\"\nchannel = 3\nvoltage = \"L1\"\nfactor = 20\n",
     8, "11: circuit 'k' is defined twice"},
    {"NaN factor", "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = nan\n" C1, 8,
     "4: factor must be a finite number"},
    {"inf factor", V1 "[[circuit]]\nname = \"k\"\nchannel = 2\nvoltage = \"L1\"\nfactor = -inf\n", 8,
     "9: factor must be a finite number"},
    {"factor 0", "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = 0\n" C1, 8,
     "4: factor must be greater than 0"},
    {"negative factor in a list",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [2, 3]\nvoltage = \"L1\"\nfactor = [20, -20]\n", 8,
     "9: factor must be greater than 0"},
    {"phase too large", V1 C1 "phase = 90\n", 8, "10: phase must be from -45 to 45 degrees"},
    {"rating 0", V1 C1 "rating = 0\n", 8, "10: rating must be greater than 0"},
    {"start 0", V1 C1 "start = 0\n", 8, "10: start must be greater than 0"},
    {"a pickup of a fifth", V1 C1 "pickup = 0.2\n", 8, "10: pickup must be from -0.1 to 0.1"},
    {"a pickup_q not a number", V1 C1 "pickup_q = \"x\"\n", 8, "10: pickup_q must be a number"},
    {"a negative noise", V1 C1 "noise = -1e-5\n", 8, "10: noise must be 0 or more"},
    {"noises and channels of different lengths", V1 C1 "noise = [1e-5, 2e-5]\n", 8,
     "10: noise has 2 values for 1 channels"},
    {"mains_hz 55", "mains_hz = 55\n" V1 C1, 8, "1: mains_hz must be 50 or 60"},
    {"factors and channels of different lengths",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [2, 3]\nvoltage = \"L1\"\nfactor = [20, 20, 20]\n",
     8, "9: factor has 3 values for 2 channels"},
    {"voltages and channels of different lengths",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [2, 3]\nvoltages = [\"L1\"]\nfactor = 20\n", 8,
     "8: voltages has 1 values for 2 channels"},
    {"phases and channels of different lengths", V1 C1 "phase = [1, 2]\n", 8,
     "10: phase has 2 values for 1 channels"},
    {"no channel", V1 "[[circuit]]\nname = \"k\"\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "5: circuit 'k' has no channel"},
    {"an empty channel list", V1 "[[circuit]]\nname = \"k\"\nchannels = []\nvoltage = \"L1\"\nfactor = 20\n",
     8, "7: channels is empty"},
    {"channel and channels", V1 C1 "channels = [3]\n", 8, "10: give channel or channels, not both"},
    {"two circuits on a channel", V1 C1 "[[circuit]]\nname = \"m\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n",
     8, "12: channel 2 is already circuit 'k'"},
    {"a circuit on the voltage's channel",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [3, 1]\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "7: channel 1 is already voltage 'L1'"},
    {"a channel twice in one circuit",
     V1 "[[circuit]]\nname = \"k\"\nchannels = [3, 3]\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "7: channel 3 is already circuit 'k'"},
    {"a name with a slash", V1 "[[circuit]]\nname = \"../x\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n",
     8, "6: name '../x' must be 1 to 32 letters, digits, '_' or '-'"},
    {"a name with a space", V1 "[[circuit]]\nname = \"a b\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n",
     8, "6: name 'a b' must be 1 to 32 letters, digits, '_' or '-'"},
    {"an MQTT wildcard", "[[voltage]]\nname = \"L+\"\nchannel = 1\nfactor = 1\n", 8,
     "2: name 'L+' must be 1 to 32 letters, digits, '_' or '-'"},
    {"an empty name", V1 "[[circuit]]\nname = \"\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "6: name '' must be 1 to 32 letters, digits, '_' or '-'"},
    {"a name of 33", V1 "[[circuit]]\nname = \"abcdefghijabcdefghijabcdefghijabc\"\nchannel = 2\n"
     "voltage = \"L1\"\nfactor = 20\n", 8,
     "6: name 'abcdefghijabcdefghijabcdefghijabc' must be 1 to 32 letters, digits, '_' or '-'"},
    {"a circuit without a name", V1 "[[circuit]]\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "5: [[circuit]] without a name"},
    {"a voltage without a factor", "[[voltage]]\nname = \"L1\"\nchannel = 1\n" C1, 8,
     "1: voltage 'L1' has no factor"},
    {"no voltage", C1, 8, "4: voltage 'L1' is not defined"},
    {"a circuit named as the events' file",
     V1 "[[circuit]]\nname = \"events\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "6: name 'events' is the logger's own (its power-quality log's events.csv and MQTT topic); "
     "call the circuit otherwise"},
    {"a circuit named as the quality file, in capitals",
     V1 "[[circuit]]\nname = \"Quality\"\nchannel = 2\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "6: name 'Quality' is the logger's own (its power-quality log's quality.csv and MQTT topic); "
     "call the circuit otherwise"},
    {"circuits that differ in case only",
     V1 C1 "[[circuit]]\nname = \"K\"\nchannel = 3\nvoltage = \"L1\"\nfactor = 20\n", 8,
     "11: circuits 'k' and 'K' differ only in case: their files would be one on a FAT card"},
    {"a NUL in the device", "device = \"hw:1\\u0000,0\"\n" V1 C1, 8,
     "1: device holds a NUL (\\u0000)"},
    {"a NUL in the data folder", "data = \"/var/lib\\u0000x\"\n" V1 C1, 8,
     "1: data holds a NUL (\\u0000)"},
    {"nested nine deep", V1 C1 "phase = [[[[[[[[[1]]]]]]]]]\n", 8, "10: nested more than 8 deep"},
    {"nested nine deep over lines", V1 C1 "phase = [[[[\n[[[[\n[1]]]]]]]]]\n", 8,
     "12: nested more than 8 deep"},
    {"a dotted key of nine parts", "a.b.c.d.e.f.g.h.i = 1\n" V1 C1, 8,
     "1: a key of more than 8 dotted parts"},
    {"a table header of nine parts", V1 C1 "[a.b.\"c\".d.e.f.g.h.i]\n", 8,
     "10: a key of more than 8 dotted parts"},
    {"a dotted key in an inline table", V1 C1 "x = {a = 1.5, b.c.d.e.f.g.h.i.j = 2}\n", 8,
     "10: a key of more than 8 dotted parts"},
    {"no circuit", V1, 8, "1: no [[circuit]]: nothing to measure"},
    {"an empty file", "", 8, "1: no [[voltage]]: a circuit needs a voltage to pair with"},
};

// The zero step's keys, one value or one per channel, and the starting
// current they give with the circuit's start and rating.
TEST(CircuitsFile, TheZeroStepsKeys)
{
    const char *text = "[[voltage]]\nname=\"V\"\nchannel=1\nfactor=300\n"
                       "[[circuit]]\nname=\"a\"\nchannels=[2,3]\nvoltage=\"V\"\nfactor=[100,50]\n"
                       "pickup=[3.1e-4, -2e-5]\npickup_q=1e-6\nnoise=[3e-5, 0]\nrating=100\n"
                       "[[circuit]]\nname=\"b\"\nchannel=4\nvoltage=\"V\"\nfactor=20\nstart=0.5\n";
    circuits_conf c;
    std::string err;
    ASSERT_EQ(parse_circuits(text, "x", 4, &c, &err), 0) << err;
    const circ_circuit &a = c.circuits[0];
    EXPECT_EQ(a.inputs[0].pickup, 3.1e-4);
    EXPECT_EQ(a.inputs[1].pickup, -2e-5);
    EXPECT_EQ(a.inputs[0].pickup_q, 1e-6);
    EXPECT_EQ(a.inputs[1].pickup_q, 1e-6);
    EXPECT_EQ(a.inputs[0].noise, 3e-5);
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(c.circuits[1].start, 0.5);
    EXPECT_EQ(c.circuits[1].inputs[0].pickup, 0);
    // Four times the floor; without one 0.02 % of the rating; without
    // that a ten-thousandth of a full-scale sine; a given start over all.
    EXPECT_DOUBLE_EQ(starting_current(a.start, a.inputs[0].noise, a.inputs[0].factor, a.rating),
                     4 * 3e-5 * 100);
    EXPECT_DOUBLE_EQ(starting_current(a.start, a.inputs[1].noise, a.inputs[1].factor, a.rating),
                     0.02);
    EXPECT_DOUBLE_EQ(starting_current(0, 0, -20, 0), 1e-4 * 20 / std::sqrt(2.0));
    EXPECT_EQ(starting_current(0.5, 3e-5, 20, 100), 0.5);
    // 0.4 % of a tenth of the rating registers: the default is under it.
    EXPECT_LT(starting_current(0, 0, 202, 100), 0.004 * 10);
}

// The stereo probe's zero file beside the calibration file: it reads back
// what it was written with, and a mistake is told with its line.
TEST(ZeroFile, ReadsBackAndTellsItsMistakes)
{
    EXPECT_EQ(zero_path("vorlencal.dat"), "vorlenzero.dat");
    EXPECT_EQ(zero_path("/etc/tarnoke/cal.dat"), "/etc/tarnoke/vorlenzero.dat");
    zero_values z, back;
    z.pickup = 3.162278e-4;
    z.pickup_q = -1.1e-5;
    z.noise = 3.05e-5;
    std::string err;
    ASSERT_EQ(parse_zero(zero_text(z), &back, &err), 0) << err;
    EXPECT_EQ(back.pickup, z.pickup);
    EXPECT_EQ(back.pickup_q, z.pickup_q);
    EXPECT_EQ(back.noise, z.noise);
    EXPECT_EQ(zero_text(z).rfind("# ", 0), 0u) << "it says what it is";
    ASSERT_EQ(parse_zero("# none\n\n  pickup = 1e-4  # a comment\r\n", &back, &err), 0) << err;
    EXPECT_EQ(back.pickup, 1e-4);
    EXPECT_EQ(back.noise, 0);
    const struct {
        const char *text, *err;
    } bad[] = {
        {"pickup = 1e-4\ncolour = 3\n", "2: unknown key 'colour'"},
        {"pickup = x\n", "1: pickup must be a number from -0.1 to 0.1"},
        {"pickup = 0.5\n", "1: pickup must be a number from -0.1 to 0.1"},
        {"noise = -1e-5\n", "1: noise must be a number from 0 to 0.1"},
        {"noise =\n", "1: noise must be a number from 0 to 0.1"},
        {"pickup_q = nan\n", "1: pickup_q must be a number from -0.1 to 0.1"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(parse_zero(b.text, &back, &err), -1) << b.text;
        EXPECT_EQ(err, b.err) << b.text;
    }
}

TEST(CircuitsFile, BrokenFilesGiveTheLineAndTheReason)
{
    for (const broken &b : cases) {
        circuits_conf c;
        std::string err;
        EXPECT_EQ(parse_circuits(b.text, "f.toml", b.channels, &c, &err), -1) << b.what;
        if (b.message != nullptr)
            EXPECT_EQ(err, std::string("f.toml:") + b.message) << b.what;
        else
            EXPECT_EQ(err.rfind("f.toml:5: ", 0), 0u) << b.what << ": " << err;
        // Nothing half read is handed out.
        EXPECT_TRUE(c.voltages.empty() && c.circuits.empty()) << b.what;
        EXPECT_EQ(c.path, "f.toml");
    }
}

// What the TOML library is never given: a line it would recurse on
// without end, a table of keys without end; and what a message never
// echoes whole. The rest of a file is not held to them.
TEST(CircuitsFile, BoundsHoldBeforeTheTomlLibraryReads)
{
    std::string key = "a";
    while (key.size() < 62000)
        key += ".a";    // some 31,000 parts
    std::string keys;
    for (int k = 0; k < 129; k++)
        keys += "k" + std::to_string(k) + " = 1\n";
    std::string longname = "name = \"\"\"";
    for (int k = 0; k < 1000; k++)
        longname += std::string(1000, 'n') + "\\\n";
    longname += "\"\"\"\n";
    const struct {
        const char *what;
        std::string text, message;
    } cases[] = {
        {"a 62 kB dotted key", V1 + key + " = 1\n" C1,
         "f.toml:5: a line of " + std::to_string(key.size() + 4) +
             " bytes, over the 1024 a circuits file's line may have"},
        {"a 62 kB table header", V1 C1 "[" + key + "]\n",
         "f.toml:10: a line of " + std::to_string(key.size() + 2) +
             " bytes, over the 1024 a circuits file's line may have"},
        {"129 keys in a table", std::string(V1 C1) + keys,
         "f.toml:134: more than 128 keys in one table"},
        {"a name of a megabyte",
         V1 "[[circuit]]\n" + longname + "channel = 2\nvoltage = \"L1\"\nfactor = 20\n",
         "f.toml:6: name '" + std::string(40, 'n') +
             "...' (1000000 bytes) must be 1 to 32 letters, digits, '_' or '-'"},
    };
    for (const auto &b : cases) {
        circuits_conf c;
        std::string err;
        EXPECT_EQ(parse_circuits(b.text, "f.toml", 8, &c, &err), -1) << b.what;
        EXPECT_EQ(err, b.message) << b.what;
    }
    // Dots, brackets and hashes in strings and comments count for nothing.
    std::string good = "device = \"a.b.c.d.e.f.g.h.i.j[[[[[[[[[[\"  # k.l.m.n.o.p.q.r.s.t [[[[[[[[[[\n"
                       "data = '''x.y.z.[[[[[[[[[[\n.a.b.c.d.e.f.g.h.i'''\n" V1
                       "phase = [[[[[[[1]]]]]]] # seven deep: no phase, refused later\n" C1;
    circuits_conf c;
    std::string err;
    EXPECT_EQ(parse_circuits(good, "f.toml", 8, &c, &err), -1);
    EXPECT_EQ(err, "f.toml:8: phase must be a number") << err;
    good.replace(good.find("phase = [[[[[[[1]]]]]]]"), 23, "phase = 1");
    EXPECT_EQ(parse_circuits(good, "f.toml", 8, &c, &err), 0) << err;
    EXPECT_EQ(c.device, "a.b.c.d.e.f.g.h.i.j[[[[[[[[[[");
}

TEST(CircuitsFile, ReadsFromDisk)
{
    TmpDir dir;
    std::string path = dir.path + "/house.toml";
    std::ofstream(path) << house;
    circuits_conf c;
    std::string err;
    ASSERT_EQ(read_circuits(path, 8, &c, &err), 0) << err;
    EXPECT_EQ(c.circuits.size(), 2u);
    EXPECT_EQ(c.path, path);
    // Fewer channels than the file uses: the line of the one beyond.
    EXPECT_EQ(read_circuits(path, 4, &c, &err), -1);
    EXPECT_EQ(err, path + ":32: channel 8 is beyond the card's 4 channels (1 to 4)");

    EXPECT_EQ(read_circuits(dir.path + "/none.toml", 8, &c, &err), -1);
    EXPECT_EQ(err, dir.path + "/none.toml: No such file or directory");
    EXPECT_EQ(read_circuits(dir.path, 8, &c, &err), -1);
    EXPECT_EQ(err, dir.path + ": not a plain file");
}

TEST(CircuitsFile, PhaseAndSamples)
{
    // At 48 kHz a sample is 0.375 degrees of 50 Hz and 0.45 of 60 Hz.
    EXPECT_NEAR(phase_to_samples(0.375, 48000, 50), 1.0, 1e-12);
    EXPECT_NEAR(phase_to_samples(0.45, 48000, 60), 1.0, 1e-12);
    EXPECT_NEAR(samples_to_phase(1.0, 44100, 50), 360.0 * 50 / 44100, 1e-12);
    EXPECT_NEAR(phase_to_samples(-4.5, 96000, 50), -24.0, 1e-12);
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (double s : {-20.0, -2.3, 0.0, 0.01, 7.77})
            EXPECT_NEAR(phase_to_samples(samples_to_phase(s, rate, 50), rate, 50), s, 1e-12);
}

} // namespace
