// From an address to the chunk whose heap block holds it, in constant time
// whatever the number of chunks: a two-level table over the address space
// in granules of 128 KB. Every chunk of pool_table is longer than a granule,
// so at most one chunk begins in a granule; a granule's cell names that
// chunk and the one (begun in an earlier granule) that covers its first
// byte, and an address picks between the two by comparing with the first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/pool.h"

inline constexpr unsigned INDEX_GRANULE_SHIFT = 17;

// Records the chunk's heap block of `bytes` (more than one granule), with
// the chunk's row of pool_table kept in the low bits of its entry so that a
// release finds the class without reading the header first. False,
// recording nothing, when the table's pages cannot be had, the block lies
// above the addresses the table covers, or it is not aligned to 8 bytes.
bool chunk_index_add(zb_chunk* chunk, uint32_t bytes, int row);

// Forgets a chunk recorded with `bytes`, before its block goes back.
void chunk_index_remove(const zb_chunk* chunk, uint32_t bytes);

inline constexpr uintptr_t INDEX_ROW_MASK = 7;

// The entry of the recorded chunk whose block may hold `a`: the chunk's
// address with its row in the low bits (INDEX_ROW_MASK), or 0. The block
// may end before `a` (a gap between chunks): callers test its bounds.
uintptr_t chunk_index_find(uintptr_t a);

// Non-null cell entries: each recorded block of g granules' span holds
// exactly g of them, so a stale entry shows as a surplus.
size_t chunk_index_entries();

// Granules a block of `bytes` at `chunk` touches, as counted above.
size_t chunk_index_span(const zb_chunk* chunk, uint32_t bytes);
