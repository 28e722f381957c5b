// Latency of single requests: each side replayed once more, untimed, every
// request timed on its own by the platform's fine counter into histograms
// of a fixed size (common/log_histogram.h), allocations, reallocations
// and releases apart. Each timed request costs two readings of the counter
// and one bucket's increment; the pass holds 4 histograms a side, whatever
// the trace's length.
#pragma once

#include <cstdint>

#include "common/log_histogram.h"
#include "replay/loop.h"
#include "replay/plan.h"

// 1/16 of a power of two: a percentile is at most 6.25 % above the true
// duration.
inline constexpr int LATENCY_SUB_BITS = 4;
using latency_histogram = zb::log_histogram<LATENCY_SUB_BITS>;

enum latency_kind : uint8_t { LAT_ALLOCATIONS, LAT_REALLOCATIONS, LAT_RELEASES, LAT_KINDS };

inline constexpr const char* LATENCY_KIND_NAMES[LAT_KINDS] = {"allocations", "reallocations",
                                                              "releases"};

// Back-to-back readings of the counter taken to state its own cost.
inline constexpr int LATENCY_CLOCK_READINGS = 100000;

// What a latency pass's child writes, in pages it shares with its parent.
struct latency_pass_state {
    uint64_t untimed;  // inherited blocks still to be made before the first request
    latency_histogram kinds[LAT_KINDS];
};

// The pass's state while a latency child runs; null otherwise.
extern latency_pass_state* latency_state;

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
