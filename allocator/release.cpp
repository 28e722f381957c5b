#include <bit>
#include <cstddef>
#include <cstring>

#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "allocator/zb_alloc.h"
#include "platform/heap.h"

void run_release(zb_pool* pool, zb_chunk* chunk, int32_t slot) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const auto i = static_cast<uint32_t>(slot);
    uint8_t* status = chunk->status;

    // Only the first slot of a live block starts a release; anything else
    // (a block given back twice, an address inside a block) is ignored so
    // that it cannot free a neighbour's slots.
    if (i >= slot_count || status[i] == SLOT_FREE) return;
    if (i > 0 && status[i - 1] == SLOT_MORE) return;

    // Clear up to and including the SLOT_LAST byte, never past the map. Most
    // blocks are a few slots: clear those bytewise, find a longer block's end
    // a word at a time.
    uint32_t k = i;
    bool ended = false;
    for (int n = 0; n < 4 && !ended; ++n) {
        const uint8_t cleared = status[k];
        status[k++] = SLOT_FREE;
        ended = cleared == SLOT_LAST || k == slot_count;
    }
    if (!ended) {
        const uint32_t last = block_end(status, k, slot_count);
        std::memset(status + k, SLOT_FREE, last - k + 1);
        k = last + 1;
    }
    const uint32_t cleared = k - i;

    const auto slot_size = static_cast<uint32_t>(pool->slot_size);
    chunk->free_bytes += cleared * slot_size;
    if (pool->policy != POLICY_KEEP && chunk->free_bytes == slot_count * slot_size) {
        chunk_release(pool, chunk);
    }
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
                    run_release(&pool, c, static_cast<int32_t>(offset >> slot_shift));
                }
                return;
            }
            c = c->next;
        } while (c != nullptr && c != first);
    }
    platform_heap_free(block);
}
