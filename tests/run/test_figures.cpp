// The figures line of the waveform check and the live graph: four
// significant digits without exponents, the power factor to three
// decimals, the frequency to two; the waveform check's adds both THDs.
#include <gtest/gtest.h>

#include <string>

#include "figures.h"
#include "harmonics.h"
#include "reading.h"

TEST(FiguresText, Lines)
{
    struct Case {
        const char *what;
        reading r;
        const char *text;
    };
    const Case cases[] = {
        {"mains load", {352.4f, 230.1f, 1.612f, 370.9f, 0.95f, 50.0f, 352.4f},
         "230.1 V  1.612 A  352.4 W  370.9 VA  PF 0.950  50.00 Hz"},
        {"60 Hz, kilowatts", {2300.0f, 119.8f, 19.2f, 2300.2f, 0.99991f, 59.98f, 2300.0f},
         "119.8 V  19.20 A  2300 W  2300 VA  PF 1.000  59.98 Hz"},
        {"tens of kilowatts, no exponent",
         {12345.0f, 400.0f, 31.0f, 12400.0f, 0.9956f, 50.01f, 12345.0f},
         "400.0 V  31.00 A  12345 W  12400 VA  PF 0.996  50.01 Hz"},
        {"standby", {0.01234f, 229.0f, 0.000123f, 0.0282f, 0.4376f, 49.96f, 0.01234f},
         "229.0 V  0.000123 A  0.01234 W  0.02820 VA  PF 0.438  49.96 Hz"},
        {"silence: no frequency", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
         "0.0 V  0.0 A  0.0 W  0.0 VA  PF 0.000  -- Hz"},
    };
    for (const Case &c : cases) {
        char buf[128];
        figures_text(buf, sizeof buf, c.r);
        EXPECT_EQ(std::string(buf), c.text) << c.what;
    }
    // A buffer too short is cut, never overrun.
    char small[12];
    figures_text(small, sizeof small, cases[0].r);
    EXPECT_EQ(std::string(small), "230.1 V  1.");
}

// The waveform check's line: the figures, then each channel's THD to one
// decimal, "--" for a channel without a fundamental or a block without a
// whole cycle.
TEST(FiguresText, WithThd)
{
    const reading load{352.4f, 230.1f, 1.612f, 370.9f, 0.95f, 50.0f, 352.4f};
    const char *figs = "230.1 V  1.612 A  352.4 W  370.9 VA  PF 0.950  50.00 Hz";
    auto thd = [](float vfund, float vthd, float ifund, float ithd, int cycles) {
        harmonics h{};
        h.v[0] = vfund;
        h.i[0] = ifund;
        h.vthd = vthd;
        h.ithd = ithd;
        h.cycles = cycles;
        return h;
    };
    struct Case {
        const char *what;
        reading r;
        harmonics h;
        std::string text;
    };
    const Case cases[] = {
        {"LED lamp", load, thd(230.0f, 1.23f, 1.2f, 134.96f, 2),
         std::string(figs) + "  THD V 1.2 % I 135.0 %"},
        {"clean sine", load, thd(230.0f, 0.04f, 1.6f, 0.0f, 2),
         std::string(figs) + "  THD V 0.0 % I 0.0 %"},
        {"no current", load, thd(230.0f, 2.04f, 0.0f, 0.0f, 2),
         std::string(figs) + "  THD V 2.0 % I -- %"},
        {"no whole cycle", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, thd(0, 0, 0, 0, 0),
         "0.0 V  0.0 A  0.0 W  0.0 VA  PF 0.000  -- Hz  THD V -- % I -- %"},
    };
    for (const Case &c : cases) {
        char buf[160];
        figures_thd_text(buf, sizeof buf, c.r, c.h);
        EXPECT_EQ(std::string(buf), c.text) << c.what;
    }
    char small[60];
    figures_thd_text(small, sizeof small, load, cases[0].h);
    EXPECT_EQ(std::string(small), cases[0].text.substr(0, 59));
}
