// The calibration file's three formatted reads, in process.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runproc.h"
#include "shared.h"
#include "startup.h"
#include "tmpdir.h"

namespace {

struct Parsed {
    int vol;
    float vfact, curfact;
    int pshift;
    std::string path;
};

Parsed parse(const std::string &text)
{
    vol = 0;
    vfact = curfact = 0.0f;
    pshift = 0;
    defsavfil[0] = '\0';
    // fmemopen on an empty buffer is refused; a one-byte buffer of size 0 is not.
    std::string buf = text;
    buf.push_back('\0');
    FILE *fp = fmemopen(buf.data(), text.size(), "r");
    if (fp == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return {};
    }
    testing::internal::CaptureStdout();
    read_cal(fp);
    testing::internal::GetCapturedStdout();
    fclose(fp);
    return {vol, vfact, curfact, pshift, defsavfil};
}

} // namespace

TEST(CalFile, LayoutsReadTheSame)
{
    const Parsed std_values{200, 0.25f, 0.015f, -3, "D:\\power\\run.dat"};
    const char *layouts[] = {
        "200\n0.25 1.5e-2 -3\nD:\\power\\run.dat\n",
        "200 0.25 1.5e-2 -3 D:\\power\\run.dat\n",
        "200\n0.25\n1.5e-2\n-3\nD:\\power\\run.dat\n",
        "200\n\n\n0.25 1.5e-2\n\n-3\n\n\nD:\\power\\run.dat\n",
        "200\r\n0.25 1.5e-2 -3\r\nD:\\power\\run.dat\r\n",
        "200\r\n\r\n0.25\r\n1.5e-2\r\n-3\r\n\r\nD:\\power\\run.dat\r\n",
        "  200\t\n\t0.25   1.5e-2\t-3  \n   D:\\power\\run.dat",
        "200\n0.25 1.5e-2 -3\nD:\\power\\run.dat\r",
        "200\n+0.25 0.015 -3\nD:\\power\\run.dat\tcomment\n",
        "200\n0.25 1.5E-2 -3\nD:\\power\\run.dat\nmore lines\nignored\n",
    };
    for (const char *l : layouts) {
        Parsed p = parse(l);
        EXPECT_EQ(p.vol, std_values.vol) << l;
        EXPECT_EQ(p.vfact, std_values.vfact) << l;
        EXPECT_EQ(p.curfact, std_values.curfact) << l;
        EXPECT_EQ(p.pshift, std_values.pshift) << l;
        EXPECT_EQ(p.path, std_values.path) << l;
    }
}

TEST(CalFile, ShortAndMalformedFilesLeaveTheRestAtZero)
{
    struct Case {
        const char *text;
        Parsed want;
    } cases[] = {
        {"", {0, 0.0f, 0.0f, 0, ""}},
        {"150\n", {150, 0.0f, 0.0f, 0, ""}},
        {"150", {150, 0.0f, 0.0f, 0, ""}},
        {"150\n0.5\n", {150, 0.5f, 0.0f, 0, ""}},
        {"150\n0.5 2.0 4\n", {150, 0.5f, 2.0f, 4, ""}},
        // A failed read stops at the offending character, where the next begins.
        {"abc\n0.5 2 3\npath", {0, 0.0f, 0.0f, 0, "abc"}},
        {"150\n0.5 x 3\nfile.dat\n", {150, 0.5f, 0.0f, 0, "x 3"}},
        {"-20\n-1e3 2.5e-4 +7\n/tmp/a.dat\n", {-20, -1000.0f, 2.5e-4f, 7, "/tmp/a.dat"}},
        {"150\n0.5 2 3\n\tafter tab\n", {150, 0.5f, 2.0f, 3, "after tab"}},
    };
    for (const auto &cs : cases) {
        Parsed p = parse(cs.text);
        EXPECT_EQ(p.vol, cs.want.vol) << cs.text;
        EXPECT_EQ(p.vfact, cs.want.vfact) << cs.text;
        EXPECT_EQ(p.curfact, cs.want.curfact) << cs.text;
        EXPECT_EQ(p.pshift, cs.want.pshift) << cs.text;
        EXPECT_EQ(p.path, cs.want.path) << cs.text;
    }
}

TEST(CalFile, PathBlanksAndTabs)
{
    struct Case {
        const char *line;
        const char *path;
    } cases[] = {
        {"   C:\\my data\\run 1.dat  \n", "C:\\my data\\run 1.dat  "},
        {"   /tmp/with inner blanks/x.dat\tignored\n", "/tmp/with inner blanks/x.dat"},
        {"/tmp/trailing.dat   \r\n", "/tmp/trailing.dat   "},
        {"/tmp/a\rb.dat\n", "/tmp/a\rb.dat"},     // a lone CR inside stays
        {"\t/tmp/x.dat\n", "/tmp/x.dat"},
    };
    for (const auto &cs : cases) {
        Parsed p = parse(std::string("1\n2 3 4\n") + cs.line);
        EXPECT_EQ(p.path, cs.path) << cs.line;
    }
}

