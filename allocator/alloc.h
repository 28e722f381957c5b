// Block allocation: zb_alloc is pool_alloc of default_config. A request
// goes to its size's row by compares against immediates, tries the row's
// current chunk at the window of free bits around one random probe (the
// fast path), then searches it from that probe, then walks the ring by its
// entries, growing it when no chunk has room. The row is a template
// parameter on the hot path, so every shift, mask and bound is an
// immediate.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "allocator/assert.h"
#include "allocator/chunk.h"
#include "allocator/counting.h"
#include "allocator/pool.h"
#include "allocator/ring.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"
#include "common/random_source.h"
#include "platform/heap.h"
#if ZB_ASSERT_LEVEL >= 2
#include "allocator/check.h"
#endif

namespace zb {

// Places a block of d slots at slot s of c: the map, the free bits, the
// free bytes and current (already c when IS_CURRENT, as on the fast path,
// which then spares the store). No bound moves: what is left of the run on
// either side of the block counts, in each group, no more than the run did
// (run_search.h). LONGEST is the most d may be there (a class's largest
// request, or less on the fast path). Inlined into each caller: d is often
// a constant there (the fast path), and a call costs as much as the
// placement.
template <class C, int ROW, bool IS_CURRENT = false, uint32_t LONGEST = C::CLASSES[ROW].longest_run>
[[gnu::always_inline]] inline void* place(zb_chunk* c, uint32_t s, uint32_t d) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    ZB_ASSERT(s + d <= slot_count && d <= LONGEST);
    ZB_ASSERT(!IS_CURRENT || c == pool_table<C>[ROW].current);
    mark_block(map_of(c) + s, d, slot_count - s);
    bits_take<LONGEST>(c->free_bits, s, d);
    c->free_bytes -= d << g.slot_shift;
    if constexpr (!IS_CURRENT) pool_table<C>[ROW].current = c;
    void* block = reinterpret_cast<uint8_t*>(c) + AREA_OFFSET<C, ROW> + (s << g.slot_shift);
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
    return block;
}

// The end of a search of c for d slots that found the run at s, or none
// (s == slot_count): the block is placed, or the chunk's bound remembers
// that it has no run of d.
template <class C, int ROW, bool IS_CURRENT = false>
[[gnu::always_inline]] inline void* try_chunk_end(zb_chunk* c, uint32_t s, uint32_t d) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    if (s == slot_count) {
        c->run_bound = static_cast<uint16_t>(d - 1);
        ring_mirror_bound(pool_table<C>[ROW], c);
        return nullptr;
    }
    return place<C, ROW, IS_CURRENT>(c, s, d);
}

// Probes c for a run of d slots from f: probes d apart, k * d < slot_count
// of them, each growing a free run down first, then up, never past the
// map's ends. Every d consecutive slots (taken as a circle) hold a probe,
// so this fails exactly when the chunk has no run of d free slots, which
// the chunk's run bound then remembers. Callers skip a chunk whose bound
// is below d (its entry's, on a walk), so that it is not read at all.
// Forced inline: left to the compiler it becomes a call, with the run
// search a call of its own behind it, on the path most requests that miss
// their first probe take.
template <class C, int ROW>
[[gnu::always_inline]] inline void* try_chunk(zb_chunk* c, uint32_t d, uint32_t f) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    ZB_ASSERT(c->run_bound >= d);
    const uint64_t* bits = c->free_bits;
    uint32_t s;
    if (C::CLASSES[ROW].longest_run == 1 || d == 1) {
        // The probes visit every slot in circle order from f: the first
        // free slot from f up, else the first from 0. (A class of one-slot
        // blocks needs no other search.)
        s = f;
        if (!bit_free(bits, f)) {
            s = next_run(bits, groups_of<C, ROW>(c), f + 1, slot_count, 1);
            if (s == slot_count) {
                s = next_run(bits, groups_of<C, ROW>(c), 0, f, 1);
                if (s == f) s = slot_count;
            }
        }
    } else if constexpr (C::CLASSES[ROW].draws) {
        const int32_t run = find_free_run(bits, groups_of<C, ROW>(c), slot_count, d, f);
        s = run < 0 ? slot_count : static_cast<uint32_t>(run);
    } else {
        // Probes from slot 0 find the lowest run of d free slots, at its
        // start.
        s = next_run_inlined<SEARCH_RUNS_WALKED>(bits, groups_of<C, ROW>(c), 0, slot_count, d);
    }
    return try_chunk_end<C, ROW>(c, s, d);
}

