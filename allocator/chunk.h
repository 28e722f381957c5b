// A chunk's life: made empty and linked into its class's ring when a walk
// finds no room, unlinked and given back to the heap when a release empties
// it (by the class's policy). The layout of its heap block is pool.h's; the
// ring's links and entries are written by ring.h alone.
#pragma once

#include <cstdint>
#include <cstring>

#include "allocator/chunk_index.h"
#include "allocator/counting.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"
#include "allocator/ring.h"
#include "platform/heap.h"

namespace zb {

// Where a chunk's map and slot area start, from the layout alone: the hot
// paths need not wait for the header's pointers, which the checker holds to
// the same layout.
inline uint8_t* map_of(zb_chunk* c) {
    return reinterpret_cast<uint8_t*>(c) + sizeof(zb_chunk);
}

template <class C, int CLASS>
inline constexpr uint32_t AREA_OFFSET = static_cast<uint32_t>(sizeof(zb_chunk)) +
                                        static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);

// Makes an empty chunk of `cls`'s geometry and links it after `prev` (null:
// the class's first chunk, linked to nothing). Leaves `current` alone. Null
// when the heap has no block, in which case nothing is linked.
template <class C>
zb_chunk* chunk_create(int cls, zb_chunk* prev) {
    const pool_geometry& g = C::CLASSES[cls];
    zb_pool& pool = pool_table<C>[cls];
    if (!ring_reserve(pool)) return nullptr;
    auto* block = static_cast<uint8_t*>(platform_heap_alloc(g.chunk_bytes));
    if (block == nullptr) return nullptr;

    auto* chunk = reinterpret_cast<zb_chunk*>(block);
    if (!index_add<C>(chunk, g.chunk_bytes, cls)) {
        platform_heap_free(block);
        return nullptr;
    }
    ZB_COUNT_IN(cls, chunks_made);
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
    bits_fill(chunk->free_bits, slot_count);

    ring_link_after(pool, g, chunk, prev);
    return chunk;
}

// Unlinks an entirely free chunk and gives it back to the heap, moving
// `current` on if it pointed there. A chunk alone in its ring is kept.
template <class C>
void chunk_release(int cls, zb_chunk* chunk) {
    if (chunk->next == nullptr) return;  // a class keeps its last chunk
    ZB_COUNT_IN(cls, chunks_given_back);

    zb_pool& pool = pool_table<C>[cls];
    ring_unlink(pool, chunk);
    // The next chunk's entry is up to date: it was not current.
    if (pool.current == chunk) pool.current = chunk->next;
    index_remove<C>(chunk, C::CLASSES[cls].chunk_bytes);
    platform_heap_free(chunk);
}

}  // namespace zb