TEST(CalFile, LongPathIsCutTo255WithANotice)
{
    std::string p255(255, 'a'), p300(300, 'b');
    struct Case {
        std::string line;
        std::string path;
        bool notice;
    } cases[] = {
        {p255 + "\n", p255, false},
        {p255 + "\r\n", p255, false},
        {p255.substr(1) + "\r\n", p255.substr(1), false},
        {p255, p255, false},
        {p300 + "\n", p300.substr(0, 255), true},
        {p300, p300.substr(0, 255), true},
    };
    for (const auto &cs : cases) {
        std::string text = "1\n2 3 4\n" + cs.line;
        std::string buf = text;
        FILE *fp = fmemopen(buf.data(), buf.size(), "r");
        ASSERT_NE(fp, nullptr);
        defsavfil[0] = '\0';
        testing::internal::CaptureStdout();
        read_cal(fp);
        std::string out = testing::internal::GetCapturedStdout();
        fclose(fp);
        EXPECT_EQ(std::string(defsavfil), cs.path) << cs.line.size();
        EXPECT_EQ(strlen(defsavfil) <= 255, true);
        EXPECT_EQ(out.find("longer than 255") != std::string::npos, cs.notice) << out;
    }
}

TEST(CalFile, DisplayTexts)
{
    vol = 200;
    vfact = 0.25f;
    curfact = 0.015f;
    pshift = -3;
    format_texts();
    EXPECT_STREQ(voltxt, "Volume = 200\n");
    EXPECT_STREQ(vfacttxt, "Voltage factor = 2.500e-01");
    EXPECT_STREQ(curfacttxt, "Current factor = 1.500e-02");
    EXPECT_STREQ(pshifttxt, "Phase shift = -3");
    EXPECT_STREQ(savprefix, "Data will be saved in file ");
    EXPECT_EQ(strlen(savprefix), 27u);

    vol = 0;
    vfact = curfact = 0.0f;
    pshift = 0;
    format_texts();
    EXPECT_STREQ(voltxt, "Volume = 0\n");
    EXPECT_STREQ(vfacttxt, "Voltage factor = 0.000e+00");
    EXPECT_STREQ(curfacttxt, "Current factor = 0.000e+00");
    EXPECT_STREQ(pshifttxt, "Phase shift = 0");
}

// Numbers beyond what the program holds are taken as the nearest it holds,
// never wrapped: a level or shift as the nearest int, a factor as the
// largest float of its sign (also when written "inf"); "nan" counts as 0.
TEST(CalFile, NumbersBeyondTheirTypeAreClamped)
{
    struct Case {
        const char *text;
        Parsed want;
    } cases[] = {
        {"99999999999\n1 1 -99999999999\np", {INT_MAX, 1.0f, 1.0f, INT_MIN, "p"}},
        {"-4294967297\n1 1 4294967296\np", {INT_MIN, 1.0f, 1.0f, INT_MAX, "p"}},
        {"999999999999999999999999\n1e39 -1e400 2147483647\np", {INT_MAX, FLT_MAX, -FLT_MAX, INT_MAX, "p"}},
        {"2147483647\ninf -INFINITY -2147483648\np", {INT_MAX, FLT_MAX, -FLT_MAX, INT_MIN, "p"}},
        {"1\nnan 2 3\np", {1, 0.0f, 2.0f, 3, "p"}},
        {"1\n1e-50 2 3\np", {1, 0.0f, 2.0f, 3, "p"}},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.vol, c.want.vol) << c.text;
        EXPECT_EQ(p.vfact, c.want.vfact) << c.text;
        EXPECT_EQ(p.curfact, c.want.curfact) << c.text;
        EXPECT_EQ(p.pshift, c.want.pshift) << c.text;
        EXPECT_EQ(p.path, c.want.path) << c.text;
    }
}

