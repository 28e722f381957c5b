// Two allocators that do the least an allocator can do, as floors for the
// slot pool: a bump pointer (allocation only, nothing is ever given back)
// and a free list per size class (a pop and a push, with the owner found by
// one range test per class as the pool must do it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "microbench/fresh_allocator.h"

// ---- bump pointer ----------------------------------------------------------

struct bump_arena {
    uint8_t* base;
    size_t capacity;
    size_t used;
};

inline bump_arena bump_create(size_t capacity) {
    return {static_cast<uint8_t*>(std::malloc(capacity)), capacity, 0};
}

inline void bump_destroy(bump_arena* arena) {
    std::free(arena->base);
}

// 8-byte aligned like the pool's smallest useful slots; wraps to the start
// when full so that a long benchmark loop never runs out.
inline void* bump_alloc(bump_arena* arena, uint32_t size) {
    const size_t rounded = (static_cast<size_t>(size) + 7) & ~size_t{7};
    if (arena->used + rounded > arena->capacity) arena->used = 0;
    void* block = arena->base + arena->used;
    arena->used += rounded;
    return block;
}

// ---- per-class free list ---------------------------------------------------

// One class: an arena of max_size blocks, never grown, with an intrusive list
// of the blocks given back. Blocks never handed out are carved lazily.
struct free_list_class {
    uint32_t min_size;  // serves min_size < size <= max_size, as the pool
    uint32_t max_size;
    uint32_t block_size;
    uint8_t* base;
    uint8_t* end;
    uint8_t* carve;   // next block never handed out
    void* free_head;  // blocks given back, linked through their first word
};

struct free_list_table {
    free_list_class classes[BENCH_CLASSES];
};

// blocks[class] per class, each of the class's largest request (at least one).
inline free_list_table free_list_create_classes(const uint32_t (&blocks)[BENCH_CLASSES]) {
    free_list_table table{};
    for (int cls = 0; cls < BENCH_CLASSES; ++cls) {
        free_list_class& c = table.classes[cls];
        c.min_size = zb::default_config::CLASSES[cls].min_size;
        c.max_size = zb::default_config::CLASSES[cls].max_size;
        // Room for the link in the smallest class.
        c.block_size = c.max_size < sizeof(void*) ? uint32_t{sizeof(void*)} : c.max_size;
        const size_t count = blocks[cls] > 0 ? blocks[cls] : 1;
        const size_t bytes = static_cast<size_t>(c.block_size) * count;
        c.base = static_cast<uint8_t*>(std::malloc(bytes));
        c.end = c.base + bytes;
        c.carve = c.base;
        c.free_head = nullptr;
    }
    return table;
}

// `blocks` per class.
inline free_list_table free_list_create(uint32_t blocks) {
    uint32_t classes[BENCH_CLASSES];
    for (uint32_t& n : classes)
        n = blocks;
    return free_list_create_classes(classes);
}

inline void free_list_destroy(free_list_table* table) {
    for (free_list_class& c : table->classes)
        std::free(c.base);
}

inline void* free_list_alloc(free_list_table* table, uint32_t size) {
    for (free_list_class& c : table->classes) {
        if (c.min_size < size && size <= c.max_size) {
            if (void* block = c.free_head) {
                c.free_head = *static_cast<void**>(block);
                return block;
            }
            if (c.carve == c.end) return nullptr;
            void* block = c.carve;
            c.carve += c.block_size;
            return block;
        }
    }
    return nullptr;  // the pool would go to the heap here
}

inline void free_list_free(free_list_table* table, void* block) {
    auto* a = static_cast<uint8_t*>(block);
    for (free_list_class& c : table->classes) {
        if (c.base <= a && a < c.end) {
            *static_cast<void**>(block) = c.free_head;
            c.free_head = block;
            return;
        }
    }
}
