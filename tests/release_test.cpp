// Release: ownership, clearing a run, chunk release policy, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "allocator/zb_alloc.h"
#include "tests/support/allocator_fixture.h"
#include "tests/support/oracles.h"

namespace {

using release_test = allocator_test;
using zb::default_config;
using zb::pool_table;
using KEEP = tiny_config<pool_policy::POLICY_KEEP>;

TEST_F(release_test, a_block_of_seventeen_slots_clears_exactly_its_bytes) {
    void* before = zb_alloc(65537);  // neighbours on both sides of the block
    void* block = zb_alloc(65537);
    void* after = zb_alloc(65537);
    const zb_chunk* c = pool_table<default_config>[4].current;
    ASSERT_EQ(locate(block).first, 17);
    const uint32_t free_bytes = c->free_bytes;

    zb_free(block);
    EXPECT_EQ(c->free_bytes, free_bytes + 17 * 4096);
    EXPECT_EQ(c->status[16], zb::SLOT_LAST);
    for (int i = 17; i < 34; ++i)
        EXPECT_EQ(c->status[i], zb::SLOT_FREE) << "slot " << i;
    EXPECT_EQ(c->status[34], zb::SLOT_MORE);
    zb_free(before);
    zb_free(after);
    EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
}

// Fill a row's first chunk until a request lands in a second one, then give
// that block back: the row's policy decides whether the chunk survives.
struct policy_case {
    int row;
    uint32_t size;
    bool released;
};

const policy_case POLICY_CASES[] = {
    {0, 4, false}, {1, 256, false}, {2, 4096, true}, {3, 65536, true}, {4, 524288, true},
};

TEST_F(release_test, an_emptied_chunk_goes_back_by_the_rows_policy) {
    for (const policy_case& pc : POLICY_CASES) {
        SCOPED_TRACE(testing::Message() << "row " << pc.row);
        allocator_reset();
        const zb_pool& pool = pool_table<default_config>[pc.row];
        std::vector<void*> blocks;
        while (ring_of(pool).size() < 2)
            blocks.push_back(zb_alloc(pc.size));
        zb_chunk* first = pool.current->next;
        zb_chunk* second = pool.current;
        ASSERT_EQ(locate(blocks.back()).chunk, second);

        zb_free(blocks.back());
        blocks.pop_back();
        if (pc.released) {
            EXPECT_EQ(ring_of(pool), std::vector<zb_chunk*>{first});
            EXPECT_EQ(pool.current, first) << "current moves on from a released chunk";
            EXPECT_EQ(first->next, nullptr);
        } else {
            EXPECT_EQ(ring_of(pool), (std::vector<zb_chunk*>{second, first}));
        }
        EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);

        // The last chunk of a class always stays, whatever the policy.
        for (void* b : blocks)
            zb_free(b);
        EXPECT_GE(ring_of(pool).size(), 1u);
        for (zb_chunk* c : ring_of(pool)) {
            EXPECT_EQ(c->free_bytes, default_config::CLASSES[pc.row].area_bytes);
        }
        EXPECT_EQ(ring_of(pool).size(), pc.released ? 1u : 2u);
        EXPECT_EQ(test_heap_live_blocks(), ring_of(pool).size());
    }
}

// Null is released by no one: not even the heap sees it. An oversize block
// goes to the heap.
TEST_F(release_test, null_is_nothing_and_oversize_blocks_reach_the_heap) {
    void* small = zb_alloc(10);
    void* big = zb_alloc(600000);
    ASSERT_EQ(test_heap_live_blocks(), 2u);
    const allocator_image before = allocator_snapshot();

    zb_free(nullptr);
    EXPECT_EQ(test_heap_null_frees(), 0u);
    zb_free(big);
    EXPECT_EQ(test_heap_live_blocks(), 1u);
    EXPECT_EQ(test_heap_bad_frees(), 0u);
    EXPECT_TRUE(allocator_snapshot() == before);
    zb_free(small);
}

// Addresses inside a chunk at which no live block starts. Each must leave
// every byte of the allocator as it was, and must not reach the heap.
enum bad_free_base {
    FROM_BLOCK,   // offset bytes past the block's start
    FROM_CHUNK,   // offset bytes past the start of the block's chunk (its header)
    BELOW_SLOTS,  // offset + 1 bytes below the chunk's first slot (its map)
};

struct bad_free_case {
    const char* name;
    int block;  // which of the fixture's blocks the address is about
    bad_free_base base;
    uint32_t offset;
    bool freed_first;
};

const bad_free_case BAD_FREE_CASES[] = {
    {"given back twice, row 2", 0, FROM_BLOCK, 0, true},
    {"given back twice, row 5", 2, FROM_BLOCK, 0, true},
    {"second slot of a block", 0, FROM_BLOCK, 8, false},
    {"last slot of a block", 1, FROM_BLOCK, 31 * 128, false},
    {"off a slot boundary", 1, FROM_BLOCK, 1, false},
    {"off a boundary in a freed block", 2, FROM_BLOCK, 7, true},
    {"free slot after a block", 1, FROM_BLOCK, 32 * 128, false},
    // The heap would free the whole chunk for its first byte.
    {"start of a chunk's header, row 2", 0, FROM_CHUNK, 0, false},
    {"inside a chunk's header, row 5", 2, FROM_CHUNK, 4, false},
    {"first byte of a status map, row 3", 1, FROM_CHUNK, sizeof(zb_chunk), false},
    {"last byte of a status map, row 2", 0, BELOW_SLOTS, 0, false},
    {"inside a status map, row 5", 2, BELOW_SLOTS, 100, false},
};

