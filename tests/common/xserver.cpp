#include "xserver.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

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
    pid = fork();
    if (pid == 0) {
        close(p[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string disp = ":" + std::to_string(n), fd = std::to_string(p[1]);
        execlp("Xvfb", "Xvfb", disp.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               "1280x1024x24", "-nolisten", "tcp", (char *)nullptr);
        _exit(127);
    }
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
