// Mixer configuration at start-up: mute the speaker, make line-in the one
// recording source and set its level from the calibration file.
#include <stdio.h>
#include <string.h>
#include <vector>

#include "mixsetup.h"
#include "shared.h"

HMIXER mixerHandle;

// ALSA's reason for the failure just reported, on a line of its own under
// the fixed message.
static void print_reason(void)
{
    const char *reason = mixerGetAlsaReason();
    if (reason[0] != '\0')
        printf("ALSA: %s\n", reason);
}

static MMRESULT setdetails(DWORD id, DWORD items, DWORD *values)
{
    MIXERCONTROLDETAILS mcd;

    memset(&mcd, 0, sizeof mcd);
    mcd.cbStruct = 24;
    mcd.dwControlID = id;
    mcd.cChannels = 1;
    mcd.cMultipleItems = items;
    mcd.cbDetails = 4;
    mcd.paDetails = values;
    return mixerSetControlDetails(mixerHandle, &mcd, MIXER_SETCONTROLDETAILSF_VALUE);
}

// Finds the controls and makes the three settings on the open mixer;
// stops at the first failure, after saying what failed.
static int configure(int level)
{
    DWORD muteID = 0, selectorID = 0, levelID = 0, numItems = 0, lineInItem = 0;

    if (FindIDs(&muteID, &selectorID, &levelID, &numItems, &lineInItem) != 0) {
        printf("Error finding control IDs\n");
        return 1;
    }

    DWORD one = 1;
    MMRESULT err = setdetails(muteID, 0, &one);
    if (err != MMSYSERR_NOERROR) {
        printf("Error #%d calling mixerSetControlDetails() for muting speaker\n", (int)err);
        print_reason();
        return 1;
    }
    printf("Speaker should be muted now...\n");

    std::vector<DWORD> list(numItems, 0);
    list[revcnt == 1 ? numItems - 1 - lineInItem : lineInItem] = 1;
    err = setdetails(selectorID, numItems, list.data());
    if (err != MMSYSERR_NOERROR) {
        printf("Error #%d calling mixerSetControlDetails() for choosing line in\n", (int)err);
        print_reason();
        return 1;
    }
    printf("Recording input should be Line In now...\n");

    DWORD value = (DWORD)level;
    err = setdetails(levelID, 0, &value);
    if (err != MMSYSERR_NOERROR) {
        printf("Error #%d calling mixerSetControlDetails() for Rec Volume\n", (int)err);
        print_reason();
        return 1;
    }
    printf("Rec Volume should now be %d\n", level);
    return 0;
}

// Every path after a successful open closes the mixer, once, here.
int set_mixer(void)
{
    MMRESULT err = mixerOpen(&mixerHandle, 0, 0, 0, 0);
    if (err != MMSYSERR_NOERROR) {
        printf("ERROR: Can't open Mixer Device! -- %08X\n", (unsigned)err);
        print_reason();
        return 1;
    }
    int status = configure(vol);
    mixerClose(mixerHandle);
    return status;
}
