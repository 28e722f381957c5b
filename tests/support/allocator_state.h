// Looking at and resetting the allocator's process-wide state from tests.
#pragma once

#include <cstdint>
#include <vector>

#include "allocator/pool.h"

// Gives every chunk of pool_table back, empties every row, sets
// random_source to 1 and clears the test heap's failure settings.
void allocator_reset();

// The chunks of a class in ring order, starting at `current`.
std::vector<zb_chunk*> ring_of(const zb_pool& pool);

// Where a block lives: row of pool_table (-1 when no chunk owns it), the
// owning chunk, its first slot and the length of the run starting there.
struct placement {
    int row = -1;
    const zb_chunk* chunk = nullptr;
    int32_t first = -1;
    int32_t slots = 0;
};
placement locate(const void* block);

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
allocator_image allocator_snapshot();
