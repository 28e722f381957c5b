// The allocator's operations, as templates over a configuration C (see
// pool.h). zb_alloc and zb_free are pool_alloc and pool_free of
// default_config; tests instantiate the same code with tiny geometries. The
// row is a template parameter on the hot path, so every shift, mask and
// bound is an immediate.
#pragma once

#include <algorithm>
#include <cstring>

#include "allocator/assert.h"
#include "allocator/check.h"
#include "allocator/chunk_index.h"
#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "common/random_source.h"
#include "platform/heap.h"

namespace zb {

// Where a chunk's map and slot area start, from the layout alone: the hot
// paths need not wait for the header's pointers, which the checker holds to
// the same layout.
inline uint8_t* map_of(zb_chunk* c) {
    return reinterpret_cast<uint8_t*>(c) + sizeof(zb_chunk);
}

template <class C, int ROW>
inline constexpr uint32_t AREA_OFFSET = static_cast<uint32_t>(sizeof(zb_chunk)) +
                                        static_cast<uint32_t>(C::CLASSES[ROW].slot_count);

// Room for one more entry in a row's records: the array doubles into new
// pages when full. False when the system has no pages for it.
inline bool records_reserve(zb_pool& pool) {
    if ((size_t{pool.record_count} + 1) * sizeof(ring_record) <= pool.record_bytes) return true;
    const size_t bytes = pool.record_bytes == 0 ? RECORD_FIRST_BYTES : 2 * pool.record_bytes;
    auto* grown = static_cast<ring_record*>(platform_pages_alloc(bytes));
    if (grown == nullptr) return false;
    if (pool.records != nullptr) {
        std::memcpy(grown, pool.records, pool.record_count * sizeof(ring_record));
        platform_pages_free(pool.records, pool.record_bytes);
    }
    pool.records = grown;
    pool.record_bytes = bytes;
    return true;
}

// Drops entry r, already unlinked, keeping the entries dense: the last one
// moves into its place, and its chunk and the entry before it follow.
inline void record_remove(zb_pool& pool, uint32_t r) {
    const uint32_t last = --pool.record_count;
    if (r == last) return;
    ring_record& moved = pool.records[r];
    moved = pool.records[last];
    moved.chunk->record = r;
    if (moved.next == last) {
        moved.next = r;  // alone
    } else {
        pool.records[moved.chunk->prev->record].next = r;
    }
}

// Makes an empty chunk of `row`'s geometry and links it after `prev` (null:
// the class's first chunk, linked to nothing). Leaves `current` alone. Null
// when the heap has no block, in which case nothing is linked.
template <class C>
zb_chunk* chunk_create(int row, zb_chunk* prev) {
    const pool_geometry& g = C::CLASSES[row];
    zb_pool& pool = pool_table<C>[row];
    if (!records_reserve(pool)) return nullptr;
    auto* block = static_cast<uint8_t*>(platform_heap_alloc(g.chunk_bytes));
    if (block == nullptr) return nullptr;

    auto* chunk = reinterpret_cast<zb_chunk*>(block);
    if (!index_add<C>(chunk, g.chunk_bytes, row)) {
        platform_heap_free(block);
        return nullptr;
    }
    const auto slot_count = static_cast<uint32_t>(g.slot_count);
    chunk->status = map_of(chunk);
    chunk->slots = chunk->status + slot_count;
    std::memset(chunk->status, SLOT_FREE, slot_count);
    chunk->free_bytes = g.area_bytes;
    chunk->run_bound = static_cast<uint16_t>(g.longest_run);
    chunk->lowered_groups = 0;
    // Only the map's groups: nothing reads the bounds past them.
    std::memset(chunk->group_bounds, static_cast<int>(g.longest_run),
                (slot_count + GROUP_SLOTS - 1) >> GROUP_SHIFT);

    const uint32_t r = pool.record_count++;
    chunk->record = r;
    ring_record& record = pool.records[r];
    record.chunk = chunk;
    record.free_slots = static_cast<uint16_t>(slot_count);
    record.run_bound = chunk->run_bound;
    if (prev == nullptr) {
        chunk->next = nullptr;
        chunk->prev = nullptr;
        record.next = r;
    } else {
        // After a lone chunk this closes a ring of two.
        zb_chunk* next = prev->next != nullptr ? prev->next : prev;
        chunk->next = next;
        chunk->prev = prev;
        prev->next = chunk;
        next->prev = chunk;
        record.next = pool.records[prev->record].next;
        pool.records[prev->record].next = r;
    }
    return chunk;
}

// Unlinks an entirely free chunk and gives it back to the heap, moving
// `current` on if it pointed there. A chunk alone in its ring is kept.
template <class C>
void chunk_release(int row, zb_chunk* chunk) {
    if (chunk->next == nullptr) return;  // a class keeps its last chunk

    zb_chunk* prev = chunk->prev;
    zb_chunk* next = chunk->next;
    if (prev == next) {
        // A ring of two leaves a lone chunk, which links to nothing.
        prev->next = nullptr;
        prev->prev = nullptr;
    } else {
        prev->next = next;
        next->prev = prev;
    }
    zb_pool& pool = pool_table<C>[row];
    pool.records[prev->record].next = pool.records[chunk->record].next;
    record_remove(pool, chunk->record);
    // The next chunk's entry is up to date: it was not current.
    if (pool.current == chunk) pool.current = chunk->next;
    index_remove<C>(chunk, C::CLASSES[row].chunk_bytes);
    platform_heap_free(chunk);
}

template <class C, int ROW>
group_view groups_of(zb_chunk* c) {
    return {c->group_bounds, &c->lowered_groups, C::CLASSES[ROW].longest_run};
}

// The end of a placement whose free slots after the block (from `after`)
// start a run in a group whose bound may be too low: raises that bound and
// returns the block. Out of line, and a tail call: placements rarely need
// it, and it would crowd their registers.
template <class C, int ROW>
[[gnu::noinline]] void* place_raising(zb_chunk* c, uint32_t after, void* block) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    group_saw_run(groups_of<C, ROW>(c), after,
                  free_from(map_of(c), after, g.longest_run, static_cast<uint32_t>(g.slot_count)));
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
    return block;
}

