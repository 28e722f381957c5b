// Size classes, chunk layout and ring linking.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "allocator/zb_alloc.h"
#include "tests/support/allocator_fixture.h"

namespace {

using pool_test = allocator_test;
using zb::default_config;
using zb::pool_table;
using FIRST = tiny_config<pool_policy::POLICY_FIRST>;

// What the code relies on is refused at compile time: a gap between
// classes, a slot count that is not a power of two, and a largest request
// longer than the group bounds' byte compare allows.
constexpr zb::pool_geometry SOUND[] = {
    zb::pool_class(0, 16, 64, 8, pool_policy::POLICY_KEEP),
    zb::pool_class(16, 1024, 64, 16, pool_policy::POLICY_FIRST),
};
constexpr zb::pool_geometry GAP[] = {
    zb::pool_class(0, 16, 64, 8, pool_policy::POLICY_KEEP),
    zb::pool_class(17, 32, 64, 8, pool_policy::POLICY_KEEP),
};
constexpr zb::pool_geometry UNEVEN[] = {zb::pool_class(0, 16, 48, 8, pool_policy::POLICY_KEEP)};
constexpr zb::pool_geometry LONG_RUN[] = {
    zb::pool_class(0, 1032, 256, 8, pool_policy::POLICY_FIRST),  // 129 slots
};
static_assert(zb::geometry_sound(SOUND));
static_assert(!zb::geometry_sound(GAP));
static_assert(!zb::geometry_sound(UNEVEN));
static_assert(!zb::geometry_sound(LONG_RUN));

struct boundary_case {
    uint32_t size;
    int row;  // index into pool_table; -1 for the process heap
    int32_t slots;
    bool draws;  // the class starts its search at a random slot
};

// Either side of every class bound, the first size past the largest, and
// the largest request, which the heap refuses here: it must fail cleanly.
const boundary_case BOUNDARY_CASES[] = {
    {1, 0, 1, true},
    {4, 0, 1, true},
    {5, 1, 1, true},
    {256, 1, 32, true},
    {257, 2, 3, true},
    {4096, 2, 32, true},
    {4097, 3, 5, false},
    {65536, 3, 64, false},
    {65537, 4, 17, false},
    {524288, 4, 128, false},
    {524289, -1, 0, false},
    {1048576, -1, 0, false},
    {UINT32_MAX, -1, 0, false},
};

TEST_F(pool_test, each_size_lands_in_its_class_with_the_slots_it_needs) {
    for (const boundary_case& c : BOUNDARY_CASES) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        allocator_reset();
        if (c.row < 0) test_heap_fail_above(1u << 20);
        const uint32_t before = random_source;
        const allocator_image untouched = allocator_snapshot();

        void* block = zb_alloc(c.size);
        EXPECT_EQ(zb::class_of<default_config>(c.size), c.row < 0 ? 5 : c.row);
        if (c.row < 0) {
            // The heap's, at exactly the size asked, and no class saw it.
            EXPECT_EQ(block != nullptr, c.size <= (1u << 20));
            EXPECT_EQ(test_heap_block_size(block), block != nullptr ? c.size : 0u);
            EXPECT_TRUE(allocator_snapshot() == untouched);
            zb_free(block);
            EXPECT_EQ(test_heap_live_blocks(), 0u);
            continue;
        }
        ASSERT_NE(block, nullptr);
        const placement p = locate(block);
        EXPECT_EQ(p.row, c.row);
        EXPECT_EQ(p.slots, c.slots);

        // Only the chosen class made a chunk; only random-start classes drew.
        for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
            EXPECT_EQ(ring_of(pool_table<default_config>[row]).size(), row == c.row ? 1u : 0u)
                << "row " << row;
        }
        EXPECT_EQ(draws_since(before), c.draws ? 1 : 0);
        EXPECT_EQ(test_heap_live_blocks(), 1u);
        EXPECT_STREQ(zb::pool_table_check<default_config>(), nullptr);
        zb_free(block);
    }
}

