// The pool's side of a memory sample, read from inside the allocator and
// from the process heap; beside pool_probe, the other place in replay/ that
// sees the allocator's internals.
#pragma once

#include <cstdint>

#include "replay/footprint.h"

// Fills the pool's parts of `s`: every class but its `requested` (set by
// the caller, from which its rounding follows), the index, the process
// heap's parts, pool_held and unaccounted. large_requested and
// large_rounding are the caller's too.
void pool_probe_sample(memory_sample* s);

// The class that serves a replayed request of `size` bytes (1 or more), or
// FOOTPRINT_CLASSES above the largest class.
int pool_probe_class_of(uint32_t size);

// Class `row` serves min_size < size <= max_size.
void pool_probe_class_bounds(int row, uint32_t* min_size, uint32_t* max_size);

// The process heap's granule; 1 when it cannot tell.
uint32_t pool_probe_heap_granule();
