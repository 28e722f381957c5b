// Drives the real allocator and the reference model with the same calls and
// compares them after each one. Shared by the model test and the fuzzer.
// Every operation returns null when both agree and every check holds, else
// a description of the first difference.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/allocator_state.h"
#include "tests/support/reference_model.h"

struct live_block {
    uint8_t* address;
    uint32_t size;
    int row;  // -1: from the process heap
    int chunk;
    int32_t first;
    uint32_t tag;  // seeds the pattern written into the block
};

enum bad_release_kind {
    BAD_NULL,          // null
    BAD_TWICE,         // a block given back before, its chunk still alive
    BAD_INSIDE,        // a later slot of a live block
    BAD_OFF_BOUNDARY,  // a live block's address plus 1 .. slot_size - 1
    BAD_ANYWHERE,      // any byte of a live chunk's slot area where no block starts
    BAD_BOOKKEEPING,   // any byte of a live chunk's header or status map
    BAD_STALE,         // a block whose chunk has gone back to the heap
    BAD_KINDS
};

struct model_harness {
    allocator_view view = view_of<>();  // the configuration under test
    reference_model model;
    std::unordered_map<const zb_chunk*, int> ordinal_of;
    std::vector<live_block> live;
    std::vector<live_block> released;  // for gives-back-twice, newest last
    std::vector<live_block> stale;     // last blocks of chunks that went back, newest last
    uint32_t next_tag = 1;
    int full_check_every = 1;    // operations between whole-map comparisons
    bool check_touched = false;  // the invariant checker on the chunk of every operation
    int operations = 0;
    std::string fault;
    std::vector<const zb_chunk*> scratch;  // reused by every comparison
    std::vector<size_t> known_in_row;      // chunks per row at the last full walk
    uint64_t bad_tried[BAD_KINDS] = {};    // bad releases made, by kind, since harness_start
};

// Empties the allocator of `view` and a model of its classes;
// `heap_fail_above` applies to both heaps for the whole run. The program's
// configuration is modelled from the model's own copy of its classes.
void harness_start(model_harness& h, uint32_t heap_fail_above,
                   const allocator_view& view = view_of<>());

const char* harness_alloc(model_harness& h, uint32_t size);
const char* harness_release(model_harness& h, size_t live_index);
const char* harness_bad_release(model_harness& h, bad_release_kind kind, uint32_t pick,
                                uint32_t detail);
// The next `count` heap requests of both fail.
const char* harness_fail_next(model_harness& h, int count);
// The whole comparison and the invariant checker, without an operation.
const char* harness_check(model_harness& h);
// Checks every live pattern, gives every block back and empties the allocator.
const char* harness_finish(model_harness& h);