namespace {

// parse_cal alone: the fields it found and whether the text has the
// three-line layout, with line 2's place; the same reads as read_cal.
TEST(CalFile, ParseTellsTheLayoutAndLineTwo)
{
    const struct {
        std::string text;
        bool layout;
        std::string line2;   // with its line end
    } cases[] = {
        {"200\n0.25 1.5e-2 -3\n/home/me/run.dat\n", true, "0.25 1.5e-2 -3\n"},
        {" 200 \r\n 0.25\t1.5e-2 -3 \r\n/p\r\n", true, " 0.25\t1.5e-2 -3 \r\n"},
        {"200\n0.25 1.5e-2 -3", true, "0.25 1.5e-2 -3"},
        {"200\n0.25 1.5e-2 -3\n", true, "0.25 1.5e-2 -3\n"},
        // Read the same by tarnoke, but not the three-line layout.
        {"200 0.25 1.5e-2 -3\n/p\n", false, ""},
        {"200\n0.25\n1.5e-2\n-3\n/p\n", false, ""},
        {"200\n0.25 1.5e-2 -3 x\n/p\n", false, ""},
        {"200\n0.25 1.5e-2\n/p\n", false, ""},
        {"200\n", false, ""},
        {"", false, ""},
        {std::string("200\n0.25 1.5e-2 -3\n/p\0q\n", 22), false, ""},
    };
    for (const auto &c : cases) {
        calfields f;
        parse_cal(c.text, &f);
        EXPECT_EQ(f.layout, c.layout) << c.text;
        if (c.layout) {
            EXPECT_EQ(c.text.substr(f.line2, f.line2end - f.line2), c.line2) << c.text;
        }
        // The fields are what tarnoke's reader gives.
        Parsed p = parse(c.text);
        EXPECT_EQ(f.hasvol ? f.vol : 0, p.vol) << c.text;
        EXPECT_EQ(f.nfactors >= 1 ? f.vfact : 0.0f, p.vfact) << c.text;
        EXPECT_EQ(f.nfactors >= 2 ? f.curfact : 0.0f, p.curfact) << c.text;
        EXPECT_EQ(f.nfactors >= 3 ? f.pshift : 0, p.pshift) << c.text;
        EXPECT_EQ(std::string(f.haspath ? f.path : ""), p.path) << c.text;
    }
    calfields f;
    parse_cal("200\n0.25 1.5e-2 -3\n" + std::string(300, 'a') + "\n", &f);
    EXPECT_TRUE(f.pathcut);
    EXPECT_EQ(strlen(f.path), 255u);
}

} // namespace
// What stands at vorlencal.dat in a fresh folder; false when it can't be made.
using Make = bool (*)(const TmpDir &dir);

bool make_nothing(const TmpDir &) { return true; }
bool make_file(const TmpDir &d)
{
    d.write("vorlencal.dat", "200\n0.25 1.5e-2 -3\n/tmp/run.dat\n");
    return true;
}
bool make_folder(const TmpDir &d) { return mkdir(d.file("vorlencal.dat").c_str(), 0755) == 0; }
bool make_fifo(const TmpDir &d) { return mkfifo(d.file("vorlencal.dat").c_str(), 0644) == 0; }
bool make_device(const TmpDir &d)
{
    return symlink("/dev/zero", d.file("vorlencal.dat").c_str()) == 0;
}
bool make_socket(const TmpDir &d)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = d.file("vorlencal.dat");
    if (path.size() >= sizeof a.sun_path)
        return false;
    strcpy(a.sun_path, path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0;
    if (s >= 0)
        close(s);       // the socket file stays
    return ok;
}

// read_calfile in a child in the folder: its status, or -1 when it had not
// ended after 5 s (it hung), with what it printed in *out.
int read_calfile_in(const TmpDir &dir, std::string *out)
{
    pid_t pid = fork_child([&] {
        alarm(5);
        if (chdir(dir.path.c_str()) != 0 || freopen("out.txt", "w", stdout) == nullptr)
            return 99;
        return read_calfile();
    });
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -2;
    *out = dir.read("out.txt");
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -3;
}

// Anything but a plain file is a file that can't be opened: the same
// message and status as none at all, at once. A pipe with no writer once
// held start-up for ever; /dev/zero would read as a file of zeros.
TEST(CalFile, OnlyAPlainFileIsOpened)
{
    const std::string kNoCal = "error opening vorlencal.dat....exiting program\n";
    struct Case {
        const char *name;
        Make make;
        int status;
        std::string out;
    } cases[] = {
        {"plain file", make_file, 0, ""},
        {"missing", make_nothing, 1, kNoCal},
        {"folder", make_folder, 1, kNoCal},
        {"named pipe without a writer", make_fifo, 1, kNoCal},
        {"link to /dev/zero", make_device, 1, kNoCal},
        {"socket", make_socket, 1, kNoCal},
    };
    for (const auto &c : cases) {
        TmpDir dir;
        ASSERT_TRUE(c.make(dir)) << c.name << ": " << strerror(errno);
        std::string out;
        int status = read_calfile_in(dir, &out);
        EXPECT_EQ(status, c.status) << c.name << (status == -1 ? ": hung" : "");
        EXPECT_EQ(out, c.out) << c.name;
    }
}
