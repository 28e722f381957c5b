// Process heap: where the allocator takes its chunks from and where requests
// too large for any size class go. One implementation per platform is linked
// in by the build; tests link their own in its place to count blocks and to
// fail on demand.
//
// Windows: HeapAlloc/HeapFree on the process heap, with no flags.
//
// Linux: a heap of its own for large blocks, since every request it sees is a
// chunk (160 KB to 4.2 MB) or a request above 524288 bytes. It keeps the pool
// independent of whichever malloc the process runs on, and of how that malloc
// reacts to the benchmark's other side.
// - Address space comes in segments of 256 MiB (32 MiB in a 32-bit process),
//   mapped private and anonymous with MAP_NORESERVE; a request larger than a
//   segment gets a segment of its own. When the kernel refuses a mapping
//   (an address-space limit), the heap asks for half as much, down to exactly
//   what the request needs; if even that is refused, it unmaps its wholly
//   free segments and tries once more, and then returns null.
// - A block is a span of whole 4096-byte pages and starts on a page; size 0
//   takes one page, so that it is unique. A block is cut from the front of a
//   free span of about its size (free spans are binned by size, four bins per
//   power of two, the last released first in each) and coalesces with free
//   neighbours when given back.
// - The last 64 blocks given back are kept whole, apart from the free spans,
//   and a request of exactly one's pages takes it back (the latest first);
//   past 64 the oldest goes to the spans. The pool gives back a chunk that
//   empties and makes another of the same size a few dozen releases later:
//   on the pages of the one given back, its header and map fault in nothing
//   new. They count as held memory (below) and are the last to be purged.
// - Span lengths and links live in the heap's own records, and live blocks
//   in a hash table by start address, all in pages the heap maps itself:
//   nothing is written inside a block and nothing comes from malloc, so a
//   block nobody touches costs no page fault.
// - Free memory is bounded: at most one segment's worth (256 MiB) of freed
//   spans is kept, counted in full since the heap cannot tell which pages
//   were touched. Beyond that the oldest free spans go back to the kernel
//   (MADV_DONTNEED), and a wholly free segment is unmapped, address space
//   and all. The figure comes from the benchmark: its pool side frees up to
//   about 250 MiB of chunks and large blocks at the end of a phase and asks
//   for as much again in the next, so a smaller limit would purge that memory
//   every phase and fault in the chunk pages the pool writes again.
// - Giving back an address at which no live block of this heap starts (a
//   block given back twice, an address inside a block, a foreign pointer)
//   changes nothing: it is not in the table.
// - Under valgrind, memcheck sees every block as if it came from malloc:
//   undefined when handed out, inaccessible once given back, and lost when
//   nothing points to it (the heap's records hold page numbers, not
//   addresses).
// - Single-threaded, like the allocator: no two calls may run at once.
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
    uint64_t own_bytes;     // the heap's records of its blocks and spans
    uint64_t mapped_bytes;  // address space reserved, its own records included
};

heap_usage platform_heap_usage();

}  // namespace zb
