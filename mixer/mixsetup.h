// The mixer set-up of the stereo programs: find the three recording
// controls by name, then mute the speaker, select line-in and set the
// recording level.
#pragma once

#include <stddef.h>

#include "mixapi.h"

// Finds the three controls on the open mixer h, which it leaves open
// whatever it finds.
int FindIDs(HMIXER h, DWORD *muteID, DWORD *selectorID, DWORD *levelID, DWORD *numItems,
            DWORD *lineInItem);

// A line of the set-up's account: error 1 for a fault, 0 for news.
typedef void (*mixer_report)(int error, const char *line);

// Opens the mixer into *handle, sets it up and closes it: line-in chosen
// among the recording sources (counted from the end with reverse) at
// level. Its lines go to report: the caller decides where they show.
// 0, or 1 after a fault was reported.
int set_mixer(HMIXER *handle, int level, int reverse, mixer_report report);

// Every line on standard output, as the window program shows them.
void mixer_print(int error, const char *line);

// Hands a line to the report of the set-up under way (mixer_print outside one).
void mixer_say(int error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The recording level of the card's line-in control at its 0 dB step, for a
// new calibration file: 0 and *level, or 1 and why (no mixer, no control, no
// dB on it). Says nothing on the console.
int zero_db_level(int *level, char *why, size_t len);
