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

// Needs: nothing.
// Returns: the cheapest counter the platform has, for timing one short call
// on its own: the time-stamp counter (read with rdtscp, after every earlier
// instruction has finished) on x86 where it runs at a constant rate, else
// the same counter as platform_counter_ticks. Never goes backwards on one CPU.
int64_t platform_fine_ticks();

// Needs: nothing. Returns: the name of the counter platform_fine_ticks reads.
const char* platform_fine_counter_name();

// Needs: nothing; takes about 20 ms the first time (then remembered).
// Returns: nanoseconds per tick of platform_fine_ticks, measured against
// the platform's clock.
double platform_fine_ns_per_tick();

}  // namespace zb
