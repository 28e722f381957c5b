// zolbin_replay --program's plan: the requests of the program's zb_alloc
// side, pass by pass. Every workload after the first depends on the draws
// the allocator made before it, so the sizes of each pass, summed as the
// program's generation lines sum them, match the program's report only if
// the plan was made as the program makes its requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "expected_report.h"
#include "replay/program_workload.h"

namespace {

// The generation lines of the program's report, in order.
std::vector<std::string> expected_generations() {
    std::vector<std::string> lines;
    for (const char* line : EXPECTED_REPORT)
        if (std::string(line).find(" - generating ... ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

TEST(program_workload, each_pass_draws_the_sizes_of_the_programs_report) {
    replay_plan plan{};
    const char* why = nullptr;
    ASSERT_TRUE(program_plan(&plan, &why)) << why;
    const std::vector<std::string> expected = expected_generations();
    ASSERT_EQ(expected.size(), 6u);

    // Each pass: its RECORD_COUNT allocations, interleaved with releases,
    // then the final releases.
    size_t pass = 0;
    int32_t in_pass = 0;
    size_stats stats = stats_start();
    uint64_t releases = 0;
    for (size_t i = 0; i < plan.op_count; ++i) {
        if (plan.kinds[i] == OP_FREE) {
            ++releases;
            continue;
        }
        ASSERT_EQ(plan.kinds[i], OP_MALLOC);
        stats_add(&stats, plan.sizes[i]);
        if (++in_pass < RECORD_COUNT) continue;
        ASSERT_LT(pass, expected.size());
        const std::string& line = expected[pass];
        const bool small = line.find("Small Blocks") != std::string::npos;
        char summary[128];
        if (small) {
            std::snprintf(summary, sizeof summary, " %dkb from %db to %db ... Ok!",
                          static_cast<int>(stats.total >> 10), static_cast<int>(stats.min),
                          static_cast<int>(stats.max));
        } else {
            std::snprintf(summary, sizeof summary, " %dmb from %db to %dkb ... Ok!",
                          static_cast<int>(stats.total >> 20), static_cast<int>(stats.min),
                          static_cast<int>(stats.max >> 10));
        }
        EXPECT_EQ(line.substr(line.find(" ... ") + 5), summary) << "pass " << pass + 1;
        ++pass;
        in_pass = 0;
        stats = stats_start();
    }
    EXPECT_EQ(pass, expected.size());
    EXPECT_EQ(releases, uint64_t{RECORD_COUNT} * expected.size());
}

}  // namespace
