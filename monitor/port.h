// Stand-ins for the two timing calls the program was written against.
#pragma once

// Milliseconds of wall-clock time since the program started. The C
// library's clock() counts processor time on Linux, which would make the
// run's busy time, and so its wait, wrong while the thread sleeps.
long msclock(void);

// Sleep for ms milliseconds; zero or negative returns at once.
void Sleep(long ms);
