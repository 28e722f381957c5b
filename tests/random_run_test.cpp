// A long random mix of requests, releases, bad releases and heap failures
// over every class and the heap path, checking the invariants after each step.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "allocator/zb_alloc.h"
#include "common/random_source.h"
#include "tests/support/allocator_fixture.h"

namespace {

using random_run_test = allocator_test;

struct live_block {
    uint8_t* address;
    uint32_t size;
    uint32_t id;
};

// Every byte of a block says which block it belongs to, so an overlap or a
// stray write shows up when the block is given back.
uint8_t pattern_byte(uint32_t id, uint32_t i) {
    return static_cast<uint8_t>(id * 131u + i * 7u);
}

void fill(const live_block& b) {
    for (uint32_t i = 0; i < b.size; ++i)
        b.address[i] = pattern_byte(b.id, i);
}

bool intact(const live_block& b) {
    for (uint32_t i = 0; i < b.size; ++i) {
        if (b.address[i] != pattern_byte(b.id, i)) return false;
    }
    return true;
}

TEST_F(random_run_test, thousands_of_steps_keep_every_block_and_invariant) {
    std::mt19937 script(20261222);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(script() % n); };

    std::vector<live_block> live;
    uint32_t next_id = 0;
    int failures = 0;
    for (int step = 0; step < 8000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const uint32_t action = pick(100);

        if (action < 55 || live.empty()) {
            // A class uniformly, then a size inside it; 5 is the heap path.
            const uint32_t row = pick(6);
            const uint32_t low = row < 5 ? pool_table[row].min_size : 524288;
            const uint32_t high = row < 5 ? pool_table[row].max_size : 524288 + 200000;
            const uint32_t size = low + 1 + pick(high - low);

            const bool fail = pick(50) == 0;
            const allocator_image before = fail ? allocator_snapshot() : allocator_image{};
            if (fail) test_heap_fail_next(1);
            auto* address = static_cast<uint8_t*>(zb_alloc(size));
            test_heap_reset();
            if (address == nullptr) {
                ASSERT_TRUE(fail) << "null without a heap failure, size " << size;
                // Nothing but the draws may have changed.
                allocator_image after = allocator_snapshot();
                after.random = before.random;
                ASSERT_TRUE(after == before);
                ++failures;
            } else {
                live.push_back({address, size, next_id++});
                fill(live.back());
            }
        } else if (action < 95) {
            const uint32_t k = pick(static_cast<uint32_t>(live.size()));
            ASSERT_TRUE(intact(live[k])) << "block " << live[k].id << " was overwritten";
            zb_free(live[k].address);
            live[k] = live.back();
            live.pop_back();
        } else {
            // An address inside a live pool block but not at its start.
            const live_block& b = live[pick(static_cast<uint32_t>(live.size()))];
            const placement p = locate(b.address);
            if (p.row >= 0 && b.size > 1) zb_free(b.address + 1 + pick(b.size - 1));
        }
        ASSERT_STREQ(pool_table_check(), nullptr);
    }
    EXPECT_GT(failures, 0) << "the script should have hit a heap failure";

    for (const live_block& b : live) {
        ASSERT_TRUE(intact(b)) << "block " << b.id << " was overwritten";
        zb_free(b.address);
    }
    ASSERT_STREQ(pool_table_check(), nullptr);
    size_t chunks = 0;
    for (int row = 0; row < POOL_ROWS; ++row) {
        const size_t ring = ring_of(pool_table[row]).size();
        if (pool_table[row].policy != POLICY_KEEP) {
            EXPECT_EQ(ring, 1u) << "row " << row;
        }
        chunks += ring;
    }
    EXPECT_EQ(test_heap_live_blocks(), chunks) << "only chunks may stay allocated";
}

}  // namespace
