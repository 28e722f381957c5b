// Placement: probing, run growth, the ring walk, draws and heap failure.
#include <gtest/gtest.h>

#include <vector>

#include "allocator/zb_alloc.h"
#include "tests/support/allocator_fixture.h"

namespace {

using alloc_test = allocator_test;
using zb::default_config;
using zb::pool_table;
using RANDOM = tiny_config<pool_policy::POLICY_RANDOM>;
using FIRST = tiny_config<pool_policy::POLICY_FIRST>;

std::vector<uint8_t> map_prefix(const zb_chunk* c, int n) {
    return std::vector<uint8_t>(c->status, c->status + n);
}

TEST_F(alloc_test, worked_example_of_row_four_comes_out_slot_for_slot) {
    const zb_pool& row = pool_table<default_config>[3];
    void* a = zb_alloc(4 * 1024 + 1);
    const zb_chunk* c = row.current;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a, c->slots);
    EXPECT_EQ(map_prefix(c, 5), (std::vector<uint8_t>{2, 2, 2, 2, 1}));

    EXPECT_EQ(zb_alloc(5 * 1024), c->slots + 5 * 1024);
    EXPECT_EQ(zb_alloc(5 * 1024), c->slots + 10 * 1024);

    zb_free(a);
    EXPECT_EQ(map_prefix(c, 15),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 2, 2, 2, 2, 1}));
    EXPECT_EQ(c->free_bytes, (2048u - 10u) * 1024u);

    // Slot 0 is free but its run stops at 4; slot 8 is taken; slot 16 grows
    // down to 15 and up to 22.
    EXPECT_EQ(zb_alloc(8 * 1024), c->slots + 15 * 1024);
    EXPECT_EQ(map_prefix(c, 24), (std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 2, 2,
                                                       2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1, 0}));
    EXPECT_EQ(random_source, zb::RANDOM_START) << "a first-slot class never draws";
    EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
}

// A free probe slot f in a 16-slot chunk with some slots taken: where the
// run of d slots ends up.
struct growth_case {
    const char* name;
    std::initializer_list<int> taken;
    int32_t probe;
    uint32_t d;
    int32_t start;
};

const growth_case GROWTH_CASES[] = {
    {"at slot 0 only upwards", {}, 0, 3, 0},
    {"at the last slot only downwards", {}, 15, 3, 13},
    {"just above a taken slot only upwards", {4}, 5, 3, 5},
    {"downwards first, then upwards", {3}, 5, 3, 4},
    {"downwards as far as needed", {}, 9, 4, 6},
    {"one slot is the probe itself", {4, 6}, 5, 1, 5},
    {"squeezed between two blocks", {2, 6}, 4, 3, 3},
    // 16 is not a multiple of 3: a sixth probe at 15 covers the map's tail.
    {"the last probe covers the tail", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, 3, 13},
    // Free bytes equal to the request pass the filter.
    {"exactly d free slots", {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15}, 8, 2, 7},
};

TEST_F(alloc_test, a_run_grows_down_first_then_up_and_never_wraps) {
    for (const growth_case& gc : GROWTH_CASES) {
        SCOPED_TRACE(gc.name);
        zb_chunk* c = fresh_chunk<RANDOM>();
        take_slots<RANDOM>(c, gc.taken);

        aim_next_draw(gc.probe, 16);
        void* block = zb::pool_alloc<RANDOM>(gc.d * 4);
        EXPECT_EQ(block, c->slots + gc.start * 4);
        EXPECT_EQ(ring_of(zb::pool_table<RANDOM>[0]).size(), 1u);
        EXPECT_STREQ(zb::pool_check<RANDOM>(0), nullptr);
    }
}

TEST_F(alloc_test, probes_step_by_d_around_the_map) {
    // Probes from 14 with d = 4 visit 14, 2, 6, 10. Slot 14 is free but
    // boxed in by 13 and the map's end (a wrapped run would fit); 2 and 6
    // are taken; 10 grows down to 8 and up to 11.
    zb_chunk* c = fresh_chunk<RANDOM>();
    take_slots<RANDOM>(c, {0, 1, 2, 3, 4, 5, 6, 7, 13});
    aim_next_draw(14, 16);
    EXPECT_EQ(zb::pool_alloc<RANDOM>(16), c->slots + 8 * 4);
}

// The walk over a ring of three chunks A -> B -> C -> A starting at A, where
// A and B cannot hold a run of two slots: a new chunk goes after the last
// chunk searched, and every chunk that passed the filter cost one draw.
struct walk_case {
    const char* name;
    pool_policy policy;
    bool c_full;  // C fails the free-bytes filter instead of the probes
    int draws;
};

