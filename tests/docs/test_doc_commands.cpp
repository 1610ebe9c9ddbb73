// Every command in the README's and the docs' code blocks, run as a reader
// would run it: in a folder of its own per page, one after another in the
// page's order (a calibration before the logging), the built programs on
// the PATH as the package puts them, the virtual card in place of a real
// one. commands.list says for each what the test does: run it (and its
// status), run it until stopped, or skip it with the reason (root, a real
// card, a network). A command on a page that the list lacks, or a listed
// one no page has, fails the test, so the list follows the pages.
//
// Where a page shows a command's output after "$ command", the output
// must hold the page's lines in order, its numbers and times masked, so a
// renamed channel, a missing row or another folder shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sanitized.h"
#include "tmpdir.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> r;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        r.push_back(l);
    return r;
}

struct Block {
    int line;                         // of its first line on the page
    std::vector<std::string> text;    // its lines, the indentation taken off
};

// The code blocks of a Markdown page: fenced ones (but those of a named
// language other than a shell's) and indented ones.
std::vector<Block> blocks_of(const std::string &page)
{
    std::vector<std::string> ls = lines_of(page);
    std::vector<Block> out;
    for (size_t k = 0; k < ls.size(); k++) {
        size_t ind = ls[k].find_first_not_of(' ');
        if (ind != std::string::npos && ls[k].compare(ind, 3, "```") == 0) {
            std::string lang = ls[k].substr(ind + 3);
            bool shell = lang.empty() || lang == "sh" || lang == "bash" || lang == "console";
            Block b{(int)k + 2, {}};
            for (k++; k < ls.size() && ls[k].find("```") == std::string::npos; k++)
                b.text.push_back(ls[k].size() > ind ? ls[k].substr(ind) : "");
            if (shell)
                out.push_back(b);
            continue;
        }
        bool after_blank = k == 0 || ls[k - 1].find_first_not_of(' ') == std::string::npos;
        if (after_blank && ls[k].compare(0, 4, "    ") == 0 && ls[k].find_first_not_of(' ') != std::string::npos) {
            Block b{(int)k + 1, {}};
            for (; k < ls.size(); k++) {
                bool blank = ls[k].find_first_not_of(' ') == std::string::npos;
                if (!blank && ls[k].compare(0, 4, "    ") != 0)
                    break;
                b.text.push_back(blank ? "" : ls[k].substr(4));
            }
            while (!b.text.empty() && b.text.back().empty())
                b.text.pop_back();
            out.push_back(b);
            k--;
        }
    }
    return out;
}

struct Command {
    std::string page;
    int line;
    std::string key;                  // its first line, as the list names it
    std::string text;                 // the whole command: continuations, a here-document
    std::vector<std::string> shown;   // the output the page shows after "$ command"
};

bool is_command_word(std::string first)
{
    static const std::set<std::string> words = {
        "tarnoke", "tarnok", "tarnolog", "quorlist", "bash", "cd", "cpack", "cmake", "sudo",
        "man", "curl", "mosquitto_sub", "mosquitto_pub", "amixer", "arecord", "systemctl",
        "journalctl", "install", "printf", "cat", "cp", "chmod", "useradd", "htpasswd",
        "gnuplot", "python3"};
    // An environment entry before it: NAME=value command.
    return words.count(first) || first.compare(0, 6, "build/") == 0 ||
           first.compare(0, 9, "/usr/bin/") == 0;
}

std::string first_word(const std::string &l)
{
    std::istringstream in(l);
    std::string w;
    while (in >> w && std::regex_match(w, std::regex("[A-Z_]+=.*")))
        ;
    return w;
}

// A command's lines from k on: a trailing backslash carries on to the
// next line, a here-document to its end word.
std::string take_command(const std::vector<std::string> &t, size_t &k)
{
    std::string cmd = t[k];
    std::smatch m;
    static const std::regex heredoc("<<-?'?([A-Za-z_]+)'?");
    if (std::regex_search(t[k], m, heredoc)) {
        std::string end = m[1];
        while (++k < t.size()) {
            cmd += "\n" + t[k];
            if (t[k] == end)
                break;
        }
        return cmd;
    }
    while (!cmd.empty() && cmd.back() == '\\' && k + 1 < t.size())
        cmd += "\n" + t[++k];
    return cmd;
}

