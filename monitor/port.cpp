/*
 * Elapsed milliseconds and sleeping through the standard library, on a clock that system time
 * changes cannot shift.
 */
#include "port.h"

#include <chrono>
#include <thread>

static const std::chrono::steady_clock::time_point progstart =
    std::chrono::steady_clock::now();

long msclock(void)
{
    // The cast truncates: 1.9 ms reads as 1.
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - progstart).count();
}

void Sleep(long ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
