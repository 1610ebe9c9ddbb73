// An Xvfb server of a test's own, for the real binaries on a real X server.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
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

// A program started in the background on an XServer, in folder cwd, as in
// a desktop session (Qt's xcb platform, a runtime folder). Its standard
// output and error go to the files named (they may be one file). Killed
// when it goes, unless it has ended.
struct XProgram : Child {
    XProgram(const XServer &x, const std::vector<std::string> &argv, const std::string &cwd,
             const std::string &outfile, const std::string &errfile);
    XProgram(const XProgram &) = delete;
    XProgram &operator=(const XProgram &) = delete;

    // True once the program has ended within the given seconds.
    bool wait(double seconds)
    {
        return ended_within(seconds);
    }
};

struct TmpDir;

// The whole screen as 8-bit RGB rows, taken with ImageMagick's import.
struct Shot {
    int w = 0, h = 0;
    std::string rgb;   // w * h * 3 bytes; empty when the shot failed
    bool black(int x, int y) const;
    // The bytes of a rectangle in screen pixels.
    std::string region(int x, int y, int rw, int rh) const;
};
Shot screenshot(const XServer &x, const TmpDir &dir);

// The longest run of black pixels along a row (row true, at its y) or a
// column (at its x), between from and to: its start and length.
std::pair<int, int> black_run(const Shot &s, bool row, int at, int from, int to);
