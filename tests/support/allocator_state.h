// Looking at and resetting the allocator's process-wide state from tests,
// for the program's configuration or a test's own.
#pragma once

#include <cstdint>
#include <vector>

#include "allocator/testing.h"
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

// A configuration as the harness and the fuzzer drive it: its real entry
// points, its state and its geometry, without templates in their code.
struct allocator_view {
    void* (*alloc)(uint32_t size);
    void (*release)(void* block);
    void (*reset)();
    const char* (*table_check)();
    const char* (*row_check)(int row);
    const char* (*chunk_check)(int row, const zb_chunk* chunk);
    zb_pool* table;
    const zb::pool_geometry* classes;
    int rows;
};

template <class C = zb::default_config>
allocator_view view_of() {
    return {zb::pool_alloc<C>,       zb::pool_free<C>,  zb::pool_reset_for_tests<C>,
            zb::pool_table_check<C>, zb::pool_check<C>, zb::chunk_sound<C>,
            zb::pool_table<C>,       C::CLASSES,        zb::CLASS_COUNT<C>};
}

// Where a block lives: row (-1 when no chunk owns it), the owning chunk, its
// first slot and the length of the run starting there.
struct placement {
    int row = -1;
    const zb_chunk* chunk = nullptr;
    int32_t first = -1;
    int32_t slots = 0;
};
placement locate_in(const allocator_view& view, const void* block);

template <class C = zb::default_config>
placement locate(const void* block) {
    return locate_in(view_of<C>(), block);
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
    std::vector<uint64_t> free_bits;
    bool operator==(const chunk_image&) const = default;
};
struct allocator_image {
    std::vector<const zb_chunk*> current;
    std::vector<std::vector<chunk_image>> rings;
    uint32_t random;
    bool operator==(const allocator_image&) const = default;
};

allocator_image snapshot_of(const allocator_view& view);

template <class C = zb::default_config>
allocator_image allocator_snapshot() {
    return snapshot_of(view_of<C>());
}
