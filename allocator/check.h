// The invariant checker: every field the allocator keeps, read back and
// compared with what the maps and the links say. Returns null when sound,
// else a description of the first fault. Slow (it reads every status byte);
// for tests, the fuzzer and ZB_ASSERT_LEVEL 2.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "allocator/pool.h"

namespace zb {

// Longest ring any test or run can build; a longer walk means a cycle that
// does not pass through `current`.
inline constexpr int CHECK_RING_LIMIT = 1 << 16;

// One chunk: the layout it was made with, every status byte known, no block
// running past the map, free_bytes matching the map.
inline const char* chunk_check(const pool_geometry& g, const zb_chunk* c) {
    const auto slot_count = static_cast<uint32_t>(g.slot_count);
    const auto* block = reinterpret_cast<const uint8_t*>(c);
    if (c->status != block + sizeof(zb_chunk)) return "status map does not follow the header";
    if (c->slots != c->status + slot_count) return "slot area does not follow the status map";

    uint32_t free_slots = 0;
    for (uint32_t i = 0; i < slot_count; ++i) {
        const uint8_t s = c->status[i];
        if (s != SLOT_FREE && s != SLOT_LAST && s != SLOT_MORE) return "unknown status byte";
        if (s == SLOT_FREE) ++free_slots;
    }
    if (c->status[slot_count - 1] == SLOT_MORE) return "a block runs past the end of the map";
    if (c->free_bytes != free_slots << g.slot_shift) return "free_bytes does not match the map";
    return nullptr;
}

// One row of C: every chunk sound, the ring well formed (a lone chunk links
// to nothing, more close a ring through current).
template <class C>
const char* pool_check(int row) {
    const pool_geometry& g = C::CLASSES[row];
    const zb_chunk* first = pool_table<C>[row].current;
    if (first == nullptr) return nullptr;  // a class before its first request

    const zb_chunk* c = first;
    int length = 0;
    do {
        if (const char* fault = chunk_check(g, c)) return fault;
        if (c->next == c) return "a chunk links to itself";
        if (++length > CHECK_RING_LIMIT) return "ring does not come back to current";
        c = c->next;
    } while (c != nullptr && c != first);

    if (c == nullptr && length != 1) return "ring of several chunks ends in null";
    return nullptr;
}

// Every row of C, and no two chunks of any rows overlap.
template <class C>
const char* pool_table_check() {
    struct span {
        uintptr_t begin;
        uintptr_t end;
    };
    std::vector<span> spans;

    for (int row = 0; row < ROWS_OF<C>; ++row) {
        if (const char* fault = pool_check<C>(row)) return fault;
        const zb_chunk* first = pool_table<C>[row].current;
        const zb_chunk* c = first;
        while (c != nullptr) {
            const auto begin = reinterpret_cast<uintptr_t>(c);
            spans.push_back({begin, begin + C::CLASSES[row].chunk_bytes});
            c = c->next == first ? nullptr : c->next;
        }
    }

    std::sort(spans.begin(), spans.end(), [](span a, span b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) return "two chunks overlap";
    }
    return nullptr;
}

}  // namespace zb