// Slots of a request of `size` bytes (1 or more) in ROW. A class whose
// largest request fits one slot has only one-slot blocks, which the
// compiler then knows too.
template <class C, int ROW>
uint32_t slots_of(uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    if constexpr (g.longest_run == 1) return 1;
    return ((size - 1) >> g.slot_shift) + 1;  // size >= 1: no overflow
}

// Where a walk of ROW's ring goes after entry r: the next chunk's entry, or
// when the walk is back at current's entry `home` (or r is alone) that of a
// new chunk linked after r's. ENTRY_NONE when the heap has no block for it.
template <class C, int ROW>
uint32_t walk_on(uint32_t r, uint32_t home) {
    const zb_pool& pool = pool_table<C>[ROW];
    const uint32_t n = ring_next(pool, r);
    if (n != home) return n;
    const zb_chunk* grown = chunk_create<C>(ROW, ring_at(pool, r).chunk);
    return grown != nullptr ? grown->entry : ENTRY_NONE;
}

// Places a block of `size` bytes in the ring of ROW, searching from entry
// `start` (current's, or that of the chunk after it) and growing the ring
// when no chunk has room. Every chunk is judged by its entry alone until
// one may hold the block, so the walk starts by bringing current's entry up
// to date. Returns the block's first slot, or null when growth found no
// heap.
template <class C, int ROW>
void* chunk_alloc(uint32_t start, uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    ZB_ASSERT(size > g.min_size && size <= g.max_size);

    const uint32_t d = slots_of<C, ROW>(size);
    ring_refresh_current<C, ROW>();
    const uint32_t home = pool_table<C>[ROW].current->entry;
    for (uint32_t r = start; r != ENTRY_NONE; r = walk_on<C, ROW>(r, home)) {
        const ring_entry& entry = ring_at(pool_table<C>[ROW], r);
        // Exactly free_bytes >= size, since free_bytes is a multiple of
        // slot_size; no map or header is read for it.
        if (entry.free_slots >= d) {
            // The search's one draw; a draw is non-negative, so the mask is
            // its modulo.
            const uint32_t f = g.draws ? static_cast<uint32_t>(next_random()) & g.count_mask : 0;
            if (entry.run_bound >= d) {
                if (void* block = try_chunk<C, ROW>(entry.chunk, d, f)) return block;
            }
        }
    }
    return nullptr;
}

// The walk from the chunk after current.
template <class C, int ROW>
void* walk_past_current(uint32_t size) {
    const uint32_t home = pool_table<C>[ROW].current->entry;
    const uint32_t n = walk_on<C, ROW>(home, home);
    return n != ENTRY_NONE ? chunk_alloc<C, ROW>(n, size) : nullptr;
}

// A class's first request: its first chunk, current from then on. Out of
// line: it happens once.
template <class C, int ROW>
[[gnu::noinline]] void* class_alloc_first(uint32_t size) {
    zb_pool& pool = pool_table<C>[ROW];
    pool.current = chunk_create<C>(ROW, nullptr);
    if (pool.current == nullptr) return nullptr;
    return chunk_alloc<C, ROW>(pool.current->entry, size);
}

// The rest of a request in ROW after the fast path's probe at f missed:
// the search of c goes on with the same draw, then the walk. Out of line,
// so that the fast path keeps to the registers a call may clobber.
template <class C, int ROW>
[[gnu::noinline]] void* probe_missed(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f) {
    if (c->run_bound >= d) {
        if (void* block = try_chunk<C, ROW>(c, d, f)) return block;
    }
    return walk_past_current<C, ROW>(size);
}

// The rest of a request in ROW after the fast path's window around f held
// no run that starts below `above`: the search of c from there, then the
// walk.
template <class C, int ROW>
[[gnu::noinline]] void* window_missed(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f,
                                      uint32_t above) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    if (c->run_bound >= d) {
        const int32_t run =
            find_free_run_above<true>(c->free_bits, groups_of<C, ROW>(c), slot_count, d, f, above);
        const uint32_t s = run < 0 ? slot_count : static_cast<uint32_t>(run);
        if (void* block = try_chunk_end<C, ROW, true>(c, s, d)) return block;
    }
    return walk_past_current<C, ROW>(size);
}

