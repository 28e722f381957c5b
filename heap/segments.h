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

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "heap/free_lists.h"
#include "heap/spans.h"

#ifndef ZB_HEAP_PAGES
#define ZB_HEAP_PAGES 0
#endif

namespace zb {

// How segments are backed, the build's ZB_HEAP_PAGES: small pages as the
// kernel gives them; huge pages asked for (MADV_HUGEPAGE), which spare the
// pool's scattered first writes most of their page faults and misses but
// keep whole 2 MiB runs resident; or huge pages with every block cut fresh
// from a span faulted in at once. Small pages are the default, the only
// choice that keeps resident memory near malloc's (docs/design.md).
enum heap_pages_kind { HEAP_PAGES_SMALL = 0, HEAP_PAGES_HUGE = 1, HEAP_PAGES_HUGE_POPULATED = 2 };
inline constexpr int HEAP_PAGES = ZB_HEAP_PAGES;
static_assert(HEAP_PAGES >= HEAP_PAGES_SMALL && HEAP_PAGES <= HEAP_PAGES_HUGE_POPULATED);

// Whether the kernel offers transparent huge pages at all (not "never"):
// where it does not, no page is populated either, so that memory is as
// with small pages. Read once.
inline bool heap_huge_pages_offered() {
    static int offered = -1;
    if (offered < 0) {
        char mode[128] = {};
        const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY);
        const ssize_t n = fd < 0 ? -1 : read(fd, mode, sizeof mode - 1);
        if (fd >= 0) close(fd);
        offered = n > 0 && std::strstr(mode, "[never]") == nullptr;
    }
    return offered == 1;
}

// A block just cut from a free span: with HEAP_PAGES_HUGE_POPULATED, its
// pages are faulted in now, in one call, rather than one fault at a time.
inline void block_populate(void* block, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if constexpr (HEAP_PAGES == HEAP_PAGES_HUGE_POPULATED) {
        if (heap_huge_pages_offered()) madvise(block, bytes, MADV_POPULATE_WRITE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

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
    if constexpr (HEAP_PAGES != HEAP_PAGES_SMALL) madvise(g, bytes, MADV_HUGEPAGE);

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
