// The program's timed phases run again over recorded request streams. The
// streams are recorded once by running the program's own sequence (every
// generator, every malloc and zb_alloc phase, in order), because the draws
// zb_alloc makes shape every workload generated after it. Each case then
// re-runs one workload's two passes through the real phase loops and times
// exactly what the program times: the phase ticks (manual time).
//
// Sides: zb_alloc (mixed + final release over the last Ultra-Random
// schedule, as the program runs it), malloc in the program's shape (mixed +
// final for Ultra-Random, allocate-all + release-all otherwise), malloc in
// the zb_alloc side's shape, and the two floors on the zb_alloc side's shape:
// a per-class free list and a bump pointer (its releases do nothing). The
// floors serve nothing above the largest class; the pool sends those to the
// heap. ns_per_request counts a request's allocation and its release.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "allocator/zb_alloc.h"
#include "bench/run.h"
#include "bench/workload.h"
#include "expected_report.h"
#include "microbench/floors.h"
#include "microbench/fresh_allocator.h"
#include "platform/system_malloc.h"

namespace {

enum workload_id { WORKLOAD_ULTRA_RANDOM = 0, WORKLOAD_SEQUENTIAL = 1, WORKLOAD_SMALL_BLOCKS = 2 };
constexpr int PASSES = 2;

using record_stream = std::vector<test_record>;

// The recording run's generation lines, kept in a temporary file rather than
// printed: a JSON report may be on stdout.
std::string recorded_lines;

// Six passes in the program's order: two of each workload.
const std::vector<record_stream>& streams() {
    static const std::vector<record_stream> recorded = [] {
        std::vector<record_stream> passes;
        FILE* lines = std::tmpfile();
        if (lines == nullptr) return passes;
        fresh_allocator();
        void (*const generators[])(FILE*) = {generate_ultra_random, generate_sequential,
                                             generate_small_blocks};
        for (int w = 0; w < 3; ++w) {
            for (int pass = 0; pass < PASSES; ++pass) {
                generators[w](lines);
                passes.emplace_back(record_table, record_table + RECORD_COUNT);
                if (w == WORKLOAD_ULTRA_RANDOM) {
                    phase_mixed(PAIR_PLATFORM);
                    phase_final_release(PAIR_PLATFORM);
                } else {
                    phase_allocate_all(PAIR_PLATFORM);
                    phase_release_all(PAIR_PLATFORM);
                }
                phase_mixed(PAIR_ZB);
                phase_final_release(PAIR_ZB);
            }
        }
        fresh_allocator();
        std::rewind(lines);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, lines)) > 0;)
            recorded_lines.append(buffer, got);
        std::fclose(lines);
        return passes;
    }();
    return recorded;
}

// The recording run printed the program's generation lines, or the streams
// are not the program's.
bool streams_are_the_programs() {
    std::string expected;
    for (const char* line : EXPECTED_REPORT) {
        if (std::strstr(line, " - generating ... ") != nullptr) expected.append(line).append("\n");
    }
    return streams().size() == 3 * PASSES && recorded_lines == expected;
}

enum phase_shape { SHAPE_MIXED, SHAPE_ALL };

// Runs one workload's passes through `pair`; returns the phase ticks.
int64_t rerun(workload_id w, phase_shape shape, allocator_pair pair) {
    int64_t ticks = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        const record_stream& s = streams()[w * PASSES + pass];
        std::memcpy(record_table, s.data(), sizeof record_table);
        if (shape == SHAPE_MIXED) {
            ticks += phase_mixed(pair);
            ticks += phase_final_release(pair);
        } else {
            ticks += phase_allocate_all(pair);
            ticks += phase_release_all(pair);
        }
    }
    return ticks;
}

