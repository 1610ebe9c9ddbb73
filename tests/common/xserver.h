// An Xvfb server of a test's own, for the real binaries on a real X server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "runproc.h"

// True when prog is an executable in a folder of PATH.
bool on_path(const char *prog);

struct XServer {
    pid_t pid = -1;
    std::string display;   // ":N", empty when no server could be started

    XServer();
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // Runs cmd (looked up on PATH) against this display.
    ProcResult run(const std::vector<std::string> &cmd) const;

private:
    void start(int n);
};
