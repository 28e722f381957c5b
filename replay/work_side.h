// The pool side through the counting build, for the work pass
// (replay/work.h). The counts start at the first request: once the last
// block a fork child inherited is made, they are set back to zero.
#pragma once

#include "allocator/counted.h"
#include "replay/side.h"
#include "replay/work_state.h"

inline void* counted_allocate(uint8_t kind, uint32_t size, uint32_t alignment) {
    void* p = pool_allocate_by<pool_work::counted_alloc>(kind, size, alignment);
    if (work_state->untimed != 0 && --work_state->untimed == 0) pool_work::counted_reset();
    return p;
}

inline constexpr side_ops COUNTED_POOL_SIDE{
    SIDE_POOL,
    POOL_SIDE.name,
    counted_allocate,
    pool_reallocate_by<pool_work::counted_alloc, pool_work::counted_free>,
    pool_work::counted_free,
    POOL_SIDE.zero_as_one};
