// The allocator's operations, as templates over a configuration C (see
// pool.h). zb_alloc and zb_free are pool_alloc and pool_free of
// default_config; tests instantiate the same code with tiny geometries. The
// row is a template parameter on the hot path, so every shift, mask and
// bound is an immediate.
#pragma once

#include <cstring>

#include "allocator/assert.h"
#include "allocator/check.h"
#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "common/random_source.h"
#include "platform/heap.h"

namespace zb {

// Makes an empty chunk of `row`'s geometry and links it after `prev` (null:
// the class's first chunk, linked to nothing). Leaves `current` alone. Null
// when the heap has no block, in which case nothing is linked.
template <class C>
zb_chunk* chunk_create(int row, zb_chunk* prev) {
    const pool_geometry& g = C::CLASSES[row];
    auto* block = static_cast<uint8_t*>(platform_heap_alloc(g.chunk_bytes));
    if (block == nullptr) return nullptr;

    auto* chunk = reinterpret_cast<zb_chunk*>(block);
    const auto slot_count = static_cast<uint32_t>(g.slot_count);
    chunk->status = block + sizeof(zb_chunk);
    chunk->slots = chunk->status + slot_count;
    std::memset(chunk->status, SLOT_FREE, slot_count);
    chunk->free_bytes = g.area_bytes;

    if (prev == nullptr) {
        chunk->next = nullptr;
    } else {
        // After a lone chunk this closes a ring of two.
        chunk->next = prev->next != nullptr ? prev->next : prev;
        prev->next = chunk;
    }
    return chunk;
}

// Unlinks an entirely free chunk and gives it back to the heap, moving
// `current` on if it pointed there. A chunk alone in its ring is kept.
template <class C>
void chunk_release(int row, zb_chunk* chunk) {
    if (chunk->next == nullptr) return;  // a class keeps its last chunk

    zb_chunk* prev = chunk->next;
    while (prev->next != chunk)
        prev = prev->next;

    // A ring of two leaves a lone chunk, which links to nothing.
    prev->next = prev == chunk->next ? nullptr : chunk->next;
    zb_pool& pool = pool_table<C>[row];
    if (pool.current == chunk) pool.current = chunk->next;
    platform_heap_free(chunk);
}

// The first slot of a run of `d` free slots found by probing `d` apart from
// `f` while k * d < slot_count (the probe count e without a division), or -1.
// Every d consecutive slots (taken as a circle) hold a probe, so this fails
// exactly when the chunk has no run of d free slots.
inline int32_t chunk_find_run(const uint8_t* status, uint32_t slot_count, uint32_t d, uint32_t f) {
    // One slot: the probes visit every slot in circle order from f, so the
    // result is the first free slot from f up, else the first from 0.
    if (d == 1) {
        if (status[f] == SLOT_FREE) return static_cast<int32_t>(f);  // the usual hit
        const uint32_t up = first_free(status, f, slot_count);
        if (up < slot_count) return static_cast<int32_t>(up);
        const uint32_t wrapped = first_free(status, 0, f);
        return wrapped < f ? static_cast<int32_t>(wrapped) : -1;
    }

    const uint32_t mask = slot_count - 1;
    for (uint32_t covered = 0; covered < slot_count; covered += d, f = (f + d) & mask) {
        if (status[f] != SLOT_FREE) continue;

        // Grow down first, then up; the run never wraps past either end.
        const uint32_t down = free_below(status, f, d - 1);
        if (down == d - 1) return static_cast<int32_t>(f - down);
        const uint32_t up = free_above(status, f, d - 1 - down, slot_count);
        if (down + up == d - 1) return static_cast<int32_t>(f - down);
    }
    return -1;
}

// Places a block of `size` bytes in the ring of ROW, searching from the
// row's current chunk and growing the ring when no chunk has room. Returns
// the block's first slot, or null when growth found no heap.
template <class C, int ROW>
void* chunk_alloc(uint32_t size) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    zb_pool& pool = pool_table<C>[ROW];
    ZB_ASSERT(size > g.min_size && size <= g.max_size);
    ZB_ASSERT(pool.current != nullptr);

    const uint32_t d = ((size - 1) >> g.slot_shift) + 1;  // size >= 1: no overflow
    zb_chunk* c = pool.current;
    for (;;) {
        // free_bytes is a multiple of slot_size, so this passes exactly the
        // chunks with at least d free slots, without reading their maps.
        if (c->free_bytes >= size) {
            // A draw is non-negative, so the mask is its modulo.
            const uint32_t f = g.draws ? static_cast<uint32_t>(next_random()) & g.count_mask : 0;
            const int32_t s = chunk_find_run(c->status, slot_count, d, f);
            if (s >= 0) {
                ZB_ASSERT(static_cast<uint32_t>(s) + d <= slot_count);
                mark_block(c->status + s, d);
                c->free_bytes -= d << g.slot_shift;
                pool.current = c;
                ZB_ASSERT_SOUND(pool_check<C>(ROW));
                return c->slots + (static_cast<uint32_t>(s) << g.slot_shift);
            }
        }

        // Back at the start (or alone): the ring is full, grow it after c.
        zb_chunk* n = c->next;
        if (n == nullptr || n == pool.current) {
            n = chunk_create<C>(ROW, c);
            if (n == nullptr) return nullptr;
        }
        c = n;
    }
}

