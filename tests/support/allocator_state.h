// Looking at and resetting the allocator's process-wide state from tests,
// for the program's configuration or a test's own.
#pragma once

#include <cstdint>
#include <vector>

#include "allocator/pool_ops.h"
#include "common/random_source.h"

using zb::random_source;
using zb::zb_chunk;
using zb::zb_pool;

// Gives every chunk of the program's configuration back, empties every row,
// sets random_source to its start and clears the test heap's failure
// settings.
void allocator_reset();

// The chunks of a class in ring order, starting at `current`.
std::vector<zb_chunk*> ring_of(const zb_pool& pool);

// Where a block lives: row (-1 when no chunk owns it), the owning chunk, its
// first slot and the length of the run starting there.
struct placement {
    int row = -1;
    const zb_chunk* chunk = nullptr;
    int32_t first = -1;
    int32_t slots = 0;
};

template <class C = zb::default_config>
placement locate(const void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    for (int row = 0; row < zb::ROWS_OF<C>; ++row) {
        const zb::pool_geometry& g = C::CLASSES[row];
        for (const zb_chunk* c : ring_of(zb::pool_table<C>[row])) {
            const auto slots = reinterpret_cast<uintptr_t>(c->slots);
            if (a < slots || a >= slots + g.area_bytes) continue;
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

// Number of draws that lead from state `before` to the current random_source
// (at most `limit`; -1 when it is not reachable within that).
int draws_since(uint32_t before, int limit = 1000);

// Every byte of allocator state that an operation could touch.
struct chunk_image {
    const zb_chunk* address;
    uint32_t free_bytes;
    const zb_chunk* next;
    std::vector<uint8_t> map;
    bool operator==(const chunk_image&) const = default;
};
struct allocator_image {
    std::vector<const zb_chunk*> current;
    std::vector<std::vector<chunk_image>> rings;
    uint32_t random;
    bool operator==(const allocator_image&) const = default;
};

template <class C = zb::default_config>
allocator_image allocator_snapshot() {
    allocator_image image;
    for (int row = 0; row < zb::ROWS_OF<C>; ++row) {
        const zb_pool& pool = zb::pool_table<C>[row];
        image.current.push_back(pool.current);
        std::vector<chunk_image> ring;
        for (const zb_chunk* c : ring_of(pool)) {
            ring.push_back(
                {c, c->free_bytes, c->next,
                 std::vector<uint8_t>(c->status, c->status + C::CLASSES[row].slot_count)});
        }
        image.rings.push_back(std::move(ring));
    }
    image.random = zb::random_source;
    return image;
}