// Places a block of d slots at slot s of c: the map, the free bytes and
// current (already c when IS_CURRENT, as on the fast path, where the store
// was about 1 % of zb_alloc's instructions), and the bound of the group
// where the free slots after the block now start a run of their own.
// Inlined into each caller: d is often a constant there (the fast path),
// and a call costs as much as the placement.
template <class C, int ROW, bool IS_CURRENT = false>
[[gnu::always_inline]] inline void* place(zb_chunk* c, uint32_t s, uint32_t d) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    ZB_ASSERT(s + d <= slot_count);
    ZB_ASSERT(!IS_CURRENT || c == pool_table<C>[ROW].current);
    uint8_t* status = map_of(c);
    mark_block(status + s, d, slot_count - s);
    c->free_bytes -= d << g.slot_shift;
    if constexpr (!IS_CURRENT) pool_table<C>[ROW].current = c;
    void* block = reinterpret_cast<uint8_t*>(c) + AREA_OFFSET<C, ROW> + (s << g.slot_shift);
    const uint32_t after = s + d;
    if (c->lowered_groups != 0 && after < slot_count && status[after] == SLOT_FREE &&
        c->group_bounds[after >> GROUP_SHIFT] < g.longest_run) {
        return place_raising<C, ROW>(c, after, block);
    }
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
    return block;
}

// A chunk's entry takes the header's free bytes and run bound.
template <class C, int ROW>
[[gnu::always_inline]] inline void record_update(const zb_chunk* c) {
    ring_record& r = pool_table<C>[ROW].records[c->record];
    r.free_slots = static_cast<uint16_t>(c->free_bytes >> C::CLASSES[ROW].slot_shift);
    r.run_bound = c->run_bound;
}