template <class C, int ROW>
void* class_alloc(uint32_t size) {
    zb_pool& pool = pool_table<C>[ROW];
    if (pool.current == nullptr) {
        pool.current = chunk_create<C>(ROW, nullptr);
        if (pool.current == nullptr) return nullptr;
    }
    return chunk_alloc<C, ROW>(size);
}

template <class C, int ROW = 0>
void* row_alloc(int row, uint32_t size) {
    if constexpr (ROW == ROWS_OF<C>) {
        return platform_heap_alloc(size);
    } else {
        if (row == ROW) return class_alloc<C, ROW>(size);
        return row_alloc<C, ROW + 1>(row, size);
    }
}

// zb_alloc for configuration C.
template <class C>
void* pool_alloc(uint32_t size) {
    static_assert(geometry_sound(C::CLASSES),
                  "classes must follow each other without gaps, in power-of-two slots "
                  "that hold their largest request");
    if (size == 0) return nullptr;
    return row_alloc<C>(pool_row<C>(size), size);
}

// Releases the block whose first slot is `i` in `chunk` of ROW, then applies
// the class's release policy. Anything else at `i` (a block given back
// twice, a later slot of a block, an index past the map) is ignored, so that
// it cannot free a neighbour's slots.
template <class C, int ROW>
void run_release(zb_chunk* chunk, uint32_t i) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    uint8_t* status = chunk->status;
    if (i >= slot_count || status[i] == SLOT_FREE) return;
    if (i > 0 && status[i - 1] == SLOT_MORE) return;

    // Clear up to and including the SLOT_LAST byte, never past the map. A
    // block of up to eight slots is found and cleared in one word, with no
    // branch on its length (which a mix of sizes would mispredict).
    uint32_t cleared = 0;
    if (i + STATUS_WORD <= slot_count) cleared = short_block_clear(status + i);
    if (cleared == 0) {
        cleared = block_end(status, i, slot_count) - i + 1;
        clear_block(status + i, cleared);
    }

    chunk->free_bytes += cleared << g.slot_shift;
    if (g.policy != pool_policy::POLICY_KEEP && chunk->free_bytes == g.area_bytes) {
        chunk_release<C>(ROW, chunk);
    }
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
}

// Walks ROW's ring from current for the chunk whose slot area holds `a`.
// True when one does (the release is done or, for an address where no
// block starts, ignored).
template <class C, int ROW>
bool row_free(uintptr_t a) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    zb_chunk* const first = pool_table<C>[ROW].current;
    if (first == nullptr) return false;

    zb_chunk* c = first;
    do {
        // One unsigned compare: addresses below `slots` wrap to large
        // offsets, and nothing is added that could overflow.
        const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
        if (offset < g.area_bytes) {
            if ((offset & (g.slot_size - 1u)) == 0) {  // on a slot boundary
                const auto i = static_cast<uint32_t>(offset >> g.slot_shift);
                ZB_ASSERT(i < static_cast<uint32_t>(g.slot_count));
                run_release<C, ROW>(c, i);
            }
            return true;
        }
        c = c->next;
    } while (c != nullptr && c != first);
    return false;
}

template <class C, int ROW = 0>
void rows_free(void* block) {
    if constexpr (ROW == ROWS_OF<C>) {
        platform_heap_free(block);
    } else {
        if (row_free<C, ROW>(reinterpret_cast<uintptr_t>(block))) return;
        rows_free<C, ROW + 1>(block);
    }
}

// zb_free for configuration C: the first row in order with a chunk that
// owns the address releases it; an address no chunk owns goes to the heap.
template <class C>
void pool_free(void* block) {
    rows_free<C>(block);
}

// Test-only: gives every chunk of every row back to the heap and empties
// the rows, as if the process had just started. Nothing in the program
// calls it (the allocator has no teardown); tests and benchmarks start each
// case from it.
template <class C>
void pool_reset_for_tests() {
    for (zb_pool& pool : pool_table<C>) {
        zb_chunk* c = pool.current;
        while (c != nullptr) {
            zb_chunk* n = c->next == pool.current ? nullptr : c->next;
            platform_heap_free(c);
            c = n;
        }
        pool.current = nullptr;
    }
}

}  // namespace zb
