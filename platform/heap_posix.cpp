// The process heap on Linux: large blocks cut from address space the heap
// reserves itself. Every request it sees is a chunk of the pool (165 KB to
// 4.2 MB) or a request above 524288 bytes, so it is built for few, large
// blocks; it keeps the pool independent of whichever malloc the process
// runs on, and of how that malloc reacts to the benchmark's other side.
//
// How it works, and why:
// - Address space comes in segments of HEAP_SEGMENT_BYTES, mapped private
//   and anonymous without reserving swap; a request larger than a segment
//   gets a segment of its own. When the kernel refuses a mapping (an
//   address-space limit), the heap asks for half as much, down to exactly
//   what the request needs; if even that is refused, it unmaps its wholly
//   free segments and tries once more, and then returns null.
// - A block is a span of whole HEAP_PAGE_BYTES pages and starts on a page;
//   size 0 takes one page, so that it is unique. A block is cut from the
//   front of a free span of about its size (free spans are binned by size,
//   four bins per power of two, the last released first in each) and
//   coalesces with free neighbours when given back.
// - The last HEAP_RECENT_BLOCKS blocks given back are kept whole, apart
//   from the free spans, and a request of exactly one's pages takes it back
//   (the latest first); past the limit the oldest goes to the spans. The
//   pool gives back a chunk that empties and makes another of the same size
//   a few dozen releases later: on the pages of the one given back, its
//   header and map fault in nothing new. They count as held memory (below)
//   and are the last to be purged.
// - Span lengths and links live in span descriptors, and live blocks in a
//   table by start address, all in pages the heap maps itself: nothing is
//   written inside a block and nothing comes from malloc, so a block nobody
//   touches costs no page fault.
// - Free memory is bounded by HEAP_HELD_LIMIT_BYTES, counted in full since
//   the heap cannot tell which pages were touched. Beyond it the oldest free
//   spans go back to the kernel (MADV_DONTNEED), and a wholly free segment
//   is unmapped, address space and all.
// - Giving back an address at which no live block of this heap starts (a
//   block given back twice, an address inside a block, a foreign pointer)
//   changes nothing: it is not in the table.
// - Under valgrind, memcheck sees every block as if it came from malloc:
//   undefined when handed out, inaccessible once given back, and lost when
//   nothing points to it (the descriptors hold page numbers, not addresses).
//
// Invariants:
// - A segment is one mapping: a page for its heap_segment header, then the
//   span area, tiled by spans without gaps; `lower`/`upper` link each span
//   to its neighbours in address order. Merges keep the lower descriptor
//   and cuts keep the front, so `first` names the same descriptor for the
//   segment's whole life.
// - The live table holds exactly the used spans, by start address. So a
//   release is valid exactly when its address is found there.
// - A block given back is kept whole among the recent ones (SPAN_RECENT:
//   neither live nor free, so no neighbour merges with it), the oldest
//   first, at most recent_limit of them; one that leaves them is given
//   back to the spans.
// - Two free spans are never neighbours: a span given back coalesces at
//   once.
// - Every free span is in the bin of its size; a free span with dirty pages
//   (possibly resident) is also on the age list, oldest first (what is left
//   of a span after a cut counts as released at the cut), and held_bytes is
//   the sum of their dirty pages and of the recent blocks' pages.
// - Span descriptors live in slabs the heap maps itself, never in malloc's
//   memory and never in a block.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/address_table.h"
#include "platform/heap.h"
#include "platform/heap_posix_internal.h"
#include "platform/pages.h"

#if ZB_HAVE_VALGRIND
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MALLOCLIKE_BLOCK(addr, size, redzone, zeroed) ((void)0)
#define VALGRIND_FREELIKE_BLOCK(addr, redzone) ((void)0)
#define VALGRIND_MAKE_MEM_NOACCESS(addr, size) ((void)0)
#endif

