// The platform's own general-purpose allocator, the one the benchmark races.
// Behind this seam so that a test build can link a counting one in its place.
#pragma once

#include <cstdint>

namespace zb {

// Needs: nothing; any size.
// Returns: a block of at least `size` bytes, uninitialised, or null (also
// possibly for 0) when the allocator has none.
void* platform_malloc(uint32_t size);

// Needs: null, or a block returned by platform_malloc and not given back
// since. Gives the block back; null does nothing.
void platform_free(void* block);

}  // namespace zb