void run_phases(benchmark::State& state, workload_id w, phase_shape shape, allocator_pair pair) {
    if (!streams_are_the_programs()) {
        state.SkipWithError("the recorded streams differ from the program's");
        return;
    }
    rerun(w, shape, pair);  // warm: chunks of the keeping classes exist, as in later passes
    int64_t ticks = 0;
    int64_t requests = 0;
    for (auto _ : state) {
        const int64_t t = rerun(w, shape, pair);
        state.SetIterationTime(static_cast<double>(t) * 1e-9);
        ticks += t;
        requests += int64_t{PASSES} * RECORD_COUNT;
    }
    state.counters["ns_per_request"] = static_cast<double>(ticks) / static_cast<double>(requests);
}

phase_shape platform_shape(workload_id w) {
    return w == WORKLOAD_ULTRA_RANDOM ? SHAPE_MIXED : SHAPE_ALL;
}

void BM_phases_zb_alloc(benchmark::State& state, workload_id w) {
    fresh_allocator();
    run_phases(state, w, SHAPE_MIXED, PAIR_ZB);
    fresh_allocator();
}

void BM_phases_malloc(benchmark::State& state, workload_id w) {
    run_phases(state, w, platform_shape(w), PAIR_PLATFORM);
}

// malloc on the zb_alloc side's schedule, for a like-for-like reading.
void BM_phases_malloc_mixed(benchmark::State& state, workload_id w) {
    run_phases(state, w, SHAPE_MIXED, PAIR_PLATFORM);
}

// The floors take plain functions, as the phases do.
free_list_table phase_free_list;
bump_arena phase_bump;

void* free_list_alloc_fn(uint32_t size) {
    return free_list_alloc(&phase_free_list, size);
}
void free_list_free_fn(void* block) {
    free_list_free(&phase_free_list, block);
}
void* bump_alloc_fn(uint32_t size) {
    return bump_alloc(&phase_bump, size);
}
void bump_free_fn(void*) {}

void BM_phases_free_list(benchmark::State& state, workload_id w) {
    // Enough blocks per class for every request of the busiest pass.
    uint32_t blocks[BENCH_CLASSES] = {};
    for (int pass = 0; pass < PASSES; ++pass) {
        uint32_t classes[BENCH_CLASSES] = {};
        for (const test_record& r : streams()[w * PASSES + pass]) {
            const int cls = zb::class_of<zb::default_config>(r.size);
            if (cls < BENCH_CLASSES) ++classes[cls];
        }
        for (int cls = 0; cls < BENCH_CLASSES; ++cls)
            blocks[cls] = classes[cls] > blocks[cls] ? classes[cls] : blocks[cls];
    }
    phase_free_list = free_list_create_classes(blocks);
    run_phases(state, w, SHAPE_MIXED, {free_list_alloc_fn, free_list_free_fn});
    free_list_destroy(&phase_free_list);
}

void BM_phases_bump(benchmark::State& state, workload_id w) {
    phase_bump = bump_create(size_t{64} << 20);
    run_phases(state, w, SHAPE_MIXED, {bump_alloc_fn, bump_free_fn});
    bump_destroy(&phase_bump);
}

#define ZB_PHASE_SIDES(side)                                     \
    BENCHMARK_CAPTURE(side, ultra_random, WORKLOAD_ULTRA_RANDOM) \
        ->UseManualTime()                                        \
        ->Unit(benchmark::kMicrosecond);                         \
    BENCHMARK_CAPTURE(side, sequential, WORKLOAD_SEQUENTIAL)     \
        ->UseManualTime()                                        \
        ->Unit(benchmark::kMicrosecond);                         \
    BENCHMARK_CAPTURE(side, small_blocks, WORKLOAD_SMALL_BLOCKS) \
        ->UseManualTime()                                        \
        ->Unit(benchmark::kMicrosecond)

ZB_PHASE_SIDES(BM_phases_zb_alloc);
ZB_PHASE_SIDES(BM_phases_malloc);
ZB_PHASE_SIDES(BM_phases_free_list);
ZB_PHASE_SIDES(BM_phases_bump);
BENCHMARK_CAPTURE(BM_phases_malloc_mixed, sequential, WORKLOAD_SEQUENTIAL)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_phases_malloc_mixed, small_blocks, WORKLOAD_SMALL_BLOCKS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
