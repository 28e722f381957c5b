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
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "heap/free_lists.h"
#include "heap/spans.h"

#ifndef ZB_HEAP_PAGES
#define ZB_HEAP_PAGES 0
#endif

namespace zb {

// How segments are backed, the build's ZB_HEAP_PAGES:
// - small: pages as the kernel gives them, each faulted in at its first
//   write;
// - small-populated: a block under HEAP_POPULATE_BELOW_BYTES faulted in
//   whole, in one call, when it is cut fresh and the heap has cut one of
//   its size before. Below that size the heap serves only chunks of the
//   pool's busiest classes, and the pool makes another chunk of a class
//   only when those it has are full: its first may serve a few blocks and
//   stay mostly untouched, the later ones are written nearly whole by the
//   scattered first probe;
// - busy-huge (the default): as small-populated, and once such blocks
//   add up to HEAP_BUSY_HUGE_AFTER_BYTES, they ask for huge pages and
//   every other block asks for none: a program that dense pays for at
//   most part of a 2 MiB page beyond what it writes anyway;
// - huge: every segment asks for huge pages (MADV_HUGEPAGE), which spare
//   the pool's first writes most of their page faults and misses but keep
//   whole 2 MiB runs resident;
// - huge-populated: as huge, every block cut fresh faulted in at once.
// docs/design.md gives the measures behind the default.
enum heap_pages_kind {
    HEAP_PAGES_SMALL = 0,
    HEAP_PAGES_SMALL_POPULATED = 1,
    HEAP_PAGES_BUSY_HUGE = 2,
    HEAP_PAGES_HUGE = 3,
    HEAP_PAGES_HUGE_POPULATED = 4
};
inline constexpr int HEAP_PAGES = ZB_HEAP_PAGES;
static_assert(HEAP_PAGES >= HEAP_PAGES_SMALL && HEAP_PAGES <= HEAP_PAGES_HUGE_POPULATED);
inline constexpr bool HEAP_ASKS_HUGE_PAGES = HEAP_PAGES >= HEAP_PAGES_HUGE;
#ifdef MADV_POPULATE_WRITE
inline constexpr bool HEAP_CAN_POPULATE = true;
#else
inline constexpr bool HEAP_CAN_POPULATE = false;
#endif

// Whether the kernel offers transparent huge pages at all (not "never"):
// where it does not, the builds that ask for them populate nothing either
// (busy-huge included), so that behaviour and memory are small pages'.
// Read once.
inline bool heap_huge_pages_offered() {
    int& offered = heap_posix.huge_pages_offered;
    if (offered < 0) {
        char mode[128] = {};
        const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY);
        const ssize_t n = fd < 0 ? -1 : read(fd, mode, sizeof mode - 1);
        if (fd >= 0) close(fd);
        offered = n > 0 && std::strstr(mode, "[never]") == nullptr;
    }
    return offered == 1;
}

// Whether a block under HEAP_POPULATE_BELOW_BYTES of `pages` has been cut
// fresh before; remembers its size when not (while there is room).
inline bool small_size_seen(uint64_t pages) {
    heap_state& h = heap_posix;
    for (unsigned k = 0; k < h.small_size_count; ++k) {
        if (h.small_sizes[k] == pages) return true;
    }
    if (h.small_size_count < HEAP_SMALL_SIZES) h.small_sizes[h.small_size_count++] = pages;
    return false;
}

// Whether blocks under HEAP_POPULATE_BELOW_BYTES, but the first of each
// size, are faulted in at once: small-populated's, and busy-huge's where
// the kernel offers huge pages.
inline bool small_blocks_populated() {
    if (!HEAP_CAN_POPULATE || heap_posix.populate_refused) return false;
    if constexpr (HEAP_PAGES == HEAP_PAGES_SMALL_POPULATED) return true;
    if constexpr (HEAP_PAGES == HEAP_PAGES_BUSY_HUGE) return heap_huge_pages_offered();
    return false;
}

// Whether a fresh block of `bytes` is to be faulted in at once.
inline bool block_wants_populate(uint64_t bytes) {
    if constexpr (HEAP_PAGES == HEAP_PAGES_HUGE_POPULATED) {
        return !heap_posix.populate_refused && heap_huge_pages_offered();
    }
    return bytes < HEAP_POPULATE_BELOW_BYTES && small_blocks_populated() &&
           small_size_seen(bytes / HEAP_PAGE_BYTES);
}

// Whether block or span s is one the pool's busiest classes write nearly
// whole (a chunk under HEAP_POPULATE_BELOW_BYTES).
inline bool span_is_busy(const heap_span* s) {
    return s->pages * HEAP_PAGE_BYTES < HEAP_POPULATE_BELOW_BYTES;
}

inline void span_advise(const heap_span* s, int advice) {
    madvise(reinterpret_cast<void*>(span_start(s)), s->pages * HEAP_PAGE_BYTES, advice);
}

// busy-huge: counts the bytes of busy blocks cut fresh, and once they
// reach HEAP_BUSY_HUGE_AFTER_BYTES turns huge pages on: every segment asks
// for them, so that the free spans a busy block is cut from can fault in
// whole 2 MiB pages, and every block already there that is not busy asks
// for none, as every such block cut later does.
inline void busy_huge_count(uint64_t bytes) {
    heap_state& h = heap_posix;
    if (h.busy_huge || bytes >= HEAP_POPULATE_BELOW_BYTES) return;
    h.busy_bytes += bytes;
    if (h.busy_bytes < HEAP_BUSY_HUGE_AFTER_BYTES) return;
    h.busy_huge = true;
    for (heap_segment* g = h.segments; g != nullptr; g = g->next) {
        madvise(g, g->mapping_bytes, MADV_HUGEPAGE);
        for (const heap_span* s = g->first; s != nullptr; s = s->upper) {
            if (s->state != SPAN_FREE && !span_is_busy(s)) span_advise(s, MADV_NOHUGEPAGE);
        }
    }
}

// A fresh block's advice on huge pages, busy-huge's: asked for by a busy
// block once huge pages are on, refused by every other block then.
inline void block_advise(heap_span* s) {
    if constexpr (HEAP_PAGES == HEAP_PAGES_BUSY_HUGE) {
        if (!heap_huge_pages_offered()) return;
        busy_huge_count(s->pages * HEAP_PAGE_BYTES);
        if (heap_posix.busy_huge) span_advise(s, span_is_busy(s) ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    } else {
        (void)s;
    }
}

// A block just cut from a free span: its pages faulted in now, in one call,
// rather than one fault at a time, when the build asks for it. A kernel
// without MADV_POPULATE_WRITE (before Linux 5.14) refuses it as invalid;
// the heap then asks no more, and blocks fault in as they are written, as
// with small pages. Any other failure (no memory now) leaves the block
// to fault in as written too.
inline void block_populate(void* block, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!block_wants_populate(bytes)) return;
    if (madvise(block, bytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        heap_posix.populate_refused = true;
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
    if (HEAP_ASKS_HUGE_PAGES || h.busy_huge) madvise(g, bytes, MADV_HUGEPAGE);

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
