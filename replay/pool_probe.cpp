#include "replay/pool_probe.h"

#include "allocator/pool.h"

const char* pool_probe_check() {
    return pool_table_check();
}

uint64_t pool_probe_chunk_bytes() {
    uint64_t bytes = 0;
    for (const zb_pool& pool : pool_table) {
        const zb_chunk* chunk = pool.current;
        if (chunk == nullptr) continue;
        do {
            bytes += chunk_bytes(&pool);
            chunk = chunk->next;
        } while (chunk != nullptr && chunk != pool.current);
    }
    return bytes;
}

uint32_t pool_probe_largest_class() {
    return pool_table[POOL_ROWS - 1].max_size;
}
