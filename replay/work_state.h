// What the work pass's counted side writes (replay/work_side.h). Apart
// from the pass itself (replay/work.h), so that the loop that runs the side
// needs nothing of the pass that runs the loop.
#pragma once

#include <cstdint>

#include "allocator/counting.h"

struct work_pass_state {
    uint64_t untimed;  // inherited blocks still to be made before the first request
    pool_work::counts classes[pool_work::CLASSES_MAX];
};

// The pass's counts while a work child runs; null otherwise.
inline work_pass_state* work_state = nullptr;
