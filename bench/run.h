// The benchmark run: each workload driven through the platform's malloc/free
// and through zb_alloc/zb_free, every phase timed and reported.
#pragma once

#include <cstdint>
#include <cstdio>

#include "allocator/zb_alloc.h"
#include "bench/workload.h"
#include "platform/system_malloc.h"

// Entry i holds the block of record i in the current phase.
extern void* block_table[RECORD_COUNT];

// The allocator a phase drives. Results are never tested: a null is stored
// and later released like any other block.
struct allocator_pair {
    void* (*alloc)(uint32_t size);
    void (*release)(void* block);
};

// The two sides of every test.
inline constexpr allocator_pair PAIR_PLATFORM{zb::platform_malloc, zb::platform_free};
inline constexpr allocator_pair PAIR_ZB{zb_alloc, zb_free};

// Each runs one loop over all records and returns its elapsed counter ticks;
// nothing but the allocator calls and the table accesses lies between the
// two counter readings.
int64_t phase_mixed(allocator_pair pair);          // alloc i, then release its victim
int64_t phase_final_release(allocator_pair pair);  // release every block not yet released
int64_t phase_allocate_all(allocator_pair pair);
int64_t phase_release_all(allocator_pair pair);

// " Mixed: " and the like, then the low 32 bits of `ticks` as a signed
// number right-aligned in 16 characters, and a line break.
void print_phase(FILE* out, const char* label, int64_t ticks);

// The program's passes in order, two of each test: the workload each
// generates, and whether the platform side then allocates everything and
// releases everything (else it interleaves). The zb_alloc side always runs
// phase_mixed, then phase_final_release.
struct bench_pass {
    void (*generate)(FILE* out);
    bool platform_bulk;
};
inline constexpr int BENCH_PASS_COUNT = 6;
extern const bench_pass BENCH_PASSES[BENCH_PASS_COUNT];

// The whole report to `out`: banner, three tests of two passes, and the
// final prompt (without a line break). Does not wait for the key. Returns
// false when any part of the report could not be written.
bool bench_run(FILE* out);
