// The closing box of a run: mean and trapezoid energy over the readings
// taken, in the box's exact wording.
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
        // Aborted after two: the run hands over the two readings taken;
        // one interval between them, no trapezoid down to 0.
        {"two readings of an aborted run", {100, 200}, 3,
         "All Done! |Total energy consumed: 0.000125 kWh |Average power consumption:    150 W"},
        {"1 kW for an hour at 3 s", std::vector<float>(1201, 1000.0f), 3,
         "All Done! |Total energy consumed:      1 kWh |Average power consumption:  1e+03 W"},
        {"all zero", {0, 0, 0}, 60,
         "All Done! |Total energy consumed:      0 kWh |Average power consumption:      0 W"},
        {"interval of a minute", {60, 60}, 60,
         "All Done! |Total energy consumed:  0.001 kWh |Average power consumption:     60 W"},
    };
    // No reading at all (nothing to divide by): zeros, not NaN.
    char none[512];
    run_summary(none, sizeof none, nullptr, 0, 3);
    EXPECT_EQ(std::string(none),
              "All Done! |Total energy consumed:      0 kWh |Average power consumption:      0 W");
    for (const auto &c : cases) {
        char msg[512];
        run_summary(msg, sizeof msg, c.power.data(), (int)c.power.size(), c.interval);
        EXPECT_EQ(std::string(msg), c.text) << c.what;
    }
}