// The rest of a request in ROW after the fast path's first probe at f did
// not hold its run: a run that starts above f and ends within the free
// bits w next to f (bits_near: those up to f + 31 - (f & 7)), else the
// search from the first start whose run leaves them. Out of line, so that
// the first probe's placement keeps to the registers a call may clobber.
template <class C, int ROW>
[[gnu::noinline]] void* probe_taken(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f,
                                    uint64_t w) {
    if (const uint64_t starts = run_starts_short(w >> (WINDOW_BELOW + 1), d)) {
        const uint32_t s = f + 1 + static_cast<uint32_t>(std::countr_zero(starts));
        ZB_COUNT(window_hits);
        return place<C, ROW, true, WINDOW_LONGEST>(c, s, d);
    }
    return window_missed<C, ROW>(c, size, d, f, f + WINDOW_BELOW + 1 - d - (f & 7));
}

// A request in ROW that the fast path does not take: the class's first
// chunk, or a current chunk without the bytes.
template <class C, int ROW>
[[gnu::noinline]] void* class_alloc_slow(uint32_t size) {
    if (pool_table<C>[ROW].current == nullptr) return class_alloc_first<C, ROW>(size);
    return walk_past_current<C, ROW>(size);
}

template <class C, int ROW>
void* class_alloc(uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    zb_pool& pool = pool_table<C>[ROW];
    ZB_COUNT_IN(ROW, allocations);

    // In a class that draws and serves one-slot requests, a request of up
    // to a word of slots that the window around its first probe settles
    // (most of them, where chunks have room) is decided here; anything else
    // goes on in this chunk with the same draw, then walks. Classes of
    // longer requests gain too little from it to pay for the extra branches.
    if constexpr (g.draws && g.min_size < static_cast<uint32_t>(g.slot_size)) {
        zb_chunk* c = pool.current;
        if (c == nullptr || c->free_bytes < size) return class_alloc_slow<C, ROW>(size);
        const uint32_t d = slots_of<C, ROW>(size);
        const uint32_t f = static_cast<uint32_t>(next_random()) & g.count_mask;
        if (d <= WINDOW_LONGEST && f >= WINDOW_BELOW) {
            // The search's first steps, as find_free_run takes them: one
            // word of free bits next to f settles the first probe (which
            // grows its run down first, then up) and any run that starts
            // above it and ends within the word. The counts are capped by
            // the word's ends, which leave at least d - 1 slots either
            // side, and by an ORed bit, which spares the test for a word of
            // ones.
            const uint64_t w = bits_near(c->free_bits, f);
            if (((w >> WINDOW_BELOW) & 1) != 0) {
                const auto down =
                    static_cast<uint32_t>(std::countl_zero(~(w << (64 - WINDOW_BELOW)) | 1));
                const auto up = static_cast<uint32_t>(
                    std::countr_zero(~(w >> (WINDOW_BELOW + 1)) | uint64_t{1} << 63));
                if (down + up >= d - 1) {
                    ZB_COUNT(first_probe_hits);
                    return place<C, ROW, true, WINDOW_LONGEST>(c, f - std::min(down, d - 1), d);
                }
            }
            return probe_taken<C, ROW>(c, size, d, f, w);
        }
        return probe_missed<C, ROW>(c, size, d, f);
    } else {
        if (pool.current == nullptr) return class_alloc_first<C, ROW>(size);
        return chunk_alloc<C, ROW>(pool.current->entry, size);
    }
}

// The class of `size`, rows in order: one compare against an immediate per
// row passed. The branches are the dispatch itself, so counting the row
// first (pool_row) would only add to them.
template <class C, int ROW = 0>
void* row_alloc(uint32_t size) {
    if constexpr (ROW == ROWS_OF<C>) {
        ZB_COUNT_IN(ROW, heap_requests);
        return platform_heap_alloc(size);
    } else {
        if (size <= C::CLASSES[ROW].max_size) return class_alloc<C, ROW>(size);
        return row_alloc<C, ROW + 1>(size);
    }
}

// zb_alloc for configuration C.
template <class C>
void* pool_alloc(uint32_t size) {
    static_assert(geometry_sound(C::CLASSES),
                  "classes must follow each other without gaps, in power-of-two slots "
                  "that hold their largest request");
    if (size == 0) return nullptr;
    return row_alloc<C>(size);
}

}  // namespace zb
