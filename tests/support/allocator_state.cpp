#include "tests/support/allocator_state.h"

#include "common/random_source.h"
#include "platform/heap.h"
#include "tests/support/test_heap.h"

void allocator_reset() {
    for (zb_pool& pool : pool_table) {
        for (zb_chunk* c : ring_of(pool)) {
            chunk_forget(&pool, c);
            platform_heap_free(c);
        }
        pool.current = nullptr;
    }
    random_source = 1;
    test_heap_reset();
}

std::vector<zb_chunk*> ring_of(const zb_pool& pool) {
    std::vector<zb_chunk*> ring;
    zb_chunk* c = pool.current;
    while (c != nullptr && (ring.empty() || c != pool.current)) {
        ring.push_back(c);
        c = c->next;
    }
    return ring;
}

placement locate(const void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    for (int row = 0; row < POOL_ROWS; ++row) {
        const zb_pool& pool = pool_table[row];
        for (const zb_chunk* c : ring_of(pool)) {
            const auto slots = reinterpret_cast<uintptr_t>(c->slots);
            const auto size = static_cast<uintptr_t>(pool.slot_size);
            if (a < slots || a >= slots + static_cast<uintptr_t>(pool.slot_count) * size) continue;
            placement p{row, c, static_cast<int32_t>((a - slots) / size), 0};
            for (int32_t i = p.first; i < pool.slot_count; ++i) {
                ++p.slots;
                if (c->status[i] != SLOT_MORE) break;
            }
            return p;
        }
    }
    return {};
}

int draws_since(uint32_t before, int limit) {
    uint32_t state = before;
    for (int n = 0; n <= limit; ++n) {
        if (state == random_source) return n;
        state = state * 214013u + 2531011u;
    }
    return -1;
}

allocator_image allocator_snapshot() {
    allocator_image image;
    for (const zb_pool& pool : pool_table) {
        image.current.push_back(pool.current);
        std::vector<chunk_image> ring;
        for (const zb_chunk* c : ring_of(pool)) {
            ring.push_back({c, c->free_bytes, c->next,
                            std::vector<uint8_t>(c->status, c->status + pool.slot_count)});
        }
        image.rings.push_back(std::move(ring));
    }
    image.random = random_source;
    return image;
}
