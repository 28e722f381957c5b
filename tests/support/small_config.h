// A configuration with the program's five policies in chunks of 16 to 64
// slots: rings grow and chunks empty after a handful of requests, and every
// map is a few words long, so a run or a fuzzer input reaches every path of
// the allocator in microseconds. Requests above 8192 bytes go to the heap.
#pragma once

#include "allocator/testing.h"

struct small_config {
    // clang-format off
    static constexpr zb::pool_geometry CLASSES[] = {
        //             min_size  max_size  slot_count  slot_size  policy
        zb::pool_class(0,        4,        64,         4,         zb::pool_policy::POLICY_KEEP),
        zb::pool_class(4,        64,       64,         8,         zb::pool_policy::POLICY_KEEP),
        zb::pool_class(64,       512,      32,         32,        zb::pool_policy::POLICY_RANDOM),
        zb::pool_class(512,      2048,     16,         256,       zb::pool_policy::POLICY_FIRST),
        zb::pool_class(2048,     8192,     16,         1024,      zb::pool_policy::POLICY_FIRST),
    };
    // clang-format on
};
