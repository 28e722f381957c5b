// From an address to the chunk whose heap block holds it, in constant time
// whatever the number of chunks: a two-level table over the address space
// in granules no longer than the configuration's smallest chunk, so at most
// one chunk begins in a granule. A granule's cell names that chunk and the
// one (begun in an earlier granule) that covers its first byte; an address
// picks between the two by comparing with the first. A cell names a chunk
// by a tag, its address with its class in the low bits, so a release learns
// the class and can read the header and the map at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "allocator/pool.h"
#include "platform/pages.h"

namespace zb {

inline constexpr uintptr_t INDEX_CLASS_MASK = 7;  // chunks begin 8-aligned

template <class C>
struct chunk_index {
    // The granule: the largest power of two no longer than any chunk.
    static constexpr unsigned GRANULE_SHIFT = [] {
        uint32_t shortest = UINT32_MAX;
        for (const pool_geometry& g : C::CLASSES)
            shortest = std::min(shortest, g.chunk_bytes);
        return static_cast<unsigned>(std::bit_width(shortest) - 1);
    }();
    // User address space: 47 bits on 64-bit systems, 32 on 32-bit ones.
    // The top level stays at most 2^15 cells; leaves take the rest.
    static constexpr unsigned ADDRESS_BITS = sizeof(void*) == 8 ? 47 : 32;
    static constexpr unsigned GRANULE_BITS = ADDRESS_BITS - GRANULE_SHIFT;
    static constexpr unsigned LEAF_BITS = GRANULE_BITS > 30 ? GRANULE_BITS - 15
                                                            : std::min(GRANULE_BITS, 15u);
    static constexpr uintptr_t LEAF_CELLS = uintptr_t{1} << LEAF_BITS;
    static constexpr size_t TOP_CELLS = size_t{1} << (GRANULE_BITS - LEAF_BITS);
    static_assert(CLASS_COUNT<C> <= static_cast<int>(INDEX_CLASS_MASK) + 1,
                  "a class must fit beside a tag's address");

    // Tags: chunk addresses with the class in the low bits; 0 for none.
    struct cell {
        uintptr_t covering;  // began in an earlier granule, covers this one's first byte
        uintptr_t starting;  // begins inside this granule
    };

    static inline cell* top[TOP_CELLS] = {};
    static inline size_t tags = 0;  // tags in all cells
};

template <class C>
typename chunk_index<C>::cell* index_cell(uintptr_t granule) {
    using index = chunk_index<C>;
    return &index::top[granule >> index::LEAF_BITS][granule & (index::LEAF_CELLS - 1)];
}

// Granules a block of `bytes` at `begin` touches: its tags in the index.
template <class C>
size_t index_span(uintptr_t begin, uint32_t bytes) {
    constexpr unsigned SHIFT = chunk_index<C>::GRANULE_SHIFT;
    return ((begin + bytes - 1) >> SHIFT) - (begin >> SHIFT) + 1;
}

// Records the chunk's block of `bytes` under `cls`. False, recording
// nothing, when the table's pages cannot be had, the block lies above the
// addresses the table covers, or it is not 8-aligned.
template <class C>
bool index_add(const zb_chunk* chunk, uint32_t bytes, int cls) {
    using index = chunk_index<C>;
    const auto begin = reinterpret_cast<uintptr_t>(chunk);
    const uintptr_t first = begin >> index::GRANULE_SHIFT;
    const uintptr_t last = (begin + bytes - 1) >> index::GRANULE_SHIFT;
    if (last < first || (last >> index::LEAF_BITS) >= index::TOP_CELLS) return false;
    if ((begin & INDEX_CLASS_MASK) != 0) return false;

    // Every leaf first, so that a refusal leaves no cell written.
    for (uintptr_t leaf = first >> index::LEAF_BITS; leaf <= last >> index::LEAF_BITS; ++leaf) {
        if (index::top[leaf] != nullptr) continue;
        void* pages = platform_pages_alloc(index::LEAF_CELLS * sizeof(typename index::cell));
        if (pages == nullptr) return false;
        index::top[leaf] = static_cast<typename index::cell*>(pages);
    }
    const uintptr_t tag = begin | static_cast<uintptr_t>(cls);
    index_cell<C>(first)->starting = tag;
    for (uintptr_t g = first + 1; g <= last; ++g)
        index_cell<C>(g)->covering = tag;
    index::tags += last - first + 1;
    return true;
}

// Forgets a chunk recorded with `bytes`, before its block goes back.
template <class C>
void index_remove(const zb_chunk* chunk, uint32_t bytes) {
    using index = chunk_index<C>;
    const auto begin = reinterpret_cast<uintptr_t>(chunk);
    const uintptr_t first = begin >> index::GRANULE_SHIFT;
    const uintptr_t last = (begin + bytes - 1) >> index::GRANULE_SHIFT;
    index_cell<C>(first)->starting = 0;
    for (uintptr_t g = first + 1; g <= last; ++g)
        index_cell<C>(g)->covering = 0;
    index::tags -= last - first + 1;
}

// The tag of the recorded chunk whose block may hold `a`, or 0. The block
// may end before `a` (a gap between chunks): callers test its bounds.
template <class C>
uintptr_t index_find(uintptr_t a) {
    using index = chunk_index<C>;
    const uintptr_t g = a >> index::GRANULE_SHIFT;
    if ((g >> index::LEAF_BITS) >= index::TOP_CELLS) return 0;
    const typename index::cell* leaf = index::top[g >> index::LEAF_BITS];
    if (leaf == nullptr) return 0;
    const typename index::cell& c = leaf[g & (index::LEAF_CELLS - 1)];
    const uintptr_t starting = c.starting;
    const uintptr_t covering = c.covering;
    // The chunk that starts in the granule holds `a` when it starts at or
    // below it: with its class in the low bits, `starting - 1 < (a | 7)`
    // says so, and no chunk starting (0) wraps to the largest value, which
    // nothing is below. Which of the two holds `a` is a coin toss where
    // chunks are many: a mask, not a branch.
    const uintptr_t take = uintptr_t{0} - uintptr_t{starting - 1 < (a | INDEX_CLASS_MASK)};
    return covering ^ ((starting ^ covering) & take);
}

}  // namespace zb
