// Driving the real tarnoke window on an Xvfb server from outside, as a
// user would: find its windows, click and type at widget rectangles, take
// screenshots. Shared by the X server tests and benchmarks of the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "xserver.h"

struct TmpDir;
struct XServer;

// The program's visible windows (the main window, then any box), by the
// caption "Zuzaz Eradaro".
std::vector<std::string> titled(const XServer &x);

// Polls every step seconds until cond() holds or the time is up.
bool until(double seconds, const std::function<bool()> &cond, double step = 0.1);

// Screenshots (Shot, screenshot, black_run) come from xserver.h.

// The window as it stands unframed at screen x 112, y 0: the client area
// starts below the menu bar. A widget rectangle in client coordinates maps
// to the screen by these.
enum { win_x = 112 };

// The menu bar's height, read off the draw widget's top edge (client y 160,
// 467 high, black inside its border); -1 while it can't be seen.
int menubar(const XServer &x, const TmpDir &dir);

// A left click at client point cx, cy; typing text into the field whose
// centre is cx, cy (the field's old text selected and replaced).
void click(const XServer &x, int mb, int cx, int cy);
void type_into(const XServer &x, int mb, int cx, int cy, const std::string &text);

// Centres of the widgets the tests reach, in client coordinates.
namespace at {
const int start[2] = {400, 139}, abort[2] = {730, 139}, refresh[2] = {680, 77};
const int dur_m[2] = {180, 76}, dur_s[2] = {213, 76}, int_m[2] = {355, 76}, int_s[2] = {388, 76};
// The draw widget: client 6, 160, 779 x 467.
const int draw[4] = {6, 160, 779, 467};
} // namespace at

// The CPU time (user and system) a process has used, in seconds; -1 when
// it is gone.
double cpu_seconds(int pid);
