// The program's three tests as the program runs them, timing only the
// zb_alloc side's phases and counting the minor page faults they take:
// where the pool side's own time goes, without the report or the prompt.
// One line per test: its name, the ticks of both passes' phases, the
// faults. Each test is generated and run twice, as in the program, and the
// whole sequence RUNS times in this process (default 1, a fresh process
// like the program's). With --pool-only the platform malloc side is left
// out, so that a profile of this process shows the pool side alone; its
// first run then also pays the first touch of the driver's tables, which
// the malloc side takes in the program.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/run.h"
#include "bench/workload.h"

namespace {

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct test_case {
    const char* name;
    void (*generate)(FILE* out);
    bool interleaved;  // the malloc side's phases; the pool side always interleaves
};

constexpr test_case TESTS[] = {
    {"Ultra-Random", generate_ultra_random, true},
    {"Sequential", generate_sequential, false},
    {"Small Blocks", generate_small_blocks, false},
};

}  // namespace

int main(int argc, char** argv) {
    bool pool_only = false;
    long runs = 1;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--pool-only") == 0) {
            pool_only = true;
        } else if (runs = std::strtol(argv[i], &end, 10); *end != '\0' || runs < 1) {
            std::fprintf(stderr, "usage: %s [--pool-only] [RUNS]\n", argv[0]);
            return 2;
        }
    }
    FILE* discard = std::fopen("/dev/null", "w");
    if (discard == nullptr) return 1;
    for (long run = 0; run < runs; ++run) {
        for (const test_case& test : TESTS) {
            int64_t ticks = 0;
            long faults = 0;
            for (int pass = 0; pass < 2; ++pass) {
                test.generate(discard);
                if (!pool_only) {
                    if (test.interleaved) {
                        phase_mixed(PAIR_PLATFORM);
                        phase_final_release(PAIR_PLATFORM);
                    } else {
                        phase_allocate_all(PAIR_PLATFORM);
                        phase_release_all(PAIR_PLATFORM);
                    }
                }
                const long before = minor_faults();
                ticks += phase_mixed(PAIR_ZB);
                ticks += phase_final_release(PAIR_ZB);
                faults += minor_faults() - before;
            }
            std::printf("%s %lld %ld\n", test.name, static_cast<long long>(ticks), faults);
        }
    }
    std::fclose(discard);
    return 0;
}
