// Replays a plan through one side in a process of its own, so that neither
// side's heap state reaches the other's figures.
#pragma once

#include <cstdint>

#include "replay/plan.h"

enum side_kind : uint8_t {
    SIDE_MALLOC = 0,  // the platform's malloc family, as recorded
    SIDE_POOL = 1,    // zb_alloc / zb_free
};

struct footprint_pass;  // replay/footprint.h

struct replay_options {
    bool check;  // patterns on every block, the pool's invariants and accounting every check_every
                 // requests
    uint64_t check_every;
    bool measure_held;  // pool side: peak of the chunks and large blocks it holds
    bool progress;      // a progress line on standard error
    const char* label;  // names the trace in the progress line
    // Memory samples of an untimed pass, taken between requests; null: none.
    footprint_pass* footprint;
};

inline constexpr uint64_t NO_OP = UINT64_MAX;

struct side_result {
    bool ok;
    int64_t ticks;             // the replay loop alone, in counter ticks (nanoseconds)
    uint64_t peak_rss_bytes;   // growth of the resident set over the replay
    uint64_t peak_held_bytes;  // pool side with measure_held: chunks plus large blocks
    uint64_t misaligned;       // aligned requests whose block missed the alignment
    uint64_t fault_op;         // when !ok: the op at fault, or NO_OP
    bool tool_out_of_memory;   // when !ok: the replay's own memory, not the side's, ran out
    char fault[240];           // when !ok: what went wrong
};

// Forks, replays every op of `plan` through `side` in the child, and
// returns what the child measured; a child that dies is reported as a
// fault at the op it had reached, as far as known. Inherited blocks are
// made before the timed loop.
side_result replay_side(side_kind side, const replay_plan& plan, const replay_options& options);

const char* side_name(side_kind side);

// The replay's own tables in whole pages of their own (never the heap the
// sides fork from): `bytes` rounded up to pages in *mapped, or null.
void* replay_pages(size_t bytes, size_t* mapped);

// How the zb_alloc side serves calloc, for the table's notes.
extern const char* const POOL_CALLOC_EMULATION;
