// What the pool holds, read from its state: per class the chunks and how
// their bytes divide, and the ownership index. Only reads; nothing on the
// paths of zb_alloc and zb_free keeps a count for it, so a report costs a
// walk of every ring (one header read per chunk) when it is asked for.
#pragma once

#include <cstdint>

#include "allocator/chunk_index.h"
#include "allocator/pool.h"

namespace zb {

// One class. A chunk's block is header_bytes + bits_bytes + map_bytes + the
// slot area (taken + free); entry_bytes lie apart, in pages of their own.
struct class_footprint {
    uint64_t chunks;
    uint64_t chunk_bytes;   // the chunks' heap blocks as asked for
    uint64_t taken_bytes;   // slots of live blocks
    uint64_t free_bytes;    // free slots of the chunks held
    uint64_t header_bytes;  // chunk headers, their group bounds included
    uint64_t bits_bytes;    // the headers' free-slot bits, sized for the largest map
    uint64_t map_bytes;     // what lies between header and slots: the status maps
    uint64_t entry_bytes;   // the ring's entries, the whole array
};

struct index_footprint {
    uint64_t bytes;  // the top level and every leaf mapped
    uint64_t leaves;
};

// The chunk block's parts, from the geometry and the header type alone, so
// that a field added to either is counted where it belongs.
inline constexpr uint64_t chunk_bits_bytes() {
    return sizeof(zb_chunk::free_bits);
}

inline constexpr uint64_t chunk_header_bytes() {
    return sizeof(zb_chunk) - chunk_bits_bytes();
}

inline constexpr uint64_t chunk_map_bytes(const pool_geometry& g) {
    return uint64_t{g.chunk_bytes} - g.area_bytes - sizeof(zb_chunk);
}

template <class C>
class_footprint class_footprint_of(int cls) {
    const pool_geometry& g = C::CLASSES[cls];
    const zb_pool& pool = pool_table<C>[cls];
    class_footprint f{};
    for (const zb_chunk* c = pool.current; c != nullptr; c = ring_after(pool, c)) {
        ++f.chunks;
        f.free_bytes += c->free_bytes;
    }
    f.chunk_bytes = f.chunks * g.chunk_bytes;
    f.taken_bytes = f.chunks * g.area_bytes - f.free_bytes;
    f.header_bytes = f.chunks * chunk_header_bytes();
    f.bits_bytes = f.chunks * chunk_bits_bytes();
    f.map_bytes = f.chunks * chunk_map_bytes(g);
    f.entry_bytes = pool.entry_bytes;
    return f;
}

template <class C>
index_footprint index_footprint_of() {
    using index = chunk_index<C>;
    index_footprint f{};
    for (const typename index::cell* leaf : index::top)
        f.leaves += leaf != nullptr ? 1 : 0;
    f.bytes = sizeof index::top + f.leaves * index::LEAF_CELLS * sizeof(typename index::cell);
    return f;
}

}  // namespace zb
