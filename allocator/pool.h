// Internal to the allocator: the geometry of the size classes, which never
// changes, apart from the state that does (each class's `current`, its ring
// entries and the chunks). The code over them (chunk.h and ring.h for the
// chunks, alloc.h and release.h for the requests) is templates over a
// compile-time configuration, so tests and the fuzzer run tiny geometries
// through the same code that serves zb_alloc.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zb {

// One status byte per slot. A block of d slots reads d - 1 SLOT_MORE bytes
// followed by one SLOT_LAST; a block carries no header of its own.
inline constexpr uint8_t SLOT_FREE = 0;
inline constexpr uint8_t SLOT_LAST = 1;
inline constexpr uint8_t SLOT_MORE = 2;

// Where a search in a chunk starts, and whether an emptied chunk goes back
// to the process heap.
enum class pool_policy : int32_t {
    POLICY_KEEP = 0,    // random start; keep empty chunks
    POLICY_RANDOM = 1,  // random start; release empty chunks
    POLICY_FIRST = 2,   // start at slot 0; release empty chunks
};

// The most slots a chunk may have, and the most slots a request may need
// (group bounds are compared eight at a time as bytes with room for a
// carry bit, see next_group).
inline constexpr uint32_t POOL_MAX_SLOTS = 32768;
inline constexpr uint32_t POOL_MAX_RUN = 128;

// A chunk's map is summed up per group of GROUP_SLOTS slots.
inline constexpr uint32_t GROUP_SHIFT = 6;
inline constexpr uint32_t GROUP_SLOTS = 1u << GROUP_SHIFT;

// Words of a chunk's free-slot bits (free_bitmap.h): one bit per slot of the
// largest map, and two words past it.
inline constexpr uint32_t FREE_BITS_WORDS = POOL_MAX_SLOTS / 64 + 2;

// Chunk header. One heap block holds, contiguously and without padding:
//   [zb_chunk][status: slot_count bytes][slots: slot_count * slot_size bytes]
//
// The two bounds let a search skip what cannot hold its run without reading
// the map. Free runs are counted up to the class's largest request
// (longer ones count as that long); a bound may overstate a run, never
// understate it. Searches lower them, releases raise them; a placement
// needs neither (run_search.h).
struct zb_chunk {
    uint32_t free_bytes;      // slot_size * number of SLOT_FREE bytes
    uint16_t run_bound;       // no free run of the chunk is longer
    uint16_t lowered_groups;  // groups whose bound is below the full count
    uint8_t* status;
    uint8_t* slots;
    zb_chunk* next;  // null when alone; otherwise a ring through every chunk
    zb_chunk* prev;  // null when alone; otherwise the chunk whose next is this
    uint32_t entry;  // its entry in the class's ring entries
    // Per group, no free run counts more free slots from its first slot in
    // the group (its start, or the group's first slot) to its end. Aligned
    // so that the header, and with it every slot area, keeps 8-byte
    // alignment on 32-bit systems too.
    alignas(8) uint8_t group_bounds[POOL_MAX_SLOTS >> GROUP_SHIFT];
    // Bit i set exactly when slot i is free (free_bitmap.h): what the
    // searches read, 64 slots a load.
    uint64_t free_bits[FREE_BITS_WORDS];
};
static_assert(sizeof(zb_chunk) % 8 == 0, "slot areas follow the header 8-aligned");

// One size class: serves min_size < size <= max_size. The last five fields
// are derived from the first five by pool_class and never set by hand.
struct pool_geometry {
    uint32_t min_size;
    uint32_t max_size;
    int32_t slot_count;
    int32_t slot_size;
    pool_policy policy;
    uint32_t slot_shift;   // slot_size == 1 << slot_shift
    uint32_t count_mask;   // slot_count - 1: a draw modulo slot_count
    uint32_t area_bytes;   // slot_count * slot_size
    uint32_t chunk_bytes;  // the heap block: header, map and slots
    bool draws;            // the first probe is a random slot
    uint32_t longest_run;  // slots of the largest request
};

constexpr pool_geometry pool_class(uint32_t min_size, uint32_t max_size, int32_t slot_count,
                                   int32_t slot_size, pool_policy policy) {
    const auto count = static_cast<uint32_t>(slot_count);
    const auto size = static_cast<uint32_t>(slot_size);
    return {min_size,
            max_size,
            slot_count,
            slot_size,
            policy,
            static_cast<uint32_t>(std::countr_zero(size)),
            count - 1,
            count * size,
            (size + 1) * count + static_cast<uint32_t>(sizeof(zb_chunk)),
            policy != pool_policy::POLICY_FIRST,
            ((max_size - 1) >> std::countr_zero(size)) + 1};
}

