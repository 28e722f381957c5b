// Steady churn at a given number of live blocks: N blocks are allocated,
// then every step gives back one block picked at random and allocates a new
// one of a random size in its place. This is how a long-running program
// uses an allocator, and it shows how the cost of one replacement grows with
// the number of chunks the pool holds.
//
// Sides: zb_alloc, the platform's malloc, and the per-class free list
// (microbench/floors.h) as the floor. The benchmark's own choices (which
// block, which size) come from its own generator, so every side sees the
// same stream; zb_alloc still draws from random_source as it always does.
// ns_per_replacement counts one release and one allocation.
//
// Every case runs in a process of its own, forked from a parent that runs
// none, so that no side starts from the heap that earlier cases left (glibc
// keeps its top, its bins and its mmap threshold). `--in_one_process` runs
// them all in this process, for a profiler that should see one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bench/run.h"
#include "microbench/floors.h"
#include "microbench/fresh_allocator.h"

namespace {

// splitmix64: the benchmark's choices, independent of random_source.
struct churn_random {
    uint64_t state;
};

inline uint64_t churn_next(churn_random* r) {
    uint64_t z = (r->state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Uniform in [0, n), n below 2^32.
inline uint32_t churn_below(churn_random* r, uint32_t n) {
    return static_cast<uint32_t>(((churn_next(r) >> 32) * n) >> 32);
}

enum size_mix : int64_t {
    MIX_SMALL = 0,   // 8 to 64 bytes, uniform
    MIX_MEDIUM = 1,  // 300 to 4000 bytes, uniform
    MIX_WIDE = 2,    // 1 to 65536 bytes, uniform in the logarithm
};

// A wide mix uniform in bytes would be almost all large blocks (and 32 GB
// live at a million of them); real programs ask for small blocks far more
// often than for large ones, which a uniform logarithm models.
inline uint32_t churn_size(churn_random* r, int64_t mix) {
    switch (mix) {
        case MIX_SMALL:
            return 8 + churn_below(r, 57);
        case MIX_MEDIUM:
            return 300 + churn_below(r, 3701);
        default: {
            const double u = static_cast<double>(churn_next(r) >> 11) * 0x1.0p-53;
            const auto size = static_cast<uint32_t>(std::exp2(u * 16.0));
            return size < 1 ? 1 : size > 65536 ? 65536 : size;
        }
    }
}

// The free list floor reserves its largest request for every block of a
// class; above this it would reserve more address space than the machine
// should be asked for.
constexpr double FLOOR_RESERVE_LIMIT = 16.0 * (1u << 30);

// One replacement: release a random live block, allocate a new one there.
template <typename alloc_fn, typename release_fn>
inline void churn_step(std::vector<void*>& live, churn_random* r, int64_t mix, alloc_fn alloc,
                       release_fn release) {
    const uint32_t i = churn_below(r, static_cast<uint32_t>(live.size()));
    release(live[i]);
    live[i] = alloc(churn_size(r, mix));
}

template <typename alloc_fn, typename release_fn>
void churn(benchmark::State& state, alloc_fn alloc, release_fn release) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const int64_t mix = state.range(1);
    churn_random r{0x5EED0000u + static_cast<uint64_t>(mix)};

    std::vector<void*> live(n);
    for (void*& block : live)
        block = alloc(churn_size(&r, mix));
    // Reach the steady state before timing: the fill leaves the blocks in
    // allocation order, which no long run keeps.
    const uint32_t warm = n < 200000 ? n : 200000;
    for (uint32_t k = 0; k < warm; ++k)
        churn_step(live, &r, mix, alloc, release);

    for (auto _ : state) {
        churn_step(live, &r, mix, alloc, release);
    }
    state.counters["ns_per_replacement"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (void* block : live)
        release(block);
}

void BM_churn_zb_alloc(benchmark::State& state) {
    fresh_allocator();
    churn(state, PAIR_ZB.alloc, PAIR_ZB.release);
    fresh_allocator();
}

void BM_churn_malloc(benchmark::State& state) {
    churn(state, PAIR_PLATFORM.alloc, PAIR_PLATFORM.release);
}

void BM_churn_free_list(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const int64_t mix = state.range(1);

    // Share of each class in the mix, from a sample of the same stream,
    // with room for the sampling error; every class keeps at least one.
    churn_random sample{0x5EED0000u + static_cast<uint64_t>(mix)};
    uint32_t hits[BENCH_CLASSES + 1] = {};
    constexpr uint32_t SAMPLES = 100000;
    for (uint32_t k = 0; k < SAMPLES; ++k)
        ++hits[zb::class_of<zb::default_config>(churn_size(&sample, mix))];
    uint32_t blocks[BENCH_CLASSES];
    double reserve = 0;
    for (int cls = 0; cls < BENCH_CLASSES; ++cls) {
        const double share = static_cast<double>(hits[cls]) / SAMPLES;
        blocks[cls] = hits[cls] == 0 ? 1 : static_cast<uint32_t>(n * share * 1.1) + 1024;
        reserve += static_cast<double>(blocks[cls]) * zb::default_config::CLASSES[cls].max_size;
    }
    if (reserve > FLOOR_RESERVE_LIMIT) {
        state.SkipWithError("the floor would reserve more than 16 GiB");
        return;
    }

    free_list_table table = free_list_create_classes(blocks);
    churn(
        state, [&table](uint32_t size) { return free_list_alloc(&table, size); },
        [&table](void* block) { free_list_free(&table, block); });
    free_list_destroy(&table);
}

// The cases, named as Google Benchmark names them, in the order they run.
std::vector<std::string> churn_register() {
    struct side {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const side sides[] = {{"BM_churn_zb_alloc", BM_churn_zb_alloc},
                          {"BM_churn_malloc", BM_churn_malloc},
                          {"BM_churn_free_list", BM_churn_free_list}};
    std::vector<std::string> names;
    for (const side& sd : sides) {
        for (int64_t mix : {MIX_SMALL, MIX_MEDIUM, MIX_WIDE}) {
            for (int64_t n : {1000, 10000, 100000, 1000000}) {
                benchmark::RegisterBenchmark(sd.name, sd.run)
                    ->ArgNames({"live", "mix"})
                    ->Args({n, mix})
                    ->UseRealTime();
                names.push_back(std::string(sd.name) + "/live:" + std::to_string(n) +
                                "/mix:" + std::to_string(mix) + "/real_time");
            }
        }
    }
    return names;
}

// Google Benchmark's own reading of --benchmark_filter: a regular
// expression searched for in the name, "all" or empty for every case, a
// leading '-' for the cases it does not find.
bool filter_takes(const std::string& filter, const std::string& name) {
    if (filter.empty() || filter == "all") return true;
    const bool negative = filter[0] == '-';
    const std::regex pattern(negative ? filter.substr(1) : filter, std::regex::extended);
    return std::regex_search(name, pattern) != negative;
}

// Only `name`, anchored: the regular expression's special characters in a
// case name are '/' (none) and ':' (none), so it is its own pattern.
std::string exactly(const std::string& name) {
    return "^" + name + "$";
}

}  // namespace

int main(int argc, char** argv) {
    bool one_process = false;
    bool out_file = false;
    int kept = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--in_one_process") == 0) {
            one_process = true;
        } else {
            out_file |= std::strncmp(argv[k], "--benchmark_out=", 16) == 0;
            argv[kept++] = argv[k];
        }
    }
    argc = kept;
    if (out_file && !one_process) {
        // Every process would write the file anew, leaving only the last case.
        std::fprintf(stderr,
                     "--benchmark_out: each case runs in a process of its own; use "
                     "--benchmark_format=json (one document per case) or --in_one_process\n");
        return 1;
    }
    const std::vector<std::string> names = churn_register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if defined(_WIN32)
    one_process = true;
#endif
    if (one_process) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
#if !defined(_WIN32)
    const std::string filter = benchmark::GetBenchmarkFilter();
    bool first = true;
    for (const std::string& name : names) {
        if (!filter_takes(filter, name)) continue;
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            // The machine's description once, before the first case.
            if (!first) std::freopen("/dev/null", "w", stderr);
            benchmark::RunSpecifiedBenchmarks(exactly(name));
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s: its process failed\n", name.c_str());
            return 1;
        }
        first = false;
    }
#endif
    benchmark::Shutdown();
    return 0;
}
