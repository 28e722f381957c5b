#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/model_harness.h"
#include "tests/support/reference_model.h"
#include "tests/support/small_config.h"

namespace {

// The model alone, on cases worked out by hand, so that agreement with the
// allocator means something.
TEST(reference_model, reproduces_the_row_4_worked_example) {
    reference_model m;
    const uint32_t five_slots = 4 * 1024 + 1;
    for (int32_t first : {0, 5, 10}) {
        const model_request r = model_alloc(m, five_slots);
        EXPECT_EQ(r.path, MODEL_SLOTS);
        EXPECT_EQ(r.row, 3);
        EXPECT_EQ(r.first, first);
        EXPECT_EQ(r.slots, 5);
        EXPECT_EQ(r.draws, 0);
    }
    EXPECT_TRUE(model_free(m, 3, 0, 0).released);
    const model_request r = model_alloc(m, 8 * 1024);
    EXPECT_EQ(r.first, 15);
    EXPECT_EQ(r.slots, 8);
}

TEST(reference_model, picks_class_and_run_length_at_every_boundary) {
    struct boundary {
        uint32_t size;
        model_path path;
        int row;
        int32_t slots;
        int draws;
    };
    const boundary cases[] = {
        {0, MODEL_NULL, -1, 0, 0},          {1, MODEL_SLOTS, 0, 1, 1},
        {4, MODEL_SLOTS, 0, 1, 1},          {5, MODEL_SLOTS, 1, 1, 1},
        {256, MODEL_SLOTS, 1, 32, 1},       {257, MODEL_SLOTS, 2, 3, 1},
        {4096, MODEL_SLOTS, 2, 32, 1},      {4097, MODEL_SLOTS, 3, 5, 0},
        {65536, MODEL_SLOTS, 3, 64, 0},     {65537, MODEL_SLOTS, 4, 17, 0},
        {524288, MODEL_SLOTS, 4, 128, 0},   {524289, MODEL_HEAP, -1, 0, 0},
        {UINT32_MAX, MODEL_HEAP, -1, 0, 0},
    };
    for (const boundary& c : cases) {
        reference_model m;
        const model_request r = model_alloc(m, c.size);
        EXPECT_EQ(r.path, c.path) << c.size;
        EXPECT_EQ(r.row, c.row) << c.size;
        EXPECT_EQ(r.slots, c.slots) << c.size;
        EXPECT_EQ(r.draws, c.draws) << c.size;
        EXPECT_EQ(r.new_chunk, c.path == MODEL_SLOTS ? 0 : -1) << c.size;
    }
}

TEST(reference_model, failed_growth_keeps_the_draw_and_changes_nothing_else) {
    // A row-3 chunk with every other slot taken: enough free bytes for three
    // slots, but no run of them.
    reference_model m;
    model_chunk scattered{0, std::vector<uint8_t>(16384, 0), 8192};
    for (size_t i = 0; i < scattered.map.size(); i += 2)
        scattered.map[i] = 1;
    m.rings[2].chunks.push_back(scattered);
    m.rings[2].current = 0;
    m.created = 1;

    const uint32_t random = m.random;
    m.heap_fail_next = 1;
    const model_request r = model_alloc(m, 257);
    EXPECT_EQ(r.path, MODEL_NULL);
    EXPECT_EQ(r.draws, 1);
    EXPECT_EQ(m.random, random * 214013u + 2531011u);
    EXPECT_EQ(m.rings[2].chunks.size(), 1u);
    EXPECT_EQ(m.heap_fail_next, 0);

    const model_request again = model_alloc(m, 257);
    EXPECT_EQ(again.path, MODEL_SLOTS);
    EXPECT_EQ(again.chunk, 1);
    EXPECT_EQ(again.draws, 2);  // the scattered chunk, then the new one
    EXPECT_EQ(m.rings[2].current, 1);
}

// Sizes that sit on and next to every class boundary, then sizes anywhere
// in a class, the heap path, and sizes the heap refuses.
uint32_t pick_size(std::mt19937& rng, int weight_tiny, int weight_small, int lowest_row,
                   const std::vector<model_class>& classes) {
    if (rng() % 100 < static_cast<uint32_t>(weight_tiny)) return 1 + rng() % 4;
    static const uint32_t edges[] = {1,     3,     4,     5,      8,      9,      255,
                                     256,   257,   384,   4095,   4096,   4097,   5120,
                                     65535, 65536, 65537, 524287, 524288, 524289, 0};
    const uint32_t choice = rng() % 100;
    if (choice < 15) return edges[rng() % std::size(edges)];
    if (choice < 15 + static_cast<uint32_t>(weight_small)) return 1 + rng() % 256;
    if (choice < 90) {
        const int rows = static_cast<int>(classes.size());
        const int row =
            lowest_row + static_cast<int>(rng() % static_cast<uint32_t>(rows - lowest_row));
        const model_class& cls = classes[row];
        return cls.min_size + 1 + rng() % (cls.max_size - cls.min_size);
    }
    if (choice < 98) return 524289 + rng() % (1u << 16);
    return UINT32_MAX - rng() % 1000;  // above the heap's limit: refused
}

struct run_phase {
    const char* name;
    int steps;
    int release_percent;  // share of steps that give a live block back
    int bad_percent;      // share of steps that make a bad release
    int fail_percent;     // share of requests preceded by heap failures
    int weight_tiny;      // share of requests of 1 to 4 bytes, ahead of the rest
    int weight_small;     // extra share of requests of 1 to 256 bytes
    int lowest_row;       // requests anywhere in a class go to this row or above
    size_t live_limit;    // above this many live blocks every step releases
};

class model_run : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(harness_finish(h), nullptr) << h.fault; }
    model_harness h;
};

