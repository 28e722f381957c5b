#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "allocator/chunk_index.h"
#include "allocator/pool.h"
#include "allocator/status_words.h"
#include "allocator/zb_alloc.h"
#include "platform/heap.h"

namespace {

inline uint32_t slot_shift_of(const zb_pool& pool) {
    return static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(pool.slot_size)));
}

inline uintptr_t slot_area(const zb_pool& pool) {
    return static_cast<uintptr_t>(pool.slot_count) * static_cast<uint32_t>(pool.slot_size);
}

// The body of run_release, inlined into zb_free: a release is a handful of
// byte operations, so a call and its register saves are a large share of it.
inline void release_block(zb_pool* pool, zb_chunk* chunk, uint32_t i) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    // The map follows the header: no need to wait for the header's pointer.
    uint8_t* status = reinterpret_cast<uint8_t*>(chunk) + sizeof(zb_chunk);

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

    // The neighbours' free slots join the block's: the merged run, up to
    // the longest request, raises the bounds of its chunk and of the group
    // where it starts. A run that already reached below by the longest
    // request had its group's bound there at the full count.
    const uint32_t longest = pool_longest_run(pool);
    const uint32_t below = free_below(status, i, longest);
    const uint32_t run =
        std::min(longest, below + cleared + free_from(status, i + cleared, longest, slot_count));
    if (below < longest) group_saw_run(chunk->group_bounds, i - below, run);
    if (chunk->run_bound < run) chunk->run_bound = static_cast<uint16_t>(run);

    const auto slot_size = static_cast<uint32_t>(pool->slot_size);
    chunk->free_bytes += cleared * slot_size;
    if (pool->policy != POLICY_KEEP && chunk->free_bytes == slot_count * slot_size) {
        chunk_release(pool, chunk);
    }
}

// Releases at `offset` bytes into the slot area of `chunk`; an offset off a
// slot boundary names no block.
inline void release_at(zb_pool* pool, zb_chunk* chunk, uintptr_t offset) {
    // slot_size is a power of two: the slot index is a shift.
    const uint32_t slot_shift = slot_shift_of(*pool);
    if ((offset & ((uintptr_t{1} << slot_shift) - 1)) == 0) {
        release_block(pool, chunk, static_cast<uint32_t>(offset >> slot_shift));
    }
}

}  // namespace

void run_release(zb_pool* pool, zb_chunk* chunk, int32_t slot) {
    release_block(pool, chunk, static_cast<uint32_t>(slot));
}

void zb_free(void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);

    // Each row's current chunk first: it holds most recent blocks, and in
    // the program's own runs rows 1 to 3 never have another. One unsigned
    // compare each: addresses below `slots` wrap to large offsets.
    for (zb_pool& pool : pool_table) {
        zb_chunk* const c = pool.current;
        if (c == nullptr) continue;
        const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
        if (offset < slot_area(pool)) {
            release_at(&pool, c, offset);
            return;
        }
    }

    // Any other chunk through the index, whose entry names the row too: the
    // header and the map can then be read at once. An address in a chunk's
    // header or status map is no block, and no heap block either: ignored.
    if (const uintptr_t entry = chunk_index_find(a)) {
        zb_pool& pool = pool_table[entry & INDEX_ROW_MASK];
        const uintptr_t begin = entry & ~INDEX_ROW_MASK;
        if (a - begin < chunk_bytes(&pool)) {
            const uintptr_t slots =
                begin + sizeof(zb_chunk) + static_cast<uint32_t>(pool.slot_count);
            const uintptr_t offset = a - slots;
            if (offset < slot_area(pool))
                release_at(&pool, reinterpret_cast<zb_chunk*>(begin), offset);
            return;
        }
    }
    platform_heap_free(block);
}
