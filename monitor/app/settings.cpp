#include "settings.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dislin.h"
#include "run.h"
#include "shared.h"

// Hours, minutes and seconds as typed may total more than an int holds
// (gwgint gives any int). Summed wide and clamped, the totals stay
// defined and the points label still tells the user what a run will do.
static int seconds_of(int ih, int im, int is)
{
    int64_t h = gwgint(ih);
    int64_t m = gwgint(im);
    int64_t s = gwgint(is);
    int64_t total = h * 3600 + m * 60 + s;
    if (total > INT_MAX)
        return INT_MAX;
    if (total < INT_MIN)
        return INT_MIN;
    return (int)total;
}

void get_dur_int(void)
{
    duration = seconds_of(idh, idm, ids);
    interval = seconds_of(iinth, iintm, iints);
    if (interval <= 2)
        interval = 3;
}

// The point-count rule: readings, time unit and a new points label over
// the earlier ones. Used at start-up and by Refresh.
void count_points(void)
{
    char text[128];

    ndata = duration / interval + 1;
    if (duration < 300) {
        strcpy(timelabel, "s");
        timefact = 1.0f;
    } else if (duration < 3600) {
        strcpy(timelabel, "m");
        timefact = 1.0f / 60.0f;
    } else {
        strcpy(timelabel, "h");
        timefact = 1.0f / 3600.0f;
    }
    snprintf(text, sizeof text, "There will be %d data points", ndata);
    swgwin(labelpos, 68, 200, 16);
    wglab(imain, text);
}

// Ignored during a run: the run keeps the settings it started with.
void refresh_dur_int(int)
{
    if (running)
        return;
    get_dur_int();
    count_points();
}
