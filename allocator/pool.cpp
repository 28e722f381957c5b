#include <cassert>
#include <cstring>

#include "allocator/pool.h"

#include "allocator/chunk_index.h"
#include "platform/heap.h"

namespace {

// clang-format off
constexpr zb_pool POOL_CLASSES[POOL_ROWS] = {
    // min_size  max_size  current   slot_count  slot_size  policy
    {0,          4,        nullptr,  32768,      4,         POLICY_KEEP},
    {4,          256,      nullptr,  32768,      8,         POLICY_KEEP},
    {256,        4096,     nullptr,  16384,      128,       POLICY_RANDOM},
    {4096,       65536,    nullptr,  2048,       1024,      POLICY_FIRST},
    {65536,      524288,   nullptr,  1024,       4096,      POLICY_FIRST},
};
// clang-format on

// The hot path divides by slot_size and reduces modulo slot_count with
// shifts and masks, and the largest request of a class fits in one chunk.
constexpr bool classes_sound() {
    uint32_t below = 0;  // pool_row counts the rows below a size
    for (const zb_pool& pool : POOL_CLASSES) {
        if (pool.min_size != below || pool.max_size <= pool.min_size) return false;
        below = pool.max_size;
        if (!pool_geometry_ok(pool.slot_count, pool.slot_size)) return false;
        if (pool.max_size > static_cast<uint32_t>(pool.slot_count * pool.slot_size)) return false;
        if ((pool.max_size - 1) / static_cast<uint32_t>(pool.slot_size) + 1 > POOL_MAX_RUN) {
            return false;
        }
    }
    return true;
}
static_assert(classes_sound(),
              "classes must follow each other without gaps, in power-of-two slots "
              "that hold their largest request in at most POOL_MAX_RUN slots");

// At most one chunk may begin in a granule of the ownership index.
constexpr bool chunks_outgrow_granules() {
    for (const zb_pool& pool : POOL_CLASSES) {
        const auto bytes = static_cast<uint64_t>(pool.slot_size + 1) * pool.slot_count;
        if (bytes <= (uint64_t{1} << INDEX_GRANULE_SHIFT)) return false;
    }
    return true;
}
static_assert(chunks_outgrow_granules(), "every chunk must be longer than a granule of the index");

}  // namespace

zb_pool pool_table[POOL_ROWS] = {
    POOL_CLASSES[0], POOL_CLASSES[1], POOL_CLASSES[2], POOL_CLASSES[3], POOL_CLASSES[4],
};

int8_t row_of_pool(const zb_pool* pool) {
    for (int row = 0; row < POOL_ROWS; ++row) {
        if (pool == &pool_table[row]) return static_cast<int8_t>(row);
    }
    return -1;
}

zb_chunk* chunk_create(zb_pool* pool, zb_chunk* prev) {
    assert(pool_longest_run(pool) <= POOL_MAX_RUN);
    auto* block = static_cast<uint8_t*>(platform_heap_alloc(chunk_bytes(pool)));
    if (block == nullptr) return nullptr;

    auto* chunk = reinterpret_cast<zb_chunk*>(block);
    const int row = row_of_pool(pool);
    if (row >= 0 && !chunk_index_add(chunk, chunk_bytes(pool), row)) {
        platform_heap_free(block);
        return nullptr;
    }
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    chunk->status = block + sizeof(zb_chunk);
    chunk->slots = chunk->status + slot_count;
    std::memset(chunk->status, SLOT_FREE, slot_count);
    chunk->free_bytes = static_cast<uint32_t>(pool->slot_size) * slot_count;
    chunk->run_bound = static_cast<uint16_t>(pool_longest_run(pool));
    std::memset(chunk->group_bounds, chunk->run_bound, sizeof chunk->group_bounds);

    if (prev == nullptr) {
        chunk->next = nullptr;
    } else {
        // After a lone chunk this closes a ring of two.
        chunk->next = prev->next != nullptr ? prev->next : prev;
        prev->next = chunk;
    }
    return chunk;
}

void chunk_release(zb_pool* pool, zb_chunk* chunk) {
    if (chunk->next == nullptr) return;  // a class keeps its last chunk

    zb_chunk* prev = chunk->next;
    while (prev->next != chunk)
        prev = prev->next;

    // A ring of two leaves a lone chunk, which links to nothing.
    prev->next = prev == chunk->next ? nullptr : chunk->next;
    if (pool->current == chunk) pool->current = chunk->next;
    chunk_forget(pool, chunk);
    platform_heap_free(chunk);
}

void chunk_forget(const zb_pool* pool, const zb_chunk* chunk) {
    if (row_of_pool(pool) >= 0) chunk_index_remove(chunk, chunk_bytes(pool));
}
