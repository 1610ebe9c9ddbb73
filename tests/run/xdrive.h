// Driving the real tarnoke on an X server from outside, as a user would:
// find its windows, see where its client area starts, click and type.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct TmpDir;
struct XServer;

// The visible windows titled as the program's: the main window, and its
// boxes while they are open.
std::vector<std::string> titled(const XServer &x);

// Polls until cond() holds or the time is up.
template <class F> bool until(double seconds, F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    do {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The menu bar's height, where the client area starts below the window's
// top (the window sits at 112, 0 without a window manager); -1 while the
// window can't be seen. dir holds the screenshot.
int menubar(const XServer &x, const TmpDir &dir);

// A click at a point of the client area.
void click(const XServer &x, int menubar, int cx, int cy);

// Replaces the text of the field whose rectangle starts at cx, cy.
void type_field(const XServer &x, int menubar, int cx, int cy, const std::string &text);
