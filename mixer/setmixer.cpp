// Mixer configuration at start-up: mute the speaker, make line-in the one
// recording source and set its level from the calibration file.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vector>

#include "mixsetup.h"

static mixer_report report = mixer_print;

void mixer_print(int, const char *line)
{
    printf("%s\n", line);
}

void mixer_say(int error, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    report(error, line);
}

// ALSA's reason for the failure just reported, on a line of its own under
// the fixed message.
static void print_reason(void)
{
    const char *reason = mixerGetAlsaReason();
    if (reason[0] != '\0')
        mixer_say(1, "ALSA: %s", reason);
}

static MMRESULT setdetails(HMIXER h, DWORD id, DWORD items, DWORD *values)
{
    MIXERCONTROLDETAILS mcd;

    memset(&mcd, 0, sizeof mcd);
    mcd.cbStruct = 24;
    mcd.dwControlID = id;
    mcd.cChannels = 1;
    mcd.cMultipleItems = items;
    mcd.cbDetails = 4;
    mcd.paDetails = values;
    return mixerSetControlDetails(h, &mcd, MIXER_SETCONTROLDETAILSF_VALUE);
}

// Finds the controls and makes the three settings on the open mixer;
// stops at the first failure, after saying what failed.
static int configure(HMIXER h, int level, int reverse)
{
    DWORD muteID = 0, selectorID = 0, levelID = 0, numItems = 0, lineInItem = 0;

    if (FindIDs(h, &muteID, &selectorID, &levelID, &numItems, &lineInItem) != 0) {
        mixer_say(1, "Error finding control IDs");
        return 1;
    }

    DWORD one = 1;
    MMRESULT err = setdetails(h, muteID, 0, &one);
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "Error #%d calling mixerSetControlDetails() for muting speaker",
                  (int)err);
        print_reason();
        return 1;
    }
    mixer_say(0, "Speaker should be muted now...");

    std::vector<DWORD> list(numItems, 0);
    list[reverse == 1 ? numItems - 1 - lineInItem : lineInItem] = 1;
    err = setdetails(h, selectorID, numItems, list.data());
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "Error #%d calling mixerSetControlDetails() for choosing line in",
                  (int)err);
        print_reason();
        return 1;
    }
    mixer_say(0, "Recording input should be Line In now...");

    DWORD value = (DWORD)level;
    err = setdetails(h, levelID, 0, &value);
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "Error #%d calling mixerSetControlDetails() for Rec Volume", (int)err);
        print_reason();
        return 1;
    }
    mixer_say(0, "Rec Volume should now be %d", level);
    return 0;
}

// Every path after a successful open closes the mixer, once, here.
int set_mixer(HMIXER *handle, int level, int reverse, mixer_report to)
{
    report = to;
    int status = 1;
    MMRESULT err = mixerOpen(handle, 0, 0, 0, 0);
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "ERROR: Can't open Mixer Device! -- %08X", (unsigned)err);
        print_reason();
    } else {
        status = configure(*handle, level, reverse);
        mixerClose(*handle);
    }
    report = mixer_print;
    return status;
}

static void quiet(int, const char *) {}

int zero_db_level(int *level, char *why, size_t len)
{
    report = quiet;
    int status = 1;
    HMIXER h;
    MMRESULT err = mixerOpen(&h, 0, 0, 0, 0);
    if (err != MMSYSERR_NOERROR) {
        snprintf(why, len, "no mixer");
    } else {
        DWORD muteID = 0, selectorID = 0, levelID = 0, numItems = 0, lineInItem = 0, v = 0;
        if (FindIDs(h, &muteID, &selectorID, &levelID, &numItems, &lineInItem) != 0)
            snprintf(why, len, "no recording level control");
        else if (mixerGetVolumeForDb(h, levelID, 0, &v) != MMSYSERR_NOERROR)
            snprintf(why, len, "its recording level gives no dB");
        else
            *level = (int)v, status = 0;
        mixerClose(h);
    }
    report = mixer_print;
    return status;
}
