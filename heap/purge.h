// What goes back to the kernel: free memory beyond the limit on held bytes,
// and address space when a mapping is refused.
//
// - Free memory is bounded by the held limit, counted in full since the
//   heap cannot tell which pages were touched. Beyond it the oldest free
//   spans go back to the kernel (MADV_DONTNEED), and a wholly free segment
//   is unmapped, address space and all; recent blocks go to the spans for
//   it only when no free span holds anything.
// - When the kernel refuses a mapping (an address-space limit), the heap
//   asks for half as much, down to exactly what the request needs; if even
//   that is refused, it unmaps its wholly free segments and tries once
//   more, and then returns null.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "heap/recent.h"
#include "heap/segments.h"

namespace zb {

// Gives the pages of free span s back to the kernel; it holds none after.
inline void span_purge(heap_span* s) {
    age_remove(s);
    // madvise works in the kernel's pages, which may be larger than ours;
    // the edges of a span that share a kernel page with a neighbour stay.
    const uint64_t kernel_page =
        std::max(static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), HEAP_PAGE_BYTES);
    const uintptr_t start = span_start(s);
    const uintptr_t from = (start + kernel_page - 1) / kernel_page * kernel_page;
    const uintptr_t to = (start + s->pages * HEAP_PAGE_BYTES) / kernel_page * kernel_page;
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    s->dirty_pages = 0;
}

// Gives the oldest free spans back to the kernel until the heap holds at
// most its limit.
inline void purge_over_limit() {
    heap_state& h = heap_posix;
    while (h.stats.held_bytes > h.held_limit) {
        heap_span* s = h.oldest;
        if (s == nullptr) {
            // Only recent blocks hold the rest: the oldest joins the spans,
            // to be purged next.
            recent_evict();
            continue;
        }
        if (span_is_segment(s)) {
            // A wholly free segment goes back with its address space.
            free_span_unlist(s);
            segment_unmap(s);
        } else {
            span_purge(s);
        }
        ++h.stats.purges;
    }
}

// Unmaps every wholly free segment, after giving every recent block back
// (which may unmap a segment already); returns whether any went.
inline bool unmap_free_segments() {
    heap_state& h = heap_posix;
    const uint32_t before = h.stats.segments;
    while (h.recent_count > 0)
        recent_evict();
    for (heap_segment* g = h.segments; g != nullptr;) {
        heap_segment* next = g->next;
        heap_span* s = g->first;
        if (s->state == SPAN_FREE && s->upper == nullptr) {
            free_span_unlist(s);
            segment_unmap(s);
        }
        g = next;
    }
    return h.stats.segments < before;
}

// A segment large enough for `pages`: the usual size first, then halves of
// it, down to exactly what the request needs. If even that is refused, the
// address space of wholly free segments is given back and tried once more.
inline heap_span* segment_reserve(uint64_t pages) {
    const uint64_t needed = HEAP_SEGMENT_HEADER_BYTES + pages * HEAP_PAGE_BYTES;
    uint64_t bytes = std::max(HEAP_SEGMENT_BYTES, needed);
    for (;;) {
        if (heap_span* s = segment_create(bytes)) return s;
        if (bytes == needed) break;
        bytes = std::max(round_to_page(bytes / 2), needed);
    }
    return unmap_free_segments() ? segment_create(needed) : nullptr;
}

}  // namespace zb
