// Micro-benchmarks of the slot pool's hot path: one allocate/release pair in
// a class's only chunk, empty and filled to half and to nine tenths, next to
// the two floors. Run with --benchmark_format=json or --benchmark_out=FILE
// --benchmark_out_format=json for machine-readable results.
#include <benchmark/benchmark.h>

#include <vector>

#include "allocator/testing.h"
#include "allocator/zb_alloc.h"
#include "microbench/floors.h"
#include "microbench/fresh_allocator.h"

namespace {

// One request size per class, the smallest run of each, and a two-slot run
// in the class of 8-byte slots (the one- and two-slot paths differ).
void pool_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "fill%"});
    for (int64_t size : {4, 8, 16, 300, 5000, 70000}) {
        for (int64_t fill : {0, 50, 90})
            b->Args({size, fill});
    }
}

void floor_sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("size");
    for (int64_t size : {4, 8, 16, 300, 5000, 70000})
        b->Arg(size);
}

void BM_pool_pair(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const auto fill = static_cast<uint32_t>(state.range(1));
    fresh_allocator();

    // Fill the class's first chunk with blocks of the same size until it
    // refuses one, then give back blocks in a scrambled order until the share
    // of taken slots is down to `fill`. The holes are scattered as in a long
    // run, and every fill is reachable despite fragmentation.
    const int cls = zb::class_of<zb::default_config>(size);  // every size here has a class
    zb::zb_pool& pool = zb::pool_table<zb::default_config>[cls];
    const uint64_t total = zb::default_config::CLASSES[cls].area_bytes;
    const auto taken = [&] { return total - pool.current->free_bytes; };
    std::vector<void*> filler;
    zb_free(zb_alloc(size));  // the chunk exists from here on
    zb::zb_chunk* const first = pool.current;
    while (fill > 0 && pool.current->free_bytes >= size) {
        void* block = zb_alloc(size);
        if (pool.current != first) {  // placed in a second chunk: refused
            zb::zb_chunk* second = pool.current;
            zb_free(block);
            // A class that keeps empty chunks still has it; drop it here
            // (current moves back to the first).
            if (first->next != nullptr)
                zb::chunk_give_back_for_tests<zb::default_config>(cls, second);
            break;
        }
        filler.push_back(block);
    }
    uint32_t scramble = 12345;
    while (!filler.empty() && taken() * 100 > total * fill) {
        scramble = scramble * 1103515245u + 12345u;
        const size_t i = (scramble >> 8) % filler.size();
        zb_free(filler[i]);
        filler[i] = filler.back();
        filler.pop_back();
    }
    if (pool.current != first || first->next != nullptr) {
        state.SkipWithError("the class holds more than its first chunk");
    }

    for (auto _ : state) {
        void* block = zb_alloc(size);
        benchmark::DoNotOptimize(block);
        zb_free(block);
    }
    state.counters["taken%"] =
        static_cast<double>(total - pool.current->free_bytes) * 100.0 / static_cast<double>(total);
    for (void* block : filler)
        zb_free(block);
    fresh_allocator();
}
BENCHMARK(BM_pool_pair)->Apply(pool_sizes);

void BM_free_list_pair(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    free_list_table table = free_list_create(64);
    for (auto _ : state) {
        void* block = free_list_alloc(&table, size);
        benchmark::DoNotOptimize(block);
        free_list_free(&table, block);
    }
    free_list_destroy(&table);
}
BENCHMARK(BM_free_list_pair)->Apply(floor_sizes);

void BM_bump_alloc(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    bump_arena arena = bump_create(size_t{64} << 20);
    for (auto _ : state) {
        void* block = bump_alloc(&arena, size);
        benchmark::DoNotOptimize(block);
    }
    bump_destroy(&arena);
}
BENCHMARK(BM_bump_alloc)->Apply(floor_sizes);

}  // namespace

BENCHMARK_MAIN();
