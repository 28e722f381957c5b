#include <bit>
#include <cstddef>
#include <cstring>

#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "allocator/zb_alloc.h"
#include "platform/heap.h"

namespace {

// The body of run_release, inlined into zb_free: a release is a handful of
// byte operations, so a call and its register saves are a large share of it.
inline void release_block(zb_pool* pool, zb_chunk* chunk, uint32_t i) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    uint8_t* status = chunk->status;

    // Only the first slot of a live block starts a release; anything else
    // (a block given back twice, an address inside a block) is ignored so
    // that it cannot free a neighbour's slots.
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

    const auto slot_size = static_cast<uint32_t>(pool->slot_size);
    chunk->free_bytes += cleared * slot_size;
    if (pool->policy != POLICY_KEEP && chunk->free_bytes == slot_count * slot_size) {
        chunk_release(pool, chunk);
    }
}

}  // namespace

void run_release(zb_pool* pool, zb_chunk* chunk, int32_t slot) {
    release_block(pool, chunk, static_cast<uint32_t>(slot));
}

void zb_free(void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    for (zb_pool& pool : pool_table) {
        zb_chunk* const first = pool.current;
        if (first == nullptr) continue;

        const uintptr_t area =
            static_cast<uintptr_t>(pool.slot_count) * static_cast<uint32_t>(pool.slot_size);
        zb_chunk* c = first;
        do {
            // One unsigned compare: addresses below `slots` wrap to large
            // offsets, and nothing is added that could overflow.
            const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
            if (offset < area) {
                // slot_size is a power of two: the slot index is a shift.
                const auto slot_shift =
                    static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(pool.slot_size)));
                if ((offset & ((uintptr_t{1} << slot_shift) - 1)) == 0) {
                    release_block(&pool, c, static_cast<uint32_t>(offset >> slot_shift));
                }
                return;
            }
            c = c->next;
        } while (c != nullptr && c != first);
    }
    platform_heap_free(block);
}