namespace zb {

namespace {

enum : uint8_t { SPAN_USED = 1, SPAN_FREE = 2, SPAN_RECENT = 3 };

struct heap_segment;

// A span knows its place as a page number in its segment, not as an
// address: memcheck's leak check scans the descriptors too, and an address
// here would make every block reachable, leaked or not.
struct heap_span {
    uint64_t page{};  // first page, counted from the segment's span area
    uint64_t pages{};
    uint64_t dirty_pages{};  // free spans: pages that may still be resident
    heap_segment* segment{};
    heap_span* lower{};  // address neighbours in the segment
    heap_span* upper{};
    heap_span* bin_prev{};  // free spans of the same bin, last released first
    heap_span* bin_next{};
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
constexpr uint64_t HEAP_SEGMENT_HEADER_BYTES = HEAP_PAGE_BYTES;
static_assert(sizeof(heap_segment) <= HEAP_SEGMENT_HEADER_BYTES);

uintptr_t span_start(const heap_span* s) {
    return reinterpret_cast<uintptr_t>(s->segment) + HEAP_SEGMENT_HEADER_BYTES +
           s->page * HEAP_PAGE_BYTES;
}

// Bins by size in pages: four per power of two, so a span in any bin above
// the request's fits it without a look.
constexpr unsigned HEAP_BIN_BITS = 2;
constexpr unsigned HEAP_BIN_COUNT = 128;
constexpr uint64_t HEAP_DESCRIPTOR_SLAB_BYTES = 64 * 1024;
constexpr size_t HEAP_LIVE_TABLE_MIN_SLOTS = 1024;

// Live blocks by start address.
struct live_traits {
    using entry = heap_span*;
    static bool empty(const heap_span* s) { return s == nullptr; }
    static uint64_t key(const heap_span* s) { return span_start(s); }
};
using live_table = address_table<live_traits>;

struct heap_state {
    heap_segment* segments{};
    heap_span* bins[HEAP_BIN_COUNT]{};
    uint64_t bin_mask[HEAP_BIN_COUNT / 64]{};
    heap_span* oldest{};
    heap_span* newest{};
    heap_span* spare_descriptors{};
    heap_span* slab_next{};  // descriptors of the newest slab not handed out yet
    heap_span* slab_end{};
    live_table live{};
    uint64_t held_limit{};
    heap_stats stats{};
    // Blocks given back lately, oldest first: a request of one's exact size
    // takes it back whole, on pages already touched.
    heap_span* recent[HEAP_RECENT_BLOCKS]{};
    unsigned recent_count{};
    unsigned recent_limit{};
    uint64_t descriptor_slabs{};  // mapped for span descriptors, never unmapped
};

heap_state heap{.held_limit = HEAP_HELD_LIMIT_BYTES, .recent_limit = HEAP_RECENT_BLOCKS};

unsigned bin_of(uint64_t pages) {
    const auto top = static_cast<unsigned>(std::bit_width(pages) - 1);
    const uint64_t sub =
        top >= HEAP_BIN_BITS ? pages >> (top - HEAP_BIN_BITS) : pages << (HEAP_BIN_BITS - top);
    const unsigned bin =
        (top << HEAP_BIN_BITS) | static_cast<unsigned>(sub & ((1u << HEAP_BIN_BITS) - 1));
    return std::min(bin, HEAP_BIN_COUNT - 1);
}

void bin_insert(heap_span* s) {
    const unsigned b = bin_of(s->pages);
    s->bin = static_cast<uint8_t>(b);
    s->bin_prev = nullptr;
    s->bin_next = heap.bins[b];
    if (s->bin_next != nullptr) s->bin_next->bin_prev = s;
    heap.bins[b] = s;
    heap.bin_mask[b / 64] |= uint64_t{1} << (b % 64);
    ++heap.stats.free_spans;
}

void bin_remove(heap_span* s) {
    const unsigned b = s->bin;
    if (s->bin_prev != nullptr) {
        s->bin_prev->bin_next = s->bin_next;
    } else {
        heap.bins[b] = s->bin_next;
        if (s->bin_next == nullptr) heap.bin_mask[b / 64] &= ~(uint64_t{1} << (b % 64));
    }
    if (s->bin_next != nullptr) s->bin_next->bin_prev = s->bin_prev;
    --heap.stats.free_spans;
}

void age_append(heap_span* s) {
    s->age_next = nullptr;
    s->age_prev = heap.newest;
    if (heap.newest != nullptr) {
        heap.newest->age_next = s;
    } else {
        heap.oldest = s;
    }
    heap.newest = s;
    heap.stats.held_bytes += s->dirty_pages * HEAP_PAGE_BYTES;
}

void age_remove(heap_span* s) {
    if (s->age_prev != nullptr) {
        s->age_prev->age_next = s->age_next;
    } else {
        heap.oldest = s->age_next;
    }
    if (s->age_next != nullptr) {
        s->age_next->age_prev = s->age_prev;
    } else {
        heap.newest = s->age_prev;
    }
    heap.stats.held_bytes -= s->dirty_pages * HEAP_PAGE_BYTES;
}

// Takes a free span off both lists it may be on.
void free_span_unlist(heap_span* s) {
    bin_remove(s);
    if (s->dirty_pages != 0) age_remove(s);
}

void free_span_list(heap_span* s) {
    bin_insert(s);
    if (s->dirty_pages != 0) age_append(s);
}

void* map_pages(uint64_t bytes) {
    return bytes > SIZE_MAX ? nullptr : platform_pages_alloc(static_cast<size_t>(bytes));
}

// Descriptors come from the spare list, else from the newest slab, whose
// pages are touched only as its descriptors are needed.
heap_span* descriptor_new() {
    if (heap_span* s = heap.spare_descriptors) {
        heap.spare_descriptors = s->bin_next;
        return s;
    }
    if (heap.slab_next == heap.slab_end) {
        auto* slab = static_cast<heap_span*>(map_pages(HEAP_DESCRIPTOR_SLAB_BYTES));
        if (slab == nullptr) return nullptr;
        ++heap.descriptor_slabs;
        heap.slab_next = slab;
        heap.slab_end = slab + HEAP_DESCRIPTOR_SLAB_BYTES / sizeof(heap_span);
    }
    return heap.slab_next++;
}

void descriptor_release(heap_span* s) {
    s->state = 0;
    s->bin_next = heap.spare_descriptors;
    heap.spare_descriptors = s;
}

uint64_t round_to_page(uint64_t bytes) {
    return (bytes + HEAP_PAGE_BYTES - 1) / HEAP_PAGE_BYTES * HEAP_PAGE_BYTES;
}

// Maps a segment of `bytes` and returns it as one free span, or null if the
// kernel refuses the mapping.
heap_span* segment_create(uint64_t bytes) {
    const uint64_t pages = (bytes - HEAP_SEGMENT_HEADER_BYTES) / HEAP_PAGE_BYTES;
    heap_span* s = descriptor_new();
    if (s == nullptr) return nullptr;
    auto* g = static_cast<heap_segment*>(map_pages(bytes));
    if (g == nullptr) {
        descriptor_release(s);
        return nullptr;
    }
    const uintptr_t area = reinterpret_cast<uintptr_t>(g) + HEAP_SEGMENT_HEADER_BYTES;
    g->mapping_bytes = bytes;
    g->next = heap.segments;
    g->first = s;
    heap.segments = g;
    VALGRIND_MAKE_MEM_NOACCESS(reinterpret_cast<void*>(area), pages * HEAP_PAGE_BYTES);

    *s = heap_span{.page = 0, .pages = pages, .segment = g, .state = SPAN_FREE};
    heap.stats.reserved_bytes += bytes;
    ++heap.stats.segments;
    free_span_list(s);
    return s;
}

void segment_unmap(heap_span* s) {
    heap_segment* g = s->segment;
    heap_segment** link = &heap.segments;
    while (*link != g)
        link = &(*link)->next;
    *link = g->next;
    heap.stats.reserved_bytes -= g->mapping_bytes;
    --heap.stats.segments;
    descriptor_release(s);
    platform_pages_free(g, static_cast<size_t>(g->mapping_bytes));
}

// Span `lower` takes in its upper neighbour, whose descriptor goes.
void span_absorb_upper(heap_span* lower) {
    heap_span* upper = lower->upper;
    lower->pages += upper->pages;
    lower->dirty_pages += upper->dirty_pages;
    lower->upper = upper->upper;
    if (upper->upper != nullptr) upper->upper->lower = lower;
    descriptor_release(upper);
}

// Gives a span that was a block back to the free spans: coalesced with free
// neighbours, and a wholly free segment unmapped when keeping it would
// exceed the limit (that returns its address space too).
void span_give_back(heap_span* s) {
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

    const bool whole = s->lower == nullptr && s->upper == nullptr;
    if (whole && heap.stats.held_bytes + s->dirty_pages * HEAP_PAGE_BYTES > heap.held_limit) {
        segment_unmap(s);
    } else {
        free_span_list(s);
    }
}

// Takes recent block k out of the recent ones, keeping their order.
heap_span* recent_take(unsigned k) {
    heap_span* s = heap.recent[k];
    for (unsigned m = k + 1; m < heap.recent_count; ++m)
        heap.recent[m - 1] = heap.recent[m];
    --heap.recent_count;
    heap.stats.held_bytes -= s->pages * HEAP_PAGE_BYTES;
    return s;
}

// The oldest recent block goes back to the spans.
void recent_evict() {
    span_give_back(recent_take(0));
}

// Makes span s, of its final length and on no list, the live block of
// `size` bytes.
void* hand_out(heap_span* s, uint32_t size) {
    s->dirty_pages = 0;
    s->state = SPAN_USED;
    heap.stats.live_bytes += s->pages * HEAP_PAGE_BYTES;
    ++heap.stats.live_blocks;
    table_place(&heap.live, s);

    void* block = reinterpret_cast<void*>(span_start(s));
    VALGRIND_MALLOCLIKE_BLOCK(block, size, 0, 0);
    return block;
}

// Unmaps every wholly free segment, after giving every recent block back;
// returns whether there was one.
bool unmap_free_segments() {
    while (heap.recent_count > 0)
        recent_evict();
    bool any = false;
    for (heap_segment* g = heap.segments; g != nullptr;) {
        heap_segment* next = g->next;
        heap_span* s = g->first;
        if (s->state == SPAN_FREE && s->upper == nullptr) {
            free_span_unlist(s);
            segment_unmap(s);
            any = true;
        }
        g = next;
    }
    return any;
}

// A segment large enough for `pages`: the usual size first, then halves of
// it, down to exactly what the request needs. If even that is refused, the
// address space of wholly free segments is given back and tried once more.
heap_span* segment_reserve(uint64_t pages) {
    const uint64_t needed = HEAP_SEGMENT_HEADER_BYTES + pages * HEAP_PAGE_BYTES;
    uint64_t bytes = std::max(HEAP_SEGMENT_BYTES, needed);
    for (;;) {
        if (heap_span* s = segment_create(bytes)) return s;
        if (bytes == needed) break;
        bytes = std::max(round_to_page(bytes / 2), needed);
    }
    return unmap_free_segments() ? segment_create(needed) : nullptr;
}

heap_span* find_fit(uint64_t pages) {
    const unsigned b = bin_of(pages);
    for (heap_span* s = heap.bins[b]; s != nullptr; s = s->bin_next) {
        if (s->pages >= pages) return s;
    }
    for (unsigned w = (b + 1) / 64; w < HEAP_BIN_COUNT / 64; ++w) {
        uint64_t mask = heap.bin_mask[w];
        if (w == (b + 1) / 64) mask &= ~uint64_t{0} << ((b + 1) % 64);
        if (mask != 0) return heap.bins[w * 64 + static_cast<unsigned>(std::countr_zero(mask))];
    }
    return nullptr;
}

// Gives the oldest free spans back to the kernel until the heap holds at
// most its limit; recent blocks go to the spans for it only when no free
// span holds anything.
void purge_over_limit() {
    while (heap.stats.held_bytes > heap.held_limit) {
        heap_span* s = heap.oldest;
        if (s == nullptr) {
            // Only recent blocks hold the rest: the oldest joins the spans,
            // to be purged next.
            recent_evict();
            continue;
        }
        if (s->lower == nullptr && s->upper == nullptr) {
            // A wholly free segment goes back with its address space.
            free_span_unlist(s);
            segment_unmap(s);
            ++heap.stats.purges;
            continue;
        }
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
        ++heap.stats.purges;
    }
}

}  // namespace

void* platform_heap_alloc(uint32_t size) {
    // A size of 0 still takes a page, so that the block is unique.
    const uint64_t pages = std::max<uint64_t>(round_to_page(size) / HEAP_PAGE_BYTES, 1);
    if (heap.live.slots == nullptr && !table_make(&heap.live, HEAP_LIVE_TABLE_MIN_SLOTS)) {
        return nullptr;
    }
    if (!table_reserve(&heap.live)) return nullptr;
    // The latest recent block of exactly this size, if any, whole.
    for (unsigned k = heap.recent_count; k-- > 0;) {
        if (heap.recent[k]->pages == pages) return hand_out(recent_take(k), size);
    }
    heap_span* s = find_fit(pages);
    if (s == nullptr) s = segment_reserve(pages);
    if (s == nullptr) return nullptr;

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
    return hand_out(s, size);
}

void platform_heap_free(void* block) {
    if (heap.live.slots == nullptr) return;
    const size_t slot = table_find(heap.live, reinterpret_cast<uintptr_t>(block));
    if (slot == TABLE_NOT_FOUND) return;
    heap_span* s = heap.live.slots[slot];
    table_erase(&heap.live, slot);

    VALGRIND_FREELIKE_BLOCK(block, 0);
    heap.stats.live_bytes -= s->pages * HEAP_PAGE_BYTES;
    --heap.stats.live_blocks;
    if (heap.recent_limit == 0) {
        span_give_back(s);
    } else {
        if (heap.recent_count == heap.recent_limit) recent_evict();
        s->state = SPAN_RECENT;
        heap.recent[heap.recent_count++] = s;
        heap.stats.held_bytes += s->pages * HEAP_PAGE_BYTES;
    }
    purge_over_limit();
}

heap_stats heap_posix_stats() {
    heap_stats stats = heap.stats;
    stats.recent_blocks = heap.recent_count;
    return stats;
}

heap_usage platform_heap_usage() {
    const uint64_t descriptors = heap.descriptor_slabs * HEAP_DESCRIPTOR_SLAB_BYTES;
    const uint64_t table = heap.live.slots == nullptr
                               ? 0
                               : (uint64_t{1} << heap.live.bits) * sizeof(live_traits::entry);
    return {.known = true,
            .granule = static_cast<uint32_t>(HEAP_PAGE_BYTES),
            .block_bytes = heap.stats.live_bytes,
            .free_bytes = heap.stats.held_bytes,
            .own_bytes = descriptors + table + heap.stats.segments * HEAP_SEGMENT_HEADER_BYTES,
            .mapped_bytes = heap.stats.reserved_bytes + descriptors + table};
}

unsigned heap_posix_set_recent_limit(unsigned blocks) {
    const unsigned before = heap.recent_limit;
    heap.recent_limit = std::min(blocks, HEAP_RECENT_BLOCKS);
    while (heap.recent_count > heap.recent_limit)
        recent_evict();
    return before;
}

uint64_t heap_posix_set_held_limit(uint64_t bytes) {
    const uint64_t before = heap.held_limit;
    heap.held_limit = bytes;
    return before;
}

}  // namespace zb
