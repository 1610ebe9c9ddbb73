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

int menubar(const XServer &x, const TmpDir &dir)
{
    Shot s = screenshot(x, dir);
    if (s.rgb.empty() || s.h < 680)
        return -1;
    const int col = win_x + at::draw[0] + 389;
    int best = 0, beststart = -1, start = -1;
    for (int y = 0; y <= 680; y++) {
        size_t i = ((size_t)y * s.w + col) * 3;
        bool black = y < 680 && (unsigned char)s.rgb[i] < 16 &&
                     (unsigned char)s.rgb[i + 1] < 16 && (unsigned char)s.rgb[i + 2] < 16;
        if (black && start < 0)
            start = y;
        if (!black && start >= 0) {
            if (y - start > best) {
                best = y - start;
                beststart = start;
            }
            start = -1;
        }
    }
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
