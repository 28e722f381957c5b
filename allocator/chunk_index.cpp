#include "allocator/chunk_index.h"

#include "platform/pages.h"

namespace {

// Entries are chunk addresses with the row in the low bits; 0 for none.
struct index_cell {
    uintptr_t covering;  // began in an earlier granule and covers this one's first byte
    uintptr_t starting;  // begins inside this granule
};

// 2^15 granules (4 GB) per leaf; the top level spans the user address space
// of the platform: 47 bits on 64-bit systems, 32 on 32-bit ones.
constexpr unsigned LEAF_BITS = 15;
constexpr uintptr_t LEAF_CELLS = uintptr_t{1} << LEAF_BITS;
constexpr unsigned ADDRESS_BITS = sizeof(void*) == 8 ? 47 : 32;
constexpr size_t TOP_CELLS = size_t{1} << (ADDRESS_BITS - INDEX_GRANULE_SHIFT - LEAF_BITS);

index_cell* index_top[TOP_CELLS];
size_t index_entries = 0;

index_cell* cell_of(uintptr_t granule) {
    return &index_top[granule >> LEAF_BITS][granule & (LEAF_CELLS - 1)];
}

}  // namespace

bool chunk_index_add(zb_chunk* chunk, uint32_t bytes, int row) {
    const auto begin = reinterpret_cast<uintptr_t>(chunk);
    const uintptr_t first = begin >> INDEX_GRANULE_SHIFT;
    const uintptr_t last = (begin + bytes - 1) >> INDEX_GRANULE_SHIFT;
    if (last < first || (last >> LEAF_BITS) >= TOP_CELLS) return false;  // not coverable
    if ((begin & INDEX_ROW_MASK) != 0) return false;
    const uintptr_t entry = begin | static_cast<uintptr_t>(row);

    // Every leaf first, so that a refusal leaves no cell written.
    for (uintptr_t leaf = first >> LEAF_BITS; leaf <= last >> LEAF_BITS; ++leaf) {
        if (index_top[leaf] != nullptr) continue;
        void* pages = platform_pages_alloc(LEAF_CELLS * sizeof(index_cell));
        if (pages == nullptr) return false;
        index_top[leaf] = static_cast<index_cell*>(pages);
    }
    cell_of(first)->starting = entry;
    for (uintptr_t g = first + 1; g <= last; ++g)
        cell_of(g)->covering = entry;
    index_entries += last - first + 1;
    return true;
}

void chunk_index_remove(const zb_chunk* chunk, uint32_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(chunk);
    const uintptr_t first = begin >> INDEX_GRANULE_SHIFT;
    const uintptr_t last = (begin + bytes - 1) >> INDEX_GRANULE_SHIFT;
    cell_of(first)->starting = 0;
    for (uintptr_t g = first + 1; g <= last; ++g)
        cell_of(g)->covering = 0;
    index_entries -= last - first + 1;
}

uintptr_t chunk_index_find(uintptr_t a) {
    const uintptr_t g = a >> INDEX_GRANULE_SHIFT;
    if ((g >> LEAF_BITS) >= TOP_CELLS) return 0;
    const index_cell* leaf = index_top[g >> LEAF_BITS];
    if (leaf == nullptr) return 0;
    const index_cell& cell = leaf[g & (LEAF_CELLS - 1)];
    // The row bits do not decide the compare: a chunk begins 8-aligned.
    const uintptr_t starting = cell.starting;
    return starting != 0 && a >= (starting & ~INDEX_ROW_MASK) ? starting : cell.covering;
}

size_t chunk_index_entries() {
    return index_entries;
}

size_t chunk_index_span(const zb_chunk* chunk, uint32_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(chunk);
    return ((begin + bytes - 1) >> INDEX_GRANULE_SHIFT) - (begin >> INDEX_GRANULE_SHIFT) + 1;
}
