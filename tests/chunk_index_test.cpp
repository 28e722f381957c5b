// The ownership index on blocks placed around granule bounds, and what the
// invariant checker says when the index or a chunk's run bound lies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "allocator/testing.h"
#include "allocator/zb_alloc.h"
#include "tests/support/allocator_fixture.h"

namespace {

using chunk_index_test = allocator_test;
using zb::default_config;
using zb::pool_table;

constexpr uintptr_t GRANULE = uintptr_t{1} << zb::chunk_index<default_config>::GRANULE_SHIFT;

// Blocks that are only recorded, never touched: an address range the heap
// does not use while the fixture holds no chunk.
constexpr uintptr_t BASE = uintptr_t{0x30000000};

zb_chunk* fake(uintptr_t a) {
    return reinterpret_cast<zb_chunk*>(a);
}

// The chunk that owns `a`, as zb_free decides it: the index's candidate
// and the block's bounds.
uintptr_t owner(uintptr_t a, const uintptr_t (&begins)[3], const uint32_t (&bytes)[3]) {
    const uintptr_t tag = zb::index_find<default_config>(a);
    if (tag == 0) return 0;
    for (int k = 0; k < 3; ++k) {
        if (tag == (begins[k] | static_cast<uintptr_t>(k))) {
            return a - begins[k] < bytes[k] ? begins[k] : 0;
        }
    }
    return 1;  // a tag nobody recorded
}

TEST_F(chunk_index_test, every_byte_finds_its_block_and_no_other) {
    // a: starts inside a granule and ends inside a later one; b: starts
    // right where a ends, in the same granule; c: after a gap, on a granule
    // bound exactly.
    const uint32_t bytes[3] = {200000, 163872, 4196384};
    const uintptr_t a = BASE + 96;
    const uintptr_t b = a + bytes[0];
    const uintptr_t c = (b + bytes[1] + 3 * GRANULE) & ~(GRANULE - 1);
    const uintptr_t begins[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(zb::index_add<default_config>(fake(begins[k]), bytes[k], k));
    EXPECT_EQ(zb::chunk_index<default_config>::tags,
              zb::index_span<default_config>(a, bytes[0]) +
                  zb::index_span<default_config>(b, bytes[1]) +
                  zb::index_span<default_config>(c, bytes[2]));

    struct probe {
        uintptr_t address;
        uintptr_t owner;
    };
    const probe probes[] = {
        {BASE, 0},
        {a - 1, 0},
        {a, a},
        {a + GRANULE, a},
        {b - 1, a},
        {b, b},
        {b + bytes[1] - 1, b},
        {b + bytes[1], 0},
        {c - 1, 0},
        {c, c},
        {c + bytes[2] - 1, c},
        {c + bytes[2], 0},
    };
    for (const probe& p : probes)
        EXPECT_EQ(owner(p.address, begins, bytes), p.owner) << "address " << p.address - BASE;

    // Forgetting a leaves its neighbour whole.
    zb::index_remove<default_config>(fake(a), bytes[0]);
    EXPECT_EQ(owner(a, begins, bytes), 0u);
    EXPECT_EQ(owner(b - 1, begins, bytes), 0u);
    EXPECT_EQ(owner(b, begins, bytes), b);
    zb::index_remove<default_config>(fake(b), bytes[1]);
    zb::index_remove<default_config>(fake(c), bytes[2]);
    EXPECT_EQ(zb::chunk_index<default_config>::tags, 0u);
    // A tag has no room for the row beside an address off 8 bytes.
    EXPECT_FALSE(zb::index_add<default_config>(fake(BASE + 4), bytes[0], 1));
    EXPECT_EQ(zb::chunk_index<default_config>::tags, 0u);
    EXPECT_EQ(zb::index_find<default_config>(c), 0u);
}

// zb_free at the edges of a chunk the index records but no row holds (a
// recorded range that is never touched): its header, its map and its
// slots' last bytes off a slot boundary are ignored, and the bytes just
// past its block, which the index still maps to it, reach the heap.
TEST_F(chunk_index_test, zb_free_at_a_chunks_edges_ignores_its_bytes_and_passes_on_the_rest) {
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row);
        const zb::pool_geometry& g = default_config::CLASSES[row];
        const uintptr_t begin = BASE + 96;
        ASSERT_TRUE(zb::index_add<default_config>(fake(begin), g.chunk_bytes, row));
        const uintptr_t end = begin + g.chunk_bytes;
        const uintptr_t slots = end - g.area_bytes;
        const uintptr_t inside[] = {begin, begin + 8, slots - 1, end - 1};
        for (const uintptr_t a : inside)
            zb_free(reinterpret_cast<void*>(a));
        EXPECT_EQ(test_heap_bad_frees(), 0u);
        zb_free(reinterpret_cast<void*>(end));
        EXPECT_EQ(test_heap_bad_frees(), 1u) << "the first byte past the chunk";
        zb_free(reinterpret_cast<void*>(end + 8));
        EXPECT_EQ(test_heap_bad_frees(), 2u);
        zb::index_remove<default_config>(fake(begin), g.chunk_bytes);
        test_heap_reset();
    }
}

// Row 3 of the program's classes, where the lies are planted.
constexpr int CLASS = 2;
constexpr zb::pool_geometry G = default_config::CLASSES[CLASS];

// Each lie planted in a sound allocator, then taken back.
struct lie_case {
    const char* name;
    const char* fault;
    void (*plant)(zb_chunk* c);
    void (*restore)(zb_chunk* c);
};

