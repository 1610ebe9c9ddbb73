// Writing calibrated values into a circuits file: only the values change,
// every comment, blank line and key stays where it was, the form (single
// value or list) follows the file and the values, an absent key lands in
// its own table, and the result reads back with the new values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "circedit.h"
#include "circuits.h"

namespace {

const char *const file = R"(# house, calibrated 2026-01-02
[[voltage]]
name = "L1"      # the adapter on the meter board
channel = 1
factor = 330.5   # V per unit

[[circuit]]   # kitchen ring
name = "kitchen"
channel = 2
voltage = "L1"
factor = 20      # 20 A CT

# the heat pump, three CTs
[[circuit]]
name = "heatpump"
channels = [3,
            4, 5]    # L1 L2 L3
voltage = "L1"
factor = 100
phase = [1.0, 2.0, 3.0]
reverse = true
)";

struct edit_case {
    const char *what;
    const char *kind, *name;
    circ_values v;
    const char *from, *to;    // the one span of the file that changes
};

const edit_case cases[] = {
    {"a single factor stays single, its comment kept", "voltage", "L1", {{331.25}, {}, -1},
     "factor = 330.5   # V per unit", "factor = 331.25   # V per unit"},
    {"an absent phase and reverse added to their own table, before the blank line",
     "circuit", "kitchen", {{20.5}, {3.125}, 1},
     "factor = 20      # 20 A CT\n", "factor = 20.5      # 20 A CT\nphase = 3.125\nreverse = true\n"},
    {"false reverse is not added", "circuit", "kitchen", {{}, {-0.00001}, 0},
     "factor = 20      # 20 A CT\n", "factor = 20      # 20 A CT\nphase = 0.0\n"},
    {"lists stay lists; reverse turned off", "circuit", "heatpump",
     {{}, {1.5, 1.5, 1.5}, 0},
     "phase = [1.0, 2.0, 3.0]\nreverse = true", "phase = [1.5, 1.5, 1.5]\nreverse = false"},
    {"a single value becomes a list when the channels differ", "circuit", "heatpump",
     {{99.5, 100.25, 101}, {}, -1}, "factor = 100\n", "factor = [99.5, 100.25, 101]\n"},
    {"a single value stays single when the channels agree", "circuit", "heatpump",
     {{98.76543219, 98.76543219, 98.76543219}, {}, -1}, "factor = 100\n", "factor = 98.76543\n"},
    {"the zero step's keys added after the last", "circuit", "heatpump",
     {{}, {}, -1, {3.162e-4, 2e-4, 1e-4}, {1.1e-5, 1.1e-5, 1.1e-5}, {3.05e-5, 3e-5, 3e-5}},
     "reverse = true\n",
     "reverse = true\npickup = [0.0003162, 0.0002, 0.0001]\npickup_q = 1.1e-05\n"
     "noise = [3.05e-05, 3e-05, 3e-05]\n"},
};

TEST(CircuitsEdit, OnlyTheValuesChange)
{
    for (const edit_case &c : cases) {
        std::string out, err;
        ASSERT_EQ(edit_circuits(file, "h.toml", c.kind, c.name, c.v, &out, &err), 0)
            << c.what << ": " << err;
        std::string want = file;
        size_t at = want.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        want.replace(at, strlen(c.from), c.to);
        EXPECT_EQ(out, want) << c.what;

        // It reads back, with the new values and every other one as it was.
        circuits_conf before, after;
        std::string e1, e2;
        ASSERT_EQ(parse_circuits(file, "h.toml", 8, &before, &e1), 0) << e1;
        ASSERT_EQ(parse_circuits(out, "h.toml", 8, &after, &e2), 0) << c.what << ": " << e2;
        ASSERT_EQ(after.circuits.size(), 2u);
        if (std::string(c.kind) == "voltage") {
            EXPECT_EQ(after.voltages[0].factor, c.v.factor[0]);
            continue;
        }
        const circ_circuit &cc = after.circuits[std::string(c.name) == "kitchen" ? 0 : 1];
        const circ_circuit &was = before.circuits[std::string(c.name) == "kitchen" ? 0 : 1];
        bool rev = c.v.reverse >= 0 ? c.v.reverse == 1 : was.reverse;
        EXPECT_EQ(cc.reverse, rev) << c.what;
        for (size_t k = 0; k < cc.inputs.size(); k++) {
            double f = c.v.factor.empty() ? fabs(was.inputs[k].factor) : c.v.factor[k];
            EXPECT_NEAR(cc.inputs[k].factor, rev ? -f : f, 1e-6 * f) << c.what;
            double p = c.v.phase.empty() ? was.inputs[k].phase : c.v.phase[k];
            EXPECT_NEAR(cc.inputs[k].phase, p, 5e-5) << c.what;
            if (!c.v.pickup.empty()) {
                EXPECT_EQ(cc.inputs[k].pickup, c.v.pickup[k]) << c.what;
                EXPECT_EQ(cc.inputs[k].pickup_q, c.v.pickup_q[k]) << c.what;
                EXPECT_EQ(cc.inputs[k].noise, c.v.noise[k]) << c.what;
            }
        }
    }
}

