// The Linux heap's checker: every invariant its parts keep, read back from
// the segments, the spans, the lists, the recent blocks, the live table,
// the sizes of small blocks cut and the descriptors. Returns null when
// sound, else a description of the first fault. Slow (it walks every span and list, some of them
// once per span); for tests and the fuzzer, between two calls of the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/free_lists.h"
#include "heap/spans.h"

namespace zb {

// Every descriptor ever taken from a slab, in a span or spare: the longest
// any list or walk can be.
inline uint64_t heap_descriptors_made() {
    const heap_state& h = heap_posix;
    return h.descriptor_slabs * HEAP_DESCRIPTORS_PER_SLAB -
           static_cast<uint64_t>(h.slab_end - h.slab_next);
}

// Segments and their spans: each segment tiled by its spans from `first`,
// in address order, without gaps, with links both ways and no two free
// neighbours; no two segments overlap; the counters add up.
inline const char* heap_check_segments(uint64_t* spans) {
    const heap_state& h = heap_posix;
    const uint64_t limit = heap_descriptors_made();
    uint64_t segments = 0;
    uint64_t reserved = 0;
    *spans = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        if (++segments > limit) return "the segment list does not end";
    }
    segments = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        ++segments;
        if (g->mapping_bytes % HEAP_PAGE_BYTES != 0 ||
            g->mapping_bytes <= HEAP_SEGMENT_HEADER_BYTES) {
            return "a segment's mapping is not its header and whole pages";
        }
        reserved += g->mapping_bytes;
        const auto begin = reinterpret_cast<uintptr_t>(g);
        for (const heap_segment* o = g->next; o != nullptr; o = o->next) {
            const auto other = reinterpret_cast<uintptr_t>(o);
            if (begin < other + o->mapping_bytes && other < begin + g->mapping_bytes) {
                return "two segments overlap";
            }
        }
        const heap_span* s = g->first;
        if (s == nullptr || s->page != 0 || s->lower != nullptr) {
            return "a segment's first span does not start it";
        }
        // Pages rise along the walk, so a cycle is a gap.
        uint64_t page = 0;
        for (; s != nullptr; s = s->upper) {
            ++*spans;
            if (s->segment != g) return "a span names another segment";
            if (s->state != SPAN_USED && s->state != SPAN_FREE && s->state != SPAN_RECENT) {
                return "a span in a segment is not a block, free or recent";
            }
            if (s->pages == 0) return "an empty span";
            if (s->page != page) return "spans leave a gap or overlap";
            page += s->pages;
            if (s->upper != nullptr && s->upper->lower != s)
                return "a span's upper does not link back";
            if (s->state == SPAN_FREE && s->upper != nullptr && s->upper->state == SPAN_FREE) {
                return "two free spans are neighbours";
            }
            if (s->state != SPAN_FREE && s->dirty_pages != 0) return "a block has dirty pages";
            if (s->dirty_pages > s->pages) return "a span has more dirty pages than pages";
        }
        if (page != segment_area_pages(g)) return "spans do not fill their segment";
    }
    if (segments != h.stats.segments) return "segments miscounted";
    if (reserved != h.stats.reserved_bytes) return "reserved bytes miscounted";
    return nullptr;
}

// Whether s is on bin b's list (walked from its head).
inline bool heap_bin_holds(unsigned b, const heap_span* s, uint64_t limit) {
    uint64_t n = 0;
    for (const heap_span* t = heap_posix.bins[b]; t != nullptr && ++n <= limit; t = t->bin_next) {
        if (t == s) return true;
    }
    return false;
}

