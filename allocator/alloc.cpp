#include "allocator/pool.h"
#include "allocator/zb_alloc.h"
#include "common/random_source.h"
#include "platform/heap.h"

namespace {

// Tries to place a run of `d` slots in `chunk`, probing `e` slots `d` apart
// from `f`. Every d consecutive slots (taken as a circle) hold a probe, so
// this fails exactly when the chunk has no run of d free slots.
int32_t chunk_find_run(const zb_chunk* chunk, uint32_t slot_count, uint32_t d, uint32_t e,
                       uint32_t f) {
    const uint8_t* status = chunk->status;
    for (uint32_t probe = 0; probe < e; ++probe, f = (f + d) % slot_count) {
        if (status[f] != SLOT_FREE) continue;
        if (d == 1) return static_cast<int32_t>(f);

        // Grow down first, then up; the run never wraps past either end.
        uint32_t need = d - 1;
        uint32_t lo = f;
        uint32_t hi = f;
        while (need > 0 && lo > 0 && status[lo - 1] == SLOT_FREE) {
            --lo;
            --need;
        }
        while (need > 0 && hi < slot_count - 1 && status[hi + 1] == SLOT_FREE) {
            ++hi;
            --need;
        }
        if (need == 0) return static_cast<int32_t>(lo);
    }
    return -1;
}

}  // namespace

void* chunk_alloc(zb_pool* pool, zb_chunk* start, uint32_t size) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const auto slot_size = static_cast<uint32_t>(pool->slot_size);
    const uint32_t d = (size - 1) / slot_size + 1;  // size >= 1: no overflow
    const uint32_t e = (slot_count - 1) / d + 1;

    zb_chunk* c = start;
    for (;;) {
        // free_bytes is a multiple of slot_size, so this passes exactly the
        // chunks with at least d free slots, without reading their maps.
        if (c->free_bytes >= size) {
            const uint32_t f = pool->policy == POLICY_FIRST
                                   ? 0
                                   : static_cast<uint32_t>(next_random()) % slot_count;
            const int32_t s = chunk_find_run(c, slot_count, d, e, f);
            if (s >= 0) {
                uint8_t* run = c->status + s;
                for (uint32_t k = 0; k + 1 < d; ++k)
                    run[k] = SLOT_MORE;
                run[d - 1] = SLOT_LAST;
                c->free_bytes -= d * slot_size;
                pool->current = c;
                return c->slots + static_cast<uint32_t>(s) * slot_size;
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

    for (zb_pool& pool : pool_table) {
        if (pool.min_size < size && size <= pool.max_size) {
            if (pool.current == nullptr) {
                pool.current = chunk_create(&pool, nullptr);
                if (pool.current == nullptr) return nullptr;
            }
            return chunk_alloc(&pool, pool.current, size);
        }
    }
    return platform_heap_alloc(size);
}
