// The word-wide map scans against the byte loops they replace, on maps of
// every length around the word size. Each map is its own heap block of
// exactly its length, so a read past its end shows under valgrind or ASan.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "allocator/status_words.h"

namespace {

using namespace zb;

// Four plain byte loops give the expected answers for the scans of a status map, and the first
// test compares each scan with its loop on random maps, at every slot of every map. The later
// tests use tables instead: they copy a map, let one call write to it, and compare all its bytes
// with the expected ones. The loop here counts free slots directly below lo, up to need; lo itself
// is not read, and testing lo > run first keeps the index from going below slot 0.
uint32_t byte_free_below(const uint8_t* s, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    while (run < need && lo > run && s[lo - run - 1] == SLOT_FREE)
        ++run;
    return run;
}

// Counting starts at hi + 1, so hi itself may be taken, and hi = n - 1 gives 0 without a read.
uint32_t byte_free_above(const uint8_t* s, uint32_t hi, uint32_t need, uint32_t n) {
    uint32_t run = 0;
    while (run < need && hi + 1 + run < n && s[hi + 1 + run] == SLOT_FREE)
        ++run;
    return run;
}

// Returns to when the range holds no free slot or is empty.
uint32_t byte_first_free(const uint8_t* s, uint32_t from, uint32_t to) {
    while (from < to && s[from] != SLOT_FREE)
        ++from;
    return from;
}

// Reads s[from] before any check, so from must be below n. Free bytes don't stop it: {0, 0, 1}
// from 0 gives 2. With no SLOT_LAST ahead, the result is n - 1.
uint32_t byte_block_end(const uint8_t* s, uint32_t from, uint32_t n) {
    uint32_t k = from;
    uint8_t cleared;
    do {
        cleared = s[k++];
    } while (cleared != SLOT_LAST && k < n);
    return k - 1;
}

TEST(status_words, agree_with_byte_loops_on_every_map_length) {
    std::mt19937 gen(7);
    for (uint32_t n = 1; n <= 40; ++n) {
        for (int fill = 0; fill < 60; ++fill) {
            // Sparse, dense, and all-free or all-taken maps; bytes 0, 1, 2.
            const auto map = std::make_unique<uint8_t[]>(n);
            // Runs from 0, where every slot is free, to 8, where every slot is taken, since gen()
            // % 8 is always below 8.
            const uint32_t taken_in_8 = static_cast<uint32_t>(fill % 9);
            for (uint32_t i = 0; i < n; ++i) {
                // The taken bytes are drawn one by one and need not form whole blocks, so a map
                // may end without a SLOT_LAST.
                map[i] = gen() % 8 < taken_in_8 ? static_cast<uint8_t>(1 + gen() % 2) : SLOT_FREE;
            }
            const uint8_t* s = map.get();
            for (uint32_t at = 0; at < n; ++at) {
                // 40 is more than any map here can supply, so there the map's edge ends the count,
                // not need.
                for (uint32_t need : {0u, 1u, 3u, 8u, 9u, 17u, 40u}) {
                    ASSERT_EQ(free_below(s, at, need), byte_free_below(s, at, need))
                        << "n " << n << " at " << at << " need " << need;
                    ASSERT_EQ(free_above(s, at, need, n), byte_free_above(s, at, need, n))
                        << "n " << n << " at " << at << " need " << need;
                }
                // Starts at the empty range, to == at, where the answer is to itself.
                for (uint32_t to = at; to <= n; ++to) {
                    ASSERT_EQ(first_free(s, at, to), byte_first_free(s, at, to))
                        << "n " << n << " from " << at << " to " << to;
                }
                ASSERT_EQ(block_end(s, at, n), byte_block_end(s, at, n))
                    << "n " << n << " at " << at;
            }
        }
    }
}

}  // namespace

namespace {

using bytes = std::vector<uint8_t>;

// Writes into a 12-byte map at slot 2; the bytes around must not move.
struct write_case {
    const char* name;
    bool mark;  // mark_block, else clear_block
    uint32_t d;
    bytes before;
    bytes after;
};

// Nine slots take a write past eight bytes, up to slot 10, leaving slot 11 to show an overrun. The
// clear cases start from taken bytes so that each zero written is visible.
const write_case WRITE_CASES[] = {
    {"mark one slot", true, 1, bytes(12, 0), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"mark two slots", true, 2, bytes(12, 0), {0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"mark three slots", true, 3, bytes(12, 0), {0, 0, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0}},
    {"mark nine slots", true, 9, bytes(12, 0), {0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 1, 0}},
    {"clear one slot", false, 1, bytes(12, 1), {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {"clear two slots", false, 2, bytes(12, 1), {1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
    {"clear nine slots", false, 9, bytes(12, 2), {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
};

TEST(status_words, mark_and_clear_write_exactly_the_blocks_bytes) {
    for (const write_case& wc : WRITE_CASES) {
        SCOPED_TRACE(wc.name);
        bytes map = wc.before;
        if (wc.mark) {
            mark_block(map.data() + 2, wc.d);
        } else {
            clear_block(map.data() + 2, wc.d);
        }
        // Comparing the whole map also covers the two slots before the block and those after it.
        EXPECT_EQ(map, wc.after);
    }
}

// short_block_clear on the word at slot 0 of a 10-byte map.
struct short_case {
    const char* name;
    bytes before;
    uint32_t cleared;  // 0: a longer block, nothing touched
    bytes after;
};

// The 9s lie beyond the eight-byte word and must stay. In the case that runs past the word, the
// block's last slot is byte 8, so the result is 0.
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

TEST(status_words, short_block_clear_clears_one_block_within_its_word) {
    for (const short_case& sc : SHORT_CASES) {
        SCOPED_TRACE(sc.name);
        bytes map = sc.before;
        // An EXPECT, so a wrong count still lets the map be compared.
        EXPECT_EQ(short_block_clear(map.data()), sc.cleared);
        EXPECT_EQ(map, sc.after);
    }
}

}  // namespace
