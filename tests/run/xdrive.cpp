#include "xdrive.h"

#include <sstream>

#include "tmpdir.h"
#include "xserver.h"

std::vector<std::string> titled(const XServer &x)
{
    std::vector<std::string> w;
    std::stringstream ss(
        x.run({"xdotool", "search", "--onlyvisible", "--name", "^Zuzaz Eradaro$"}).out);
    for (std::string id; ss >> id;)
        w.push_back(id);
    return w;
}

// The draw widget (client y 160, 467 high, black inside a border) is the
// longest black run down the window's middle column.
int menubar(const XServer &x, const TmpDir &dir)
{
    std::string file = dir.file("shot.ppm");
    x.run({"import", "-window", "root", "-depth", "8", file});
    std::string data = dir.read("shot.ppm");
    std::istringstream in(data);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || h < 680)
        return -1;
    size_t at = (size_t)in.tellg();
    const int col = 112 + 6 + 389;
    int best = 0, beststart = -1, start = -1;
    for (int y = 0; y <= 680; y++) {
        size_t i = at + ((size_t)y * w + col) * 3;
        bool black = y < 680 && i + 2 < data.size() && (unsigned char)data[i] < 16 &&
                     (unsigned char)data[i + 1] < 16 && (unsigned char)data[i + 2] < 16;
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

void click(const XServer &x, int menubar, int cx, int cy)
{
    x.run({"xdotool", "mousemove", "--sync", std::to_string(112 + cx),
           std::to_string(menubar + cy), "click", "1"});
}

void type_field(const XServer &x, int menubar, int cx, int cy, const std::string &text)
{
    click(x, menubar, cx + 10, cy + 8);
    x.run({"xdotool", "key", "ctrl+a", "type", text});
}
