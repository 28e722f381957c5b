// The loop that replays a plan through a side, in the side's process.
#pragma once

#include <cstdint>

#include "replay/ledger.h"
#include "replay/plan.h"
#include "replay/side.h"

// A pass that watches an untimed replay from the child, as the memory
// passes do: `begin` before the first op, `step` after op `index` (from 0)
// with the ledger of the live blocks as it then stands.
struct replay_observer {
    void* context;
    uint32_t* sizes;  // the ledger's table, one entry a block; null: the child maps one
    void (*begin)(void* context, side_kind side, const class_ledger& ledger);
    void (*step)(void* context, uint64_t index, const class_ledger& ledger);
};

struct replay_options {
    bool check;  // patterns on every block, the pool's invariants and accounting every check_every
                 // requests
    uint64_t check_every;
    bool measure_held;                // pool side: peak of the chunks and large blocks it holds
    bool progress;                    // a progress line on standard error
    const char* label;                // names the trace in the progress line
    const replay_observer* observer;  // null: none
    bool latency = false;             // every request timed on its own (replay/latency.h)
    bool count_work = false;          // the pool side through the counting build (replay/work.h)
};

inline constexpr uint64_t NO_OP = UINT64_MAX;

struct side_result {
    bool ok;
    int64_t ticks;             // the replay loop alone, in counter ticks (nanoseconds)
    uint64_t peak_rss_bytes;   // growth of the resident set over the replay
    uint64_t peak_held_bytes;  // pool side with measure_held: chunks plus large blocks
    uint64_t minor_faults;     // page faults of the timed loop alone, without I/O
    uint64_t major_faults;     // and those that waited on I/O
    uint64_t misaligned;       // aligned requests whose block missed the alignment
    uint64_t fault_op;         // when !ok: the op at fault, or NO_OP
    bool tool_out_of_memory;   // when !ok: the replay's own memory, not the side's, ran out
    char fault[240];           // when !ok: what went wrong
};

// The replay's own tables in whole pages of their own (never the heap the
// sides fork from): `bytes` rounded up to pages in *mapped, or null.
void* replay_pages(size_t bytes, size_t* mapped);

// Replays every op of `plan` through `side` into `result`, keeping the op
// it has reached in `reached` under --check.
void replay_in_child(side_kind side, const replay_plan& plan, const replay_options& options,
                     side_result* result, volatile uint64_t* reached);
