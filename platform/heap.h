// Process heap: where the allocator takes its chunks from and where requests
// too large for any size class go. One implementation per platform is linked
// in by the build; tests link their own in its place to count blocks and to
// fail on demand. On Windows it is the process heap (HeapAlloc/HeapFree, no
// flags); on Linux a heap of its own for large blocks, whose design is
// written beside it in platform/heap_posix.cpp.
//
// Single-threaded, like the allocator: no two calls may run at once.
#pragma once

#include <cstdint>

namespace zb {

// Needs: nothing; any size, 0 and 4294967295 included.
// Returns: a block of exactly `size` bytes, uninitialised, or null when the
// heap has none. Reports no error in any other way.
void* platform_heap_alloc(uint32_t size);

// Needs: null, or a block returned by platform_heap_alloc and not given back
// since. Gives the block back; null does nothing.
void platform_heap_free(void* block);

// What the heap holds from the system, for reports of memory use; reading
// it changes nothing. A heap that cannot tell says so with known false.
struct heap_usage {
    bool known;
    uint32_t granule;       // block_bytes counts each block rounded up to this
    uint64_t block_bytes;   // live blocks
    uint64_t free_bytes;    // given back, kept, and possibly still resident
    uint64_t own_bytes;     // its own bookkeeping of blocks and spans
    uint64_t mapped_bytes;  // address space reserved, its bookkeeping included
};

heap_usage platform_heap_usage();

}  // namespace zb
