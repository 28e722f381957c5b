// What the Linux process heap exposes beyond platform/heap.h, for its tests
// only: counters of its state and the limit on free memory it keeps. Nothing
// above the platform layer includes this header.
#pragma once

#include <cstdint>

namespace zb {

// Blocks and spans are cut in whole units of this many bytes, and every
// block starts on such a boundary.
inline constexpr uint64_t HEAP_PAGE_BYTES = 4096;

// Address space reserved by one mapping unless a request needs more or the
// kernel refuses it.
inline constexpr uint64_t HEAP_SEGMENT_BYTES =
    sizeof(void*) == 8 ? uint64_t{256} << 20 : uint64_t{32} << 20;

// Free memory the heap keeps without giving it back to the kernel: one
// segment's worth. Freed spans count in full from their release on (the heap
// cannot tell which of their pages were touched); beyond the limit the oldest
// free spans are purged. See platform/heap.h for why this figure.
inline constexpr uint64_t HEAP_HELD_LIMIT_BYTES = HEAP_SEGMENT_BYTES;

struct heap_stats {
    uint64_t reserved_bytes;  // mapped segments, metadata included
    uint64_t live_bytes;      // whole pages of the blocks handed out
    uint64_t held_bytes;      // free bytes that may still be resident; at most the limit
    uint64_t purges;          // free spans given back to the kernel so far
    uint32_t segments;
    uint32_t live_blocks;
    uint32_t free_spans;
};

heap_stats heap_posix_stats();

// Sets the limit on held bytes and returns the one before. A lower limit
// takes effect at the next release.
uint64_t heap_posix_set_held_limit(uint64_t bytes);

}  // namespace zb
