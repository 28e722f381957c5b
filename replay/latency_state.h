// What the latency pass's timed sides write (replay/latency_sides.h): the
// histograms of the requests of one side, by kind. Apart from the pass
// itself (replay/latency.h), so that the loop that runs the sides needs
// nothing of the pass that runs the loop.
#pragma once

#include <cstdint>

#include "common/log_histogram.h"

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
inline latency_pass_state* latency_state = nullptr;
