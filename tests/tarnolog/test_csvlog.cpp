// The CSV read back: the energy register from the newest row that is whole
// and sane, whatever a power cut or a stray writer left at the file's end,
// with what was passed over told; the page's past without the rows ahead
// of the clock; and every read in bounded pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "csvlog.h"
#include "record.h"
#include "tmpdir.h"

namespace {

const long long T0 = 1797245482229LL;   // 2026-12-14T10:51:22.229Z

logrec row_at(int k, double energy)
{
    logrec x;
    x.ms = T0 + k * 1000LL;
    for (int q = 0; q < NQ; q++)
        x.v[q] = NAN;
    x.v[Q_POWER] = 368.419;
    x.v[Q_VOLTAGE] = 229.951;
    x.v[Q_APPARENT] = 413.038;
    x.v[Q_POWER_MAX] = 401.25;
    x.v[Q_ENERGY] = energy;
    x.v[Q_GAP] = 0;
    return x;
}

// A healthy file of three rows; the newest holds the register 1.0002.
std::string healthy(void)
{
    return csv_header(false) + csv_row(row_at(0, 1.0), false) + csv_row(row_at(1, 1.0001), false) +
           csv_row(row_at(2, 1.0002), false);
}

// A whole row like the newest but a second later, its energy cell as given.
std::string with_energy(const std::string &cell)
{
    std::string r = csv_row(row_at(3, 1.0003), false);
    std::string cut = "1.0003000";
    size_t at = r.find(cut);
    return r.replace(at, cut.size(), cell);
}

struct tail_case {
    const char *name;
    std::string tail;           // appended to the healthy file
    long lines;                 // whole lines passed over
    bool cut;                   // a line without its line end passed over
};

void PrintTo(const tail_case &c, std::ostream *os) { *os << c.name; }

std::vector<tail_case> tails(void)
{
    std::string nul200(200, '\0'), nul16k(16384, '\0'), nul1m(1 << 20, '\0');
    std::string row = with_energy("1.0003000");
    return {
        {"nuls_200", nul200, 0, true},
        {"nuls_16k", nul16k, 0, true},
        {"nuls_1m", nul1m, 0, true},
        {"nuls_1m_ended", nul1m + "\n", 1, false},
        {"nuls_in_lines", nul16k + "\n" + nul200 + "\n" + nul1m, 2, true},
        {"cut_row", row.substr(0, row.size() / 2), 0, true},
        {"cut_row_then_nuls", row.substr(0, 40) + nul16k, 0, true},
        {"nan", with_energy("nan"), 1, false},
        {"negative", with_energy("-5"), 1, false},
        {"huge", with_energy("1e300"), 1, false},
        {"inf", with_energy("inf"), 1, false},
        {"garbled_number", with_energy("12.34x6789"), 1, false},
        {"empty_cell", with_energy(""), 1, false},
        // More than 100 kW (or the row's power) could have drawn in the
        // file's 3 s and a day.
        {"beyond_the_span", with_energy("5000.0000000"), 1, false},
        {"garbage_lines", "hello\n\x01\x02\x03\xff\n,,,,\n\n", 4, false},
        {"a_line_of_a_megabyte", std::string(1 << 20, 'x') + "\n", 1, false},
        {"everything", with_energy("nan") + "junk\n" + nul16k + "\n" + with_energy("-1") +
                           row.substr(0, 30) + nul1m,
         4, true},
    };
}

class DamagedTail : public ::testing::TestWithParam<tail_case> {};

TEST_P(DamagedTail, RegisterFromTheNewestSaneRowAndTold)
{
    const tail_case &c = GetParam();
    TmpDir d;
    std::string text = healthy() + c.tail;
    d.write("run.csv", text);
    logrec x;
    lastrow how;
    ASSERT_TRUE(csv_last_row(d.file("run.csv"), &x, &how));
    EXPECT_EQ(x.ms, T0 + 2000);
    EXPECT_DOUBLE_EQ(x.v[Q_ENERGY], 1.0002);
    EXPECT_EQ(how.skipped_bytes, (long long)c.tail.size());
    EXPECT_EQ(how.skipped_lines, c.lines);
    EXPECT_EQ(how.cut, c.cut);
    EXPECT_EQ(how.row_at, (long long)(healthy().size() - csv_row(row_at(2, 1.0002), false).size()));
    std::string news = lastrow_news(d.file("run.csv"), true, x, how);
    EXPECT_NE(news.find("its last " + std::to_string(c.tail.size()) + " bytes"), std::string::npos)
        << news;
    EXPECT_NE(news.find("goes on from the row of 2026-12-14T10:51:24.229Z"), std::string::npos)
        << news;
    EXPECT_NE(news.find("1.0002000 kWh"), std::string::npos) << news;
    // Nothing raw reaches the console.
    EXPECT_EQ(news.find('\0'), std::string::npos);
    EXPECT_LT(news.size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(Tails, DamagedTail, ::testing::ValuesIn(tails()),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(LastRow, HealthyFileIsReadQuietlyAndASaneNewRowIsTaken)
{
    TmpDir d;
    d.write("run.csv", healthy() + with_energy("1.0003000"));
    logrec x;
    lastrow how;
    ASSERT_TRUE(csv_last_row(d.file("run.csv"), &x, &how));
    EXPECT_DOUBLE_EQ(x.v[Q_ENERGY], 1.0003);
    EXPECT_EQ(how.skipped_bytes, 0);
    EXPECT_EQ(lastrow_news(d.file("run.csv"), true, x, how), "");
}

TEST(LastRow, NoSaneRowIsToldAsARegisterThatStartsAtZero)
{
    TmpDir d;
    d.write("run.csv", csv_header(false) + with_energy("nan") + std::string(20000, '\0'));
    logrec x;
    lastrow how;
    EXPECT_FALSE(csv_last_row(d.file("run.csv"), &x, &how));
    EXPECT_EQ(how.skipped_lines, 1);
    std::string news = lastrow_news(d.file("run.csv"), false, x, how);
    EXPECT_NE(news.find("no row holds a sane energy register, which starts at 0"),
              std::string::npos)
        << news;
}

TEST(LastRow, ARegisterCarriedIntoTheFileIsKept)
{
    // A file begun with the register of one set aside: its first row's
    // register is large, and later ones build on it.
    TmpDir d;
    d.write("run.csv", csv_header(false) + csv_row(row_at(0, 48000.5), false) +
                           csv_row(row_at(1, 48000.6), false) + "\x01garbage\n");
    logrec x;
    ASSERT_TRUE(csv_last_row(d.file("run.csv"), &x));
    EXPECT_DOUBLE_EQ(x.v[Q_ENERGY], 48000.6);
}

TEST(LastRow, SymbolicLinkIsNotFollowed)
{
    TmpDir d;
    d.write("real.csv", healthy());
    ASSERT_EQ(symlink(d.file("real.csv").c_str(), d.file("run.csv").c_str()), 0);
    logrec x;
    EXPECT_FALSE(csv_last_row(d.file("run.csv"), &x));
    EXPECT_NE(file_open_error(d.file("run.csv"), ELOOP).find("symbolic link"), std::string::npos);
}

// A file of rows around a damaged stretch, and rows ahead of the clock:
// the tail gives every whole row from since on, in order.
TEST(Tail, GivesTheRowsFromSinceOnPastDamage)
{
    TmpDir d;
    std::string text = csv_header(false);
    for (int k = 0; k < 3000; k++) {
        text += csv_row(row_at(k, 1.0 + k * 1e-4), false);
        if (k == 1500)
            text += std::string(100000, '\0') + "\n" + std::string(5000, 'y') + "\n";
    }
    text += std::string(300, '\0');
    d.write("run.csv", text);
    std::vector<long long> got;
    csv_tail(d.file("run.csv"), T0 + 1000 * 1000LL, [&](const logrec &x) { got.push_back(x.ms); });
    ASSERT_EQ(got.size(), 2000u);
    for (size_t k = 0; k < got.size(); k++)
        EXPECT_EQ(got[k], T0 + (1000 + (long long)k) * 1000) << k;
}

// A file of 64 MB of NULs where the CSV should be, read under a memory
// limit far below its size: every reader steps over it in pieces.
TEST(Bounded, AFileOfNulsCostsNoMemoryOfItsSize)
{
    TmpDir d;
    std::string path = d.file("run.csv");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string head = csv_header(false);
    ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);      // a hole reads as NULs
    close(fd);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: an address space of what it has now and 24 MB more.
        struct rlimit rl;
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!f || fscanf(f, "%lu", &pages) != 1)
            _exit(3);
        fclose(f);
        rl.rlim_cur = rl.rlim_max = pages * (unsigned long)sysconf(_SC_PAGESIZE) + (24 << 20);
        setrlimit(RLIMIT_AS, &rl);
        logrec x;
        bool found = csv_last_row(path, &x);
        int rows = 0;
        csv_tail(path, 0, [&](const logrec &) { rows++; });
        int lines = 0;
        int rd = open(path.c_str(), O_RDONLY);
        csv_lines(rd, 0, [&](off_t, off_t, const std::string &) { return ++lines < 10; });
        _exit(!found && rows == 0 && lines == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
