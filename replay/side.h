// What a side does with each request: two records, chosen once per
// replay. The timed loop takes its side as a template argument, so that its
// calls are direct and inlined.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "allocator/zb_alloc.h"
#include "replay/ops.h"

enum side_kind : uint8_t {
    SIDE_MALLOC = 0,  // the platform's malloc family, as recorded
    SIDE_POOL = 1,    // zb_alloc / zb_free
};

struct side_ops {
    side_kind kind;
    const char* name;
    // A block for a request of op kind `kind`; alignment 0 asks for none.
    void* (*allocate)(uint8_t kind, uint32_t size, uint32_t alignment);
    // Moves `old` (of old_size bytes; null: none) to a block of `size`.
    void* (*reallocate)(void* old, uint32_t old_size, uint32_t size);
    void (*release)(void* p);
    bool zero_as_one;  // a request of 0 bytes is replayed as 1
};

// Zeroing as a calloc built on zb_alloc would do it (replay/side.cpp).
void zero_as_calloc(void* block, uint32_t size);

// How the zb_alloc side serves calloc, for the table's notes.
extern const char* const POOL_CALLOC_EMULATION;

inline void* malloc_allocate(uint8_t kind, uint32_t size, uint32_t alignment) {
    void* p = nullptr;
    switch (kind) {
        case OP_CALLOC:
            return std::calloc(1, size);
        case OP_POSIX_MEMALIGN:
            return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
        case OP_ALIGNED_ALLOC:
            return aligned_alloc(alignment, size);
        case OP_MEMALIGN:
            return memalign(alignment, size);
        case OP_VALLOC:
            return valloc(size);
        default:
            return std::malloc(size);
    }
}

inline void* malloc_reallocate(void* old, uint32_t, uint32_t size) {
    return std::realloc(old, size);
}

inline void malloc_release(void* p) {
    std::free(p);
}

// The pool side through a build of the pool's entry points: zb_alloc and
// zb_free, or the counting build's (replay/work.h).
// Zero bytes are replayed as one: zb_alloc answers 0 with null.
template <void* (*ALLOC)(uint32_t)>
inline void* pool_allocate_by(uint8_t kind, uint32_t size, uint32_t) {
    void* p = ALLOC(size == 0 ? 1 : size);
    if (kind == OP_CALLOC && p != nullptr) zero_as_calloc(p, size);
    return p;
}

// The pool has no realloc: a new block, the old bytes copied, the old
// block given back.
template <void* (*ALLOC)(uint32_t), void (*FREE)(void*)>
inline void* pool_reallocate_by(void* old, uint32_t old_size, uint32_t requested) {
    const uint32_t size = requested == 0 ? 1 : requested;
    void* p = ALLOC(size);
    if (old == nullptr) return p;
    if (p != nullptr) {
        std::memcpy(p, old, old_size < size ? old_size : size);
        FREE(old);
    }
    return p;
}

inline constexpr auto pool_allocate = pool_allocate_by<zb_alloc>;
inline constexpr auto pool_reallocate = pool_reallocate_by<zb_alloc, zb_free>;
inline constexpr auto pool_release = zb_free;

inline constexpr side_ops MALLOC_SIDE{SIDE_MALLOC,       "malloc",       malloc_allocate,
                                      malloc_reallocate, malloc_release, false};
inline constexpr side_ops POOL_SIDE{SIDE_POOL,       "zb_alloc",   pool_allocate,
                                    pool_reallocate, pool_release, true};

inline const side_ops& side_of(side_kind side) {
    return side == SIDE_POOL ? POOL_SIDE : MALLOC_SIDE;
}

inline const char* side_name(side_kind side) {
    return side_of(side).name;
}
