// What the replay needs to know from inside the allocator, and the only
// place in replay/ that sees its internals.
#pragma once

#include <cstdint>

// Null while every class's invariants hold, else the first fault found.
const char* pool_probe_check();

// Heap bytes of every chunk the classes hold right now.
uint64_t pool_probe_chunk_bytes();

// The largest request a class serves; larger ones go to the process heap.
uint32_t pool_probe_largest_class();

// One size class as the replay's --check compares it: the largest request
// it serves, its slot size, and the bytes its chunks hold as used.
struct pool_class_usage {
    uint32_t max_size;
    uint32_t slot_size;
    uint64_t used_bytes;
};
inline constexpr int POOL_PROBE_CLASSES_MAX = 8;

// Fills one entry per class, at most POOL_PROBE_CLASSES_MAX; returns how many.
int pool_probe_usage(pool_class_usage* out);
