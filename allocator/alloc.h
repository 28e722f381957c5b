// Block allocation: zb_alloc is pool_alloc of default_config. A request
// goes to its size's class by compares against immediates, tries the class's
// current chunk at the window of free bits around one random probe (the
// fast path), then searches it from that probe, then walks the ring by its
// entries, growing it when no chunk has room. The class is a template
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
#include "allocator/probe.h"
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
template <class C, int CLASS, bool IS_CURRENT = false,
          uint32_t LONGEST = C::CLASSES[CLASS].longest_run>
[[gnu::always_inline]] inline void* place(zb_chunk* c, uint32_t s, uint32_t d) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    ZB_ASSERT(s + d <= slot_count && d <= LONGEST);
    ZB_ASSERT(!IS_CURRENT || c == pool_table<C>[CLASS].current);
    mark_block<LONGEST>(map_of(c) + s, d, slot_count - s);
    bits_take<LONGEST>(c->free_bits, s, d);
    c->free_bytes -= d << g.slot_shift;
    if constexpr (!IS_CURRENT) pool_table<C>[CLASS].current = c;
    void* block = reinterpret_cast<uint8_t*>(c) + AREA_OFFSET<C, CLASS> + (s << g.slot_shift);
    ZB_ASSERT_SOUND(pool_check<C>(CLASS));
    return block;
}

// The end of a search of c for d slots that found the run at s, or none
// (s == slot_count): the block is placed, or the chunk's bound remembers
// that it has no run of d.
template <class C, int CLASS, bool IS_CURRENT = false>
[[gnu::always_inline]] inline void* try_chunk_end(zb_chunk* c, uint32_t s, uint32_t d) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);
    if (s == slot_count) {
        c->run_bound = static_cast<uint16_t>(d - 1);
        ring_mirror_bound(pool_table<C>[CLASS], c);
        return nullptr;
    }
    return place<C, CLASS, IS_CURRENT>(c, s, d);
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
template <class C, int CLASS>
[[gnu::always_inline]] inline void* try_chunk(zb_chunk* c, uint32_t d, uint32_t f) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);
    ZB_ASSERT(c->run_bound >= d);
    const uint64_t* bits = c->free_bits;
    uint32_t s;
    constexpr pool_geometry g = C::CLASSES[CLASS];
    // Only a class whose smallest request fits one slot has one-slot blocks.
    if (g.longest_run == 1 || (g.min_size < static_cast<uint32_t>(g.slot_size) && d == 1)) {
        // The probes visit every slot in circle order from f: the first
        // free slot from f up, else the first from 0.
        s = f;
        if (!bit_free(bits, f)) {
            s = next_run_short(bits, groups_of<C, CLASS>(c), f + 1, slot_count, 1);
            if (s == slot_count) {
                s = next_run_short(bits, groups_of<C, CLASS>(c), 0, f, 1);
                if (s == f) s = slot_count;
            }
        }
    } else if constexpr (C::CLASSES[CLASS].draws) {
        const int32_t run = find_free_run(bits, groups_of<C, CLASS>(c), slot_count, d, f);
        s = run < 0 ? slot_count : static_cast<uint32_t>(run);
    } else {
        // Probes from slot 0 find the lowest run of d, at its start.
        s = next_run(bits, groups_of<C, CLASS>(c), 0, slot_count, d);
    }
    return try_chunk_end<C, CLASS>(c, s, d);
}

// Slots of a request of `size` bytes (1 or more) in CLASS. A class whose
// largest request fits one slot has only one-slot blocks, which the
// compiler then knows too.
template <class C, int CLASS>
uint32_t slots_of(uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    if constexpr (g.longest_run == 1) return 1;
    return ((size - 1) >> g.slot_shift) + 1;  // size >= 1: no overflow
}

// Where a walk of CLASS's ring goes after entry r: the next chunk's entry, or
// when the walk is back at current's entry `home` (or r is alone) that of a
// new chunk linked after r's. ENTRY_NONE when the heap has no block for it.
template <class C, int CLASS>
uint32_t walk_on(uint32_t r, uint32_t home) {
    const zb_pool& pool = pool_table<C>[CLASS];
    const uint32_t n = ring_next(pool, r);
    if (n != home) return n;
    const zb_chunk* grown = chunk_create<C>(CLASS, ring_at(pool, r).chunk);
    return grown != nullptr ? grown->entry : ENTRY_NONE;
}