void forget(zb_chunk* c) {
    zb::index_remove<default_config>(c, G.chunk_bytes);
}
void record(zb_chunk* c, int row) {
    ASSERT_TRUE(zb::index_add<default_config>(c, G.chunk_bytes, row));
}
uint32_t first_taken(const zb_chunk* c) {
    uint32_t i = 0;
    while (c->status[i] == zb::SLOT_FREE)
        ++i;
    return i;
}

// A group inside a free run but for its first slot in no run's start: far
// from the one block, the row's only one.
uint32_t group_inside_a_run(const zb_chunk* c) {
    return first_taken(c) >> zb::GROUP_SHIFT < 128 ? 200 : 50;
}

const lie_case LIE_CASES[] = {
    {"a run bound below a free run", "run bound below a free run",
     [](zb_chunk* c) { c->run_bound = 2; },
     [](zb_chunk* c) { c->run_bound = static_cast<uint16_t>(G.longest_run); }},
    {"a run bound above any request", "run bound above the largest request",
     [](zb_chunk* c) { c->run_bound = static_cast<uint16_t>(G.longest_run + 1); },
     [](zb_chunk* c) { c->run_bound = static_cast<uint16_t>(G.longest_run); }},
    {"a group bound below a free run", "group bound below a free run",
     [](zb_chunk* c) { c->group_bounds[0] = 2; },
     [](zb_chunk* c) { c->group_bounds[0] = static_cast<uint8_t>(G.longest_run); }},
    // No run starts in the group, but the run through it counts the full
    // amount from its first slot: a search for the largest request would
    // skip it. The lowered count agrees, so only the bound lies.
    {"a group bound below a run from a group below", "group bound below a free run",
     [](zb_chunk* c) {
         c->group_bounds[group_inside_a_run(c)] = static_cast<uint8_t>(G.longest_run - 1);
         ++c->lowered_groups;
     },
     [](zb_chunk* c) {
         c->group_bounds[group_inside_a_run(c)] = static_cast<uint8_t>(G.longest_run);
         --c->lowered_groups;
     }},
    {"a group bound above any request", "group bound above the largest request",
     [](zb_chunk* c) { c->group_bounds[7] = static_cast<uint8_t>(G.longest_run + 1); },
     [](zb_chunk* c) { c->group_bounds[7] = static_cast<uint8_t>(G.longest_run); }},
    // One slot more than the class's largest request, from slot 0.
    {"a block longer than any request", "a block longer than the largest request",
     [](zb_chunk* c) {
         for (uint32_t i = 0; i <= G.longest_run; ++i) {
             ASSERT_EQ(c->status[i], zb::SLOT_FREE);
             c->status[i] = i < G.longest_run ? zb::SLOT_MORE : zb::SLOT_LAST;
         }
     },
     [](zb_chunk* c) { std::memset(c->status, zb::SLOT_FREE, G.longest_run + 1); }},
    // Bits that call a free slot taken (a search would pass it), a taken
    // slot free (a search would place over a block) and a slot past the map
    // free (a search would place past the map).
    {"a free slot's bit clear", "free bits differ from the map",
     [](zb_chunk* c) { c->free_bits[0] &= ~uint64_t{1}; },
     [](zb_chunk* c) { c->free_bits[0] |= 1; }},
    {"a taken slot's bit set", "free bits differ from the map",
     [](zb_chunk* c) { zb::bits_give<1>(c->free_bits, first_taken(c), 1); },
     [](zb_chunk* c) { zb::bits_take<1>(c->free_bits, first_taken(c), 1); }},
    {"a bit past the map set", "free bits differ from the map",
     [](zb_chunk* c) { c->free_bits[G.slot_count / 64] = uint64_t{1} << 63; },
     [](zb_chunk* c) { c->free_bits[G.slot_count / 64] = 0; }},
    {"a miscounted lowered group", "lowered groups miscounted",
     [](zb_chunk* c) { c->lowered_groups = 1; }, [](zb_chunk* c) { c->lowered_groups = 0; }},
    {"an index that names another class", "the index names another class",
     [](zb_chunk* c) {
         forget(c);
         record(c, 4);
     },
     [](zb_chunk* c) {
         forget(c);
         record(c, CLASS);
     }},
    {"an index that forgot a chunk", "the index does not find the chunk", forget,
     [](zb_chunk* c) { record(c, CLASS); }},
};

TEST_F(chunk_index_test, the_checker_catches_every_lie) {
    // A row-3 block leaves free runs far longer than any request, one of
    // them from slot 0.
    ASSERT_NE(zb_alloc(300), nullptr);
    zb_chunk* c = pool_table<default_config>[CLASS].current;
    ASSERT_EQ(c->status[0], zb::SLOT_FREE);
    ASSERT_STREQ(zb::pool_table_check<default_config>(), nullptr);
    for (const lie_case& lc : LIE_CASES) {
        SCOPED_TRACE(lc.name);
        lc.plant(c);
        EXPECT_STREQ(zb::pool_table_check<default_config>(), lc.fault);
        lc.restore(c);
        EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
    }
}

TEST_F(chunk_index_test, a_stale_tag_shows_as_a_surplus) {
    ASSERT_NE(zb_alloc(300), nullptr);
    ASSERT_TRUE(zb::index_add<default_config>(fake(BASE), G.chunk_bytes, CLASS));
    EXPECT_STREQ(zb::pool_table_check<default_config>(),
                 "the index records a chunk that is in no ring");
    zb::index_remove<default_config>(fake(BASE), G.chunk_bytes);
    EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
}

}  // namespace
