// The capture into the window program's shared block.
#include "capture.h"

#include "../shared.h"

int collect_block(int S)
{
    return collect_block_into(S, ch1, ch2);
}
