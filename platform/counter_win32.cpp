#include <windows.h>

#include "platform/counter.h"

int64_t zb::platform_counter_ticks() {
    // Cannot fail on any Windows since XP; the ticks stay unconverted.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart);
}

int64_t zb::platform_fine_ticks() {
    return platform_counter_ticks();
}

const char* zb::platform_fine_counter_name() {
    return "QueryPerformanceCounter";
}

double zb::platform_fine_ns_per_tick() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
}