// Probes c for a run of d slots from f: probes d apart, k * d < slot_count
// of them, each growing a free run down first, then up, never past the
// map's ends. Every d consecutive slots (taken as a circle) hold a probe,
// so this fails exactly when the chunk has no run of d free slots, which
// the chunk's run bound then remembers. Callers skip a chunk whose bound
// is below d (its entry's, on a walk), so that it is not read at all.
// Forced inline: left to the compiler it became a call, with the run search
// a call of its own behind it, and the program's zb_alloc took 8 % more
// instructions (callgrind).
template <class C, int ROW>
[[gnu::always_inline]] inline void* try_chunk(zb_chunk* c, uint32_t d, uint32_t f) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    ZB_ASSERT(c->run_bound >= d);
    const uint8_t* status = map_of(c);
    uint32_t s;
    if (C::CLASSES[ROW].longest_run == 1 || d == 1) {
        // The probes visit every slot in circle order from f: the first
        // free slot from f up, else the first from 0. (A class of one-slot
        // blocks needs no other search.)
        s = f;
        if (status[f] != SLOT_FREE) {
            s = next_run_any(status, groups_of<C, ROW>(c), f + 1, slot_count, 1, slot_count);
            if (s == slot_count) {
                s = next_run_any(status, groups_of<C, ROW>(c), 0, f, 1, slot_count);
                if (s == f) s = slot_count;
            }
        }
    } else if constexpr (C::CLASSES[ROW].draws) {
        const int32_t run = find_free_run(status, groups_of<C, ROW>(c), slot_count, d, f);
        s = run < 0 ? slot_count : static_cast<uint32_t>(run);
    } else {
        // Probes from slot 0 find the lowest run of d free slots, at its
        // start.
        s = next_run_any<SEARCH_RUNS_WALKED>(status, groups_of<C, ROW>(c), 0, slot_count, d,
                                             slot_count);
    }
    if (s == slot_count) {
        c->run_bound = static_cast<uint16_t>(d - 1);
        pool_table<C>[ROW].records[c->record].run_bound = c->run_bound;
        return nullptr;
    }
    return place<C, ROW>(c, s, d);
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
// new chunk linked after r's. RECORD_NONE when the heap has no block for it.
template <class C, int ROW>
uint32_t walk_on(uint32_t r, uint32_t home) {
    const zb_pool& pool = pool_table<C>[ROW];
    const uint32_t n = pool.records[r].next;
    if (n != home) return n;
    const zb_chunk* grown = chunk_create<C>(ROW, pool.records[r].chunk);
    return grown != nullptr ? grown->record : RECORD_NONE;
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
    const zb_chunk* current = pool_table<C>[ROW].current;
    record_update<C, ROW>(current);
    const uint32_t home = current->record;
    for (uint32_t r = start; r != RECORD_NONE; r = walk_on<C, ROW>(r, home)) {
        const ring_record& record = pool_table<C>[ROW].records[r];
        // Exactly free_bytes >= size, since free_bytes is a multiple of
        // slot_size; no map or header is read for it.
        if (record.free_slots >= d) {
            // The search's one draw; a draw is non-negative, so the mask is
            // its modulo.
            const uint32_t f = g.draws ? static_cast<uint32_t>(next_random()) & g.count_mask : 0;
            if (record.run_bound >= d) {
                if (void* block = try_chunk<C, ROW>(record.chunk, d, f)) return block;
            }
        }
    }
    return nullptr;
}

// The walk from the chunk after current.
template <class C, int ROW>
void* walk_past_current(uint32_t size) {
    const uint32_t home = pool_table<C>[ROW].current->record;
    const uint32_t n = walk_on<C, ROW>(home, home);
    return n != RECORD_NONE ? chunk_alloc<C, ROW>(n, size) : nullptr;
}

// A class's first request: its first chunk, current from then on. Out of
// line: it happens once.
template <class C, int ROW>
[[gnu::noinline]] void* class_alloc_first(uint32_t size) {
    zb_pool& pool = pool_table<C>[ROW];
    pool.current = chunk_create<C>(ROW, nullptr);
    if (pool.current == nullptr) return nullptr;
    return chunk_alloc<C, ROW>(pool.current->record, size);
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

    // In a class that draws and serves one-slot requests, a request of up
    // to a word of slots whose first probe succeeds (most of them, where
    // chunks have room) is decided here; anything else goes on in this
    // chunk with the same draw, then walks. Classes of longer requests
    // gain too little from it to pay for the extra branches.
    if constexpr (g.draws && g.min_size < static_cast<uint32_t>(g.slot_size)) {
        constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
        zb_chunk* c = pool.current;
        if (c == nullptr || c->free_bytes < size) return class_alloc_slow<C, ROW>(size);
        const uint32_t d = slots_of<C, ROW>(size);
        const uint32_t f = static_cast<uint32_t>(next_random()) & g.count_mask;
        const uint8_t* status = map_of(c);
        if (status[f] == SLOT_FREE) {
            if (d == 1) return place<C, ROW, true>(c, f, 1);
            if (d == 2) {
                if (f > 0 && status[f - 1] == SLOT_FREE) return place<C, ROW, true>(c, f - 1, 2);
                if (f + 1 < slot_count && status[f + 1] == SLOT_FREE)
                    return place<C, ROW, true>(c, f, 2);
            } else if (d <= STATUS_WORD && f >= STATUS_WORD && f + STATUS_WORD < slot_count) {
                // The probe grows its run down first, then up. The free
                // slots either side are counted up to 7, which is exact for
                // d - 1 <= 7 and keeps a branch on an all-free word (taken
                // about as often as not, where chunks have room) out of the
                // counts.
                const auto down = static_cast<uint32_t>(
                                      std::countl_zero(status_word(status + f - STATUS_WORD) | 1)) /
                                  8;
                const auto up = static_cast<uint32_t>(std::countr_zero(status_word(status + f + 1) |
                                                                       uint64_t{1} << 63)) /
                                8;
                if (down + up >= d - 1) return place<C, ROW, true>(c, f - std::min(down, d - 1), d);
            }
        }
        return probe_missed<C, ROW>(c, size, d, f);
    } else {
        if (pool.current == nullptr) return class_alloc_first<C, ROW>(size);
        return chunk_alloc<C, ROW>(pool.current->record, size);
    }
}

