#include "xdrive.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tmpdir.h"
#include "xserver.h"

static std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    std::stringstream ss(s);
    for (std::string x; ss >> x;)
        w.push_back(x);
    return w;
}

std::vector<std::string> titled(const XServer &x)
{
    return words(x.run({"xdotool", "search", "--onlyvisible", "--name", "^Zuzaz Eradaro$"}).out);
}

bool until(double seconds, const std::function<bool()> &cond, double step)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    do {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds((long)(step * 1000)));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

int menubar(const XServer &x, const TmpDir &dir)
{
    Shot s = screenshot(x, dir);
    if (s.rgb.empty() || s.h < 680)
        return -1;
    auto run = black_run(s, false, win_x + at::draw[0] + 389, 0, 680);
    int beststart = run.first, best = run.second;
    if (best < 400 || best > 467)
        return -1;
    return beststart - 160 - (467 - best) / 2;
}

void click(const XServer &x, int mb, int cx, int cy)
{
    x.run({"xdotool", "mousemove", "--sync", std::to_string(win_x + cx), std::to_string(mb + cy),
           "click", "1"});
}

void type_into(const XServer &x, int mb, int cx, int cy, const std::string &text)
{
    click(x, mb, cx, cy);
    x.run({"xdotool", "key", "ctrl+a", "BackSpace"});
    x.run({"xdotool", "type", "--delay", "20", text});
}

double cpu_seconds(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *fp = fopen(path, "r");
    if (!fp)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    // Fields after the command name in parentheses: state is field 3,
    // utime 14, stime 15.
    const char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    unsigned long ut = 0, st = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return (double)(ut + st) / sysconf(_SC_CLK_TCK);
}
