// The three synthetic workloads: request sizes, and for Ultra-Random a
// schedule of early releases. Every value comes from random_source, which
// the allocator draws from too, so the order and number of draws is fixed.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int32_t RECORD_COUNT = 10000;

struct test_record {
    int32_t victim;    // earlier record released right after this one is allocated; 0: none
    int32_t released;  // 1: some later record names this one as its victim
    uint32_t size;     // request size in bytes
};

// Rewritten by every generation; victim and released only by Ultra-Random.
extern test_record record_table[RECORD_COUNT];

// What a generation reports of the sizes it drew. min starts at 100, not at
// the largest value, so a workload of large sizes still reports 100.
struct size_stats {
    uint32_t min;
    uint32_t max;
    uint32_t total;  // wraps modulo 2^32
};
size_stats stats_start();
void stats_add(size_stats* stats, uint32_t size);

// The mixed size distribution, 1 byte to 1 MiB: exactly two draws.
uint32_t draw_size();

// Each fills all records in order and writes its header and summary line
// to `out`, the header before the first draw.
void generate_ultra_random(FILE* out);
void generate_sequential(FILE* out);
void generate_small_blocks(FILE* out);
