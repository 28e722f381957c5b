// The probe order and its first probe's window: where a request's run of d
// slots lies in one chunk. Probes go d apart from a slot f (random, or 0 in
// a first-fit class), each growing a free run down first, then up, never
// past the map's ends; the first probe that holds d free slots places the
// block. The window is the one word of free bits around f that settles the
// first probe and the runs just above it; the group search (run_search.h)
// does the rest.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "allocator/counting.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"

namespace zb {

// Bit WINDOW_BELOW of a window is its slot; below it, the WINDOW_BELOW
// slots under that one.
inline constexpr uint32_t WINDOW_BELOW = 32;

// The longest request the window takes. A longer one probes directly: a
// word or two settles each probe, and such requests mostly end at one of
// the first few.
inline constexpr uint32_t WINDOW_LONGEST = STATUS_WORD;
static_assert(WINDOW_LONGEST <= WINDOW_BELOW, "the window holds d - 1 slots either side of f");
static_assert(WINDOW_LONGEST <= SHORT_RUN, "run_starts_short takes every request of the window");

// Free slots directly below the window's slot, up to WINDOW_BELOW (all of
// the window's slots below it): the zeros shifted in below them, inverted,
// end the count.
inline uint32_t window_free_below(uint64_t w) {
    return static_cast<uint32_t>(std::countl_zero(~(w << (64 - WINDOW_BELOW)) | 1));
}

// Free slots from `k` slots above the window's slot upwards, up to the
// window's top.
inline uint32_t window_free_from(uint64_t w, uint32_t k) {
    return static_cast<uint32_t>(std::countr_zero(~(w >> (WINDOW_BELOW + k)) | uint64_t{1} << 63));
}

// The first probe's window for f (WINDOW_BELOW up to slot_count): one
// load, its top f & 7 slots read as taken (bits_near).
inline uint64_t window_at(const uint64_t* bits, uint32_t f) {
    return bits_near(bits, f);
}

// The first start above f whose run of d the window does not hold.
inline uint32_t window_end(uint32_t f, uint32_t d) {
    return f + WINDOW_BELOW + 1 - d - (f & 7);
}

// Whether the first probe, at f in window w, holds a run of d; if so
// *start is the block's first slot. A yes holds for d up to WINDOW_BELOW,
// a no only up to WINDOW_LONGEST: past that the window's top may cut the
// run short.
[[gnu::always_inline]] inline bool window_probe(uint64_t w, uint32_t f, uint32_t d,
                                                uint32_t* start) {
    if (((w >> WINDOW_BELOW) & 1) == 0) return false;
    const uint32_t down = window_free_below(w);
    if (down + window_free_from(w, 1) < d - 1) return false;
    *start = f - std::min(down, d - 1);
    return true;
}

// The first probe at f for d above WINDOW_LONGEST (up to WINDOW_BELOW),
// once window_probe said no: the window cuts f's run short only where the
// run reaches its top, and is read on from there then. On a no, *above is
// the first slot past f's run, where the search goes on.
inline bool window_probe_long(const uint64_t* bits, uint64_t w, uint32_t f, uint32_t d,
                              uint32_t* above) {
    if (((w >> WINDOW_BELOW) & 1) == 0) {
        *above = f + 1;
        return false;
    }
    const uint32_t down = window_free_below(w);
    uint32_t up = window_free_from(w, 1);
    if (up == WINDOW_BELOW - 1 - (f & 7)) {
        up = bits_free_from(bits, f + 1, d - 1 - down);
        if (down + up == d - 1) {
            ZB_COUNT(first_probe_hits);
            *above = f - down;
            return true;
        }
    }
    *above = f + 1 + up;
    return false;
}

// Bit k set when a run of d starts at f + 1 + k and ends within the
// window: the lowest is the first that the probes after the first find.
inline uint64_t window_starts_above(uint64_t w, uint32_t d) {
    return run_starts_short(w >> (WINDOW_BELOW + 1), d);
}

// The group search that find_free_run_above goes on with: SHORT when d is
// at most SHORT_RUN.
template <bool SHORT>
[[gnu::always_inline]] inline uint32_t search_from(const uint64_t* bits, group_view groups,
                                                   uint32_t x, uint32_t to, uint32_t d) {
    if constexpr (SHORT) {
        return next_run_short(bits, groups, x, to, d);
    } else {
        return next_run(bits, groups, x, to, d);
    }
}

// The rest of find_free_run once the first probes settled every run that
// starts below `above`: runs that start from there, then (after the wrap)
// runs that start from f' below f. A run of d or more between two probes
// would hold a probe, so none was skipped; probes past the first never land
// inside a run's first slot unless the run starts there, hence the run's
// start is the block.
template <bool SHORT = false>
[[gnu::always_inline]] inline int32_t find_free_run_above(const uint64_t* bits, group_view groups,
                                                          uint32_t slot_count, uint32_t d,
                                                          uint32_t f, uint32_t above) {
    const uint32_t found = search_from<SHORT>(bits, groups, above, slot_count, d);
    if (found < slot_count) return static_cast<int32_t>(found);

    const uint32_t probes_up = (slot_count - f + d - 1) / d;
    uint32_t x = f + probes_up * d - slot_count;
    // A run reaching down past f' holds slot f', itself a probe.
    if (x < f && x > 0 && bit_free(bits, x)) {
        const uint32_t down = bits_free_below(bits, x, d - 1);
        const uint32_t up = bits_free_from(bits, x + 1, d - 1 - down);
        if (down + up == d - 1) return static_cast<int32_t>(x - down);
        x += 1 + up;
    }
    x = search_from<SHORT>(bits, groups, x, f, d);
    return x < f ? static_cast<int32_t>(x) : -1;
}

// The first slot of the run of d free slots that probing from f finds
// (ceil(slot_count / d) probes, modulo slot_count), or -1.
//
// It walks the free runs rather than the probes. A probe succeeds exactly
// when its slot lies in a free run of at least d, and its block starts at
// max(run start, probe - d + 1). The probes from f up find the lowest such
// run that ends at or above f, at the run's start (the run holds a probe
// at most d - 1 slots in); after the wrap the probes from f' = f + k * d -
// slot_count cover every slot of f's residue class below f, the same way.
// Forced inline into each class's search: a call would cost more than the
// copy.
[[gnu::always_inline]] inline int32_t find_free_run(const uint64_t* bits, group_view groups,
                                                    uint32_t slot_count, uint32_t d, uint32_t f) {
    if (d <= WINDOW_LONGEST && f >= WINDOW_BELOW) {
        const uint64_t w = window_at(bits, f);
        uint32_t start;
        if (window_probe(w, f, d, &start)) {
            ZB_COUNT(first_probe_hits);
            return static_cast<int32_t>(start);
        }
        if (const uint64_t starts = window_starts_above(w, d)) {
            ZB_COUNT(window_hits);
            return static_cast<int32_t>(f + 1 + static_cast<uint32_t>(std::countr_zero(starts)));
        }
        return find_free_run_above<true>(bits, groups, slot_count, d, f, window_end(f, d));
    }
    // Longer requests, and short ones near the map's start: the first
    // probes one by one. Only the first may start a block inside its run,
    // and in a chunk with room one of the first few usually succeeds.
    constexpr int DIRECT_PROBES = 3;
    uint32_t p = f;
    for (int k = 0;; ++k) {
        if (bit_free(bits, p)) {
            const uint32_t down = bits_free_below(bits, p, d - 1);
            if (down == d - 1) {
                ZB_COUNT_IF(k == 0, first_probe_hits);
                return static_cast<int32_t>(p - down);
            }
            const uint32_t up = bits_free_from(bits, p + 1, d - 1 - down);
            if (down + up == d - 1) {
                ZB_COUNT_IF(k == 0, first_probe_hits);
                return static_cast<int32_t>(p - down);
            }
        }
        if (k + 1 == DIRECT_PROBES || p + d >= slot_count) break;
        p += d;
    }
    // A run reaching above the last probe was measured by it.
    uint32_t above = p + 1;
    if (bit_free(bits, p)) above += bits_free_from(bits, above, slot_count);
    return find_free_run_above(bits, groups, slot_count, d, f, above);
}

}  // namespace zb