uint8_t* bad_address(const bad_free_case& bc, uint8_t* block) {
    const placement p = locate(block);
    switch (bc.base) {
        case FROM_CHUNK:
            return reinterpret_cast<uint8_t*>(const_cast<zb_chunk*>(p.chunk)) + bc.offset;
        case BELOW_SLOTS:
            return p.chunk->slots - bc.offset - 1;
        case FROM_BLOCK:
            break;
    }
    return block + bc.offset;
}

TEST_F(release_test, an_address_where_no_live_block_starts_changes_nothing) {
    for (const bad_free_case& bc : BAD_FREE_CASES) {
        SCOPED_TRACE(bc.name);
        allocator_reset();
        // Rows 2, 3 and 5; a neighbour keeps each row-5 chunk from going back.
        uint8_t* blocks[] = {static_cast<uint8_t*>(zb_alloc(24)),
                             static_cast<uint8_t*>(zb_alloc(4096)),
                             static_cast<uint8_t*>(zb_alloc(100000))};
        void* neighbour = zb_alloc(100000);
        for (uint8_t* b : blocks)
            ASSERT_NE(b, nullptr);
        uint8_t* const address = bad_address(bc, blocks[bc.block]);
        if (bc.freed_first) zb_free(blocks[bc.block]);

        const allocator_image before = allocator_snapshot();
        zb_free(address);
        EXPECT_TRUE(allocator_snapshot() == before);
        EXPECT_EQ(test_heap_bad_frees(), 0u);
        EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
        zb_free(neighbour);
    }
}

// Four groups of 64 slots; runs count up to 32 slots, so a run through a
// released slot may start in the group below it.
struct four_groups {
    static constexpr zb::pool_geometry CLASSES[] = {
        zb::pool_class(0, 128, 256, 4, pool_policy::POLICY_KEEP)};
};

// A map of one-slot blocks but for the free slots [free_begin, free_end),
// the block of `length` slots at `released` given back; each group's bound
// set to the most any run counts from its first slot in the group, or to
// `lowered` for group `lowered_group`.
struct raise_case {
    const char* name;
    uint32_t free_begin;
    uint32_t free_end;
    uint32_t released;
    uint32_t length;
    uint32_t lowered_group;
    uint8_t lowered;
    uint8_t raised;  // that group's bound after the release
};

const raise_case RAISE_CASES[] = {
    {"the merged run starts 31 slots down, in the group below", 53, 120, 84, 1, 0, 31, 32},
    {"the merged run starts in the released slot's own group", 70, 101, 85, 1, 1, 15, 31},
    {"the released slot starts the run of its lowered group", 86, 100, 85, 1, 1, 14, 15},
    {"a group above the block keeps its count from its first slot", 40, 140, 100, 1, 2, 12, 12},
    // The merged run starts in the group below, and counts more from the
    // first slot of the block's group too.
    {"the released slot is its group's first", 50, 80, 64, 1, 1, 15, 16},
    {"a block across two groups raises the group of its last slot", 40, 90, 62, 4, 1, 24, 26},
    {"a full count below, and the group of the block's last slot", 10, 80, 62, 4, 1, 14, 16},
    {"a block of the largest request across two groups", 0, 100, 40, 32, 1, 28, 32},
};

// A map of four_groups' chunk c of one-slot blocks but for the free slots
// [free_begin, free_end) and the block of `length` slots at `released`;
// its free bytes follow (its bits are the caller's, bits_follow_map).
void write_map(zb_chunk* c, uint32_t free_begin, uint32_t free_end, uint32_t released,
               uint32_t length) {
    std::memset(c->status, zb::SLOT_LAST, 256);
    for (uint32_t i = free_begin; i < free_end; ++i)
        c->status[i] = zb::SLOT_FREE;
    for (uint32_t k = 0; k < length; ++k)
        c->status[released + k] = k + 1 == length ? zb::SLOT_LAST : zb::SLOT_MORE;
    c->free_bytes = static_cast<uint32_t>(std::count(c->status, c->status + 256, 0)) * 4;
}

