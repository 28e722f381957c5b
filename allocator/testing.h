// The one way into the allocator's internals from outside allocator/, for
// tests, benchmarks, fuzzers and the replay tool's probe; programs use
// zb_alloc.h alone. It brings the whole allocator as templates over a
// configuration (so tests run tiny geometries through the same code), the
// invariant checker, the read-only account of what the classes hold
// (footprint.h), and the hooks below, which nothing in the allocator calls.
#pragma once

#include <cstdint>

#include "allocator/alloc.h"
#include "allocator/check.h"
#include "allocator/chunk.h"
#include "allocator/chunk_index.h"
#include "allocator/footprint.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"
#include "allocator/probe.h"
#include "allocator/release.h"
#include "allocator/ring.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"

namespace zb {

// The class that serves `size` (1 or more), or CLASS_COUNT<C> above the largest
// class: the count of classes whose max_size is below size. For counting
// requests by class; pool_alloc dispatches by dispatch_alloc's compares on the
// same bounds, and a test checks that the two agree.
template <class C>
inline int class_of(uint32_t size) {
    int cls = 0;
    for (const pool_geometry& g : C::CLASSES)
        cls += size > g.max_size ? 1 : 0;
    return cls;
}

// Test-only: gives every chunk of every class back to the heap and empties
// the classes, as if the process had just started. Nothing in the program
// calls it (the allocator has no teardown); tests and benchmarks start each
// case from it.
template <class C>
void pool_reset_for_tests() {
    for (zb_pool& pool : pool_table<C>) {
        zb_chunk* c = pool.current;
        const int cls = static_cast<int>(&pool - pool_table<C>);
        while (c != nullptr) {
            zb_chunk* n = ring_after(pool, c);
            index_remove<C>(c, C::CLASSES[cls].chunk_bytes);
            platform_heap_free(c);
            c = n;
        }
        pool.current = nullptr;
        ring_clear(pool);
    }
}

// Test-only: gives back `chunk` of `cls`, empty and not alone in its ring,
// as a release that emptied it would under a releasing policy (current
// moves on if it was there). For setups that need a class of kept chunks
// back to one chunk.
template <class C>
void chunk_give_back_for_tests(int cls, zb_chunk* chunk) {
    ZB_ASSERT(chunk->free_bytes == C::CLASSES[cls].area_bytes);
    chunk_release<C>(cls, chunk);
}

}  // namespace zb