TEST(CircuitsEdit, InlineTablesLineEndsAndWideCharacters)
{
    std::string out, err;
    // Inline tables with a name of two-byte characters before the value:
    // columns count code points, the edit must land on the bytes.
    const char *in = "voltage = [{name = \"V\", channel = 1, factor = 1}]\n"
                     "circuit = [{name = \"k\\u00fc\", channel = 2, voltage = \"V\", factor = 2},"
                     " {name = \"b\", comment = \"\xc3\xa4\xc3\xb6\xc3\xbc\", factor = 3}]";
    ASSERT_EQ(edit_circuits(in, "i.toml", "circuit", "b", {{4.5}, {1}, 1}, &out, &err), 0) << err;
    EXPECT_EQ(out, "voltage = [{name = \"V\", channel = 1, factor = 1}]\n"
                   "circuit = [{name = \"k\\u00fc\", channel = 2, voltage = \"V\", factor = 2},"
                   " {name = \"b\", comment = \"\xc3\xa4\xc3\xb6\xc3\xbc\", factor = 4.5, "
                   "phase = 1.0, reverse = true}]");

    // CRLF kept, and a last line without its line end.
    const char *crlf = "[[voltage]]\r\nname = \"V\"\r\nchannel = 1\r\nfactor = 1";
    ASSERT_EQ(edit_circuits(crlf, "c.toml", "voltage", "V", {{2}, {0.5}, -1}, &out, &err), 0)
        << err;
    EXPECT_EQ(out, "[[voltage]]\r\nname = \"V\"\r\nchannel = 1\r\nfactor = 2\r\nphase = 0.5\r\n");
    const char *lf = "[[voltage]]\nname = \"V\"\nchannel = 1\nfactor = 1";
    ASSERT_EQ(edit_circuits(lf, "c.toml", "voltage", "V", {{}, {-0.25}, -1}, &out, &err), 0);
    EXPECT_EQ(out, "[[voltage]]\nname = \"V\"\nchannel = 1\nfactor = 1\nphase = -0.25\n");
}

TEST(CircuitsEdit, AListUnderTheSingularKey)
{
    // The reader takes channel = [..] as channels = [..]: so does the writer.
    const char *in = "[[voltage]]\nname = \"V\"\nchannel = 1\nfactor = 1\n"
                     "[[circuit]]\nname = \"c\"\nchannel = [2, 3]\nvoltage = \"V\"\nfactor = 5\n";
    std::string out, err;
    ASSERT_EQ(edit_circuits(in, "l.toml", "circuit", "c", {{6, 7}, {}, -1}, &out, &err), 0) << err;
    circuits_conf c;
    ASSERT_EQ(parse_circuits(out, "l.toml", 4, &c, &err), 0) << err;
    EXPECT_EQ(c.circuits[0].inputs[1].factor, 7);
}

TEST(CircuitsEdit, Refusals)
{
    std::string out = "untouched", err;
    EXPECT_EQ(edit_circuits(file, "h.toml", "circuit", "garage", {{1}, {}, -1}, &out, &err), -1);
    EXPECT_EQ(err, "h.toml: no [[circuit]] named 'garage'");
    EXPECT_EQ(edit_circuits(file, "h.toml", "voltage", "kitchen", {{1}, {}, -1}, &out, &err), -1);
    EXPECT_EQ(err, "h.toml: no [[voltage]] named 'kitchen'");
    EXPECT_EQ(edit_circuits(file, "h.toml", "circuit", "heatpump", {{1, 2}, {}, -1}, &out, &err),
              -1);
    EXPECT_EQ(err, "h.toml:14: circuit 'heatpump' has 3 channels, not 2");
    const char *derived = "[[voltage]]\nname = \"L1\"\nchannel = 1\nfactor = 1\n"
                          "[[voltage]]\nname = \"L2\"\nfrom = \"L1\"\nshift = 120\n";
    EXPECT_EQ(edit_circuits(derived, "d.toml", "voltage", "L2", {{1}, {}, -1}, &out, &err), -1);
    EXPECT_EQ(err, "d.toml:5: voltage 'L2' is derived: it takes the factor of the one it comes from");
    EXPECT_EQ(edit_circuits("a = [\n", "b.toml", "circuit", "k", {{1}, {}, -1}, &out, &err), -1);
    EXPECT_EQ(err.rfind("b.toml:", 0), 0u) << err;
    EXPECT_EQ(out, "untouched");
}

TEST(CircuitsEdit, Numbers)
{
    EXPECT_EQ(circ_number(330.123456789, false), "330.1235");
    EXPECT_EQ(circ_number(0.000123456789, false), "0.0001234568");
    EXPECT_EQ(circ_number(1e7, false), "1e+07");
    EXPECT_EQ(circ_number(1.23456789e9, false), "1.234568e+09");
    EXPECT_EQ(circ_number(4.5, true), "4.5");
    EXPECT_EQ(circ_number(-0.86254, true), "-0.8625");
    EXPECT_EQ(circ_number(-0.00004, true), "0.0");
    EXPECT_EQ(circ_number(12, true), "12.0");
}

} // namespace
