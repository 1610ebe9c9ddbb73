// Capture faults in a run of the real window offscreen: the same table as
// on the real binary, here with the box's exact text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QPushButton>

#include "capture.h"
#include "faultcases.h"
#include "run.h"
#include "runfix.h"
#include "shared.h"
#include "tmpdir.h"

namespace {

class RunFault : public ::testing::TestWithParam<CaptureFault> {};

TEST_P(RunFault, EndsWithTheRightBoxAndTheReadingsKept)
{
    const CaptureFault &f = GetParam();
    TmpDir dir;
    const std::string path = dir.file("run.dat");
    use_probe(dir, {12000, 60, 0, 0}, {9000, 60, 0, 0}, f.probe);
    open_window(dir, "200\n0.02 1e-4 0\n" + path + "\n");
    set_field(ids, "6");
    button("Refresh")->click();

    BoxWatch w;
    button("START")->click();

    EXPECT_EQ(running, 0);
    ASSERT_EQ(w.texts.size(), 1u);
    if (f.run.says[0])
        EXPECT_EQ(w.texts[0], std::string(f.run.says) + " |Measurement stopped after " +
                                  std::to_string(f.run.readings) +
                                  " of 3 readings; the data file keeps them");
    else
        EXPECT_EQ(w.texts[0].rfind("All Done! |", 0), 0u) << w.texts[0];

    bool partial = true;
    std::vector<std::string> lines = file_lines(path, &partial);
    EXPECT_FALSE(partial);
    ASSERT_EQ(lines.size(), 3u + f.run.readings);
    for (int k = 0; k < f.run.readings; k++) {
        float tm = -1, p = -1;
        ASSERT_EQ(sscanf(lines[3 + k].c_str(), "%e, %e", &tm, &p), 2) << lines[3 + k];
        EXPECT_EQ(tm, 3.0f * k);
        EXPECT_NEAR(p, 108.0, 0.108) << "reading " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, RunFault, ::testing::ValuesIn(capture_faults),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
