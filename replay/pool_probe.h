// What the replay needs to know from inside the allocator, and the only
// place in replay/ that sees its internals: the class table, the checker,
// and what the classes hold (allocator/footprint.h).
#pragma once

#include <cstdint>

#include "allocator/pool.h"

// The pool's size classes, as the allocator's table has them.
inline constexpr int POOL_CLASSES = zb::CLASS_COUNT<zb::default_config>;

// Class `row` serves min_size < size <= max_size in slots of slot_size.
struct pool_class_info {
    uint32_t min_size;
    uint32_t max_size;
    uint32_t slot_size;
};

pool_class_info pool_probe_class(int row);

// The class that serves a request of `size` bytes (1 or more), or
// POOL_CLASSES above the largest class.
int pool_probe_class_of(uint32_t size);

// The largest request a class serves; larger ones go to the process heap.
uint32_t pool_probe_largest_class();

// Null while every class's invariants hold, else the first fault found.
const char* pool_probe_check();

// Heap bytes of every chunk the classes hold right now.
uint64_t pool_probe_chunk_bytes();

// One class's chunks right now: their heap blocks as asked for and as the
// heap takes them (whole granules), and how those bytes divide.
struct pool_class_parts {
    uint64_t chunks;
    uint64_t chunk_bytes;
    uint64_t block_bytes;  // chunk_bytes up to the heap's granule
    uint64_t taken_bytes;  // slots of live blocks
    uint64_t free_bytes;   // free slots
    uint64_t header_bytes;
    uint64_t bits_bytes;
    uint64_t map_bytes;
    uint64_t entry_bytes;  // the ring's entries, apart from the chunks
};

// Everything the pool holds, and the process heap beneath it.
struct pool_parts {
    pool_class_parts classes[POOL_CLASSES];
    uint64_t index_bytes;  // the ownership index
    bool heap_known;       // the process heap tells its figures
    uint64_t heap_block_bytes;
    uint64_t heap_free_bytes;
    uint64_t heap_own_bytes;
};

void pool_probe_parts(pool_parts* out);

// The process heap's granule; 1 when it cannot tell.
uint32_t pool_probe_heap_granule();
