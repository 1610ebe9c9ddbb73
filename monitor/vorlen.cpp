// tarnoke: measures the real power an appliance draws, with the sound
// card's line input as the instrument.
#include <cstdio>

#include "dislin.h"
#include "mixsetup.h"
#include "shared.h"
#include "startup.h"
#include "window.h"

int main(int argc, char **argv)
{
    // Start-up lines must reach a pipe or log before the window takes over.
    setvbuf(stdout, NULL, _IOLBF, 0);

    int status = get_option(argc, argv);
    if (status >= 0)
        return status;
    if (read_calfile() != 0)
        return EXIT_NOCAL;
    format_texts();
    if (manual == 0) {
        HMIXER mixer;
        set_mixer(&mixer, vol, revcnt, mixer_print);
    }
    build_window();
    // Closing the window ends the process inside wgfin: nothing below runs.
    wgfin();
    return 0;
}
