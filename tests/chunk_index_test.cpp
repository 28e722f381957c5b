// The ownership index on blocks placed around granule bounds, and what the
// invariant checker says when the index or a chunk's run bound lies.
#include <gtest/gtest.h>

#include <cstdint>

#include "allocator/chunk_index.h"
#include "allocator/zb_alloc.h"
#include "tests/support/allocator_fixture.h"

namespace {

using chunk_index_test = allocator_test;

constexpr uintptr_t GRANULE = uintptr_t{1} << INDEX_GRANULE_SHIFT;

// Blocks that are only recorded, never touched: an address range the heap
// does not use while the fixture holds no chunk.
constexpr uintptr_t BASE = uintptr_t{0x30000000};

zb_chunk* fake(uintptr_t a) {
    return reinterpret_cast<zb_chunk*>(a);
}

// The chunk that owns `a`, as zb_free decides it: the index's candidate
// and the block's bounds.
uintptr_t owner(uintptr_t a, const uintptr_t (&begins)[3], const uint32_t (&bytes)[3]) {
    const uintptr_t entry = chunk_index_find(a);
    if (entry == 0) return 0;
    for (int k = 0; k < 3; ++k) {
        if (entry == (begins[k] | static_cast<uintptr_t>(k))) {
            return a - begins[k] < bytes[k] ? begins[k] : 0;
        }
    }
    return 1;  // an entry nobody recorded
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
        ASSERT_TRUE(chunk_index_add(fake(begins[k]), bytes[k], k));
    EXPECT_EQ(chunk_index_entries(), chunk_index_span(fake(a), bytes[0]) +
                                         chunk_index_span(fake(b), bytes[1]) +
                                         chunk_index_span(fake(c), bytes[2]));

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
    chunk_index_remove(fake(a), bytes[0]);
    EXPECT_EQ(owner(a, begins, bytes), 0u);
    EXPECT_EQ(owner(b - 1, begins, bytes), 0u);
    EXPECT_EQ(owner(b, begins, bytes), b);
    chunk_index_remove(fake(b), bytes[1]);
    chunk_index_remove(fake(c), bytes[2]);
    EXPECT_EQ(chunk_index_entries(), 0u);
    // An entry has no room for the row beside an address off 8 bytes.
    EXPECT_FALSE(chunk_index_add(fake(BASE + 4), bytes[0], 1));
    EXPECT_EQ(chunk_index_entries(), 0u);
    EXPECT_EQ(chunk_index_find(c), 0u);
}

// Each lie planted in a sound allocator, then taken back.
struct lie_case {
    const char* name;
    const char* fault;
    void (*plant)(zb_pool& pool, zb_chunk* c);
    void (*restore)(zb_pool& pool, zb_chunk* c);
};

const lie_case LIE_CASES[] = {
    {"a run bound below a free run", "run bound below a free run",
     [](zb_pool&, zb_chunk* c) { c->run_bound = 2; },
     [](zb_pool& pool, zb_chunk* c) {
         c->run_bound = static_cast<uint16_t>(pool_longest_run(&pool));
     }},
    {"a run bound above any request", "run bound above the longest request",
     [](zb_pool& pool, zb_chunk* c) {
         c->run_bound = static_cast<uint16_t>(pool_longest_run(&pool) + 1);
     },
     [](zb_pool& pool, zb_chunk* c) {
         c->run_bound = static_cast<uint16_t>(pool_longest_run(&pool));
     }},
    {"an index that names another row", "the index names another row",
     [](zb_pool& pool, zb_chunk* c) {
         chunk_forget(&pool, c);
         chunk_index_add(c, chunk_bytes(&pool), 4);
     },
     [](zb_pool& pool, zb_chunk* c) {
         chunk_index_remove(c, chunk_bytes(&pool));
         chunk_index_add(c, chunk_bytes(&pool), 2);
     }},
    {"an index that forgot a chunk", "the index does not find the chunk",
     [](zb_pool& pool, zb_chunk* c) { chunk_forget(&pool, c); },
     [](zb_pool& pool, zb_chunk* c) { chunk_index_add(c, chunk_bytes(&pool), 2); }},
};

TEST_F(chunk_index_test, the_checker_catches_every_lie) {
    // A row-3 block leaves free runs far longer than any request.
    ASSERT_NE(zb_alloc(300), nullptr);
    zb_pool& pool = pool_table[2];
    zb_chunk* c = pool.current;
    ASSERT_STREQ(pool_table_check(), nullptr);
    for (const lie_case& lc : LIE_CASES) {
        SCOPED_TRACE(lc.name);
        lc.plant(pool, c);
        EXPECT_STREQ(pool_table_check(), lc.fault);
        lc.restore(pool, c);
        EXPECT_STREQ(pool_table_check(), nullptr);
    }
}

TEST_F(chunk_index_test, a_stale_entry_shows_as_a_surplus) {
    ASSERT_NE(zb_alloc(300), nullptr);
    const uint32_t bytes = chunk_bytes(&pool_table[2]);
    ASSERT_TRUE(chunk_index_add(fake(BASE), bytes, 2));
    EXPECT_STREQ(pool_table_check(), "the index records a chunk that is in no ring");
    chunk_index_remove(fake(BASE), bytes);
    EXPECT_STREQ(pool_table_check(), nullptr);
}

}  // namespace
