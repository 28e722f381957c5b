// The pool's work per class: the pool side replayed once more, untimed,
// through the counting build of the allocator (allocator/counted.h), whose
// placements and draws are the plain build's. The counts take a fixed table
// (pool_work::ROWS_MAX rows) whatever the trace's length; each request adds
// a few increments to the counting build's own work, none to the plain one.
#pragma once

#include <cstdint>

#include "allocator/counting.h"
#include "replay/loop.h"
#include "replay/plan.h"

// What a work pass's child writes, in pages it shares with its parent.
struct work_pass_state {
    uint64_t untimed;  // inherited blocks still to be made before the first request
    pool_work::counts rows[pool_work::ROWS_MAX];
};

// The pass's state while a work child runs; null otherwise.
extern work_pass_state* work_state;

struct trace_work {
    bool measured;
    int rows;  // the classes, then the blocks above the largest
    pool_work::counts counts[pool_work::ROWS_MAX];
};

// The pool side's pass into `out`; false when it failed, with its result
// in `fault`.
bool work_replay(const replay_plan& plan, const replay_options& options, trace_work* out,
                 side_result* fault);
