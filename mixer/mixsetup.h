// The main program's mixer set-up: find the three recording controls by
// name, then mute the speaker, select line-in and set the recording level.
#pragma once

#include "mixapi.h"

// The open mixer while set_mixer runs; FindIDs works on it and leaves it
// open, whatever it finds: set_mixer closes it.
extern HMIXER mixerHandle;

int FindIDs(DWORD *muteID, DWORD *selectorID, DWORD *levelID, DWORD *numItems,
            DWORD *lineInItem);

// A line of the set-up's account: error 1 for a fault, 0 for news.
typedef void (*mixer_report)(int error, const char *line);

// The set-up, its lines handed to report: the caller decides what shows.
int set_mixer_reporting(mixer_report report);

// The console programs' set-up: every line on standard output.
int set_mixer(void);
void mixer_print(int error, const char *line);

// Hands a line to the report of the set-up under way (mixer_print outside one).
void mixer_say(int error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