TEST_F(pool_test, zero_bytes_is_null_without_a_draw_or_a_chunk) {
    const size_t requests = test_heap_requests();
    EXPECT_EQ(zb_alloc(0), nullptr);
    EXPECT_EQ(zb::random_source, zb::RANDOM_START);
    EXPECT_EQ(test_heap_requests(), requests);
    for (const zb_pool& pool : pool_table<default_config>)
        EXPECT_EQ(pool.current, nullptr);
}

// Each class's chunk worked out by hand: its map (a byte a slot) and its
// slot area after the header.
struct chunk_layout {
    uint32_t map_bytes;
    uint32_t area_bytes;
};
constexpr chunk_layout CHUNK_LAYOUTS[] = {
    {32768, 131072},   // 32768 slots of 4 bytes
    {32768, 262144},   // 32768 of 8
    {16384, 2097152},  // 16384 of 128
    {2048, 2097152},   // 2048 of 1024
    {1024, 4194304},   // 1024 of 4096
};
static_assert(std::size(CHUNK_LAYOUTS) == zb::CLASS_COUNT<default_config>);

TEST_F(pool_test, a_new_chunk_is_one_contiguous_block_all_free) {
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
        SCOPED_TRACE(testing::Message() << "class " << row);
        const chunk_layout& want = CHUNK_LAYOUTS[row];
        zb_chunk* c = zb::chunk_create<default_config>(row, nullptr);
        ASSERT_NE(c, nullptr);

        EXPECT_EQ(test_heap_block_size(c), sizeof(zb_chunk) + want.map_bytes + want.area_bytes);
        EXPECT_EQ(c->status, reinterpret_cast<uint8_t*>(c) + sizeof(zb_chunk));
        EXPECT_EQ(c->slots, c->status + want.map_bytes);
        EXPECT_EQ(c->free_bytes, want.area_bytes);
        EXPECT_EQ(c->next, nullptr);
        zb_pool& pool = pool_table<default_config>[row];
        EXPECT_EQ(pool.current, nullptr) << "chunk_create must leave current alone";
        pool.current = c;
        EXPECT_STREQ(zb::pool_check<default_config>(row), nullptr);
    }
}

TEST_F(pool_test, chunks_link_into_a_ring_after_their_predecessor) {
    zb_pool& pool = fresh<FIRST>();
    zb_chunk* a = zb::chunk_create<FIRST>(0, nullptr);
    pool.current = a;
    EXPECT_EQ(a->next, nullptr);

    zb_chunk* b = zb::chunk_create<FIRST>(0, a);  // after a lone chunk: a ring of two
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, a);

    zb_chunk* c = zb::chunk_create<FIRST>(0, a);  // A -> B -> A becomes A -> C -> B -> A
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(pool.current, a);
    EXPECT_STREQ(zb::pool_check<FIRST>(0), nullptr);
}

TEST_F(pool_test, a_failed_chunk_links_nothing) {
    zb_pool& pool = fresh<FIRST>();
    zb_chunk* a = zb::chunk_create<FIRST>(0, nullptr);
    pool.current = a;
    test_heap_fail_next(1);
    EXPECT_EQ(zb::chunk_create<FIRST>(0, a), nullptr);
    EXPECT_EQ(a->next, nullptr);
}

// Releases one chunk of a ring of `ring_size` built in creation order and
// says who is left, in ring order from current.
struct release_case {
    const char* name;
    int ring_size;
    int released;  // index in creation order
    int current;   // index in creation order before the release
    std::vector<int> left;
    int current_after;
};

const release_case RELEASE_CASES[] = {
    {"lone chunk is kept", 1, 0, 0, {0}, 0},
    {"ring of two leaves one alone", 2, 1, 0, {0}, 0},
    {"current moves to the successor", 2, 0, 0, {1}, 1},
    {"ring of three closes over the gap", 3, 1, 0, {0, 2}, 0},
    {"current in a ring of three moves on", 3, 2, 2, {0, 1}, 0},
};

