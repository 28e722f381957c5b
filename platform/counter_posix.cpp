/*
 * Folds seconds and nanoseconds into one count.
 */
#include <time.h>

#include "platform/counter.h"

int64_t zb::platform_counter_ticks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: a 32-bit tv_sec would overflow at 3 seconds.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}
