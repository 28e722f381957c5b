// The Linux heap's records: segments, the spans that tile them, the heap's
// one state, and the descriptors that spans are written in. Everything the
// heap keeps is here, so that its checker (heap/check.h) reads the same
// records as the code that changes them.
//
// A segment is one mapping: a page for its heap_segment header, then the
// span area, tiled by spans without gaps; `lower`/`upper` link each span to
// its neighbours in address order. Merges keep the lower descriptor and
// cuts keep the front, so `first` names the same descriptor for the
// segment's whole life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/inspect.h"
#include "platform/address_table.h"
#include "platform/pages.h"

#if ZB_HAVE_VALGRIND
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MALLOCLIKE_BLOCK(addr, size, redzone, zeroed) ((void)0)
#define VALGRIND_FREELIKE_BLOCK(addr, redzone) ((void)0)
#define VALGRIND_MAKE_MEM_NOACCESS(addr, size) ((void)0)
#endif

namespace zb {

// A descriptor on the spare list is none of these; a span is always one.
enum : uint8_t { SPAN_UNUSED = 0, SPAN_USED = 1, SPAN_FREE = 2, SPAN_RECENT = 3 };

struct heap_segment;

// A span knows its place as a page number in its segment, not as an
// address: memcheck's leak check scans the descriptors too, and an address
// here would make every block reachable, leaked or not.
struct heap_span {
    uint64_t page{};  // first page, counted from the segment's span area
    uint64_t pages{};
    uint64_t dirty_pages{};  // free spans: pages that may still be resident
    uint64_t age{};          // on the age list: when it joined, rising along the list
    heap_segment* segment{};
    heap_span* lower{};  // address neighbours in the segment
    heap_span* upper{};
    heap_span* bin_prev{};  // free spans of the same bin, last released first
    heap_span* bin_next{};  // also the spare list's link
    heap_span* age_prev{};  // free spans with dirty pages, oldest first
    heap_span* age_next{};
    uint8_t state{};
    uint8_t bin{};
};

struct heap_segment {
    uint64_t mapping_bytes;
    heap_segment* next;
    heap_span* first;
};

// The page before a segment's span area that holds its header.
inline constexpr uint64_t HEAP_SEGMENT_HEADER_BYTES = HEAP_PAGE_BYTES;
static_assert(sizeof(heap_segment) <= HEAP_SEGMENT_HEADER_BYTES);

// Bins by size in pages: four per power of two, so a span in any bin above
// the request's fits it without a look.
inline constexpr unsigned HEAP_BIN_BITS = 2;
inline constexpr unsigned HEAP_BIN_COUNT = 128;
inline constexpr uint64_t HEAP_DESCRIPTOR_SLAB_BYTES = 64 * 1024;
inline constexpr size_t HEAP_DESCRIPTORS_PER_SLAB = HEAP_DESCRIPTOR_SLAB_BYTES / sizeof(heap_span);
inline constexpr size_t HEAP_LIVE_TABLE_MIN_SLOTS = 1024;

inline uintptr_t span_start(const heap_span* s) {
    return reinterpret_cast<uintptr_t>(s->segment) + HEAP_SEGMENT_HEADER_BYTES +
           s->page * HEAP_PAGE_BYTES;
}

inline uint64_t segment_area_pages(const heap_segment* g) {
    return (g->mapping_bytes - HEAP_SEGMENT_HEADER_BYTES) / HEAP_PAGE_BYTES;
}

// Live blocks by start address.
struct heap_live_traits {
    using entry = heap_span*;
    static bool empty(const heap_span* s) { return s == nullptr; }
    static uint64_t key(const heap_span* s) { return span_start(s); }
};
using heap_live_table = address_table<heap_live_traits>;

struct heap_state {
    heap_segment* segments{};
    heap_span* bins[HEAP_BIN_COUNT]{};
    uint64_t bin_mask[HEAP_BIN_COUNT / 64]{};
    heap_span* oldest{};
    heap_span* newest{};
    uint64_t age_clock{};  // the age of the span that joined the age list last
    heap_span* spare_descriptors{};
    heap_span* slab_next{};  // descriptors of the newest slab not handed out yet
    heap_span* slab_end{};
    heap_live_table live{};
    uint64_t held_limit{};
    heap_stats stats{};
    // Blocks given back lately, oldest first: a request of one's exact size
    // takes it back whole, on pages already touched.
    heap_span* recent[HEAP_RECENT_BLOCKS]{};
    unsigned recent_count{};
    unsigned recent_limit{};
    uint64_t descriptor_slabs{};  // mapped for span descriptors, never unmapped
    // Sizes in pages of the blocks under HEAP_POPULATE_BELOW_BYTES cut fresh
    // so far, each once, the first HEAP_SMALL_SIZES of them.
    uint64_t small_sizes[HEAP_SMALL_SIZES]{};
    unsigned small_size_count{};
    // busy-huge: bytes of blocks under HEAP_POPULATE_BELOW_BYTES cut fresh
    // until huge pages are on, and whether they are.
    uint64_t busy_bytes{};
    bool busy_huge{};
    // The kernel refused to populate a block (it has no MADV_POPULATE_WRITE):
    // blocks fault in as they are written.
    bool populate_refused{};
    // Whether the kernel offers transparent huge pages (not "never"): -1
    // until read, once (segments.h).
    int huge_pages_offered = -1;
};

// The one heap of the process (heap/heap_posix.cpp).
extern heap_state heap_posix;

inline uint64_t round_to_page(uint64_t bytes) {
    return (bytes + HEAP_PAGE_BYTES - 1) / HEAP_PAGE_BYTES * HEAP_PAGE_BYTES;
}

inline void* heap_map_pages(uint64_t bytes) {
    return bytes > SIZE_MAX ? nullptr : platform_pages_alloc(static_cast<size_t>(bytes));
}

// Span descriptors live in slabs the heap maps itself, never in malloc's
// memory and never in a block. They come from the spare list, else from
// the newest slab, whose pages are touched only as its descriptors are
// needed.
inline heap_span* descriptor_new() {
    heap_state& h = heap_posix;
    if (heap_span* s = h.spare_descriptors) {
        h.spare_descriptors = s->bin_next;
        return s;
    }
    if (h.slab_next == h.slab_end) {
        auto* slab = static_cast<heap_span*>(heap_map_pages(HEAP_DESCRIPTOR_SLAB_BYTES));
        if (slab == nullptr) return nullptr;
        ++h.descriptor_slabs;
        h.slab_next = slab;
        h.slab_end = slab + HEAP_DESCRIPTORS_PER_SLAB;
    }
    return h.slab_next++;
}

inline void descriptor_release(heap_span* s) {
    s->state = SPAN_UNUSED;
    s->bin_next = heap_posix.spare_descriptors;
    heap_posix.spare_descriptors = s;
}

// Span `lower` takes in its upper neighbour, whose descriptor goes.
inline void span_absorb_upper(heap_span* lower) {
    heap_span* upper = lower->upper;
    lower->pages += upper->pages;
    lower->dirty_pages += upper->dirty_pages;
    lower->upper = upper->upper;
    if (upper->upper != nullptr) upper->upper->lower = lower;
    descriptor_release(upper);
}

}  // namespace zb
