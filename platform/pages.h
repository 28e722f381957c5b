// Zeroed memory straight from the operating system, for the allocator's own
// bookkeeping that must not be a block of the process heap (the heap's
// blocks are the chunks and the large requests, and nothing else).
#pragma once

#include <cstddef>

namespace zb {

// Needs: bytes > 0, a multiple of the page size.
// Returns: `bytes` of zeroed, writable memory, or null when the system has
// none.
void* platform_pages_alloc(size_t bytes);

// Needs: pages and bytes as platform_pages_alloc returned and was asked for.
// Gives the pages back to the system.
void platform_pages_free(void* pages, size_t bytes);

}  // namespace zb
