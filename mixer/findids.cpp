// Control discovery: walks every destination, its controls, its sources
// and theirs, and picks the three controls by their long names alone.
#include <stdio.h>
#include <string.h>

#include "mixsetup.h"

// Reads the first MAXCTLS controls of a line into ctl and returns how many
// the tests may look at: none when the mixer refused the list, since the
// records then hold nothing of this line.
static DWORD getctls(HMIXER h, const MIXERLINEA *line, MIXERCONTROLA *ctl)
{
    MIXERLINECONTROLSA lc;
    DWORD n = line->cControls < (DWORD)MAXCTLS ? line->cControls : (DWORD)MAXCTLS;

    memset(&lc, 0, sizeof lc);
    lc.cbStruct = 24;
    lc.dwLineID = line->dwLineID;
    lc.cControls = n;
    lc.cbmxctrl = 148;
    lc.pamxctrl = ctl;
    MMRESULT err = mixerGetLineControlsA(h, &lc, MIXER_GETLINECONTROLSF_ALL);
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "Error #%d calling mixerGetLineControls()", (int)err);
        return 0;
    }
    // A control beyond the record space could be the one sought: say so
    // rather than miss it without a word.
    if (line->cControls > MAXCTLS)
        mixer_say(0, "Line %s has %d controls; only the first %d were searched", line->szName,
               (int)line->cControls, MAXCTLS);
    return n;
}

int FindIDs(HMIXER h, DWORD *muteID, DWORD *selectorID, DWORD *levelID, DWORD *numItems,
            DWORD *lineInItem)
{
    MIXERCAPSA caps;
    MIXERLINEA line;
    MIXERCONTROLA ctl[MAXCTLS];
    int mutefound = 0, selfound = 0, levelfound = 0;

    MMRESULT err = mixerGetDevCapsA(h, &caps, 48);
    if (err != MMSYSERR_NOERROR) {
        mixer_say(1, "Error #%d calling mixerGetDevCaps()", (int)err);
        return 1;
    }
    for (DWORD d = 0; d < caps.cDestinations; d++) {
        memset(&line, 0, sizeof line);
        line.cbStruct = 168;
        line.dwDestination = d;
        err = mixerGetLineInfoA(h, &line, MIXER_GETLINEINFOF_DESTINATION);
        if (err != MMSYSERR_NOERROR) {
            mixer_say(1, "Error #%d calling mixerGetLineInfo(), n was %d", (int)err, (int)d);
            return 1;
        }
        int master = strstr(line.szName, "Volume") != NULL || strstr(line.szName, "Speaker") != NULL;
        int rec = strstr(line.szName, "Rec") != NULL;

        DWORD n = getctls(h, &line, ctl);
        for (DWORD k = 0; k < n; k++) {
            if (master && strstr(ctl[k].szName, "Mute")) {
                mixer_say(0, "Found Master mute at ID 0x%x", (unsigned)ctl[k].dwControlID);
                mutefound = 1;
                *muteID = ctl[k].dwControlID;
            }
            if (rec && (strstr(ctl[k].szName, "Source") || strstr(ctl[k].szName, "Select"))) {
                mixer_say(0, "Found Recording source control at ID 0x%x", (unsigned)ctl[k].dwControlID);
                selfound = 1;
                *selectorID = ctl[k].dwControlID;
            }
        }

        // The source queries reuse the record, so keep the count first.
        DWORD c = line.cConnections;
        for (DWORD s = 0; s < c; s++) {
            memset(&line, 0, sizeof line);
            line.cbStruct = 168;
            line.dwDestination = d;
            line.dwSource = s;
            err = mixerGetLineInfoA(h, &line, MIXER_GETLINEINFOF_SOURCE);
            if (err != MMSYSERR_NOERROR) {
                mixer_say(1, "Error #%d calling mixerGetLineInfo(), n was %d", (int)err, (int)d);
                    return 1;
            }
            if (line.cControls == 0)
                continue;
            n = getctls(h, &line, ctl);
            for (DWORD k = 0; k < n; k++) {
                const char *name = ctl[k].szName;
                if (levelfound || !strstr(name, "Line") ||
                    !(strstr(name, "Level") || strstr(name, "Volume")))
                    continue;
                if (!rec)
                    continue;
                mixer_say(0, "Found Line-in level control at ID 0x%x", (unsigned)ctl[k].dwControlID);
                levelfound = 1;
                *levelID = ctl[k].dwControlID;
                *numItems = c;
                *lineInItem = s;
            }
        }
    }
    if (!mutefound)
        mixer_say(1, "unable to find Master Volume Mute");
    if (!selfound)
        mixer_say(1, "unable to find Recording Control");
    if (!levelfound)
        mixer_say(1, "unable to find Line-in Recording Volume");
    return mutefound && selfound && levelfound ? 0 : 1;
}