// Places a block of `size` bytes in the ring of CLASS, searching from entry
// `start` (current's, or that of the chunk after it) and growing the ring
// when no chunk has room. Every chunk is judged by its entry alone until
// one may hold the block, so the walk starts by bringing current's entry up
// to date. Returns the block's first slot, or null when growth found no
// heap.
template <class C, int CLASS>
void* chunk_alloc(uint32_t start, uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    ZB_ASSERT(size > g.min_size && size <= g.max_size);

    const uint32_t d = slots_of<C, CLASS>(size);
    ring_refresh_current<C, CLASS>();
    const uint32_t home = pool_table<C>[CLASS].current->entry;
    for (uint32_t r = start; r != ENTRY_NONE; r = walk_on<C, CLASS>(r, home)) {
        const ring_entry& entry = ring_at(pool_table<C>[CLASS], r);
        // Exactly free_bytes >= size, since free_bytes is a multiple of
        // slot_size; no map or header is read for it.
        if (entry.free_slots >= d) {
            // The search's one draw; a draw is non-negative, so the mask is
            // its modulo.
            const uint32_t f = g.draws ? static_cast<uint32_t>(next_random()) & g.count_mask : 0;
            if (entry.run_bound >= d) {
                if (void* block = try_chunk<C, CLASS>(entry.chunk, d, f)) return block;
            }
        }
    }
    return nullptr;
}

// The walk from the chunk after current.
template <class C, int CLASS>
void* walk_past_current(uint32_t size) {
    const uint32_t home = pool_table<C>[CLASS].current->entry;
    const uint32_t n = walk_on<C, CLASS>(home, home);
    return n != ENTRY_NONE ? chunk_alloc<C, CLASS>(n, size) : nullptr;
}

// A class's first request: its first chunk, current from then on. Out of
// line: it happens once.
template <class C, int CLASS>
[[gnu::noinline]] void* class_alloc_first(uint32_t size) {
    zb_pool& pool = pool_table<C>[CLASS];
    pool.current = chunk_create<C>(CLASS, nullptr);
    if (pool.current == nullptr) return nullptr;
    return chunk_alloc<C, CLASS>(pool.current->entry, size);
}

// The rest of a request in CLASS that the fast path did not take, its first
// probe below the window's reach: the search of c with the same draw, then
// the walk. Out of line, so that the fast path keeps to the registers a
// call may clobber.
template <class C, int CLASS>
[[gnu::noinline]] void* probe_missed(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f) {
    if (c->run_bound >= d) {
        if (void* block = try_chunk<C, CLASS>(c, d, f)) return block;
    }
    return walk_past_current<C, CLASS>(size);
}

// The rest of a request in CLASS longer than the window's search takes,
// after the first probe at f, in window w, did not hold its run: f's run
// as the window measured it (read on past the window's top when the window
// cut it short), then the search from past that run, then the walk.
template <class C, int CLASS>
[[gnu::noinline]] void* long_probe_missed(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f,
                                          uint64_t w) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);
    if (c->run_bound >= d) {
        uint32_t s;
        if (window_probe_long(c->free_bits, w, f, d, &s)) {
            return place<C, CLASS, true, WINDOW_BELOW>(c, s, d);
        }
        const int32_t run =
            find_free_run_above(c->free_bits, groups_of<C, CLASS>(c), slot_count, d, f, s);
        s = run < 0 ? slot_count : static_cast<uint32_t>(run);
        if (void* block = try_chunk_end<C, CLASS, true>(c, s, d)) return block;
    }
    return walk_past_current<C, CLASS>(size);
}

// The rest of a request in CLASS after the fast path's window around f held
// no run that starts below `above`: the search of c from there, then the
// walk.
template <class C, int CLASS>
[[gnu::noinline]] void* window_missed(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f,
                                      uint32_t above) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);
    if (c->run_bound >= d) {
        const int32_t run = find_free_run_above<true>(c->free_bits, groups_of<C, CLASS>(c),
                                                      slot_count, d, f, above);
        const uint32_t s = run < 0 ? slot_count : static_cast<uint32_t>(run);
        if (void* block = try_chunk_end<C, CLASS, true>(c, s, d)) return block;
    }
    return walk_past_current<C, CLASS>(size);
}

