// The platform malloc as the benchmark tests link it: malloc underneath,
// every live block tracked, and failures on demand.
#pragma once

#include <cstddef>
#include <cstdint>

// Every request of more than `bytes` fails until reset; UINT32_MAX: none.
void test_malloc_fail_above(uint32_t bytes);

// Clears the failure setting and the counters; live blocks stay.
void test_malloc_reset();

size_t test_malloc_live_blocks();
size_t test_malloc_requests();  // every call, failed ones included
size_t test_malloc_null_frees();
size_t test_malloc_bad_frees();  // frees of blocks this allocator never handed out