// The bins: each list linked both ways and only of free spans of its size,
// its mask bit set exactly when it holds one, every free span of every
// segment on its list, and their count the one kept.
inline const char* heap_check_bins() {
    const heap_state& h = heap_posix;
    const uint64_t limit = heap_descriptors_made();
    uint64_t listed = 0;
    for (unsigned b = 0; b < HEAP_BIN_COUNT; ++b) {
        const bool bit = (h.bin_mask[b / 64] >> (b % 64) & 1) != 0;
        if (bit != (h.bins[b] != nullptr)) return "a bin's mask bit differs from its list";
        if (h.bins[b] != nullptr && h.bins[b]->bin_prev != nullptr)
            return "a bin's first has a prev";
        // Linked both ways from a first without a prev, a list cannot cycle
        // without a link that does not come back.
        for (const heap_span* s = h.bins[b]; s != nullptr; s = s->bin_next) {
            ++listed;
            if (s->state != SPAN_FREE) return "a span in a bin is not free";
            if (s->bin != b || bin_of(s->pages) != b) return "a free span in the wrong bin";
            if (s->bin_next != nullptr && s->bin_next->bin_prev != s) {
                return "a bin's list does not link back";
            }
        }
    }
    uint64_t free_spans = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        for (const heap_span* s = g->first; s != nullptr; s = s->upper) {
            if (s->state != SPAN_FREE) continue;
            ++free_spans;
            if (s->bin >= HEAP_BIN_COUNT || !heap_bin_holds(s->bin, s, limit)) {
                return "a free span is not in its bin";
            }
        }
    }
    // Every listed span is free and every free span is listed: the lists
    // hold no span of no segment when the counts agree.
    if (listed != free_spans) return "a bin holds a span of no segment";
    if (free_spans != h.stats.free_spans) return "free spans miscounted";
    return nullptr;
}

// The age list: linked both ways between oldest and newest, in the order
// the spans joined it, exactly the free spans with dirty pages; held bytes
// their dirty pages and the recent blocks' pages.
inline const char* heap_check_age_list() {
    const heap_state& h = heap_posix;
    if (h.oldest != nullptr && h.oldest->age_prev != nullptr) return "the oldest has an age_prev";
    if ((h.oldest == nullptr) != (h.newest == nullptr)) return "the age list has one end";
    uint64_t aged = 0;
    uint64_t held_pages = 0;
    const heap_span* last = nullptr;
    for (const heap_span* s = h.oldest; s != nullptr; last = s, s = s->age_next) {
        ++aged;
        if (s->state != SPAN_FREE || s->dirty_pages == 0) {
            return "a span on the age list holds no dirty free pages";
        }
        if (s->age_prev != last) return "the age list does not link back";
        if (last != nullptr && last->age >= s->age) return "the age list is out of order";
        if (s->age > h.age_clock) return "a span joined the age list after the clock";
        held_pages += s->dirty_pages;
    }
    if (last != h.newest) return "the age list does not end at the newest";
    uint64_t dirty = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        for (const heap_span* s = g->first; s != nullptr; s = s->upper) {
            if (s->state == SPAN_FREE && s->dirty_pages != 0) ++dirty;
        }
    }
    if (dirty != aged) return "a free span with dirty pages is not on the age list";
    for (unsigned k = 0; k < h.recent_count && k < HEAP_RECENT_BLOCKS; ++k)
        held_pages += h.recent[k]->pages;
    if (held_pages * HEAP_PAGE_BYTES != h.stats.held_bytes) return "held bytes miscounted";
    return nullptr;
}

// The recent blocks: within their limit, each kept whole once, and every
// span kept as recent among them.
inline const char* heap_check_recent() {
    const heap_state& h = heap_posix;
    if (h.recent_limit > HEAP_RECENT_BLOCKS) return "the recent limit is above the most kept";
    if (h.recent_count > h.recent_limit) return "more recent blocks than the limit";
    for (unsigned k = 0; k < h.recent_count; ++k) {
        if (h.recent[k] == nullptr || h.recent[k]->state != SPAN_RECENT) {
            return "a recent block is not kept whole";
        }
        for (unsigned m = 0; m < k; ++m) {
            if (h.recent[m] == h.recent[k]) return "a recent block is kept twice";
        }
    }
    uint64_t kept = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        for (const heap_span* s = g->first; s != nullptr; s = s->upper)
            kept += s->state == SPAN_RECENT;
    }
    if (kept != h.recent_count) return "a span kept as recent is not among the recent blocks";
    return nullptr;
}

