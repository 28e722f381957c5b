// The Linux heap against the model of what it promises
// (tests/support/heap_model.h), over long random runs: under an
// address-space budget of its pages, and in a child under a real
// RLIMIT_AS.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/heap_model.h"

namespace {

std::vector<uint8_t> random_ops(uint32_t seed, size_t bytes) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> ops(bytes);
    for (uint8_t& b : ops)
        b = static_cast<uint8_t>(gen());
    return ops;
}

// Every kind of operation happens many times over the runs, or the runs
// prove little.
bool reached_every_path(const heap_model_tally& t) {
    return t.blocks > 1000 && t.refusals > 10 && t.releases > 1000 && t.bad_releases > 100 &&
           t.residence_checks > 10 && t.purges > 10;
}

TEST(heap_model, random_runs_keep_every_promise) {
    heap_model_tally tally{};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        const std::vector<uint8_t> ops = random_ops(seed, 3000);
        const char* fault = heap_model_run(ops.data(), ops.size(), LIMIT_BUDGET, &tally);
        ASSERT_STREQ(fault, nullptr) << "seed " << seed;
    }
    EXPECT_TRUE(reached_every_path(tally))
        << tally.blocks << " blocks, " << tally.refusals << " refusals, " << tally.releases
        << " releases, " << tally.bad_releases << " bad releases, " << tally.residence_checks
        << " residence checks, " << tally.purges << " purges";
}

// Under a real address-space limit a refusal is judged by a mapping of the
// request's size tried just after it.
TEST(heap_model, random_runs_under_an_address_space_limit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // The model takes all its memory before the limit (malloc may have
        // none under it).
        std::vector<std::vector<uint8_t>> runs;
        for (uint32_t seed = 100; seed < 110; ++seed)
            runs.push_back(random_ops(seed, 3000));
        unsigned long vm_pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &vm_pages) != 1) std::_Exit(10);
        std::fclose(statm);
        const uint64_t vm = uint64_t{vm_pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{vm + (24u << 20), vm + (24u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(11);
        heap_model_tally tally{};
        for (size_t k = 0; k < runs.size(); ++k) {
            const std::vector<uint8_t>& ops = runs[k];
            if (const char* fault = heap_model_run(ops.data(), ops.size(), LIMIT_SYSTEM, &tally)) {
                std::fprintf(stderr, "run %zu: %s\n", k, fault);
                std::_Exit(12);
            }
        }
        if (!reached_every_path(tally)) {
            std::fprintf(stderr, "%llu blocks, %llu refusals, %llu residence checks, %llu purges\n",
                         static_cast<unsigned long long>(tally.blocks),
                         static_cast<unsigned long long>(tally.refusals),
                         static_cast<unsigned long long>(tally.residence_checks),
                         static_cast<unsigned long long>(tally.purges));
            std::_Exit(13);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