// The class of `size`, rows in order: one compare against an immediate per
// row passed. The branches are the dispatch itself, so counting the row
// first (pool_row) would only add to them.
template <class C, int ROW = 0>
void* row_alloc(uint32_t size) {
    if constexpr (ROW == ROWS_OF<C>) {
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

// True when every group where a free run through slot i may start, short
// of the full count below i, has the full count: a release at i then
// raises no group bound. Those are two or three groups (runs are at most
// POOL_MAX_RUN), read without a loop, whose exit a mix of block sizes
// would mispredict.
template <class C, int ROW>
bool start_groups_full(const zb_chunk* chunk, uint32_t i) {
    constexpr uint32_t full = C::CLASSES[ROW].longest_run;
    static_assert(POOL_MAX_RUN - 1 <= 2 * GROUP_SLOTS, "a run's start lies in one of 3 groups");
    const uint32_t low = (i - std::min(i, full - 1)) >> GROUP_SHIFT;
    const uint32_t high = i >> GROUP_SHIFT;
    bool all = (chunk->group_bounds[low] == full) & (chunk->group_bounds[high] == full);
    if constexpr (full - 1 > GROUP_SLOTS) {
        all &= chunk->group_bounds[std::min(low + 1, high)] == full;
    }
    return all;
}

// A release's merged run may need measuring: the chunk's bound is below the
// full count, or a group where the run may start is.
template <class C, int ROW>
[[gnu::always_inline]] inline bool release_raises(const zb_chunk* chunk, uint32_t i) {
    return chunk->run_bound < C::CLASSES[ROW].longest_run ||
           (chunk->lowered_groups != 0 && !start_groups_full<C, ROW>(chunk, i));
}

// The end of every release: the free bytes, the entry of a chunk that is
// not current, then the class's policy.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::always_inline]] inline void release_finish(zb_chunk* chunk, uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    chunk->free_bytes += cleared << g.slot_shift;
    ZB_ASSERT(IN_CURRENT == (chunk == pool_table<C>[ROW].current));
    if constexpr (!IN_CURRENT) record_update<C, ROW>(chunk);
    if (g.policy != pool_policy::POLICY_KEEP && chunk->free_bytes == g.area_bytes) {
        chunk_release<C>(ROW, chunk);
    }
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
}

// The `cleared` slots from i just freed join their free neighbours: the
// merged run, counted up to the largest request, raises the bounds of the
// chunk and of the group where it starts (a run that already reached that
// far below had the full count in its group); then the release ends.
// The rare paths of a release are out of line and reached by tail calls,
// so that the common one keeps to the registers a call may clobber.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::noinline]] void release_raising(zb_chunk* chunk, const uint8_t* status, uint32_t i,
                                       uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    const uint32_t below = free_below(status, i, g.longest_run);
    const uint32_t run = std::min(
        g.longest_run, below + cleared + free_from(status, i + cleared, g.longest_run, slot_count));
    if (below < g.longest_run) group_saw_run(groups_of<C, ROW>(chunk), i - below, run);
    if (chunk->run_bound < run) chunk->run_bound = static_cast<uint16_t>(run);
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// A release of a block that one word does not hold (longer than a word, or
// near the map's end): cleared up to and including its SLOT_LAST byte,
// never past the map.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::noinline]] void release_long(zb_chunk* chunk, uint8_t* status, uint32_t i) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    const uint32_t cleared = block_end(status, i, slot_count) - i + 1;
    clear_block(status + i, cleared);
    if (release_raises<C, ROW>(chunk, i)) {
        return release_raising<C, ROW, IN_CURRENT>(chunk, status, i, cleared);
    }
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// Releases the block whose first slot is `i` in `chunk` of ROW (current
// when IN_CURRENT, else not), then applies the class's release policy.
// Anything else at `i` (a block given back twice, a later slot of a block,
// an index past the map) is ignored, so that it cannot free a neighbour's
// slots.
template <class C, int ROW, bool IN_CURRENT>
void run_release(zb_chunk* chunk, uint32_t i) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    uint8_t* status = map_of(chunk);
    if (i >= slot_count || status[i] == SLOT_FREE) return;

    // A block of up to eight slots is found and cleared in one word, with no
    // branch on its length (which a mix of sizes would mispredict). A class
    // of one-slot blocks writes no SLOT_MORE: its taken slots each start one.
    uint32_t cleared = 1;
    if constexpr (g.longest_run == 1) {
        status[i] = SLOT_FREE;
    } else {
        if (i > 0 && status[i - 1] == SLOT_MORE) return;
        if (i + STATUS_WORD > slot_count) return release_long<C, ROW, IN_CURRENT>(chunk, status, i);
        cleared = short_block_clear(status + i);
        if (cleared == 0) return release_long<C, ROW, IN_CURRENT>(chunk, status, i);
    }
    // With every bound the merged run could raise at the full count already
    // there is nothing to measure.
    if (release_raises<C, ROW>(chunk, i)) {
        return release_raising<C, ROW, IN_CURRENT>(chunk, status, i, cleared);
    }
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// Releases at `offset` bytes into the slot area of `chunk` of ROW; an
// offset off a slot boundary names no block.
template <class C, int ROW, bool IN_CURRENT>
void release_at(zb_chunk* chunk, uintptr_t offset) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    if ((offset & (g.slot_size - 1u)) == 0) {
        const auto i = static_cast<uint32_t>(offset >> g.slot_shift);
        ZB_ASSERT(i < static_cast<uint32_t>(g.slot_count));
        run_release<C, ROW, IN_CURRENT>(chunk, i);
    }
}

