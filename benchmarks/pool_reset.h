// The allocator has no teardown; the benchmarks give every chunk back and
// restart the generator between cases, so each case sees a fresh process.
#pragma once

#include "allocator/pool.h"
#include "common/random_source.h"
#include "platform/heap.h"

inline void pool_reset() {
    for (zb_pool& pool : pool_table) {
        zb_chunk* c = pool.current;
        while (c != nullptr) {
            zb_chunk* n = c->next == pool.current ? nullptr : c->next;
            chunk_forget(&pool, c);
            platform_heap_free(c);
            c = n;
        }
        pool.current = nullptr;
    }
    random_source = 1;
}