// The rest of a request in CLASS after the first probe at f, in window w,
// did not hold its run: a run the window holds above f, else the search
// from window_end. Out of line, so that the first probe's placement keeps
// to the registers a call may clobber.
template <class C, int CLASS>
[[gnu::noinline]] void* probe_taken(zb_chunk* c, uint32_t size, uint32_t d, uint32_t f,
                                    uint64_t w) {
    if (const uint64_t starts = window_starts_above(w, d)) {
        const uint32_t s = f + 1 + static_cast<uint32_t>(std::countr_zero(starts));
        ZB_COUNT(window_hits);
        return place<C, CLASS, true, WINDOW_LONGEST>(c, s, d);
    }
    return window_missed<C, CLASS>(c, size, d, f, window_end(f, d));
}

// A request in CLASS that the fast path does not take: the class's first
// chunk, or a current chunk without the bytes.
template <class C, int CLASS>
[[gnu::noinline]] void* class_alloc_slow(uint32_t size) {
    if (pool_table<C>[CLASS].current == nullptr) return class_alloc_first<C, CLASS>(size);
    return walk_past_current<C, CLASS>(size);
}

template <class C, int CLASS>
void* class_alloc(uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    zb_pool& pool = pool_table<C>[CLASS];
    ZB_COUNT_IN(CLASS, allocations);

    // In a class that draws and whose requests the window around the first
    // probe holds, a request whose first probe that window settles (most of
    // them, where chunks have room) is placed here; anything else goes on
    // in this chunk with the same draw, then walks: a request of up to a
    // word of slots with the rest of the window, a longer one from past its
    // first probe's run.
    if constexpr (g.draws && g.longest_run <= WINDOW_BELOW) {
        zb_chunk* c = pool.current;
        if (c == nullptr || c->free_bytes < size) return class_alloc_slow<C, CLASS>(size);
        const uint32_t d = slots_of<C, CLASS>(size);
        const uint32_t f = static_cast<uint32_t>(next_random()) & g.count_mask;
        if (f >= WINDOW_BELOW) {
            // find_free_run's first steps, on current.
            const uint64_t w = window_at(c->free_bits, f);
            uint32_t s;
            if (window_probe(w, f, d, &s)) {
                ZB_COUNT(first_probe_hits);
                if (g.longest_run <= WINDOW_LONGEST || d <= WINDOW_LONGEST) {
                    return place<C, CLASS, true, WINDOW_LONGEST>(c, s, d);
                }
                return place<C, CLASS, true, WINDOW_BELOW>(c, s, d);
            }
            if (g.longest_run <= WINDOW_LONGEST || d <= WINDOW_LONGEST) {
                return probe_taken<C, CLASS>(c, size, d, f, w);
            }
            return long_probe_missed<C, CLASS>(c, size, d, f, w);
        }
        return probe_missed<C, CLASS>(c, size, d, f);
    } else {
        if (pool.current == nullptr) return class_alloc_first<C, CLASS>(size);
        return chunk_alloc<C, CLASS>(pool.current->entry, size);
    }
}

// The class of `size`, classes in order: one compare against an immediate per
// class passed. The branches are the dispatch itself, so counting the class
// first (class_of) would only add to them.
template <class C, int CLASS = 0>
void* dispatch_alloc(uint32_t size) {
    if constexpr (CLASS == CLASS_COUNT<C>) {
        ZB_COUNT_IN(CLASS, heap_requests);
        return platform_heap_alloc(size);
    } else {
        if (size <= C::CLASSES[CLASS].max_size) return class_alloc<C, CLASS>(size);
        return dispatch_alloc<C, CLASS + 1>(size);
    }
}

// zb_alloc for configuration C.
template <class C>
void* pool_alloc(uint32_t size) {
    static_assert(geometry_sound(C::CLASSES),
                  "classes must follow each other without gaps, in power-of-two slots "
                  "that hold their largest request");
    if (size == 0) return nullptr;
    return dispatch_alloc<C>(size);
}

}  // namespace zb
