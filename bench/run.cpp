#include "bench/run.h"

#include <cstdio>

#include "bench/workload.h"
#include "platform/counter.h"

void* block_table[RECORD_COUNT];

int64_t phase_mixed(allocator_pair pair) {
    const int64_t start = zb::platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        block_table[i] = pair.alloc(record_table[i].size);
        const int32_t victim = record_table[i].victim;
        if (victim != 0) pair.release(block_table[victim]);
    }
    const int64_t end = zb::platform_counter_ticks();
    return end - start;
}

int64_t phase_final_release(allocator_pair pair) {
    const int64_t start = zb::platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        if (record_table[i].released == 0) pair.release(block_table[i]);
    }
    const int64_t end = zb::platform_counter_ticks();
    return end - start;
}

int64_t phase_allocate_all(allocator_pair pair) {
    const int64_t start = zb::platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        block_table[i] = pair.alloc(record_table[i].size);
    const int64_t end = zb::platform_counter_ticks();
    return end - start;
}

int64_t phase_release_all(allocator_pair pair) {
    const int64_t start = zb::platform_counter_ticks();
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        pair.release(block_table[i]);
    const int64_t end = zb::platform_counter_ticks();
    return end - start;
}

void print_phase(FILE* out, const char* label, int64_t ticks) {
    const auto shown = static_cast<int32_t>(static_cast<uint32_t>(ticks));
    std::fprintf(out, "%s%16d\n", label, static_cast<int>(shown));
}

namespace {

constexpr const char* LABEL_MIXED = " Mixed: ";
constexpr const char* LABEL_ALLOC = " Alloc: ";
constexpr const char* LABEL_FREE = " Free:  ";

// What one side runs in a pass: a first phase with its label, then the
// phase that gives back what is left.
struct side_phases {
    const char* first_label;
    int64_t (*first)(allocator_pair pair);
    int64_t (*second)(allocator_pair pair);
};

constexpr side_phases PHASES_INTERLEAVED{LABEL_MIXED, phase_mixed, phase_final_release};
constexpr side_phases PHASES_BULK{LABEL_ALLOC, phase_allocate_all, phase_release_all};

void run_side(FILE* out, const char* name, allocator_pair pair, side_phases phases) {
    std::fprintf(out, "Function: %s - in progress ...\n", name);
    print_phase(out, phases.first_label, phases.first(pair));
    print_phase(out, LABEL_FREE, phases.second(pair));
}

// The zb_alloc side always interleaves, replaying the last Ultra-Random
// schedule with the new sizes; the malloc side does so only for
// Ultra-Random and otherwise allocates everything, then releases everything.
void run_pass(FILE* out, void (*generate)(FILE* out), side_phases platform_side) {
    generate(out);
    run_side(out, "windows malloc", PAIR_PLATFORM, platform_side);
    run_side(out, "zb_alloc", PAIR_ZB, PHASES_INTERLEAVED);
}

}  // namespace

// clang-format off
const bench_pass BENCH_PASSES[BENCH_PASS_COUNT] = {
    {generate_ultra_random, false}, {generate_ultra_random, false},
    {generate_sequential, true},    {generate_sequential, true},
    {generate_small_blocks, true},  {generate_small_blocks, true},
};
// clang-format on

bool bench_run(FILE* out) {
    std::fputs("Zolbin Functions - Test Field\n", out);
    for (const bench_pass& pass : BENCH_PASSES)
        run_pass(out, pass.generate, pass.platform_bulk ? PHASES_BULK : PHASES_INTERLEAVED);
    std::fputs("Finished ... Press any key ...", out);
    // The error flag stays set from the first failed write.
    return std::fflush(out) == 0 && std::ferror(out) == 0;
}
