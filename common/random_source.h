// The one pseudo-random generator of the process, shared by the allocator and
// the workload generators. Every number the benchmark prints depends on the
// exact count of draws, so nothing may draw "just to look".
#pragma once

#include <cstdint>

// Generator state: starts at 1 and is never reseeded by the program. Tests
// set it to observe how many draws an operation made.
extern uint32_t random_source;

// One draw: advances the state once and yields a value in 0..32767.
inline int32_t next_random() {
    random_source = random_source * 214013u + 2531011u;
    return static_cast<int32_t>((random_source >> 16) & 0x7FFFu);
}