// What the code relies on: classes follow each other from 0 without gaps
// (a size's class is the count of classes below it), slot counts and sizes are powers
// of two (shifts and masks instead of divisions), the largest request of a
// class fits in one chunk and its bounds, a map fits the header's summary,
// and a chunk's size fits the heap's 32-bit request.
template <size_t N>
constexpr bool geometry_sound(const pool_geometry (&classes)[N]) {
    uint32_t below = 0;
    for (const pool_geometry& g : classes) {
        if (g.min_size != below || g.max_size <= g.min_size) return false;
        below = g.max_size;
        if (g.slot_count <= 0 || !std::has_single_bit(static_cast<uint32_t>(g.slot_count))) {
            return false;
        }
        if (g.slot_size <= 0 || !std::has_single_bit(static_cast<uint32_t>(g.slot_size))) {
            return false;
        }
        const uint64_t area =
            uint64_t{static_cast<uint32_t>(g.slot_count)} * static_cast<uint32_t>(g.slot_size);
        if (g.max_size > area) return false;
        if (static_cast<uint32_t>(g.slot_count) > POOL_MAX_SLOTS) return false;
        if (g.longest_run > POOL_MAX_RUN) return false;
        if (area + static_cast<uint32_t>(g.slot_count) + sizeof(zb_chunk) > UINT32_MAX) {
            return false;
        }
    }
    return true;
}

// The program's classes. A configuration is any type with such a constexpr
// CLASSES table; tests define tiny ones.
struct default_config {
    // clang-format off
    static constexpr pool_geometry CLASSES[] = {
        //         min_size  max_size  slot_count  slot_size  policy
        pool_class(0,        4,        32768,      4,         pool_policy::POLICY_KEEP),
        pool_class(4,        256,      32768,      8,         pool_policy::POLICY_KEEP),
        pool_class(256,      4096,     16384,      128,       pool_policy::POLICY_RANDOM),
        pool_class(4096,     65536,    2048,       1024,      pool_policy::POLICY_FIRST),
        pool_class(65536,    524288,   1024,       4096,      pool_policy::POLICY_FIRST),
    };
    // clang-format on
};

template <class C>
inline constexpr int CLASS_COUNT = static_cast<int>(std::size(C::CLASSES));

// A chunk's entry in its class's ring entries: what a walk of the ring reads of a
// chunk it passes over, packed beside the other chunks' entries, so that
// passing a chunk costs no visit to its header (each a cache miss, and a
// page apart, in a ring of many). Current's entry is left behind by the
// hot paths, which change only its header, and is brought up to date when a
// walk starts, before another chunk can become current.
struct ring_entry {
    zb_chunk* chunk;      // whose entry this is; chunk->entry names it back
    uint32_t next;        // the entry of chunk->next; its own when alone
    uint16_t free_slots;  // chunk->free_bytes in slots (but for current)
    uint16_t run_bound;   // chunk->run_bound (but for current)
};
static_assert(POOL_MAX_SLOTS <= UINT16_MAX, "a chunk's free slots fit its entry");

// No entry: a walk that could not grow its ring.
inline constexpr uint32_t ENTRY_NONE = UINT32_MAX;

// A class's first entries array: one page everywhere; it doubles from there.
inline constexpr size_t ENTRY_FIRST_BYTES = 4096;

// The state of one class; everything else about it is its geometry.
struct zb_pool {
    zb_chunk* current;  // null until the first request; then always in the ring
    // One entry per chunk of the ring, the first entry_count of the
    // array, in no order; the array is pages of its own, entry_bytes long.
    // Written only by ring.h, as are the chunks' next and prev.
    ring_entry* entries;
    uint32_t entry_count;
    size_t entry_bytes;
};

// One zb_pool per class of C, searched in class order; process-wide, never torn
// down (but by the test-only reset).
template <class C>
inline zb_pool pool_table[CLASS_COUNT<C>] = {};

// The chunk after c in a walk of `pool`'s ring that starts at current, or
// null when the walk is back at current (or c is alone).
inline zb_chunk* ring_after(const zb_pool& pool, const zb_chunk* c) {
    return c->next == pool.current ? nullptr : c->next;
}

}  // namespace zb
