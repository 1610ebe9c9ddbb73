#include "xserver.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tmpdir.h"

bool on_path(const char *prog)
{
    std::stringstream ss(getenv("PATH") ? getenv("PATH") : "");
    std::string d;
    while (std::getline(ss, d, ':'))
        if (!d.empty() && access((d + "/" + prog).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The display number is picked here, away from the low numbers at which
// servers started with -displayfd alone meet each other (seen failing at
// :0 while other tests ran).
XServer::XServer()
{
    for (int attempt = 0; attempt < 8 && display.empty(); attempt++) {
        int n = 300 + (int)((getpid() * 7 + attempt * 131) % 1200);
        if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0)
            start(n);
    }
}

void XServer::start(int n)
{
    int p[2];
    if (pipe(p) != 0)
        return;
    // Xvfb is told the write end's number; the read end stays here.
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string disp = ":" + std::to_string(n), fd = std::to_string(p[1]);
    // -noreset: by default the server resets when its last client
    // quits, and a program started next connects during the reset.
    pid = spawn({"Xvfb", disp, "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten",
                 "tcp", "-noreset"},
                ".", {}, devnull, devnull);
    if (devnull >= 0)
        close(devnull);
    close(p[1]);
    // Xvfb writes the number and the line end in two writes once it takes
    // connections, and dies if the pipe is gone before the second.
    std::string num;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n')
        num += c;
    close(p[0]);
    if (num == std::to_string(n)) {
        display = ":" + num;
    } else {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

XServer::~XServer()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

ProcResult XServer::run(const std::vector<std::string> &cmd) const
{
    return runproc("/usr/bin/env", cmd, "/", {"DISPLAY=" + display}, 20.0);
}

XProgram::XProgram(const XServer &x, const std::vector<std::string> &argv, const std::string &cwd,
                   const std::string &outfile, const std::string &errfile)
{
    // Without a runtime folder Qt prints a notice of its own.
    mkdir((cwd + "/runtime").c_str(), 0700);
    // libxkbcommon-x11, which only xcb loads, hands strndup an unterminated
    // name within its length; AddressSanitizer's strict string checks call
    // that an overflow. The other options stay.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    start(argv, cwd, outfile, errfile,
          {"XDG_RUNTIME_DIR=" + cwd + "/runtime", "DISPLAY=" + x.display, "QT_QPA_PLATFORM=xcb",
           "ASAN_OPTIONS=" + asan + ":strict_string_checks=0"});
}

bool Shot::black(int x, int y) const
{
    size_t i = ((size_t)y * w + x) * 3;
    return (unsigned char)rgb[i] < 16 && (unsigned char)rgb[i + 1] < 16 &&
           (unsigned char)rgb[i + 2] < 16;
}

std::string Shot::region(int x, int y, int rw, int rh) const
{
    std::string out;
    for (int r = y; r < y + rh && r < h; r++)
        if (x >= 0 && x + rw <= w)
            out.append(rgb, ((size_t)r * w + x) * 3, (size_t)rw * 3);
    return out;
}

Shot screenshot(const XServer &x, const TmpDir &dir)
{
    Shot s;
    std::string file = dir.file("shot.ppm");
    unlink(file.c_str());
    x.run({"import", "-window", "root", "-depth", "8", file});
    std::string data = dir.read("shot.ppm");
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> s.w >> s.h >> maxval;
    in.get();
    if (!in || magic != "P6" || maxval != 255)
        return Shot();
    size_t at = (size_t)in.tellg();
    if (data.size() < at + (size_t)s.w * s.h * 3)
        return Shot();
    s.rgb = data.substr(at, (size_t)s.w * s.h * 3);
    return s;
}

std::pair<int, int> black_run(const Shot &s, bool row, int at, int from, int to)
{
    int best = 0, beststart = -1, start = -1;
    for (int k = from; k <= to; k++) {
        bool b = k < to && (row ? s.black(k, at) : s.black(at, k));
        if (b && start < 0)
            start = k;
        if (!b && start >= 0) {
            if (k - start > best) {
                best = k - start;
                beststart = start;
            }
            start = -1;
        }
    }
    return {beststart, best};
}
