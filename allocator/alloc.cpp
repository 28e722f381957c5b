#include <bit>
#include <cassert>

#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "allocator/zb_alloc.h"
#include "common/random_source.h"
#include "platform/heap.h"

namespace {

// Tries to place a run of `d` slots in `chunk`, probing slots `d` apart from
// `f` while k * d < slot_count (the probe count e without a division). Every
// d consecutive slots (taken as a circle) hold a probe, so this fails exactly
// when the chunk has no run of d free slots.
int32_t chunk_find_run(const zb_chunk* chunk, uint32_t slot_count, uint32_t d, uint32_t f) {
    const uint8_t* status = chunk->status;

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

}  // namespace

void* chunk_alloc(zb_pool* pool, zb_chunk* start, uint32_t size) {
    assert(pool_geometry_ok(pool->slot_count, pool->slot_size));
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const auto slot_shift =
        static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(pool->slot_size)));
    const uint32_t d = ((size - 1) >> slot_shift) + 1;  // size >= 1: no overflow

    zb_chunk* c = start;
    for (;;) {
        // free_bytes is a multiple of slot_size, so this passes exactly the
        // chunks with at least d free slots, without reading their maps.
        if (c->free_bytes >= size) {
            // A draw is non-negative, so the mask is its modulo.
            const uint32_t f = pool->policy == POLICY_FIRST
                                   ? 0
                                   : static_cast<uint32_t>(next_random()) & (slot_count - 1);
            const int32_t s = chunk_find_run(c, slot_count, d, f);
            if (s >= 0) {
                mark_block(c->status + s, d);
                c->free_bytes -= d << slot_shift;
                pool->current = c;
                return c->slots + (static_cast<uint32_t>(s) << slot_shift);
            }
        }

        // Back at the start (or alone): the ring is full, grow it after c.
        zb_chunk* n = c->next;
        if (n == nullptr || n == pool->current) {
            n = chunk_create(pool, c);
            if (n == nullptr) return nullptr;
        }
        c = n;
    }
}

void* zb_alloc(uint32_t size) {
    if (size == 0) return nullptr;

    const int row = pool_row(size);
    if (row == POOL_ROWS) return platform_heap_alloc(size);

    zb_pool& pool = pool_table[row];
    if (pool.current == nullptr) {
        pool.current = chunk_create(&pool, nullptr);
        if (pool.current == nullptr) return nullptr;
    }
    return chunk_alloc(&pool, pool.current, size);
}
