// Zeroed memory straight from the operating system, for bookkeeping that
// must not be a block of the process heap or of malloc: the allocator's
// index and ring, and on Linux the process heap's own address space and
// tables.
#pragma once

#include <cstddef>

namespace zb {

// Needs: bytes > 0, a multiple of the page size.
// Returns: `bytes` of zeroed, writable memory, or null when the system has
// none. The pages cost nothing until written; on Linux no swap is reserved
// for them, so a large reservation is refused only by an address-space
// limit.
void* platform_pages_alloc(size_t bytes);

// Needs: pages and bytes as platform_pages_alloc returned and was asked for.
// Gives the pages back to the system.
void platform_pages_free(void* pages, size_t bytes);

// Needs: pages and old_bytes as platform_pages_alloc returned and was asked
// for (or as this returned), new_bytes > old_bytes, a multiple of the page
// size.
// Returns: `new_bytes` of memory holding the old bytes first and zero after
// them, perhaps moved, the old pages then given back; or null, the old pages
// left as they were.
void* platform_pages_grow(void* pages, size_t old_bytes, size_t new_bytes);

}  // namespace zb
