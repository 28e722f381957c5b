#include <windows.h>

#include "platform/counter.h"

int64_t zb::platform_counter_ticks() {
    // Cannot fail on any Windows since XP; the ticks stay unconverted.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart);
}
