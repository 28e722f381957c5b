// The generators against an independent copy of their draw order: one
// draw too many or too few anywhere shows up as a wrong record or count.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bench/workload.h"
#include "common/random_source.h"
#include "tests/support/allocator_state.h"
#include "tests/support/oracles.h"
#include "tests/support/report_check.h"

namespace {

// draw_size's records are compared with what draw_size itself returns for
// the same state; the formulas are pinned by the literal table below.
uint32_t witness_draw_size(oracle::draws* rng) {
    // The state is taken before the two draws below, which move the copy past what draw_size is
    // about to consume from the same seed.
    const uint32_t seed = rng->state;
    rng->next();
    rng->next();
    // The global state is put back afterwards, because the tests compare it with the copy's state
    // once all records are checked.
    const uint32_t kept = zb::random_source;
    zb::random_source = seed;
    const uint32_t size = draw_size();
    zb::random_source = kept;
    return size;
}

std::string generate(void (*generator)(FILE* out)) {
    return output_of(generator);
}

const uint32_t SEEDS[] = {1u, 0u, 0xFFFFFFFFu, 0x9E3779B9u, 424242u};

class workload_test : public testing::Test {
protected:
    // None of the values is 0, so a victim or released field that ultra random failed to reset
    // would differ from the 0 expected of a record that names nobody or is never named.
    void SetUp() override {
        // Leftovers that a generation must overwrite, or keep.
        for (test_record& record : record_table)
            record = {77, 1, 5};
    }
};

// The three are two draws for the size and one that decides whether the record looks for a victim.
// The fourth picks the victim.
TEST_F(workload_test, ultra_random_draws_three_per_record_and_one_more_for_each_victim_draw) {
    for (const uint32_t seed : SEEDS) {
        SCOPED_TRACE(seed);
        zb::random_source = seed;
        generate(generate_ultra_random);

        // Replays the generator's draws from the same seed on a state of its own, after the
        // generator has finished.
        oracle::draws rng{seed};
        int draws = 0;
        int mismatches = 0;
        std::set<int32_t> named;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const uint32_t size = witness_draw_size(&rng);
            int32_t victim = 0;
            draws += 3;
            // The draw stands before the test of i so that record 0 spends it too. With the
            // operands swapped, the copy would be one draw behind from record 1 on.
            if (rng.next() % 3 == 0 && i != 0) {
                ++draws;
                // The remainder is 0 to i - 1, so a victim is an earlier record. Drawing 0, or a
                // record already named, gives no victim, but the draw is spent all the same.
                const int32_t e = rng.next() % i;
                if (e != 0 && named.insert(e).second) victim = e;
            }
            const test_record& got = record_table[i];
            // Counted instead of expected one by one: a single draw out of step puts the later
            // records out of step too, and would print a failure for a great many of them.
            if (got.size != size || got.victim != victim) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0);
        // Equal states also rule out an extra draw after the last record, which no record would
        // show.
        EXPECT_EQ(rng.state, zb::random_source);
        EXPECT_EQ(draws_since(seed, 50000), draws);
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            EXPECT_EQ(record_table[i].released, named.count(i) == 1 ? 1 : 0) << "record " << i;
        }
    }
}

// Checks the table against its own rules, without the copied draw order, so it still holds if the
// order of the draws is changed on purpose.
TEST_F(workload_test, every_victim_is_earlier_and_named_once_and_record_0_never) {
    for (const uint32_t seed : SEEDS) {
        SCOPED_TRACE(seed);
        zb::random_source = seed;
        generate(generate_ultra_random);

        std::set<int32_t> named;
        int victims = 0;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const int32_t v = record_table[i].victim;
            // 0 stands for no victim, which is why record 0 can never be named.
            if (v == 0) continue;
            ++victims;
            EXPECT_GT(v, 0);
            EXPECT_LT(v, i);
            EXPECT_TRUE(named.insert(v).second) << "record " << v << " named twice";
            // Ties the two ends together: whatever a record names must itself be marked as
            // released.
            EXPECT_EQ(record_table[v].released, 1);
        }
        EXPECT_EQ(record_table[0].victim, 0);
        EXPECT_EQ(record_table[0].released, 0);
        EXPECT_GT(victims, 1000);  // about a quarter of the records name one
    }
}