const walk_case WALK_CASES[] = {
    {"random start draws per searched chunk", pool_policy::POLICY_RANDOM, false, 4},
    {"a filtered chunk costs no draw", pool_policy::POLICY_KEEP, true, 3},
    {"first-slot classes never draw", pool_policy::POLICY_FIRST, false, 0},
};

TEST_F(alloc_test, a_full_ring_grows_after_the_last_chunk_searched) {
    for (const walk_case& wc : WALK_CASES) {
        SCOPED_TRACE(wc.name);
        with_tiny_config(wc.policy, [&]<class C>() {
            zb_pool& pool = fresh<C>();
            zb_chunk* a = zb::chunk_create<C>(0, nullptr);
            zb_chunk* b = zb::chunk_create<C>(0, a);
            zb_chunk* c = zb::chunk_create<C>(0, b);
            pool.current = a;
            for (zb_chunk* scattered : {a, b, c}) {
                take_slots<C>(scattered, {0, 2, 4, 6, 8, 10, 12, 14});
            }
            if (wc.c_full) take_slots<C>(c, {1, 3, 5, 7, 9, 11, 13, 15});

            const uint32_t before = random_source;
            void* block = zb::pool_alloc<C>(8);
            ASSERT_NE(block, nullptr);

            zb_chunk* grown = c->next;
            EXPECT_EQ(ring_of(pool), (std::vector<zb_chunk*>{grown, a, b, c}));
            EXPECT_EQ(pool.current, grown);
            EXPECT_GE(static_cast<uint8_t*>(block), grown->slots);
            EXPECT_LT(static_cast<uint8_t*>(block), grown->slots + 16 * 4);
            EXPECT_EQ(draws_since(before), wc.draws);
            EXPECT_STREQ(zb::pool_check<C>(0), nullptr);
        });
    }
}

TEST_F(alloc_test, a_placement_makes_its_chunk_current) {
    zb_pool& pool = fresh<FIRST>();
    zb_chunk* a = zb::chunk_create<FIRST>(0, nullptr);
    zb_chunk* b = zb::chunk_create<FIRST>(0, a);
    pool.current = a;
    take_slots<FIRST>(a, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(zb::pool_alloc<FIRST>(4), b->slots);
    EXPECT_EQ(pool.current, b);
    EXPECT_EQ(ring_of(pool).size(), 2u) << "room in b: the ring must not grow";
}

TEST_F(alloc_test, draws_per_row_for_one_request_in_a_fresh_chunk) {
    const uint32_t sizes[] = {4, 256, 4096, 65536, 524288};
    const int draws[] = {1, 1, 1, 0, 0};
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
        const uint32_t before = random_source;
        ASSERT_NE(zb_alloc(sizes[row]), nullptr);
        EXPECT_EQ(draws_since(before), draws[row]) << "row " << row;
    }
    const uint32_t before = random_source;
    void* big = zb_alloc(524289);
    EXPECT_EQ(draws_since(before), 0) << "the heap path never draws";
    zb_free(big);
}

TEST_F(alloc_test, a_failed_first_chunk_leaves_the_class_empty) {
    test_heap_fail_next(1);
    EXPECT_EQ(zb_alloc(100), nullptr);
    EXPECT_EQ(pool_table<default_config>[1].current, nullptr);
    EXPECT_EQ(random_source, zb::RANDOM_START);
    EXPECT_NE(zb_alloc(100), nullptr) << "the next request tries again";
}

TEST_F(alloc_test, a_failed_growth_changes_nothing_but_the_draws_made) {
    zb_pool& pool = fresh<RANDOM>();
    zb_chunk* a = zb::chunk_create<RANDOM>(0, nullptr);
    pool.current = a;
    take_slots<RANDOM>(a, {0, 2, 4, 6, 8, 10, 12, 14});
    const std::vector<uint8_t> map(a->status, a->status + 16);
    const uint32_t free_bytes = a->free_bytes;
    const uint32_t before = random_source;

    test_heap_fail_next(1);
    EXPECT_EQ(zb::pool_alloc<RANDOM>(8), nullptr);
    EXPECT_EQ(draws_since(before), 1) << "the draw for a stays made";
    EXPECT_EQ(std::vector<uint8_t>(a->status, a->status + 16), map);
    EXPECT_EQ(a->free_bytes, free_bytes);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(pool.current, a);
}

}  // namespace