TEST_F(model_run, allocator_agrees_with_the_model_over_a_long_random_run) {
    const run_phase phases[] = {
        {"mixed", 10000, 40, 5, 2, 0, 0, 0, 400},
        {"growth of row 1", 40000, 3, 1, 1, 95, 0, 0, 45000},
        {"growth of row 2", 8000, 10, 2, 1, 0, 80, 0, 45000},
        {"drain", 30000, 90, 2, 1, 5, 10, 0, 45000},
        {"growth of rows 3 to 5", 8000, 10, 3, 2, 0, 0, 2, 45000},
        {"churn of rows 3 to 5", 12000, 45, 5, 3, 0, 0, 2, 3000},
        {"release everything", 4000, 100, 3, 0, 0, 0, 0, 0},
    };
    harness_start(h, 64u << 20);
    h.full_check_every = 512;
    std::mt19937 rng(20240611);
    size_t longest[MODEL_ROWS] = {};
    for (const run_phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        for (int step = 0; step < phase.steps; ++step) {
            const uint32_t roll = rng() % 100;
            const char* fault = nullptr;
            if (roll < static_cast<uint32_t>(phase.bad_percent)) {
                const auto kind = static_cast<bad_release_kind>(rng() % BAD_KINDS);
                fault = harness_bad_release(h, kind, rng(), rng());
            } else if (h.live.size() > phase.live_limit ||
                       roll < static_cast<uint32_t>(phase.bad_percent + phase.release_percent)) {
                fault = harness_release(h, rng());
            } else {
                if (rng() % 100 < static_cast<uint32_t>(phase.fail_percent)) {
                    harness_fail_next(h, 1 + static_cast<int>(rng() % 2));
                }
                fault = harness_alloc(h, pick_size(rng, phase.weight_tiny, phase.weight_small,
                                                   phase.lowest_row, h.model.classes));
                harness_fail_next(h, 0);
            }
            ASSERT_EQ(fault, nullptr) << fault;
            for (int row = 0; row < MODEL_ROWS; ++row) {
                longest[row] = std::max(longest[row], h.model.rings[row].chunks.size());
            }
        }
    }
    // The run grew every ring, so walks over several chunks were compared.
    for (int row = 0; row < MODEL_ROWS; ++row)
        EXPECT_GE(longest[row], 2u) << "row " << row;
    EXPECT_GE(longest[2], 3u);
    EXPECT_GE(longest[4], 3u);
}

// The same kind of run through the same entry points over chunks of 16 to
// 64 slots, where rings grow and empty all the time, with the invariant
// checker on every row an operation touches.
TEST_F(model_run, allocator_agrees_with_the_model_on_a_small_geometry) {
    harness_start(h, 1u << 20, view_of<small_config>());
    h.check_touched = true;
    h.full_check_every = 64;
    std::mt19937 rng(20261222);
    size_t longest[5] = {};
    for (int step = 0; step < 40000; ++step) {
        const uint32_t roll = rng() % 100;
        const char* fault = nullptr;
        if (roll < 5) {
            fault = harness_bad_release(h, static_cast<bad_release_kind>(rng() % BAD_KINDS), rng(),
                                        rng());
        } else if (h.live.size() > 600 || roll < 45) {
            fault = harness_release(h, rng());
        } else {
            if (rng() % 100 < 3) harness_fail_next(h, 1);
            const uint32_t size =
                rng() % 50 == 0 ? rng() : pick_size(rng, 10, 30, 0, h.model.classes);
            fault = harness_alloc(h, size);
            harness_fail_next(h, 0);
        }
        ASSERT_EQ(fault, nullptr) << fault;
        for (int row = 0; row < 5; ++row)
            longest[row] = std::max(longest[row], h.model.rings[row].chunks.size());
    }
    for (int row = 0; row < 5; ++row)
        EXPECT_GE(longest[row], 3u) << "row " << row;
}

// Every request that needs the heap and does not get it, in every class and
// on the heap path: null, invariants intact, its draws made exactly once and
// nothing else changed; then the same request succeeds.
TEST_F(model_run, a_refused_heap_leaves_the_allocator_sound_and_draws_once) {
    harness_start(h, 64u << 20);
    h.full_check_every = 4096;
    // Row 1 is left out of the growth round: filling it takes 32768 blocks.
    for (uint32_t size : {4u, 256u, 257u, 4096u, 4097u, 65536u, 65537u, 524288u, 524289u}) {
        for (const bool growth : {false, true}) {
            if (growth && size <= 4) continue;
            SCOPED_TRACE(::testing::Message() << size << (growth ? " growth" : " first chunk"));
            // Fill until the next request of this size needs a new chunk.
            for (int guard = 0; guard < 4000; ++guard) {
                reference_model ahead = h.model;
                const model_request next = model_alloc(ahead, size);
                if (next.path != MODEL_SLOTS || next.new_chunk >= 0) break;
                ASSERT_EQ(harness_alloc(h, size), nullptr) << h.fault;
            }
            for (int failures : {1, 2}) {
                harness_fail_next(h, failures);
                ASSERT_EQ(harness_alloc(h, size), nullptr) << h.fault;
                harness_fail_next(h, 0);
                ASSERT_EQ(harness_check(h), nullptr) << h.fault;
            }
            ASSERT_EQ(harness_alloc(h, size), nullptr) << h.fault;
        }
    }
    EXPECT_EQ(harness_alloc(h, UINT32_MAX), nullptr) << h.fault;
}

}  // namespace
