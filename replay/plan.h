// A trace checked from end to end and turned into the requests a replay
// makes: recorded addresses become dense block numbers, so the timed loops
// index an array instead of searching a map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trace/trace_format.h"

// Allocation ops share the trace's kind numbers: TRACE_MALLOC, TRACE_CALLOC,
// TRACE_POSIX_MEMALIGN, TRACE_ALIGNED_ALLOC, TRACE_MEMALIGN, TRACE_VALLOC.
// TRACE_REALLOC moves old_block to block (old_block NO_BLOCK: realloc of
// null); TRACE_FREE releases block.
inline constexpr uint8_t OP_FREE_NULL = 9;         // free(NULL)
inline constexpr uint8_t OP_REALLOC_RELEASE = 10;  // realloc(p, 0) that released p
inline constexpr uint32_t NO_BLOCK = UINT32_MAX;

struct replay_op {
    uint8_t kind;
    uint32_t block;
    uint32_t old_block;
    uint32_t size;
    uint32_t alignment;  // the aligned kinds; valloc's is the page size
    uint32_t record;     // the request's number in the trace, from 0
};

struct replay_plan {
    trace_header header;
    std::vector<replay_op> ops;
    uint32_t block_slots;  // most blocks live at once: the block table's size
    uint64_t records;
    uint64_t by_kind[TRACE_KIND_LAST + 1];  // records of each kind
    uint64_t failed;                        // calls that failed in the program; not replayed
    uint64_t zero_size;                     // requests of 0 bytes
    uint64_t aligned;                       // requests that asked for an alignment
    uint64_t peak_live_bytes;
    uint32_t threads;
};

struct plan_error {
    size_t offset;  // where the header or record at fault begins
    const char* what;
};

// False, with `error` set, for a trace that cannot be replayed: the reader's
// errors, a release of a block that is not live, an allocation at an
// address already live, or a request the replay must serve that is larger
// than 4294967295 bytes or more aligned than 2^31 (failed calls are counted
// and skipped, whatever their size).
bool plan_trace(const uint8_t* data, size_t size, replay_plan* plan, plan_error* error);

// Byte offset of record `record` (from 0), or the end of the data.
size_t trace_record_offset(const uint8_t* data, size_t size, uint64_t record);
