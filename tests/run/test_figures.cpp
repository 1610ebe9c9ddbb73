// The figures line of the waveform check and the live graph: four
// significant digits without exponents, the power factor to three
// decimals, the frequency to two.
#include <gtest/gtest.h>

#include <string>

#include "figures.h"
#include "reading.h"

TEST(FiguresText, Lines)
{
    struct Case {
        const char *what;
        reading r;
        const char *text;
    };
    const Case cases[] = {
        {"mains load", {352.4f, 230.1f, 1.612f, 370.9f, 0.95f, 50.0f},
         "230.1 V  1.612 A  352.4 W  370.9 VA  PF 0.950  50.00 Hz"},
        {"60 Hz, kilowatts", {2300.0f, 119.8f, 19.2f, 2300.2f, 0.99991f, 59.98f},
         "119.8 V  19.20 A  2300 W  2300 VA  PF 1.000  59.98 Hz"},
        {"tens of kilowatts, no exponent", {12345.0f, 400.0f, 31.0f, 12400.0f, 0.9956f, 50.01f},
         "400.0 V  31.00 A  12345 W  12400 VA  PF 0.996  50.01 Hz"},
        {"standby", {0.01234f, 229.0f, 0.000123f, 0.0282f, 0.4376f, 49.96f},
         "229.0 V  0.000123 A  0.01234 W  0.02820 VA  PF 0.438  49.96 Hz"},
        {"silence: no frequency", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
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
