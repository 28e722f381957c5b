#include "bench/run.h"

#include <cstdio>

#include "allocator/zb_alloc.h"
#include "bench/workload.h"
#include "platform/counter.h"
#include "platform/system_malloc.h"

void* block_table[RECORD_COUNT];

int64_t phase_mixed(allocator_pair pair) {
    const int64_t start = platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        block_table[i] = pair.alloc(record_table[i].size);
        const int32_t victim = record_table[i].victim;
        if (victim != 0) pair.release(block_table[victim]);
    }
    const int64_t end = platform_counter_ticks();
    return end - start;
}

int64_t phase_final_release(allocator_pair pair) {
    const int64_t start = platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        if (record_table[i].released == 0) pair.release(block_table[i]);
    }
    const int64_t end = platform_counter_ticks();
    return end - start;
}

int64_t phase_allocate_all(allocator_pair pair) {
    const int64_t start = platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        block_table[i] = pair.alloc(record_table[i].size);
    const int64_t end = platform_counter_ticks();
    return end - start;
}

int64_t phase_release_all(allocator_pair pair) {
    const int64_t start = platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        pair.release(block_table[i]);
    const int64_t end = platform_counter_ticks();
    return end - start;
}

void print_phase(const char* label, int64_t ticks) {
    const auto shown = static_cast<int32_t>(static_cast<uint32_t>(ticks));
    std::printf("%s%16d\n", label, static_cast<int>(shown));
}

namespace {

constexpr allocator_pair PAIR_PLATFORM{platform_malloc, platform_free};
constexpr allocator_pair PAIR_ZB{zb_alloc, zb_free};

constexpr const char* LABEL_MIXED = " Mixed: ";
constexpr const char* LABEL_ALLOC = " Alloc: ";
constexpr const char* LABEL_FREE = " Free:  ";

void announce(const char* name) {
    std::printf("Function: %s - in progress ...\n", name);
}

// Both sides replay the same schedule, so zb_alloc pays for the very same
// releases that malloc did.
void ultra_random_pass() {
    generate_ultra_random();
    announce("windows malloc");
    print_phase(LABEL_MIXED, phase_mixed(PAIR_PLATFORM));
    print_phase(LABEL_FREE, phase_final_release(PAIR_PLATFORM));
    announce("zb_alloc");
    print_phase(LABEL_MIXED, phase_mixed(PAIR_ZB));
    print_phase(LABEL_FREE, phase_final_release(PAIR_ZB));
}

// The malloc side allocates everything then releases everything; the
// zb_alloc side replays the last Ultra-Random schedule with the new sizes.
void sequential_pass(void (*generate)()) {
    generate();
    announce("windows malloc");
    print_phase(LABEL_ALLOC, phase_allocate_all(PAIR_PLATFORM));
    print_phase(LABEL_FREE, phase_release_all(PAIR_PLATFORM));
    announce("zb_alloc");
    print_phase(LABEL_MIXED, phase_mixed(PAIR_ZB));
    print_phase(LABEL_FREE, phase_final_release(PAIR_ZB));
}

}  // namespace

void bench_run() {
    std::printf("Zolbin Functions - Test Field\n");
    for (int32_t pass = 2; pass > 0; --pass)
        ultra_random_pass();
    for (int32_t pass = 2; pass > 0; --pass)
        sequential_pass(generate_sequential);
    for (int32_t pass = 2; pass > 0; --pass)
        sequential_pass(generate_small_blocks);
    std::printf("Finished ... Press any key ...");
}