TEST_F(release_test, a_release_raises_the_bounds_of_the_groups_its_merged_run_counts_more_in) {
    for (const raise_case& rc : RAISE_CASES) {
        SCOPED_TRACE(rc.name);
        zb_chunk* c = fresh_chunk<four_groups>();
        write_map(c, rc.free_begin, rc.free_end, rc.released, rc.length);
        bits_follow_map<four_groups>(c);
        const std::vector<uint8_t> exact = oracle::exact_bounds(c->status, 256, 32);
        for (uint32_t group = 0; group < 4; ++group)
            c->group_bounds[group] = group == rc.lowered_group ? rc.lowered : exact[group];
        c->lowered_groups = 0;
        for (uint32_t group = 0; group < 4; ++group)
            c->lowered_groups += c->group_bounds[group] < 32 ? 1 : 0;
        ASSERT_STREQ(zb::pool_check<four_groups>(0), nullptr);

        zb::pool_free<four_groups>(c->slots + rc.released * 4);
        EXPECT_EQ(c->group_bounds[rc.lowered_group], rc.raised);
        EXPECT_STREQ(zb::pool_check<four_groups>(0), nullptr);
    }
}

// A release into a chunk that is not current raises, unmeasured, the
// bounds of the groups of slots released - 31 and released + length - 1 to
// the full count, with the chunk's bound, and leaves every other group as
// it was. The map: one-slot blocks but for [free_begin, free_end) and the
// block released; every group but `full_after` low, at the most any run
// counts from its first slot in it minus nothing (exact), or 1 where that
// is 0.
struct unmeasured_case {
    const char* name;
    uint32_t free_begin;
    uint32_t free_end;
    uint32_t released;
    uint32_t length;
    bool full_after[4];  // the groups raised
};

const unmeasured_case UNMEASURED_CASES[] = {
    {"the merged run may start in the group below", 53, 60, 70, 1, {true, true, false, false}},
    {"the run can start only in the block's group", 90, 95, 100, 1, {false, true, false, false}},
    {"a block across two groups", 0, 0, 126, 4, {false, true, true, false}},
    {"a block near the map's start", 3, 8, 10, 2, {true, false, false, false}},
    {"a block of the largest request", 0, 0, 140, 32, {false, true, true, false}},
};

TEST_F(release_test, a_release_into_a_chunk_not_current_raises_its_near_bounds_unmeasured) {
    for (const unmeasured_case& uc : UNMEASURED_CASES) {
        SCOPED_TRACE(uc.name);
        zb_pool& pool = fresh<four_groups>();
        zb_chunk* c = zb::chunk_create<four_groups>(0, nullptr);
        pool.current = zb::chunk_create<four_groups>(0, c);
        ASSERT_NE(pool.current, c);
        write_map(c, uc.free_begin, uc.free_end, uc.released, uc.length);
        bits_follow_map<four_groups>(c);
        const std::vector<uint8_t> exact = oracle::exact_bounds(c->status, 256, 32);
        c->lowered_groups = 4;
        c->run_bound = 1;
        for (uint32_t group = 0; group < 4; ++group) {
            c->group_bounds[group] = std::max<uint8_t>(exact[group], 1);
            c->run_bound = std::max<uint16_t>(c->run_bound, c->group_bounds[group]);
        }
        zb::ring_mirror<four_groups, 0>(c);
        ASSERT_STREQ(zb::pool_check<four_groups>(0), nullptr);
        uint8_t before[4];
        std::memcpy(before, c->group_bounds, 4);

        zb::pool_free<four_groups>(c->slots + uc.released * 4);
        for (uint32_t group = 0; group < 4; ++group) {
            EXPECT_EQ(c->group_bounds[group], uc.full_after[group] ? 32 : before[group])
                << "group " << group;
        }
        EXPECT_EQ(c->run_bound, 32u);
        EXPECT_STREQ(zb::pool_check<four_groups>(0), nullptr);
    }
}

TEST_F(release_test, a_release_starting_inside_a_block_frees_no_neighbour) {
    // run_release directly: zb_free never computes an index past the map.
    zb_pool& pool = fresh<KEEP>();
    auto* block = static_cast<uint8_t*>(zb::pool_alloc<KEEP>(12));
    zb_chunk* c = pool.current;
    const auto first = static_cast<uint32_t>((block - c->slots) / 4);
    const allocator_image before = allocator_snapshot<KEEP>();
    const uint32_t free_bytes = c->free_bytes;

    zb::run_release<KEEP, 0, true>(c, first + 1);  // inside the block
    zb::run_release<KEEP, 0, true>(c, 16);         // past the end of the map
    EXPECT_EQ(c->free_bytes, free_bytes);
    EXPECT_TRUE(allocator_snapshot<KEEP>() == before);

    zb::pool_free<KEEP>(block);
    EXPECT_EQ(c->free_bytes, 16u * 4u);
}

TEST_F(release_test, a_map_that_runs_to_its_end_stops_the_release_there) {
    // A block whose last byte was overwritten by a stray write: the release
    // must stop at the map's end rather than clear the slot area after it.
    zb_chunk* c = fresh_chunk<KEEP>();
    c->status[14] = zb::SLOT_MORE;
    c->status[15] = zb::SLOT_MORE;
    c->free_bytes -= 2 * 4;
    bits_follow_map<KEEP>(c);
    c->slots[0] = 0xAB;  // the byte right after the map

    zb::pool_free<KEEP>(c->slots + 14 * 4);
    EXPECT_EQ(c->slots[0], 0xAB);
    EXPECT_EQ(c->free_bytes, 16u * 4u);
}

}  // namespace