// A manual page's examples: its ".Dl" lines, "$ " before a command or not,
// with the escapes of mdoc taken off.
std::vector<Command> man_commands(const std::string &name, const std::string &page)
{
    std::vector<Command> out;
    std::vector<std::string> ls = lines_of(page);
    for (size_t k = 0; k < ls.size(); k++) {
        if (ls[k].compare(0, 4, ".Dl ") != 0)
            continue;
        std::string l = std::regex_replace(ls[k].substr(4), std::regex("\\\\-"), "-");
        l = std::regex_replace(l, std::regex("\\\\&"), "");
        if (l.compare(0, 2, "$ ") == 0)
            l = l.substr(2);
        if (is_command_word(first_word(l)))
            out.push_back({name, (int)k + 1, l, l, {}});
    }
    return out;
}

std::vector<Command> commands_of(const std::string &name, const std::string &page)
{
    if (name.size() > 2 && name.substr(name.size() - 2) == ".1")
        return man_commands(name, page);
    std::vector<Command> out;
    for (const Block &b : blocks_of(page)) {
        bool prompts = std::any_of(b.text.begin(), b.text.end(),
                                   [](const std::string &l) { return l.compare(0, 2, "$ ") == 0; });
        for (size_t k = 0; k < b.text.size(); k++) {
            const std::string &l = b.text[k];
            if (prompts ? l.compare(0, 2, "$ ") != 0 : !is_command_word(first_word(l)))
                continue;
            Command c{name, b.line + (int)k, prompts ? l.substr(2) : l, "", {}};
            std::vector<std::string> t = b.text;
            if (prompts)
                t[k] = t[k].substr(2);
            c.text = take_command(t, k);
            for (size_t j = k + 1; prompts && j < b.text.size() && b.text[j].compare(0, 2, "$ ") != 0; j++)
                c.shown.push_back(b.text[j]);
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> pages()
{
    std::vector<std::string> r = {"README.md"};
    std::string dir = std::string(SOURCE_DIR) + "/docs";
    DIR *d = opendir(dir.c_str());
    std::vector<std::string> md;
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.substr(n.size() - 3) == ".md")
            md.push_back("docs/" + n);
    }
    if (d != nullptr)
        closedir(d);
    std::sort(md.begin(), md.end());
    r.insert(r.end(), md.begin(), md.end());
    for (const char *m : {"tarnoke.1", "tarnok.1", "tarnolog.1", "quorlist.1"})
        r.push_back(std::string("docs/man/") + m);
    return r;
}

// What the list says of a command: "run", "run=N" (its exit status),
// "stop=S" (still running after S seconds, then ended), "skip: why";
// after it "noalsa" (the reader's own ALSA set-up, not the virtual
// card's) and last "expect=TEXT" (a line its output must hold; a command
// run until stopped is stopped two seconds after it).
struct Entry {
    std::string action;
    bool used = false;
};

std::map<std::pair<std::string, std::string>, Entry> read_list()
{
    std::map<std::pair<std::string, std::string>, Entry> r;
    for (const std::string &l : lines_of(slurp(std::string(SOURCE_DIR) + "/tests/docs/commands.list"))) {
        if (l.empty() || l[0] == '#')
            continue;
        size_t a = l.find(" | "), b = l.rfind(" | ");
        if (a == std::string::npos || a == b) {
            ADD_FAILURE() << "commands.list: no PAGE | COMMAND | ACTION: " << l;
            continue;
        }
        r[{l.substr(0, a), l.substr(a + 3, b - a - 3)}] = {l.substr(b + 3)};
    }
    return r;
}

// Numbers with a decimal point and ISO times masked, blanks run together.
std::string masked(const std::string &l)
{
    static const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z");
    static const std::regex num("-?[0-9]+\\.[0-9]+(e[-+]?[0-9]+)?");
    static const std::regex blanks(" +");
    std::string s = std::regex_replace(l, iso, "T");
    s = std::regex_replace(s, num, "#");
    s = std::regex_replace(s, blanks, " ");
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The page's shown lines ("..." leaves some out) in the output, in order.
std::string missing_shown(const std::vector<std::string> &shown, const std::string &out)
{
    std::vector<std::string> got;
    for (const std::string &l : lines_of(out))
        got.push_back(masked(l));
    size_t at = 0;
    for (const std::string &l : shown) {
        std::string want = masked(l);
        if (want.empty() || want == "...")
            continue;
        auto it = std::find(got.begin() + (long)at, got.end(), want);
        if (it == got.end())
            return want;
        at = (size_t)(it - got.begin()) + 1;
    }
    return "";
}

// The virtual card as a reader's card: the default device a probe with a
// resistive load, "hw:..." and "plughw:..." any card of the pages'
// examples (an eight-input interface for the circuits page, a stereo
// line input for the others), with a mixer that gives its dB.
std::string card_conf()
{
    const char *mixer = R"(
  type vmixer
  name "Virtual Card"
  controls [
    { name "Master Playback Volume" min 0 max 87 value 60 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Capture Volume" count 2 min 0 max 63 value 39 dbmin -1725 dbmax 3000 }
    { name "Capture Switch" type boolean count 2 value 1 }
    { name "Input Source" type enumerated items [ "Mic" "Line" "CD" ] value 0 }
  ]
)";
    const char *args = R"(
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
)";
    std::string stereo = "  type probe\n  left { amplitude 12000 frequency 50 noise 15 }\n"
                         "  right { amplitude 6000 frequency 50 noise 15 }\n";
    // The circuits page's house: the voltage, the grid, the solar inverter
    // feeding back, the heat pump, the kitchen's kettle 2.3 samples ahead.
    std::string house = "  type probe\n  formats [ S24_3LE ] rate 48000\n  inputs [\n"
                        "    { amplitude 11000 frequency 50 noise 5 }\n"
                        "    { amplitude 6000 frequency 50 phase -25 noise 5 }\n"
                        "    { amplitude 3000 frequency 50 sign -1 noise 5 }\n"
                        "    { amplitude 2500 frequency 50 phase -30 noise 5 }\n"
                        "    { amplitude 4000 frequency 50 phase 0.8625 noise 5 }\n"
                        "    { } { } { }\n  ]\n";
    return std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n" +
           "ctl_type.vmixer { lib \"" + VMIXER_LIB + "\" }\n" + "pcm.default {\n" + stereo +
           "}\n" + "pcm.plughw {" + args + stereo + "}\n" + "pcm.hw {" + args + house + "}\n" +
           "ctl.default {" + mixer + "}\n" + "ctl.hw {\n  @args [ CARD ]\n"
           "  @args.CARD { type string default \"0\" }\n" + mixer + "}\n";
}

// A page's folder: the source tree's scripts and docs, the build as
// build/plain, the programs on the PATH, a home of its own.
struct Folder {
    TmpDir dir;
    std::string cwd;
    Folder()
    {
        cwd = dir.path;
        mkdir(dir.file("build").c_str(), 0755);
        mkdir(dir.file("home").c_str(), 0755);
        mkdir(dir.file("bin").c_str(), 0755);
        EXPECT_EQ(symlink(BUILD_DIR, dir.file("build/plain").c_str()), 0);
        for (const char *d : {"scripts", "docs", "contrib"})
            EXPECT_EQ(symlink((std::string(SOURCE_DIR) + "/" + d).c_str(), dir.file(d).c_str()), 0);
        for (const char *p : {TARNOKE_BIN, TARNOK_BIN, TARNOLOG_BIN, QUORLIST_BIN}) {
            std::string n = p;
            n = n.substr(n.rfind('/') + 1);
            EXPECT_EQ(symlink(p, dir.file("bin/" + n).c_str()), 0);
        }
        dir.write("asound.conf", card_conf());
        // The build tree may be building beside the tests (the benchmarks,
        // in scripts/test.sh), and two ninjas in one tree spoil it: a build
        // a page asks for is checked as ninja's dry run (its targets known,
        // the tree up to date as the test's dependencies make it).
        std::string real = command_path("cmake");
        dir.write("bin/cmake", "#!/bin/sh\ncase \" $* \" in *\" --build \"*) exec '" + real +
                                   "' \"$@\" -- -n ;; esac\nexec '" + real + "' \"$@\"\n");
        chmod(dir.file("bin/cmake").c_str(), 0755);
    }
    static std::string command_path(const char *name)
    {
        std::string cmd = std::string("command -v ") + name, out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        if (p != nullptr)
            pclose(p);
        return out.substr(0, out.find('\n'));
    }
};

struct Outcome {
    bool ended;
    int status;
    std::string out;
};

// Runs the command in its own process group under bash, in the folder the
// last command left, standard output and error into one file; stop > 0:
// it must still run then, and is ended with SIGTERM.
Outcome run(Folder &f, const Command &c, bool alsa, double timeout, double stop,
            const std::string &expect)
{
    std::string outfile = f.dir.file("out.txt"), cwdfile = f.dir.file("cwd.txt");
    std::string script = "cd \"$1\" || exit 97\neval \"$2\"\ns=$?\npwd > \"$3\"\nexit $s\n";
    // Not the last command's output while this one's file is not open yet.
    unlink(outfile.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("HOME", f.dir.file("home").c_str(), 1);
        setenv("PATH", (f.dir.file("bin") + ":" + getenv("PATH")).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (alsa)
            setenv("ALSA_CONFIG_PATH", f.dir.file("asound.conf").c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
        execlp("bash", "bash", "-c", script.c_str(), "bash", f.cwd.c_str(), c.text.c_str(),
               cwdfile.c_str(), (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    double limit = stop > 0 ? stop : timeout;
    Outcome o{false, -1, ""};
    int st = 0;
    // A command run until stopped whose line came is given two seconds
    // more to fall over rather than all of its time.
    double seen = -1;
    for (double t = 0; t < limit && (seen < 0 || t < seen + 2); t += 0.1) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            o.ended = true;
            break;
        }
        if (stop > 0 && !expect.empty() && seen < 0 && slurp(outfile).find(expect) != std::string::npos)
            seen = t;
        usleep(100000);
    }
    if (!o.ended) {
        kill(-pid, SIGTERM);
        for (int k = 0; k < 100 && waitpid(pid, &st, WNOHANG) != pid; k++)
            usleep(100000);
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Anything of its group still about goes too.
    kill(-pid, SIGKILL);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = slurp(outfile);
    std::string cwd = slurp(cwdfile);
    if (o.ended && !cwd.empty())
        f.cwd = cwd.substr(0, cwd.find('\n'));
    unlink(cwdfile.c_str());
    return o;
}

bool has_capture_card()
{
    return system("arecord -l 2>/dev/null | grep -q '^card '") == 0;
}

// A block that is a file the page names in its first line ("# house.toml:
// ...") is written into the page's folder, as the reader would save it.
void write_named_files(Folder &f, const std::string &page)
{
    static const std::regex named("# ([A-Za-z0-9_.-]+\\.(toml|conf)): .*");
    for (const Block &b : blocks_of(page)) {
        std::smatch m;
        if (b.text.empty() || !std::regex_match(b.text[0], m, named))
            continue;
        std::string text;
        for (const std::string &l : b.text)
            text += l + "\n";
        f.dir.write(m[1], text);
    }
}

// What the README's package step must give: every program in it.
void check_package(const Folder &f)
{
    std::string deb = f.cwd + "/tarnoke_1.0_amd64.deb";
    std::string cmd = "dpkg-deb -c '" + deb + "' > '" + f.dir.file("deb.txt") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << deb;
    std::string list = slurp(f.dir.file("deb.txt"));
    for (const char *p : {"./usr/bin/tarnoke", "./usr/bin/tarnok", "./usr/bin/tarnolog",
                          "./usr/bin/quorlist"})
        EXPECT_NE(list.find(p), std::string::npos) << "the package lacks " << p;
    unlink(deb.c_str());
}

TEST(DocCommands, EveryCommandOnThePagesIsListedAndEveryListedOneIsOnAPage)
{
    auto list = read_list();
    for (const std::string &p : pages())
        for (const Command &c : commands_of(p, slurp(std::string(SOURCE_DIR) + "/" + p))) {
            auto it = list.find({c.page, c.key});
            if (it == list.end())
                ADD_FAILURE() << c.page << ":" << c.line << ": not in tests/docs/commands.list: "
                              << c.key;
            else
                it->second.used = true;
        }
    for (const auto &[k, e] : list)
        EXPECT_TRUE(e.used) << "commands.list names a command no page has: " << k.first << " | "
                            << k.second;
}

class PageCommands : public ::testing::TestWithParam<std::string> {};

TEST_P(PageCommands, RunAsWritten)
{
    auto list = read_list();
    std::string page = slurp(std::string(SOURCE_DIR) + "/" + GetParam());
    std::vector<Command> cmds = commands_of(GetParam(), page);
    Folder f;
    // The files the pages name (the circuits page's house.toml), as a
    // reader who read that page first has them.
    for (const std::string &p : pages())
        write_named_files(f, slurp(std::string(SOURCE_DIR) + "/" + p));
    int ran = 0;
    for (const Command &c : cmds) {
        auto it = list.find({c.page, c.key});
        if (it == list.end())
            continue;   // the listing test says so
        std::string a = it->second.action;
        SCOPED_TRACE(c.page + ":" + std::to_string(c.line) + ": " + c.key);
        if (a.compare(0, 5, "skip:") == 0) {
            std::printf("%s:%d: skipped (%s): %s\n", c.page.c_str(), c.line, a.substr(6).c_str(),
                        c.key.c_str());
            continue;
        }
#ifdef SANITIZED
        if (c.key.find("cpack") != std::string::npos) {
            std::printf("%s:%d: skipped (the package is made of the plain build): %s\n",
                        c.page.c_str(), c.line, c.key.c_str());
            continue;
        }
        // A program from outside the build loads the sanitized plug-ins
        // without the sanitizers' runtime, which they need.
        if (c.key.find("arecord ") != std::string::npos) {
            std::printf("%s:%d: skipped (alsa-utils cannot load a sanitized plug-in): %s\n",
                        c.page.c_str(), c.line, c.key.c_str());
            continue;
        }
#endif
        bool alsa = a.find(" noalsa") == std::string::npos;
        if (!alsa && has_capture_card()) {
            std::printf("%s:%d: skipped (a card records here; the command's --virtual form "
                        "runs): %s\n", c.page.c_str(), c.line, c.key.c_str());
            continue;
        }
        double stop = a.compare(0, 5, "stop=") == 0 ? atof(a.c_str() + 5) : 0;
        int want = a.compare(0, 4, "run=") == 0 ? atoi(a.c_str() + 4) : 0;
        ASSERT_TRUE(stop > 0 || a.compare(0, 3, "run") == 0) << "unknown action " << a;
        size_t ex = a.find(" expect=");
        std::string expect = ex == std::string::npos ? "" : a.substr(ex + 8);
        Outcome o = run(f, c, alsa, 300, stop, expect);
        ran++;
        EXPECT_NE(o.out.find(expect), std::string::npos) << "no \"" << expect << "\" in:\n" << o.out;
        if (stop > 0)
            EXPECT_FALSE(o.ended) << "ended before " << stop << " s with status " << o.status
                                  << ":\n" << o.out;
        else
            EXPECT_TRUE(o.ended && o.status == want)
                << "status " << o.status << (o.ended ? "" : " (killed)") << ", not " << want
                << ":\n" << o.out;
        std::string gone = missing_shown(c.shown, o.out);
        EXPECT_EQ(gone, "") << "the page shows a line the output lacks:\n" << o.out;
        if (c.key.find("cpack") != std::string::npos && o.ended && o.status == 0)
            check_package(f);
        std::printf("%s:%d: %s: %s\n", c.page.c_str(), c.line,
                    stop > 0 ? "ran until stopped" : "ran", c.key.c_str());
    }
    std::printf("%s: %d of %zu commands run\n", GetParam().c_str(), ran, cmds.size());
}

INSTANTIATE_TEST_SUITE_P(Docs, PageCommands, ::testing::ValuesIn(pages()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             std::string n = i.param;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

}  // namespace
