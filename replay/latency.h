// Latency of single requests: each side replayed once more, untimed, every
// request timed on its own by the platform's fine counter into histograms
// of a fixed size (common/log_histogram.h), allocations, reallocations
// and releases apart. Each timed request costs two readings of the counter
// and one bucket's increment; the pass holds 4 histograms a side, whatever
// the trace's length.
#pragma once

#include <cstdint>

#include "replay/latency_state.h"
#include "replay/loop.h"
#include "replay/plan.h"

// 1/16 of a power of two: a percentile is at most 6.25 % above the true
// duration.

struct trace_latency {
    bool measured;
    const char* counter;  // the fine counter's name
    double ns_per_tick;
    latency_histogram clock;  // the cost of one reading: differences of back-to-back readings
    latency_histogram sides[2][LAT_KINDS];
};

// Both sides' passes into `out`. False when a side failed, with its result
// in `fault` and the side in `fault_side`.
bool latency_replay(const replay_plan& plan, const replay_options& options, trace_latency* out,
                    side_result* fault, side_kind* fault_side);
