#include "run.h"

#include "shared.h"

// Placeholder until the measurement run is written.
void take_data(int) {}

void abortit(int)
{
    iabort = 1;
}
