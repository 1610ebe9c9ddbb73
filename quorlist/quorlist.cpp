// quorlist: lists every destination line of mixer device 0 with its
// controls, then each of its source lines with theirs: the numbers, IDs,
// types and long names that the main program's mixer set-up matches.
#include <stdio.h>
#include <string.h>

#include "mixapi.h"

static HMIXER hmx;
static MIXERCONTROLA ctl[MAXCTLS];

// Lists the first MAXCTLS controls of a line, each behind tabs. After a
// refused list the records hold nothing of this line, so none is printed.
static void listctls(const MIXERLINEA *line, const char *tabs)
{
    MIXERLINECONTROLSA lc;
    DWORD n = line->cControls < (DWORD)MAXCTLS ? line->cControls : (DWORD)MAXCTLS;

    memset(&lc, 0, sizeof lc);
    lc.cbStruct = 24;
    lc.dwLineID = line->dwLineID;
    lc.cControls = n;
    lc.cbmxctrl = 148;
    lc.pamxctrl = ctl;
    MMRESULT err = mixerGetLineControlsA(hmx, &lc, MIXER_GETLINECONTROLSF_ALL);
    if (err != MMSYSERR_NOERROR) {
        printf("Error #%d calling mixerGetLineControls()\n", (int)err);
        return;
    }
    for (DWORD k = 0; k < n; k++)
        printf("%sControl %d, ID = 0x%x, type = 0x%x, name = %s\n", tabs, (int)k,
               (unsigned)ctl[k].dwControlID, (unsigned)ctl[k].dwControlType, ctl[k].szName);
    if (line->cControls > MAXCTLS)
        printf("%s(%d more controls not listed)\n", tabs, (int)(line->cControls - MAXCTLS));
}

int main(void)
{
    MIXERCAPSA caps;
    MIXERLINEA line;

    MMRESULT err = mixerOpen(&hmx, 0, 0, 0, 0);
    if (err != MMSYSERR_NOERROR) {
        printf("ERROR: Can't open Mixer Device! -- %08X\n", (unsigned)err);
        // ALSA's own reason, on a line of its own under the fixed message.
        if (mixerGetAlsaReason()[0] != '\0')
            printf("ALSA: %s\n", mixerGetAlsaReason());
        return 1;
    }
    err = mixerGetDevCapsA(hmx, &caps, 48);
    if (err != MMSYSERR_NOERROR) {
        printf("Error #%d calling mixerGetDevCaps()\n", (int)err);
        mixerClose(hmx);
        return 1;
    }
    printf("Mixer Device 0 is %s, # dest. lines is %d\n", caps.szPname, (int)caps.cDestinations);
    printf("\n");

    for (DWORD d = 0; d < caps.cDestinations; d++) {
        memset(&line, 0, sizeof line);
        line.cbStruct = 168;
        line.dwDestination = d;
        err = mixerGetLineInfoA(hmx, &line, MIXER_GETLINEINFOF_DESTINATION);
        if (err != MMSYSERR_NOERROR) {
            printf("Error #%d calling mixerGetLineInfo(), n was %d\n", (int)err, (int)d);
            mixerClose(hmx);
            return 1;
        }
        printf("Destination #%lu = %s, LineID is 0x%x, # ctrls = %d, # sources = %d\n",
               (unsigned long)d, line.szName, (unsigned)line.dwLineID, (int)line.cControls,
               (int)line.cConnections);
        listctls(&line, "\t");

        // The source queries reuse the record, so keep the count first.
        DWORD c = line.cConnections;
        for (DWORD s = 0; s < c; s++) {
            memset(&line, 0, sizeof line);
            line.cbStruct = 168;
            line.dwDestination = d;
            line.dwSource = s;
            err = mixerGetLineInfoA(hmx, &line, MIXER_GETLINEINFOF_SOURCE);
            if (err != MMSYSERR_NOERROR) {
                printf("Error #%d calling mixerGetLineInfo(), n was %d\n", (int)err, (int)d);
                mixerClose(hmx);
                return 1;
            }
            printf("\t\tSource #%lu = %s, LineID = 0x%x, type = 0x%x, # ctrls = %d\n",
                   (unsigned long)s, line.szName, (unsigned)line.dwLineID,
                   (unsigned)line.dwComponentType, (int)line.cControls);
            if (line.cControls > 0)
                listctls(&line, "\t\t\t");
            else
                printf("No controls for this line\n");
        }
    }
    mixerClose(hmx);
    return 0;
}
