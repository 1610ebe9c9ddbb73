// The main program's mixer set-up: find the three recording controls by
// name, then mute the speaker, select line-in and set the recording level.
#pragma once

#include "mixapi.h"

// The open mixer while set_mixer runs; FindIDs works on it and leaves it
// open, whatever it finds: set_mixer closes it.
extern HMIXER mixerHandle;

int FindIDs(DWORD *muteID, DWORD *selectorID, DWORD *levelID, DWORD *numItems,
            DWORD *lineInItem);
int set_mixer(void);
