// The one pseudo-random generator of the process, shared by the allocator and
// the workload generators. Every number the benchmark prints depends on the
// exact count of draws, so nothing may draw "just to look".
#pragma once

#include <cstdint>

namespace zb {

// A linear congruential step modulo 2^32; a draw is bits 16 to 30 of the
// new state.
inline constexpr uint32_t RANDOM_MULTIPLIER = 214013u;
inline constexpr uint32_t RANDOM_INCREMENT = 2531011u;
inline constexpr uint32_t RANDOM_START = 1;

constexpr uint32_t random_step(uint32_t state) {
    return state * RANDOM_MULTIPLIER + RANDOM_INCREMENT;
}

constexpr int32_t random_value(uint32_t state) {
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// Generator state: starts at RANDOM_START and is never reseeded by the
// program. Tests set it to observe how many draws an operation made.
extern uint32_t random_source;

// One draw: advances the state once and yields a value in 0..32767.
inline int32_t next_random() {
    random_source = random_step(random_source);
    return random_value(random_source);
}

}  // namespace zb