TEST_F(workload_test, sequential_and_small_blocks_rewrite_sizes_only) {
    struct generation {
        const char* name;
        void (*generator)(FILE* out);
        // Also chooses the size formula in the loop below: 2 means the sizes of draw_size, 1 means
        // a single draw modulo 16, plus 1.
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
        // Fills in the victims and released marks that the second generator has to leave alone.
        // They are copied to schedule before it runs.
        generate(generate_ultra_random);
        test_record schedule[RECORD_COUNT];
        std::copy(std::begin(record_table), std::end(record_table), schedule);

        // Taken after the first generation, so that only the draws of the generator under test are
        // counted and replayed.
        const uint32_t before = zb::random_source;
        generate(g.generator);
        EXPECT_EQ(draws_since(before, 50000), g.draws_per_record * RECORD_COUNT);

        oracle::draws rng{before};
        int mismatches = 0;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            const test_record& got = record_table[i];
            const uint32_t size = g.draws_per_record == 2
                                      ? witness_draw_size(&rng)
                                      : static_cast<uint32_t>(rng.next() % 16 + 1);
            if (got.size != size || got.size < g.lowest || got.size > g.highest) ++mismatches;
            // Compared with the copy, not with the values from SetUp, which the first generation
            // has already replaced.
            if (got.victim != schedule[i].victim || got.released != schedule[i].released) {
                ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(workload_test, draw_size_costs_two_draws_and_gives_each_formulas_edges) {
    // r picks the formula (first draw modulo 30), n is the second draw.
    struct size_case {
        int32_t r;
        int32_t n;
        uint32_t size;
    };
    // For example n = 32767 with r = 7: 32767 % 120 is 7, and (7 + 9) << 13 is 131072. With n = 56
    // it is 65 << 13 = 532480, the first size above 524288.
    const size_case cases[] = {
        // (n % 120 + 9) << 13; from n % 120 of 56 on, above the largest class
        {7, 0, 73728},
        {7, 55, 524288},
        {7, 56, 532480},
        {7, 119, 1048576},
        {7, 120, 73728},
        {7, 32767, 131072},
        // (n % 120 + 9) << 9
        {10, 0, 4608},
        {10, 119, 65536},
        {11, 120, 4608},
        {11, 32767, 8192},
        // (n % 120 + 9) << 12
        {13, 0, 36864},
        {13, 119, 524288},
        {13, 120, 36864},
        // n % 30 * 4 + 12
        {17, 0, 12},
        {17, 29, 128},
        {18, 30, 12},
        {19, 32767, 40},
        // (n % 60 + 5) << 6
        {20, 0, 320},
        {20, 59, 4096},
        {21, 60, 320},
        {22, 32767, 768},
        // n % 7 + 1, for every other r
        {0, 0, 1},
        {0, 6, 7},
        {6, 7, 1},
        {8, 6, 7},
        {9, 32767, 1},
        {12, 13, 7},
        {14, 1, 2},
        {16, 6, 7},
        {23, 0, 1},
        {29, 6, 7},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "r " << c.r << ", n " << c.n);
        // A state whose next two draws are r (modulo 30) and n.
        uint32_t seed = 0;
        // Tries the states upwards from 0. UINT32_MAX is never tried itself; it marks that no
        // state was found, and the assertion after the loop stops the test then.
        for (; seed != UINT32_MAX; ++seed) {
            oracle::draws rng{seed};
            if (rng.next() % 30 == c.r && rng.next() == c.n) break;
        }
        ASSERT_NE(seed, UINT32_MAX);
        zb::random_source = seed;
        EXPECT_EQ(draw_size(), c.size);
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
    // The bound is reached, not just respected: 1 << 20 is (119 + 9) << 13, the top of the largest
    // formula.
    EXPECT_EQ(largest, 1u << 20);
    EXPECT_GT(oversize, 0);
}

TEST(summary, min_starts_at_100_and_total_wraps) {
    size_stats stats = stats_start();
    // The sum wraps when 0xFFFFFFF0 is added, which takes off 16. The last value then adds 0x80,
    // and 0x80 - 0x10 leaves the 0x70 expected below.
    for (const uint32_t size : {100u, 4096u, 1u << 20, 0xFFFFFFF0u, 0x80u})
        stats_add(&stats, size);
    EXPECT_EQ(stats.min, 100u);  // nothing drawn was smaller than the start
    EXPECT_EQ(stats.max, 0xFFFFFFF0u);
    EXPECT_EQ(stats.total, 100u + 4096u + (1u << 20) + 0x70u);  // wrapped once

    // Both values are below the starting minimum of 100, so here the minimum does move, down to
    // the smaller one.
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
    // The generator ends its line with a newline that the stored report line lacks.
    EXPECT_EQ(generate(generate_ultra_random), std::string(EXPECTED_REPORT[1]) + "\n");
    zb::random_source = zb::RANDOM_START;
    // The state is set back first, as the generation above moved it. Only the two ends of the line
    // are compared, so the total between them is left open.
    const std::string small = generate(generate_small_blocks);
    EXPECT_TRUE(small.starts_with("Small Blocks Test - generating ...  ")) << small;
    EXPECT_TRUE(small.ends_with("kb from 1b to 16b ... Ok!\n")) << small;
}

}  // namespace