// True when the slot area of ROW's current chunk holds `a` (the release is
// then done, or ignored for an address where no block starts). One unsigned
// compare: addresses below `slots` wrap to large offsets.
template <class C, int ROW = 0>
bool current_free(uintptr_t a) {
    if constexpr (ROW == ROWS_OF<C>) {
        return false;
    } else {
        zb_chunk* const c = pool_table<C>[ROW].current;
        if (c != nullptr) {
            // Here the header's pointer: its load folds into the subtraction,
            // one instruction a row fewer than the layout's constant.
            const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
            if (offset < C::CLASSES[ROW].area_bytes) {
                release_at<C, ROW, true>(c, offset);
                return true;
            }
        }
        return current_free<C, ROW + 1>(a);
    }
}

// The chunk of an index entry, whose block holds `a`: released at `a`, or
// ignored when `a` lies in its header or status map.
template <class C, int ROW = 0>
void indexed_free(uintptr_t entry, uintptr_t a) {
    if constexpr (ROW < ROWS_OF<C>) {
        if ((entry & INDEX_ROW_MASK) != static_cast<uintptr_t>(ROW)) {
            return indexed_free<C, ROW + 1>(entry, a);
        }
        constexpr pool_geometry g = C::CLASSES[ROW];
        const uintptr_t begin = entry & ~INDEX_ROW_MASK;
        const uintptr_t offset = a - begin - AREA_OFFSET<C, ROW>;
        // Not current: current_free took every address in a current's slots.
        if (offset < g.area_bytes) {
            release_at<C, ROW, false>(reinterpret_cast<zb_chunk*>(begin), offset);
        }
    }
}

// zb_free for configuration C. Each row's current chunk first: it holds
// most recent blocks, and in the program's own runs rows 1 to 3 never have
// another. Then any chunk through the index; an address that no chunk's
// block holds goes to the heap.
template <class C>
void pool_free(void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    if (current_free<C>(a)) return;
    if (const uintptr_t entry = index_find<C>(a)) {
        const uintptr_t begin = entry & ~INDEX_ROW_MASK;
        if (a - begin < C::CLASSES[entry & INDEX_ROW_MASK].chunk_bytes) {
            indexed_free<C>(entry, a);
            return;
        }
    }
    platform_heap_free(block);
}

// Test-only: gives every chunk of every row back to the heap and empties
// the rows, as if the process had just started. Nothing in the program
// calls it (the allocator has no teardown); tests and benchmarks start each
// case from it.
template <class C>
void pool_reset_for_tests() {
    for (zb_pool& pool : pool_table<C>) {
        zb_chunk* c = pool.current;
        const int row = static_cast<int>(&pool - pool_table<C>);
        while (c != nullptr) {
            zb_chunk* n = ring_after(pool, c);
            index_remove<C>(c, C::CLASSES[row].chunk_bytes);
            platform_heap_free(c);
            c = n;
        }
        pool.current = nullptr;
        pool.record_count = 0;
    }
}

}  // namespace zb
