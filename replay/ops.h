// What each trace event and each replay op means, written once: the
// planner's liveness (of a whole trace, and at a fork), the timed loop, the
// memory ledger and every pass over a plan read the ops through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace/trace_format.h"

// What the replay does; numbered on their own, apart from the trace's kinds.
enum op_kind : uint8_t {
    OP_MALLOC = 0,
    OP_CALLOC = 1,
    OP_REALLOC = 2,          // moves the next old block to block
    OP_REALLOC_NULL = 3,     // realloc(NULL, size) into block
    OP_REALLOC_RELEASE = 4,  // realloc(p, 0) that released block
    OP_FREE = 5,             // releases block
    OP_FREE_NULL = 6,        // free(NULL)
    OP_POSIX_MEMALIGN = 7,   // the aligned kinds take the next alignment
    OP_ALIGNED_ALLOC = 8,
    OP_MEMALIGN = 9,
    OP_VALLOC = 10,
    OP_INHERIT = 11,  // a block the process inherited at its fork: made before the timed loop
};

// The trace's kinds that ask for an alignment, and the ops they become.
inline bool trace_kind_is_aligned(uint8_t kind) {
    return kind >= TRACE_POSIX_MEMALIGN && kind <= TRACE_VALLOC;
}

inline bool op_is_aligned(uint8_t kind) {
    return kind >= OP_POSIX_MEMALIGN && kind <= OP_VALLOC;
}

inline bool op_releases_only(uint8_t kind) {
    return kind == OP_FREE || kind == OP_REALLOC_RELEASE;
}

// The op a trace event that makes a block becomes (realloc apart).
inline uint8_t op_of_trace_kind(uint8_t kind) {
    switch (kind) {
        case TRACE_CALLOC:
            return OP_CALLOC;
        case TRACE_POSIX_MEMALIGN:
            return OP_POSIX_MEMALIGN;
        case TRACE_ALIGNED_ALLOC:
            return OP_ALIGNED_ALLOC;
        case TRACE_MEMALIGN:
            return OP_MEMALIGN;
        case TRACE_VALLOC:
            return OP_VALLOC;
        default:
            return OP_MALLOC;
    }
}

// What one recorded event does to the live blocks, by recorded address (0:
// none): the block it names, which must be live, whether it gives that
// block back, and the block it makes. realloc(p, 0) gives p back and
// returns null; any other null result is a failed call that changed
// nothing.
struct event_effect {
    uint64_t named;
    bool releases;
    uint64_t made;
};

inline event_effect effect_of(const trace_event& e) {
    if (e.kind == TRACE_FORK) return event_effect{0, false, 0};
    if (e.kind == TRACE_FREE) return event_effect{e.block, true, 0};
    if (e.kind != TRACE_REALLOC) return event_effect{0, false, e.block};
    return event_effect{e.old_block, e.block != 0 || e.size == 0, e.block};
}

inline uint64_t released_by(const event_effect& fx) {
    return fx.releases ? fx.named : 0;
}

// A pass's place in the plan's side columns, which the ops take in order.
struct op_cursor {
    size_t next_old;    // into old_blocks
    size_t next_shift;  // into alignment_shifts
};

inline constexpr uint32_t NO_BLOCK = UINT32_MAX;

// What op i does, as every pass reads it: give back a live block, move one
// (a realloc; old_block NO_BLOCK for realloc(NULL, size)), make one
// (alignment 0 when it asks for none), or free(NULL).
enum op_action : uint8_t { ACT_FREE_NULL, ACT_RELEASE, ACT_MOVE, ACT_MAKE };

struct op_view {
    uint8_t action;
    uint8_t kind;
    uint32_t block;
    uint32_t old_block;
    uint32_t size;
    uint32_t alignment;
};

template <class Plan>
inline op_view read_op(const Plan& plan, uint32_t i, op_cursor* cursor) {
    const uint8_t kind = plan.kinds[i];
    switch (kind) {
        case OP_FREE_NULL:
            return op_view{ACT_FREE_NULL, kind, 0, NO_BLOCK, 0, 0};
        case OP_FREE:
        case OP_REALLOC_RELEASE:
            return op_view{ACT_RELEASE, kind, plan.blocks[i], NO_BLOCK, 0, 0};
        case OP_REALLOC:
            return op_view{ACT_MOVE,      kind, plan.blocks[i], plan.old_blocks[cursor->next_old++],
                           plan.sizes[i], 0};
        case OP_REALLOC_NULL:
            return op_view{ACT_MOVE, kind, plan.blocks[i], NO_BLOCK, plan.sizes[i], 0};
        default: {
            uint32_t alignment = 0;
            if (op_is_aligned(kind))
                alignment = uint32_t{1} << plan.alignment_shifts[cursor->next_shift++];
            return op_view{ACT_MAKE, kind, plan.blocks[i], NO_BLOCK, plan.sizes[i], alignment};
        }
    }
}
