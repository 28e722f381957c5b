/*
 * Resets, walks and copies the allocator's process-wide state for tests. Rings are followed from a
 * row's current chunk with ring_after, which has to yield null after the last one, and the view
 * variants take geometry and tables from the view so that one body serves any configuration.
 * Nothing here changes state except allocator_reset.
 */
#include "tests/support/allocator_state.h"

#include "tests/support/test_heap.h"

void allocator_reset() {
    zb::pool_reset_for_tests<zb::default_config>();
    zb::random_source = zb::RANDOM_START;
    test_heap_reset();
}

std::vector<zb_chunk*> ring_of(const zb_pool& pool) {
    std::vector<zb_chunk*> ring;
    for (zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c))
        ring.push_back(c);
    return ring;
}

int draws_since(uint32_t before, int limit) {
    uint32_t state = before;
    // The limit is inclusive and the untouched state counts as 0 draws, so a limit of 4 tests five
    // states.
    for (int n = 0; n <= limit; ++n) {
        if (state == zb::random_source) return n;
        state = zb::random_step(state);
    }
    return -1;
}

placement locate_in(const allocator_view& view, const void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    for (int row = 0; row < view.rows; ++row) {
        const zb::pool_geometry& g = view.classes[row];
        const zb_pool& pool = view.table[row];
        for (const zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c)) {
            const auto slots = reinterpret_cast<uintptr_t>(c->slots);
            if (a < slots || a >= slots + g.area_bytes) continue;
            // The shift turns a byte offset into a slot index: offset 12 with a shift of 2 is slot
            // 3. The run counts SLOT_MORE entries plus the entry that ends it, so MORE, MORE, LAST
            // gives 3 slots.
            placement p{row, c, static_cast<int32_t>((a - slots) >> g.slot_shift), 0};
            for (int32_t i = p.first; i < g.slot_count; ++i) {
                ++p.slots;
                if (c->status[i] != zb::SLOT_MORE) break;
            }
            return p;
        }
    }
    return {};
}

allocator_image snapshot_of(const allocator_view& view) {
    allocator_image image;
    for (int row = 0; row < view.rows; ++row) {
        const zb_pool& pool = view.table[row];
        image.current.push_back(pool.current);
        std::vector<chunk_image> ring;
        for (const zb_chunk* c : ring_of(pool)) {
            const auto slot_count = static_cast<uint32_t>(view.classes[row].slot_count);
            ring.push_back({c, c->free_bytes, c->next,
                            std::vector<uint8_t>(c->status, c->status + slot_count),
                            std::vector<uint64_t>(c->free_bits,
                                                  c->free_bits + zb::free_bits_words(slot_count))});
        }
        image.rings.push_back(std::move(ring));
    }
    image.random = zb::random_source;
    return image;
}
