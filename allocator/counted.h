// The allocator built once more with its work counted (allocator/counting.h),
// for an untimed pass that explains where the work goes. Its state is its
// own: a process uses this build or the plain one, never both at once.
#pragma once

#include <cstdint>

#include "allocator/counting.h"

namespace pool_work {

// zb_alloc and zb_free of the counting build: the same placements and draws
// (from the one random_source) as the plain build's.
void* counted_alloc(uint32_t size);
void counted_free(void* block);

// The entries of pool_work::table in use: the classes, then the blocks above.
int counted_classes();

// Every count back to zero.
void counted_reset();

}  // namespace pool_work
