// The pool's work per class: the pool side replayed once more, untimed,
// through the counting build of the allocator (allocator/counted.h), whose
// placements and draws are the plain build's. The counts take a fixed table
// (pool_work::CLASSES_MAX classes) whatever the trace's length; each request adds
// a few increments to the counting build's own work, none to the plain one.
#pragma once

#include <cstdint>

#include "replay/loop.h"
#include "replay/plan.h"
#include "replay/work_state.h"

struct trace_work {
    bool measured;
    int classes;  // the classes, then the blocks above the largest
    pool_work::counts counts[pool_work::CLASSES_MAX];
};

// The pool side's pass into `out`; false when it failed, with its result
// in `fault`.
bool work_replay(const replay_plan& plan, const replay_options& options, trace_work* out,
                 side_result* fault);
