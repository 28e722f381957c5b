#include <bit>
#include <cassert>

#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "allocator/zb_alloc.h"
#include "common/random_source.h"
#include "platform/heap.h"

namespace {

inline uint32_t slot_shift_of(const zb_pool* pool) {
    return static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(pool->slot_size)));
}

// The search's one draw, for a chunk that passed the free-bytes filter; a
// class that probes from slot 0 draws nothing. A draw is non-negative, so
// the mask is its modulo.
inline uint32_t first_probe(const zb_pool* pool, uint32_t slot_count) {
    return pool->policy == POLICY_FIRST ? 0
                                        : static_cast<uint32_t>(next_random()) & (slot_count - 1);
}

inline void* place(zb_pool* pool, zb_chunk* c, uint32_t s, uint32_t d, uint32_t slot_shift) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    uint8_t* status = c->status;
    mark_block(status + s, d, slot_count - s);

    // The free slots after the block now start a run of their own.
    const uint32_t after = s + d;
    if (after < slot_count && status[after] == SLOT_FREE) {
        const uint32_t longest = pool_longest_run(pool);
        if (c->group_bounds[after >> GROUP_SHIFT] < longest) {
            group_saw_run(c->group_bounds, after, free_from(status, after, longest, slot_count));
        }
    }
    c->free_bytes -= d << slot_shift;
    pool->current = c;
    return c->slots + (s << slot_shift);
}

// Probes `c` for a run of d slots from f. Every d consecutive slots (taken
// as a circle) hold a probe, so this fails exactly when the chunk has no
// run of d free slots, which the chunk's run bound then remembers.
void* try_chunk(zb_pool* pool, zb_chunk* c, uint32_t d, uint32_t f, uint32_t slot_shift) {
    if (c->run_bound < d) return nullptr;  // known not to fit: no map read
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const uint8_t* status = c->status;
    int32_t s;
    if (d == 1) {
        // The probes visit every slot in circle order from f: the first
        // free slot from f up, else the first from 0.
        uint32_t free_slot = f;
        if (status[f] != SLOT_FREE) {
            free_slot = next_run(status, c->group_bounds, f + 1, slot_count, 1, slot_count);
            if (free_slot == slot_count) {
                free_slot = next_run(status, c->group_bounds, 0, f, 1, slot_count);
                if (free_slot == f) free_slot = slot_count;
            }
        }
        s = free_slot < slot_count ? static_cast<int32_t>(free_slot) : -1;
    } else {
        s = find_free_run(status, c->group_bounds, slot_count, d, f);
    }
    if (s < 0) {
        c->run_bound = static_cast<uint16_t>(d - 1);
        return nullptr;
    }
    return place(pool, c, static_cast<uint32_t>(s), d, slot_shift);
}

// The walk's next chunk after c: its successor, or a new chunk linked after
// c when the walk is back at `current` (or c is alone). Null when the heap
// has no room for that chunk.
inline zb_chunk* walk_on(zb_pool* pool, zb_chunk* c) {
    zb_chunk* n = c->next;
    if (n == nullptr || n == pool->current) n = chunk_create(pool, c);
    return n;
}

}  // namespace

void* chunk_alloc(zb_pool* pool, zb_chunk* start, uint32_t size) {
    assert(pool_geometry_ok(pool->slot_count, pool->slot_size));
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const uint32_t slot_shift = slot_shift_of(pool);
    const uint32_t d = ((size - 1) >> slot_shift) + 1;  // size >= 1: no overflow

    for (zb_chunk* c = start; c != nullptr; c = walk_on(pool, c)) {
        // free_bytes is a multiple of slot_size, so this passes exactly the
        // chunks with at least d free slots, without reading their maps.
        if (c->free_bytes >= size) {
            const uint32_t f = first_probe(pool, slot_count);
            if (void* block = try_chunk(pool, c, d, f, slot_shift)) return block;
        }
    }
    return nullptr;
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

    // Rows 1 and 2 hold most requests, of one or two slots, and their first
    // probe usually lands in free space: decide those right here. Anything
    // else continues in this chunk with the same draw, then walks the ring.
    if (row <= 1) {
        assert(pool.policy != POLICY_FIRST);  // these rows draw their first probe
        zb_chunk* c = pool.current;
        if (c->free_bytes >= size) {
            const auto slot_count = static_cast<uint32_t>(pool.slot_count);
            const uint32_t slot_shift = slot_shift_of(&pool);
            const uint32_t d = ((size - 1) >> slot_shift) + 1;
            const uint32_t f = static_cast<uint32_t>(next_random()) & (slot_count - 1);
            const uint8_t* status = c->status;
            if (d <= 2 && status[f] == SLOT_FREE) {
                if (d == 1) return place(&pool, c, f, 1, slot_shift);
                if (f > 0 && status[f - 1] == SLOT_FREE)
                    return place(&pool, c, f - 1, 2, slot_shift);
                if (f + 1 < slot_count && status[f + 1] == SLOT_FREE) {
                    return place(&pool, c, f, 2, slot_shift);
                }
            }
            if (void* block = try_chunk(&pool, c, d, f, slot_shift)) return block;
        }
        zb_chunk* n = walk_on(&pool, c);
        return n != nullptr ? chunk_alloc(&pool, n, size) : nullptr;
    }
    return chunk_alloc(&pool, pool.current, size);
}
