// The waveform check: one block of both channels against time.
#pragma once

void check_waveform(int id);
