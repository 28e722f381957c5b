// High-resolution performance counter: the benchmark's only clock. Ticks are
// never converted to time units; their length is the platform's.
#pragma once

#include <cstdint>

namespace zb {

// Needs: nothing.
// Returns: the current tick count of a fixed-frequency counter that never
// goes backwards while the process runs. On POSIX a tick is a nanosecond of
// CLOCK_MONOTONIC; on Windows it is a QueryPerformanceCounter tick.
int64_t platform_counter_ticks();

}  // namespace zb
