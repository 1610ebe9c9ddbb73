// Takes captures the way the program's callers do and prints one line per
// capture, so that tests can see the exact console output of a process
// that records (ALSA and Allegro must add nothing to it).
//   capture_tool [count]
#include <cstdio>
#include <cstdlib>

#include "capture.h"
#include "port.h"
#include "shared.h"
#include "power.h"

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 1;
    int bad = 0;
    for (int i = 0; i < count; i++) {
        init_sound_input();
        long t0 = msclock();
        int S = start_capture();
        if (collect_block(S) != 0) {
            printf("fail after %ld ms: %s\n", msclock() - t0, capmsg);
            bad++;
            continue;
        }
        printf("ok S=%d ch1 %.0f..%.0f ch2 %.0f..%.0f\n", S, minarr(ch1, npts3c),
               maxarr(ch1, npts3c), minarr(ch2, npts3c), maxarr(ch2, npts3c));
    }
    return bad ? 1 : 0;
}
