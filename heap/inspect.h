// What the Linux process heap exposes beyond platform/heap.h, for its tests
// and the fuzzer only: its sizes and limits, counters of its state, and the
// limits' settings. Nothing above the heap includes this header.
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
// segment's worth, which is more than the pool gives back at the end of one
// of the benchmark's phases and asks for again in the next, so that no
// phase purges memory only to fault it in again. Freed spans count in full
// from their release on (the heap cannot tell which of their pages were
// touched); beyond the limit the oldest free spans are purged.
inline constexpr uint64_t HEAP_HELD_LIMIT_BYTES = HEAP_SEGMENT_BYTES;

// Blocks given back that the heap keeps whole for a request of their exact
// size, newest first: enough to span the few dozen releases between the
// pool giving back a chunk and making one of the same size again. They
// count as held memory, in full.
inline constexpr unsigned HEAP_RECENT_BLOCKS = 64;

// A block under this size is a chunk of one of the pool's busiest classes
// (every request above 524288 bytes comes to the heap as it is, so the
// heap sees nothing else below it); a build of ZB_HEAP_PAGES
// small-populated faults such a block in whole when it is cut fresh and
// is not the first of its size. The sizes are remembered up to
// HEAP_SMALL_SIZES of them (the pool has two such classes).
inline constexpr uint64_t HEAP_POPULATE_BELOW_BYTES = 512 * 1024;
inline constexpr unsigned HEAP_SMALL_SIZES = 8;

// With ZB_HEAP_PAGES busy-huge, blocks under HEAP_POPULATE_BELOW_BYTES ask
// for huge pages once those cut fresh add up to this: more than a
// program's busiest classes hold where a 2 MiB page would be mostly
// beyond what it writes.
inline constexpr uint64_t HEAP_BUSY_HUGE_AFTER_BYTES = uint64_t{4} << 20;

struct heap_stats {
    uint64_t reserved_bytes;  // mapped segments, metadata included
    uint64_t live_bytes;      // whole pages of the blocks handed out
    uint64_t held_bytes;      // free bytes that may still be resident; at most the limit
    uint64_t purges;          // free spans given back to the kernel so far
    uint32_t segments;
    uint32_t live_blocks;
    uint32_t free_spans;
    uint32_t recent_blocks;  // blocks given back and kept whole
};

heap_stats heap_posix_stats();

// Whether this build asks for huge pages for its segments, or has turned
// them on for its busy blocks (ZB_HEAP_PAGES busy-huge), and the kernel
// offers them. Then a block's first write may make pages
// of its free neighbours resident beyond what the heap counts as held.
bool heap_posix_huge_pages();

// Whether this build turns huge pages on for blocks under
// HEAP_POPULATE_BELOW_BYTES once they add up to HEAP_BUSY_HUGE_AFTER_BYTES
// (ZB_HEAP_PAGES busy-huge).
bool heap_posix_turns_busy_huge();

// Whether a block under HEAP_POPULATE_BELOW_BYTES cut fresh, not the
// first of its size, is resident whole as it is handed out: a build that
// asks for it (ZB_HEAP_PAGES small-populated) on a kernel that has not
// refused it (Linux 5.14 on).
bool heap_posix_populates_small_blocks();

// Sets the limit on held bytes and returns the one before. A lower limit
// takes effect at the next release.
uint64_t heap_posix_set_held_limit(uint64_t bytes);

// Sets how many blocks given back are kept whole (at most
// HEAP_RECENT_BLOCKS; 0 gives each back to the spans at once, as tests of
// the spans want) and returns the count before. Blocks beyond it go back
// to the spans now, oldest first.
unsigned heap_posix_set_recent_limit(unsigned blocks);

}  // namespace zb
