#include "waveform.h"

// Placeholder until the waveform check is written.
void check_waveform(int) {}
