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
