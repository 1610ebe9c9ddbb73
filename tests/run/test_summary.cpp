// The closing box of a run: mean over all ndata elements and trapezoid
// energy, in the box's exact wording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"

struct SummaryCase {
    const char *what;
    std::vector<float> power;
    int interval;
    const char *text;
};

TEST(RunSummary, BoxTextForReadings)
{
    const SummaryCase cases[] = {
        {"100, 200, 300 W at 3 s", {100, 200, 300}, 3,
         "All Done! |Total energy consumed: 0.0003333 kWh |Average power consumption:    200 W"},
        // One reading: no interval between readings, so no energy.
        {"one reading", {250}, 3,
         "All Done! |Total energy consumed:      0 kWh |Average power consumption:    250 W"},
        // Aborted after two of four: the zeros left take part, and the
        // trapezoid from the last reading down to 0 adds half of it.
        {"aborted after two of four", {100, 200, 0, 0}, 3,
         "All Done! |Total energy consumed: 0.0002083 kWh |Average power consumption:     75 W"},
        {"1 kW for an hour at 3 s", std::vector<float>(1201, 1000.0f), 3,
         "All Done! |Total energy consumed:      1 kWh |Average power consumption:  1e+03 W"},
        {"all zero", {0, 0, 0}, 60,
         "All Done! |Total energy consumed:      0 kWh |Average power consumption:      0 W"},
        {"interval of a minute", {60, 60}, 60,
         "All Done! |Total energy consumed:  0.001 kWh |Average power consumption:     60 W"},
    };
    for (const auto &c : cases) {
        char msg[512];
        run_summary(msg, sizeof msg, c.power.data(), (int)c.power.size(), c.interval);
        EXPECT_EQ(std::string(msg), c.text) << c.what;
    }
}
