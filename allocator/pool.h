// Internal to the allocator: size classes, chunks, and the operations on
// them. Tests include this to build pools of their own geometry.
#pragma once

#include <bit>
#include <cstdint>

// One status byte per slot. A block of d slots reads d - 1 SLOT_MORE bytes
// followed by one SLOT_LAST; a block carries no header of its own.
inline constexpr uint8_t SLOT_FREE = 0;
inline constexpr uint8_t SLOT_LAST = 1;
inline constexpr uint8_t SLOT_MORE = 2;

// Where a search in a chunk starts, and whether an emptied chunk goes back
// to the process heap.
inline constexpr int32_t POLICY_KEEP = 0;    // random start; keep empty chunks
inline constexpr int32_t POLICY_RANDOM = 1;  // random start; release empty chunks
inline constexpr int32_t POLICY_FIRST = 2;   // start at slot 0; release empty chunks

// The most slots any chunk has; chunks of fewer use part of their summary.
inline constexpr uint32_t POOL_MAX_SLOTS = 32768;
inline constexpr uint32_t GROUP_SHIFT = 6;
inline constexpr uint32_t GROUP_SLOTS = 1u << GROUP_SHIFT;
// A group bound is a byte: no request may need more slots.
inline constexpr uint32_t POOL_MAX_RUN = 255;

// Chunk header. One heap block holds, contiguously and without padding:
//   [zb_chunk][status: slot_count bytes][slots: slot_count * slot_size bytes]
struct zb_chunk {
    uint32_t free_bytes;  // slot_size * number of SLOT_FREE bytes
    // No free run is longer than this, among runs of up to the class's
    // largest request (runs longer than that count as that long): a search
    // for more slots is known to fail without reading the map.
    uint16_t run_bound;
    uint8_t* status;
    uint8_t* slots;
    zb_chunk* next;  // null when alone; otherwise a ring through every chunk
    // Per group of GROUP_SLOTS slots, an upper bound on the length of every
    // free run that starts in the group, counted as run_bound is.
    uint8_t group_bounds[POOL_MAX_SLOTS >> GROUP_SHIFT];
};

// One size class: serves min_size < size <= max_size.
struct zb_pool {
    uint32_t min_size;
    uint32_t max_size;
    zb_chunk* current;  // null until the first request; then always in the ring
    int32_t slot_count;
    int32_t slot_size;
    int32_t policy;
};

inline constexpr int POOL_ROWS = 5;

// The allocator divides by slot_size and reduces modulo slot_count with
// shifts and masks, so both must be powers of two (asserted for the table at
// compile time and for any pool at run time in debug builds).
constexpr bool pool_geometry_ok(int32_t slot_count, int32_t slot_size) {
    return slot_count > 0 && (slot_count & (slot_count - 1)) == 0 &&
           static_cast<uint32_t>(slot_count) <= POOL_MAX_SLOTS && slot_size > 0 &&
           (slot_size & (slot_size - 1)) == 0;
}

// Searched in row order; only each row's `current` ever changes.
extern zb_pool pool_table[POOL_ROWS];

// The row of pool_table that serves `size` (1 or more), or POOL_ROWS above
// the largest class. The rows follow each other without gaps from 0
// (asserted with the table), so the first row with min_size < size <=
// max_size is the count of rows whose max_size is below size: five compares
// and no branch that a mix of sizes could mispredict.
inline int pool_row(uint32_t size) {
    int row = 0;
    for (const zb_pool& pool : pool_table)
        row += size > pool.max_size ? 1 : 0;
    return row;
}

// Slots of the class's largest request: the most any search asks for.
inline uint32_t pool_longest_run(const zb_pool* pool) {
    const auto slot_shift =
        static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(pool->slot_size)));
    return ((pool->max_size - 1) >> slot_shift) + 1;
}

// Heap bytes of one chunk of `pool`'s geometry.
inline uint32_t chunk_bytes(const zb_pool* pool) {
    return static_cast<uint32_t>(pool->slot_size + 1) * static_cast<uint32_t>(pool->slot_count) +
           static_cast<uint32_t>(sizeof(zb_chunk));
}

// Makes an empty chunk and links it after `prev` (null: the class's first
// chunk, linked to nothing). Leaves `current` alone. Null when the heap has
// no block, in which case nothing is linked.
zb_chunk* chunk_create(zb_pool* pool, zb_chunk* prev);

// Unlinks an entirely free chunk and gives it back to the heap, moving
// `current` on if it pointed there. A chunk alone in its ring is kept.
void chunk_release(zb_pool* pool, zb_chunk* chunk);

// The row of pool_table that `pool` is, or -1 for a pool of a test's own,
// whose chunks the ownership index does not record.
int8_t row_of_pool(const zb_pool* pool);

// Takes a chunk out of the ownership index; its block may then go back to
// the heap. chunk_release does it; so must anything else that frees chunks.
void chunk_forget(const zb_pool* pool, const zb_chunk* chunk);

// Places a block of `size` bytes (1 <= size <= max_size) in the ring of
// `pool`, searching from `start` and growing the ring when no chunk has
// room. Returns the block's first slot, or null when growth found no heap.
void* chunk_alloc(zb_pool* pool, zb_chunk* start, uint32_t size);

// Releases the block whose first slot is `slot` in `chunk`, then applies the
// class's release policy. Ignores a slot at which no live block starts.
void run_release(zb_pool* pool, zb_chunk* chunk, int32_t slot);

// Consistency of one class: free bytes match the map, every byte is a known
// status, no block runs past the map's end, the ring is well formed and holds
// `current`. Returns null when sound, else a description of the first fault.
const char* pool_check(const zb_pool* pool);

// pool_check for every row of pool_table, and no two chunks overlap.
const char* pool_table_check();
