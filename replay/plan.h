// A trace checked from end to end and turned into the requests a replay
// makes: recorded addresses become dense block numbers, so the timed loops
// index an array instead of searching a map. The ops are columns in pages
// of their own (9 bytes an op, 4 more for a realloc that moves a block, 1
// more for an aligned request), and every failure to get memory is an
// error, not an exception.
#pragma once

#include <cstddef>
#include <cstdint>

#include "replay/ops.h"
#include "trace/trace_format.h"

// A fork child's inherited blocks: the parent's live blocks at its fork
// event, in the order the parent made them.
struct inherited_block {
    uint64_t address;
    uint32_t size;
    uint32_t order;
};

struct inherited_blocks {
    inherited_block* blocks;
    size_t count;
    size_t capacity;
};

struct replay_plan {
    trace_header header;
    // One entry per op in each; `sizes` is unused by releases.
    uint8_t* kinds;
    uint32_t* blocks;
    uint32_t* sizes;
    size_t op_count;
    uint32_t* old_blocks;       // one per OP_REALLOC, in op order
    uint8_t* alignment_shifts;  // one per aligned op: alignment 1 << shift
    size_t inherited;           // the first ops, all OP_INHERIT
    // Events that make no op (failed calls, forks, skipped releases): runs
    // of them, as the op after each run and the events skipped up to it.
    uint64_t* skip_before;
    uint64_t* skip_total;
    size_t skip_runs;
    size_t skip_capacity;
    uint32_t block_slots;  // most blocks live at once: the block table's size
    uint64_t events;
    uint64_t by_kind[TRACE_KIND_LAST + 1];  // events of each kind
    uint64_t failed;                        // calls that failed in the program; not replayed
    uint64_t zero_size;                     // requests of 0 bytes
    uint64_t aligned;                       // requests that asked for an alignment
    uint64_t inherited_skipped;             // releases of inherited blocks, parent missing
    uint64_t peak_live_bytes;
    uint32_t threads;
    size_t mapped_bytes;  // of the columns, for plan_free
};

struct plan_error {
    size_t offset;  // where the header or event at fault begins
    const char* what;
};

inline constexpr const char* PLAN_NO_MEMORY = "out of memory while reading the trace";

// Sets `error` and returns false, for the planner's refusals.
inline bool plan_refuse(plan_error* error, size_t offset, const char* what) {
    error->offset = offset;
    error->what = what;
    return false;
}

// How a fork child's inheritance is treated.
struct plan_origin {
    const inherited_blocks* inherited;  // the parent's live blocks, or null
    bool parent_missing;                // releases of blocks never seen are counted and skipped
};

// False, with `error` set, for a trace that cannot be replayed: the reader's
// errors, a release of a block that is not live, an allocation at an
// address already live, or a request the replay must serve that is larger
// than 4294967295 bytes or more aligned than 2^31 (failed calls are counted
// and skipped, whatever their size), or no memory for the plan.
bool plan_trace(const uint8_t* data, size_t size, const plan_origin& origin, replay_plan* plan,
                plan_error* error);

// The blocks live at fork event `fork_number` of a trace whose own origin
// is `origin`, into `out` (empty at first).
bool plan_live_at_fork(const uint8_t* data, size_t size, uint64_t fork_number,
                       const plan_origin& origin, inherited_blocks* out, plan_error* error);

void plan_free(replay_plan* plan);
void inherited_free(inherited_blocks* blocks);

// The event number (from 0, in file order) of op `op`; UINT64_MAX for an
// inherited block.
uint64_t plan_event_of(const replay_plan& plan, size_t op);

// Byte offset of event `event` (from 0), or the end of the data.
size_t trace_event_offset(const uint8_t* data, size_t size, uint64_t event);
