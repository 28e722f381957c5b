// Each benchmark case starts from an allocator as a fresh process has it.
#pragma once

#include "allocator/testing.h"
#include "common/random_source.h"

inline constexpr int BENCH_CLASSES = zb::CLASS_COUNT<zb::default_config>;

inline void fresh_allocator() {
    zb::pool_reset_for_tests<zb::default_config>();
    zb::random_source = zb::RANDOM_START;
}