// The live table: exactly the used spans, each found at its start, and the
// counts of blocks and their bytes the ones kept.
inline const char* heap_check_live() {
    const heap_state& h = heap_posix;
    uint64_t used = 0;
    uint64_t used_pages = 0;
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        for (const heap_span* s = g->first; s != nullptr; s = s->upper) {
            if (s->state != SPAN_USED) continue;
            ++used;
            used_pages += s->pages;
            const size_t slot =
                h.live.slots == nullptr ? TABLE_NOT_FOUND : table_find(h.live, span_start(s));
            if (slot == TABLE_NOT_FOUND || h.live.slots[slot] != s) {
                return "a live block is not in the table";
            }
        }
    }
    size_t entries = 0;
    if (h.live.slots != nullptr) {
        for (size_t i = 0; i < size_t{1} << h.live.bits; ++i) {
            const heap_span* s = h.live.slots[i];
            if (s == nullptr) continue;
            ++entries;
            if (s->state != SPAN_USED) return "the table holds what is not a live block";
        }
    }
    if (entries != h.live.count) return "the table's count differs from its entries";
    if (used != entries) return "the table holds a block of no segment";
    if (used != h.stats.live_blocks) return "live blocks miscounted";
    if (used_pages * HEAP_PAGE_BYTES != h.stats.live_bytes) return "live bytes miscounted";
    return nullptr;
}

// The descriptors: every one made is a span of a segment or spare, the
// spare ones marked so, none of them inside a segment.
inline const char* heap_check_descriptors(uint64_t spans) {
    const heap_state& h = heap_posix;
    if (h.descriptor_slabs == 0 && h.slab_next != nullptr) return "descriptors of no slab";
    const uint64_t made = heap_descriptors_made();
    uint64_t spare = 0;
    for (const heap_span* s = h.spare_descriptors; s != nullptr; s = s->bin_next) {
        if (++spare > made) return "the spare descriptors do not end";
        if (s->state != SPAN_UNUSED) return "a spare descriptor is in use";
    }
    for (const heap_segment* g = h.segments; g != nullptr; g = g->next) {
        const auto begin = reinterpret_cast<uintptr_t>(g);
        for (const heap_segment* o = h.segments; o != nullptr; o = o->next) {
            for (const heap_span* s = o->first; s != nullptr; s = s->upper) {
                const auto at = reinterpret_cast<uintptr_t>(s);
                if (at >= begin && at < begin + g->mapping_bytes) {
                    return "a descriptor inside a segment";
                }
            }
        }
    }
    if (spans + spare != made) return "descriptors lost or counted twice";
    return nullptr;
}

// The sizes of the small blocks cut so far: within their table, each a
// size under the populate size, none twice; huge pages on for them only
// once they reached their bytes.
inline const char* heap_check_small_sizes() {
    const heap_state& h = heap_posix;
    if (h.small_size_count > HEAP_SMALL_SIZES) return "more small sizes than their table holds";
    if (h.busy_huge && h.busy_bytes < HEAP_BUSY_HUGE_AFTER_BYTES) {
        return "huge pages are on before the busy blocks reach their bytes";
    }
    for (unsigned k = 0; k < h.small_size_count; ++k) {
        if (h.small_sizes[k] == 0 ||
            h.small_sizes[k] * HEAP_PAGE_BYTES >= HEAP_POPULATE_BELOW_BYTES) {
            return "a small size is not a size under the populate size";
        }
        for (unsigned m = 0; m < k; ++m) {
            if (h.small_sizes[m] == h.small_sizes[k]) return "a small size is remembered twice";
        }
    }
    return nullptr;
}

inline const char* heap_check() {
    if (heap_posix.slab_next > heap_posix.slab_end) return "the newest slab is overrun";
    uint64_t spans = 0;
    if (const char* fault = heap_check_segments(&spans)) return fault;
    if (const char* fault = heap_check_bins()) return fault;
    if (const char* fault = heap_check_recent()) return fault;
    if (const char* fault = heap_check_age_list()) return fault;
    if (const char* fault = heap_check_live()) return fault;
    if (const char* fault = heap_check_small_sizes()) return fault;
    return heap_check_descriptors(spans);
}

}  // namespace zb
