// Segments: the mappings spans are cut from, and the way a span that was a
// block goes back among the free spans.
//
// - Address space comes in segments of HEAP_SEGMENT_BYTES, mapped private
//   and anonymous without reserving swap; a request larger than a segment
//   gets a segment of its own.
// - Two free spans are never neighbours: a span given back coalesces at
//   once, and a segment it leaves wholly free is unmapped when keeping it
//   would take the heap over its limit on held memory.
#pragma once

#include <algorithm>
#include <cstdint>

#include "heap/free_lists.h"
#include "heap/spans.h"

namespace zb {

// Maps a segment of `bytes` and returns it as one free span, or null if the
// kernel refuses the mapping.
inline heap_span* segment_create(uint64_t bytes) {
    heap_state& h = heap_posix;
    const uint64_t pages = (bytes - HEAP_SEGMENT_HEADER_BYTES) / HEAP_PAGE_BYTES;
    heap_span* s = descriptor_new();
    if (s == nullptr) return nullptr;
    auto* g = static_cast<heap_segment*>(heap_map_pages(bytes));
    if (g == nullptr) {
        descriptor_release(s);
        return nullptr;
    }
    const uintptr_t area = reinterpret_cast<uintptr_t>(g) + HEAP_SEGMENT_HEADER_BYTES;
    g->mapping_bytes = bytes;
    g->next = h.segments;
    g->first = s;
    h.segments = g;
    VALGRIND_MAKE_MEM_NOACCESS(reinterpret_cast<void*>(area), pages * HEAP_PAGE_BYTES);

    *s = heap_span{.page = 0, .pages = pages, .segment = g, .state = SPAN_FREE};
    h.stats.reserved_bytes += bytes;
    ++h.stats.segments;
    free_span_list(s);
    return s;
}

// Unmaps the segment of span s, which covers it whole and is on no list.
inline void segment_unmap(heap_span* s) {
    heap_state& h = heap_posix;
    heap_segment* g = s->segment;
    heap_segment** link = &h.segments;
    while (*link != g)
        link = &(*link)->next;
    *link = g->next;
    h.stats.reserved_bytes -= g->mapping_bytes;
    --h.stats.segments;
    descriptor_release(s);
    platform_pages_free(g, static_cast<size_t>(g->mapping_bytes));
}

inline bool span_is_segment(const heap_span* s) {
    return s->lower == nullptr && s->upper == nullptr;
}

// Gives a span that was a block back to the free spans: coalesced with free
// neighbours, and a wholly free segment unmapped when keeping it would
// exceed the limit (that returns its address space too).
inline void span_give_back(heap_span* s) {
    heap_state& h = heap_posix;
    s->state = SPAN_FREE;
    s->dirty_pages = s->pages;

    if (heap_span* lower = s->lower; lower != nullptr && lower->state == SPAN_FREE) {
        free_span_unlist(lower);
        span_absorb_upper(lower);
        s = lower;
    }
    if (heap_span* upper = s->upper; upper != nullptr && upper->state == SPAN_FREE) {
        free_span_unlist(upper);
        span_absorb_upper(s);
    }

    if (span_is_segment(s) &&
        h.stats.held_bytes + s->dirty_pages * HEAP_PAGE_BYTES > h.held_limit) {
        segment_unmap(s);
    } else {
        free_span_list(s);
    }
}

// Cuts a block of `pages` from the front of free span s, which is at least
// that long; the rest stays free. Returns s, on no list, or null (and s
// untouched) when no descriptor can be had for the rest.
inline heap_span* span_cut(heap_span* s, uint64_t pages) {
    if (s->pages > pages) {
        heap_span* rest = descriptor_new();
        if (rest == nullptr) return nullptr;
        free_span_unlist(s);
        *rest = heap_span{.page = s->page + pages,
                          .pages = s->pages - pages,
                          // Which pages are dirty is not known, so the rest
                          // keeps as many as it can hold.
                          .dirty_pages = std::min(s->dirty_pages, s->pages - pages),
                          .segment = s->segment,
                          .lower = s,
                          .upper = s->upper,
                          .state = SPAN_FREE};
        if (rest->upper != nullptr) rest->upper->lower = rest;
        s->upper = rest;
        free_span_list(rest);
    } else {
        free_span_unlist(s);
    }
    s->pages = pages;
    return s;
}

}  // namespace zb