TEST_F(pool_test, chunk_release_unlinks_and_moves_current) {
    for (const release_case& rc : RELEASE_CASES) {
        SCOPED_TRACE(rc.name);
        zb_pool& pool = fresh<FIRST>();
        std::vector<zb_chunk*> made{zb::chunk_create<FIRST>(0, nullptr)};
        for (int i = 1; i < rc.ring_size; ++i)
            made.push_back(zb::chunk_create<FIRST>(0, made.back()));
        pool.current = made[rc.current];
        const size_t live = test_heap_live_blocks();

        zb::chunk_release<FIRST>(0, made[rc.released]);

        std::vector<zb_chunk*> expected;
        for (int i : rc.left)
            expected.push_back(made[i]);
        EXPECT_EQ(ring_of(pool), expected);
        EXPECT_EQ(pool.current, made[rc.current_after]);
        EXPECT_EQ(test_heap_live_blocks(), live - (rc.ring_size > 1 ? 1 : 0));
        EXPECT_STREQ(zb::pool_check<FIRST>(0), nullptr);
    }
}

// A ring of three tiny chunks, the first current, and each entry lie the
// checker must catch in the others (current's free slots and run bound are
// left behind by the hot paths, so lies there are no fault).
struct entry_lie {
    const char* name;
    const char* fault;  // null: not a fault
    void (*plant)(zb_pool& pool, zb_chunk* current, zb_chunk* other);
};

const entry_lie ENTRY_LIES[] = {
    {"an entry that names another chunk", "a chunk's entry names another chunk",
     [](zb_pool& pool, zb_chunk* current, zb_chunk* other) {
         pool.entries[other->entry].chunk = current;
     }},
    {"an entry linked to itself", "an entry's next is not its chunk's next",
     [](zb_pool& pool, zb_chunk*, zb_chunk* other) {
         pool.entries[other->entry].next = other->entry;
     }},
    {"a chunk whose entry is past the entries", "a chunk's entry is past the entries",
     [](zb_pool& pool, zb_chunk* current, zb_chunk*) { current->entry = pool.entry_count; }},
    {"an entry with a free slot too many", "an entry's free slots differ from its chunk's",
     [](zb_pool& pool, zb_chunk*, zb_chunk* other) { ++pool.entries[other->entry].free_slots; }},
    {"an entry with a lower run bound", "an entry's run bound differs from its chunk's",
     [](zb_pool& pool, zb_chunk*, zb_chunk* other) { --pool.entries[other->entry].run_bound; }},
    {"an entry too many", "more entries than chunks",
     [](zb_pool& pool, zb_chunk*, zb_chunk*) { ++pool.entry_count; }},
    {"more entries than the array holds", "more entries than their array holds",
     [](zb_pool& pool, zb_chunk*, zb_chunk*) {
         pool.entry_count = static_cast<uint32_t>(pool.entry_bytes / sizeof(zb::ring_entry) + 1);
     }},
    {"current's free slots left behind", nullptr,
     [](zb_pool& pool, zb_chunk* current, zb_chunk*) {
         pool.entries[current->entry].free_slots = 0;
         pool.entries[current->entry].run_bound = 0;
     }},
};

TEST_F(pool_test, the_checker_catches_every_entry_lie) {
    for (const entry_lie& lie : ENTRY_LIES) {
        SCOPED_TRACE(lie.name);
        zb_pool& pool = fresh<FIRST>();
        zb_chunk* a = zb::chunk_create<FIRST>(0, nullptr);
        zb_chunk* b = zb::chunk_create<FIRST>(0, a);
        ASSERT_NE(zb::chunk_create<FIRST>(0, b), nullptr);
        pool.current = a;
        take_slots<FIRST>(b, {3});
        ASSERT_STREQ(zb::pool_check<FIRST>(0), nullptr);

        const zb::ring_entry entries[] = {pool.entries[0], pool.entries[1], pool.entries[2]};
        const uint32_t a_entry = a->entry;
        const uint32_t count = pool.entry_count;
        lie.plant(pool, a, b);
        EXPECT_STREQ(zb::pool_check<FIRST>(0), lie.fault);
        std::copy(std::begin(entries), std::end(entries), pool.entries);
        a->entry = a_entry;
        pool.entry_count = count;
        EXPECT_STREQ(zb::pool_check<FIRST>(0), nullptr);
    }
}

