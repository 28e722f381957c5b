// The generators against an independent replay of their draw order: one
// draw too many or too few anywhere shows up as a wrong record or count.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bench/workload.h"
#include "common/random_source.h"
#include "tests/support/allocator_state.h"

namespace {

// The generator's own arithmetic, kept apart from zb::random_source.
struct replay {
    uint32_t state;
    int32_t draw() {
        state = zb::random_step(state);
        return zb::random_value(state);
    }
};

uint32_t expected_size(int32_t r, uint32_t n) {
    if (r == 7) return (n % 120 + 9) * 8192;
    if (r == 10 || r == 11) return (n % 120 + 9) * 512;
    if (r == 13) return (n % 120 + 9) * 4096;
    if (r >= 17 && r <= 19) return n % 30 * 4 + 12;
    if (r >= 20 && r <= 22) return (n % 60 + 5) * 64;
    return n % 7 + 1;
}

uint32_t replay_draw_size(replay* rng) {
    const int32_t r = rng->draw() % 30;
    return expected_size(r, static_cast<uint32_t>(rng->draw()));
}

std::string generate(void (*generator)()) {
    testing::internal::CaptureStdout();
    generator();
    return testing::internal::GetCapturedStdout();
}

const uint32_t SEEDS[] = {1u, 0u, 0xFFFFFFFFu, 0x9E3779B9u, 424242u};

class workload_test : public testing::Test {
protected:
    void SetUp() override {
        // Leftovers that a generation must overwrite, or keep.
        for (test_record& record : record_table)
            record = {77, 1, 5};
    }
};

TEST_F(workload_test, ultra_random_draws_three_per_record_and_one_more_for_each_victim_draw) {
    for (const uint32_t seed : SEEDS) {
        SCOPED_TRACE(seed);
        zb::random_source = seed;
        generate(generate_ultra_random);

        replay rng{seed};
        int draws = 0;
        int mismatches = 0;
        std::set<int32_t> named;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const uint32_t size = replay_draw_size(&rng);
            int32_t victim = 0;
            draws += 3;
            if (rng.draw() % 3 == 0 && i != 0) {
                ++draws;
                const int32_t e = rng.draw() % i;
                if (e != 0 && named.insert(e).second) victim = e;
            }
            const test_record& got = record_table[i];
            if (got.size != size || got.victim != victim) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(rng.state, zb::random_source);
        EXPECT_EQ(draws_since(seed, 50000), draws);
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            EXPECT_EQ(record_table[i].released, named.count(i) == 1 ? 1 : 0) << "record " << i;
        }
    }
}

TEST_F(workload_test, every_victim_is_earlier_and_named_once_and_record_0_never) {
    for (const uint32_t seed : SEEDS) {
        SCOPED_TRACE(seed);
        zb::random_source = seed;
        generate(generate_ultra_random);

        std::set<int32_t> named;
        int victims = 0;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const int32_t v = record_table[i].victim;
            if (v == 0) continue;
            ++victims;
            EXPECT_GT(v, 0);
            EXPECT_LT(v, i);
            EXPECT_TRUE(named.insert(v).second) << "record " << v << " named twice";
            EXPECT_EQ(record_table[v].released, 1);
        }
        EXPECT_EQ(record_table[0].victim, 0);
        EXPECT_EQ(record_table[0].released, 0);
        EXPECT_GT(victims, 1000);  // about a third of the records draw a victim
    }
}

TEST_F(workload_test, sequential_and_small_blocks_rewrite_sizes_only) {
    struct generation {
        const char* name;
        void (*generator)();
        int draws_per_record;
        uint32_t lowest;
        uint32_t highest;
    };
    const generation cases[] = {
        {"sequential", generate_sequential, 2, 1, 128u << 13},
        {"small blocks", generate_small_blocks, 1, 1, 16},
    };
    for (const generation& g : cases) {
        SCOPED_TRACE(g.name);
        zb::random_source = zb::RANDOM_START;
        generate(generate_ultra_random);
        test_record schedule[RECORD_COUNT];
        std::copy(std::begin(record_table), std::end(record_table), schedule);

        const uint32_t before = zb::random_source;
        generate(g.generator);
        EXPECT_EQ(draws_since(before, 50000), g.draws_per_record * RECORD_COUNT);

        replay rng{before};
        int mismatches = 0;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const test_record& got = record_table[i];
            const uint32_t size = g.draws_per_record == 2
                                      ? replay_draw_size(&rng)
                                      : static_cast<uint32_t>(rng.draw() % 16 + 1);
            if (got.size != size || got.size < g.lowest || got.size > g.highest) ++mismatches;
            if (got.victim != schedule[i].victim || got.released != schedule[i].released) {
                ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(workload_test, draw_size_costs_two_draws_and_reaches_every_formula) {
    // For each r, a state whose next draw picks it; the second draw gives n.
    for (int32_t r = 0; r < 30; ++r) {
        SCOPED_TRACE(r);
        uint32_t seed = 0;
        while (replay{seed}.draw() % 30 != r)
            ++seed;
        replay rng{seed};
        rng.draw();
        const auto n = static_cast<uint32_t>(rng.draw());

        zb::random_source = seed;
        EXPECT_EQ(draw_size(), expected_size(r, n));
        EXPECT_EQ(draws_since(seed), 2);
    }
}

TEST_F(workload_test, draw_size_goes_past_the_largest_class_and_stays_within_a_mebibyte) {
    zb::random_source = zb::RANDOM_START;
    uint32_t largest = 0;
    int oversize = 0;
    for (int k = 0; k < 100000; ++k) {
        const uint32_t size = draw_size();
        ASSERT_GE(size, 1u);
        ASSERT_LE(size, 1u << 20);
        if (size > 524288) ++oversize;
        largest = std::max(largest, size);
    }
    EXPECT_EQ(largest, 1u << 20);
    EXPECT_GT(oversize, 0);
}

TEST(summary, min_starts_at_100_and_total_wraps) {
    size_stats stats = stats_start();
    for (const uint32_t size : {100u, 4096u, 1u << 20, 0xFFFFFFF0u, 0x80u})
        stats_add(&stats, size);
    EXPECT_EQ(stats.min, 100u);  // nothing drawn was smaller than the start
    EXPECT_EQ(stats.max, 0xFFFFFFF0u);
    EXPECT_EQ(stats.total, 100u + 4096u + (1u << 20) + 0x70u);  // wrapped once

    size_stats small = stats_start();
    stats_add(&small, 99);
    stats_add(&small, 7);
    EXPECT_EQ(small.min, 7u);
    EXPECT_EQ(small.max, 99u);
}

TEST(summary, first_generations_from_the_initial_state) {
    // Without allocator draws in between, so only the first matches the
    // report of a whole run.
    zb::random_source = zb::RANDOM_START;
    EXPECT_EQ(generate(generate_ultra_random),
              "Ultra-Random Test - generating ...  289mb from 1b to 1024kb ... Ok!\n");
    zb::random_source = zb::RANDOM_START;
    const std::string small = generate(generate_small_blocks);
    EXPECT_TRUE(small.starts_with("Small Blocks Test - generating ...  ")) << small;
    EXPECT_TRUE(small.ends_with("kb from 1b to 16b ... Ok!\n")) << small;
}

}  // namespace
