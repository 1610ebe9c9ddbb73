// Runs in a child process (the real window offscreen): one killed in the
// middle, one short of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QPushButton>

#include "run.h"
#include "sanitized.h"
#include "runfix.h"
#include "shared.h"
#include "runproc.h"
#include "tmpdir.h"

// A run killed in the middle keeps every reading it completed: each data
// line is on disk as soon as it is written.
TEST(RunKilled, KeepsEveryCompletedLine)
{
    TmpDir dir;
    const std::string path = dir.file("run.dat");
    use_probe(dir, {12000, 60, 0, 0}, {9000, 60, 0, 0});

    pid_t pid = fork_child([&] {
        open_window(dir, "200\n0.02 1e-4 0\n" + path + "\n");
        button("START")->click();
        return 3;   // the run should never get this far
    });
    ASSERT_GE(pid, 0);

    // Kill it as soon as the second reading is in the file: stdio buffering
    // alone would keep both lines in the dying process.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < end) {
        seen = file_lines(path).size();
        if (seen >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFSIGNALED(ws)) << "the run ended by itself";
    ASSERT_GE(seen, 5u) << "two readings never reached the file";

    bool partial = true;
    std::vector<std::string> lines = file_lines(path, &partial);
    EXPECT_FALSE(partial) << "a line was cut";
    ASSERT_GE(lines.size(), 5u);
    EXPECT_LE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "    time, s        power, W");
    const char *times[] = {"0.000000e+00", "3.000000e+00", "6.000000e+00"};
    for (size_t k = 3; k < lines.size(); k++) {
        float tm = -1, p = -1;
        ASSERT_EQ(sscanf(lines[k].c_str(), "%e, %e", &tm, &p), 2) << lines[k];
        EXPECT_EQ(lines[k].rfind(times[k - 3], 0), 0u) << lines[k];
        EXPECT_NEAR(p, 108.0, 0.108);
    }
}

// Arrays too large for the memory the process may have: a box says so,
// and nothing is started or written.
TEST(RunShortOfMemory, GivesBox)
{
#ifdef SANITIZED
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    TmpDir dir;
    const std::string path = dir.file("big.dat");
    use_probe(dir, {12000, 60, 0, 0}, {9000, 60, 0, 0});
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    pid_t pid = fork_child([&] {
        close(p[0]);
        open_window(dir, "200\n0.02 1e-4 0\n" + path + "\n");
        // Room for one array of 800 MB but not for both.
        long pages = 0;
        FILE *fp = fopen("/proc/self/statm", "r");
        if (!fp || fscanf(fp, "%ld", &pages) != 1)
            return 4;
        fclose(fp);
        rlim_t now = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
        struct rlimit lim = {now + (1000u << 20), now + (1000u << 20)};
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            return 5;
        ndata = 200000000;
        BoxWatch w;
        ch1[0] = -7.0f;
        take_data(0);
        std::string out;
        for (auto &t : w.texts)
            out += t + "\n";
        if (ch1[0] != -7.0f || running != 0)
            out += "a capture was made or the run stayed marked\n";
        if (write(p[1], out.data(), out.size()) < 0)
            return 6;
        return 0;
    });
    ASSERT_GE(pid, 0);
    close(p[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "child status " << ws;
    EXPECT_EQ(got, "Not enough memory for 200000000 data points. |Please choose a shorter "
                   "duration or a longer interval\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the data file was made";
}