// More chunks than the first entries array holds, then every one released
// in an order that moves entries from the end into the gaps, current among
// them.
TEST_F(pool_test, entries_grow_and_stay_dense_through_every_release) {
    zb_pool& pool = fresh<FIRST>();
    const size_t first_capacity = zb::ENTRY_FIRST_BYTES / sizeof(zb::ring_entry);
    std::vector<zb_chunk*> made{zb::chunk_create<FIRST>(0, nullptr)};
    pool.current = made[0];
    while (made.size() <= 2 * first_capacity) {
        made.push_back(zb::chunk_create<FIRST>(0, made[made.size() / 2]));
        ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_GT(pool.entry_bytes, zb::ENTRY_FIRST_BYTES);
    ASSERT_STREQ(zb::pool_check<FIRST>(0), nullptr);

    // Every seventh chunk in turn, wrapping, so that releases fall in the
    // middle, at the end of the entries and on current.
    std::vector<zb_chunk*> order;
    for (size_t k = 0, i = 0; k < made.size(); ++k, i = (i + 7) % made.size())
        order.push_back(made[i]);
    for (zb_chunk* c : order) {
        zb::chunk_release<FIRST>(0, c);
        ASSERT_STREQ(zb::pool_check<FIRST>(0), nullptr);
    }
    EXPECT_EQ(pool.entry_count, 1u);  // a class keeps its last chunk
}

// A row whose entries fill their array, then a refusal of the pages for a
// bigger one: the class takes no chunk and no heap block, its ring and
// entries are as they were, and a later growth succeeds.
TEST_F(pool_test, a_ring_whose_entries_cannot_grow_takes_no_chunk) {
    zb_pool& pool = fresh<FIRST>();
    pool.current = zb::chunk_create<FIRST>(0, nullptr);
    zb_chunk* last = pool.current;
    while ((pool.entry_count + 1) * sizeof(zb::ring_entry) <= pool.entry_bytes) {
        last = zb::chunk_create<FIRST>(0, last);
        ASSERT_NE(last, nullptr);
    }
    for (zb_chunk* c : ring_of(pool))
        take_slots<FIRST>(c, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const std::vector<zb_chunk*> ring = ring_of(pool);
    const size_t bytes = pool.entry_bytes;
    const size_t live = test_heap_live_blocks();
    const size_t requests = test_heap_requests();

    test_pages_fail_next(1);
    EXPECT_EQ(zb::pool_alloc<FIRST>(4), nullptr);
    EXPECT_EQ(ring_of(pool), ring);
    EXPECT_EQ(pool.entry_count, ring.size());
    EXPECT_EQ(pool.entry_bytes, bytes);
    EXPECT_EQ(test_heap_live_blocks(), live);
    EXPECT_EQ(test_heap_requests(), requests) << "no heap block is asked for";
    EXPECT_STREQ(zb::pool_check<FIRST>(0), nullptr);

    void* block = zb::pool_alloc<FIRST>(4);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ring_of(pool).size(), ring.size() + 1);
    EXPECT_EQ(pool.entry_bytes, 2 * bytes);
    EXPECT_STREQ(zb::pool_check<FIRST>(0), nullptr);
}

// zb_alloc.h promises 4-byte alignment to blocks of 1 to 4 bytes and 8 to
// every larger one; a chunk header that is not a multiple of 8 bytes breaks
// it for every class.
TEST_F(pool_test, blocks_are_as_aligned_as_the_header_promises) {
    const struct {
        uint32_t size;
        uintptr_t alignment;
    } cases[] = {{1, 4}, {4, 4}, {5, 8}, {256, 8}, {257, 8}, {4097, 8}, {65537, 8}, {524289, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        std::vector<void*> blocks;
        for (int i = 0; i < 40; ++i) {
            blocks.push_back(zb_alloc(c.size));
            ASSERT_NE(blocks.back(), nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % c.alignment, 0u);
        }
        for (void* b : blocks)
            zb_free(b);
    }
}

}  // namespace
