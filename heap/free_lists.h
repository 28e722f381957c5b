// The two lists a free span is on: the bin of its size, where requests
// look for a fit, and, while it may hold resident pages, the age list,
// where the purge looks for the oldest.
//
// - Every free span is in the bin of its size, the last released first;
//   a bin's bit in bin_mask is set exactly when the bin holds a span.
// - A free span with dirty pages (possibly resident) is also on the age
//   list, oldest first (what is left of a span after a cut counts as
//   released at the cut); held_bytes is the sum of their dirty pages and
//   of the recent blocks' pages.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "heap/spans.h"

namespace zb {

inline unsigned bin_of(uint64_t pages) {
    const auto top = static_cast<unsigned>(std::bit_width(pages) - 1);
    const uint64_t sub =
        top >= HEAP_BIN_BITS ? pages >> (top - HEAP_BIN_BITS) : pages << (HEAP_BIN_BITS - top);
    const unsigned bin =
        (top << HEAP_BIN_BITS) | static_cast<unsigned>(sub & ((1u << HEAP_BIN_BITS) - 1));
    return std::min(bin, HEAP_BIN_COUNT - 1);
}

inline void bin_insert(heap_span* s) {
    heap_state& h = heap_posix;
    const unsigned b = bin_of(s->pages);
    s->bin = static_cast<uint8_t>(b);
    s->bin_prev = nullptr;
    s->bin_next = h.bins[b];
    if (s->bin_next != nullptr) s->bin_next->bin_prev = s;
    h.bins[b] = s;
    h.bin_mask[b / 64] |= uint64_t{1} << (b % 64);
    ++h.stats.free_spans;
}

inline void bin_remove(heap_span* s) {
    heap_state& h = heap_posix;
    const unsigned b = s->bin;
    if (s->bin_prev != nullptr) {
        s->bin_prev->bin_next = s->bin_next;
    } else {
        h.bins[b] = s->bin_next;
        if (s->bin_next == nullptr) h.bin_mask[b / 64] &= ~(uint64_t{1} << (b % 64));
    }
    if (s->bin_next != nullptr) s->bin_next->bin_prev = s->bin_prev;
    --h.stats.free_spans;
}

// A free span of at least `pages`: the first that fits in the request's own
// bin, else the last released of the lowest bin above it.
inline heap_span* find_fit(uint64_t pages) {
    const heap_state& h = heap_posix;
    const unsigned b = bin_of(pages);
    for (heap_span* s = h.bins[b]; s != nullptr; s = s->bin_next) {
        if (s->pages >= pages) return s;
    }
    for (unsigned w = (b + 1) / 64; w < HEAP_BIN_COUNT / 64; ++w) {
        uint64_t mask = h.bin_mask[w];
        if (w == (b + 1) / 64) mask &= ~uint64_t{0} << ((b + 1) % 64);
        if (mask != 0) return h.bins[w * 64 + static_cast<unsigned>(std::countr_zero(mask))];
    }
    return nullptr;
}

inline void age_append(heap_span* s) {
    heap_state& h = heap_posix;
    s->age = ++h.age_clock;
    s->age_next = nullptr;
    s->age_prev = h.newest;
    if (h.newest != nullptr) {
        h.newest->age_next = s;
    } else {
        h.oldest = s;
    }
    h.newest = s;
    h.stats.held_bytes += s->dirty_pages * HEAP_PAGE_BYTES;
}

inline void age_remove(heap_span* s) {
    heap_state& h = heap_posix;
    if (s->age_prev != nullptr) {
        s->age_prev->age_next = s->age_next;
    } else {
        h.oldest = s->age_next;
    }
    if (s->age_next != nullptr) {
        s->age_next->age_prev = s->age_prev;
    } else {
        h.newest = s->age_prev;
    }
    h.stats.held_bytes -= s->dirty_pages * HEAP_PAGE_BYTES;
}

// Takes a free span off both lists it may be on.
inline void free_span_unlist(heap_span* s) {
    bin_remove(s);
    if (s->dirty_pages != 0) age_remove(s);
}

inline void free_span_list(heap_span* s) {
    bin_insert(s);
    if (s->dirty_pages != 0) age_append(s);
}

}  // namespace zb
