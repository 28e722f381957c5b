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
#include "allocator/release.h"
#include "allocator/ring.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"

namespace zb {

// The row that serves `size` (1 or more), or ROWS_OF<C> above the largest
// class: the count of rows whose max_size is below size. For counting
// requests by row; pool_alloc dispatches by row_alloc's compares on the
// same bounds, and a test checks that the two agree.
template <class C>
inline int pool_row(uint32_t size) {
    int row = 0;
    for (const pool_geometry& g : C::CLASSES)
        row += size > g.max_size ? 1 : 0;
    return row;
}

// Test-only: gives every chunk of every row back to the heap and empties
// the rows, as if the process had just started. Nothing in the program
// calls it (the allocator has no teardown); tests and benchmarks start each
// case from it.
template <class C>
void pool_reset_for_tests() {
    for (zb_pool& pool : pool_table<C>) {
        zb_chunk* c = pool.current;
        const int row = static_cast<int>(&pool - pool_table<C>);
        while (c != nullptr) {
            zb_chunk* n = ring_after(pool, c);
            index_remove<C>(c, C::CLASSES[row].chunk_bytes);
            platform_heap_free(c);
            c = n;
        }
        pool.current = nullptr;
        ring_clear(pool);
    }
}

// Test-only: gives back `chunk` of `row`, empty and not alone in its ring,
// as a release that emptied it would under a releasing policy (current
// moves on if it was there). For setups that need a class of kept chunks
// back to one chunk.
template <class C>
void chunk_give_back_for_tests(int row, zb_chunk* chunk) {
    ZB_ASSERT(chunk->free_bytes == C::CLASSES[row].area_bytes);
    chunk_release<C>(row, chunk);
}

}  // namespace zb
