// The status map's word-wide reads and writes against the byte loops they
// replace (tests/support/oracles.h), on maps of every length around the
// word size. Each map is its own heap block of exactly its length, so a
// read past its end shows under valgrind or ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "allocator/testing.h"
#include "tests/support/oracles.h"

namespace {

using namespace zb;
using bytes = std::vector<uint8_t>;

TEST(status_map, block_end_agrees_with_the_byte_loop_on_every_map_length) {
    std::mt19937 gen(7);
    for (uint32_t n = 1; n <= 40; ++n) {
        for (int fill = 0; fill < 60; ++fill) {
            // Sparse, dense, and all-free or all-taken maps; bytes 0, 1, 2.
            const auto map = std::make_unique<uint8_t[]>(n);
            const uint32_t taken_in_8 = static_cast<uint32_t>(fill % 9);
            for (uint32_t i = 0; i < n; ++i) {
                map[i] = gen() % 8 < taken_in_8 ? static_cast<uint8_t>(1 + gen() % 2) : SLOT_FREE;
            }
            const uint8_t* s = map.get();
            for (uint32_t at = 0; at < n; ++at) {
                ASSERT_EQ(block_end(s, at, n), oracle::block_end(s, at, n))
                    << "n " << n << " at " << at;
            }
        }
    }
}

// Every length up to past the inline fills' 64 bytes (up to LONGEST, which
// picks how a block is marked), at every room: each writes exactly its
// block's bytes (a block is marked over free slots).
template <uint32_t LONGEST>
void mark_and_clear_every_length() {
    for (uint32_t room = 1; room <= 72; ++room) {
        for (uint32_t d = 1; d <= std::min(room, LONGEST); ++d) {
            SCOPED_TRACE(testing::Message()
                         << "d " << d << " room " << room << " longest " << LONGEST);
            // Neighbours of 0xEE show any byte written outside the block.
            const auto map = std::make_unique<uint8_t[]>(room + 2);
            std::memset(map.get(), 0xEE, room + 2);
            std::memset(map.get() + 1, SLOT_FREE, d);
            mark_block<LONGEST>(map.get() + 1, d, room);
            ASSERT_EQ(map[0], 0xEE);
            for (uint32_t k = 0; k < d; ++k)
                ASSERT_EQ(map[1 + k], k + 1 == d ? SLOT_LAST : SLOT_MORE) << "byte " << k;
            for (uint32_t k = 1 + d; k < room + 2; ++k)
                ASSERT_EQ(map[k], 0xEE) << "byte " << k;

            std::memset(map.get(), 0xEE, room + 2);
            clear_block(map.get() + 1, d);
            ASSERT_EQ(map[0], 0xEE);
            for (uint32_t k = 0; k < d; ++k)
                ASSERT_EQ(map[1 + k], SLOT_FREE) << "byte " << k;
            for (uint32_t k = 1 + d; k < room + 2; ++k)
                ASSERT_EQ(map[k], 0xEE) << "byte " << k;
        }
    }
}

TEST(status_map, mark_and_clear_write_exactly_their_bytes_at_every_length) {
    mark_and_clear_every_length<STATUS_WORD>();
    mark_and_clear_every_length<BLOCK_PATTERN_LONGEST>();
    mark_and_clear_every_length<POOL_MAX_RUN>();
}

// short_block_clear on the word at slot 0 of a 10-byte map.
struct short_case {
    const char* name;
    bytes before;
    uint32_t cleared;  // 0: a longer block, nothing touched
    bytes after;
};

const short_case SHORT_CASES[] = {
    {"one slot, neighbours kept",
     {1, 2, 1, 0, 1, 0, 0, 0, 9, 9},
     1,
     {0, 2, 1, 0, 1, 0, 0, 0, 9, 9}},
    {"two slots before a free one",
     {2, 1, 0, 1, 0, 0, 0, 0, 9, 9},
     2,
     {0, 0, 0, 1, 0, 0, 0, 0, 9, 9}},
    {"ends in the last byte of the word",
     {2, 2, 2, 2, 2, 2, 2, 1, 9, 9},
     8,
     bytes{0, 0, 0, 0, 0, 0, 0, 0, 9, 9}},
    {"runs past the word", {2, 2, 2, 2, 2, 2, 2, 2, 1, 9}, 0, {2, 2, 2, 2, 2, 2, 2, 2, 1, 9}},
    {"a free byte after the block borrows nothing",
     {2, 2, 1, 0, 1, 2, 1, 1, 9, 9},
     3,
     {0, 0, 0, 0, 1, 2, 1, 1, 9, 9}},
};

TEST(status_map, short_block_clear_clears_one_block_within_its_word) {
    for (const short_case& sc : SHORT_CASES) {
        SCOPED_TRACE(sc.name);
        bytes map = sc.before;
        EXPECT_EQ(short_block_clear(map.data()), sc.cleared);
        EXPECT_EQ(map, sc.after);
    }
}

}  // namespace
