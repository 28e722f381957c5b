// The process heap on Linux: large blocks cut from address space the heap
// reserves itself. Every request it sees is a chunk of the pool (165 KB to
// 4.2 MB) or a request above 524288 bytes, so it is built for few, large
// blocks; it keeps the pool independent of whichever malloc the process
// runs on, and of how that malloc reacts to the benchmark's other side.
//
// Its parts, each with the invariants it keeps: the records and the
// descriptors (heap/spans.h), the bins and the age list
// (heap/free_lists.h), segments and coalescing (heap/segments.h), the
// blocks kept whole (heap/recent.h), and what goes back to the kernel
// (heap/purge.h). heap/check.h checks them all. Here:
// - A block is a span of whole HEAP_PAGE_BYTES pages and starts on a page;
//   size 0 takes one page, so that it is unique. A block is cut from the
//   front of a free span of about its size.
// - The live table holds exactly the used spans, by start address. So a
//   release is valid exactly when its address is found there, and giving
//   back an address at which no live block starts (a block given back
//   twice, an address inside a block, a foreign pointer) changes nothing.
// - Under valgrind, memcheck sees every block as if it came from malloc:
//   undefined when handed out, inaccessible once given back, and lost when
//   nothing points to it (the descriptors hold page numbers, not addresses).
#include <algorithm>
#include <cstdint>

#include "heap/inspect.h"
#include "heap/purge.h"
#include "heap/recent.h"
#include "heap/segments.h"
#include "heap/spans.h"
#include "platform/heap.h"

namespace zb {

heap_state heap_posix{.held_limit = HEAP_HELD_LIMIT_BYTES, .recent_limit = HEAP_RECENT_BLOCKS};

namespace {

// Makes span s, of its final length and on no list, the live block of
// `size` bytes.
void* hand_out(heap_span* s, uint32_t size) {
    heap_state& h = heap_posix;
    s->dirty_pages = 0;
    s->state = SPAN_USED;
    h.stats.live_bytes += s->pages * HEAP_PAGE_BYTES;
    ++h.stats.live_blocks;
    table_place(&h.live, s);

    void* block = reinterpret_cast<void*>(span_start(s));
    VALGRIND_MALLOCLIKE_BLOCK(block, size, 0, 0);
    return block;
}

}  // namespace

void* platform_heap_alloc(uint32_t size) {
    heap_state& h = heap_posix;
    // A size of 0 still takes a page, so that the block is unique.
    const uint64_t pages = std::max<uint64_t>(round_to_page(size) / HEAP_PAGE_BYTES, 1);
    if (h.live.slots == nullptr && !table_make(&h.live, HEAP_LIVE_TABLE_MIN_SLOTS)) {
        return nullptr;
    }
    if (!table_reserve(&h.live)) return nullptr;
    if (heap_span* s = recent_find(pages)) return hand_out(s, size);
    heap_span* s = find_fit(pages);
    if (s == nullptr) s = segment_reserve(pages);
    if (s == nullptr) return nullptr;
    s = span_cut(s, pages);
    if (s == nullptr) return nullptr;
    block_advise(s);
    void* block = hand_out(s, size);
    block_populate(block, pages * HEAP_PAGE_BYTES);
    return block;
}

void platform_heap_free(void* block) {
    heap_state& h = heap_posix;
    if (h.live.slots == nullptr) return;
    const size_t slot = table_find(h.live, reinterpret_cast<uintptr_t>(block));
    if (slot == TABLE_NOT_FOUND) return;
    heap_span* s = h.live.slots[slot];
    table_erase(&h.live, slot);

    VALGRIND_FREELIKE_BLOCK(block, 0);
    h.stats.live_bytes -= s->pages * HEAP_PAGE_BYTES;
    --h.stats.live_blocks;
    recent_keep(s);
    purge_over_limit();
}

heap_stats heap_posix_stats() {
    heap_stats stats = heap_posix.stats;
    stats.recent_blocks = heap_posix.recent_count;
    return stats;
}

bool heap_posix_huge_pages() {
    return (HEAP_ASKS_HUGE_PAGES || heap_posix.busy_huge) && heap_huge_pages_offered();
}

bool heap_posix_turns_busy_huge() {
    return HEAP_PAGES == HEAP_PAGES_BUSY_HUGE;
}

bool heap_posix_populates_small_blocks() {
    return small_blocks_populated();
}

heap_usage platform_heap_usage() {
    const heap_state& h = heap_posix;
    const uint64_t descriptors = h.descriptor_slabs * HEAP_DESCRIPTOR_SLAB_BYTES;
    const uint64_t table = h.live.slots == nullptr
                               ? 0
                               : (uint64_t{1} << h.live.bits) * sizeof(heap_live_traits::entry);
    return {.known = true,
            .granule = static_cast<uint32_t>(HEAP_PAGE_BYTES),
            .block_bytes = h.stats.live_bytes,
            .free_bytes = h.stats.held_bytes,
            .own_bytes = descriptors + table + h.stats.segments * HEAP_SEGMENT_HEADER_BYTES,
            .mapped_bytes = h.stats.reserved_bytes + descriptors + table};
}

unsigned heap_posix_set_recent_limit(unsigned blocks) {
    heap_state& h = heap_posix;
    const unsigned before = h.recent_limit;
    h.recent_limit = std::min(blocks, HEAP_RECENT_BLOCKS);
    while (h.recent_count > h.recent_limit)
        recent_evict();
    return before;
}

uint64_t heap_posix_set_held_limit(uint64_t bytes) {
    const uint64_t before = heap_posix.held_limit;
    heap_posix.held_limit = bytes;
    return before;
}

}  // namespace zb
