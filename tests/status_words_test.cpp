// The word-wide map scans against the byte loops they replace, on maps of
// every length around the word size. Each map is its own heap block of
// exactly its length, so a read past its end shows under valgrind or ASan.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>

#include "allocator/status_words.h"

namespace {

using namespace zb;

uint32_t byte_free_below(const uint8_t* s, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    while (run < need && lo > run && s[lo - run - 1] == SLOT_FREE)
        ++run;
    return run;
}

uint32_t byte_free_above(const uint8_t* s, uint32_t hi, uint32_t need, uint32_t n) {
    uint32_t run = 0;
    while (run < need && hi + 1 + run < n && s[hi + 1 + run] == SLOT_FREE)
        ++run;
    return run;
}

uint32_t byte_first_free(const uint8_t* s, uint32_t from, uint32_t to) {
    while (from < to && s[from] != SLOT_FREE)
        ++from;
    return from;
}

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
            const uint32_t taken_in_8 = static_cast<uint32_t>(fill % 9);
            for (uint32_t i = 0; i < n; ++i) {
                map[i] = gen() % 8 < taken_in_8 ? static_cast<uint8_t>(1 + gen() % 2) : SLOT_FREE;
            }
            const uint8_t* s = map.get();
            for (uint32_t at = 0; at < n; ++at) {
                for (uint32_t need : {0u, 1u, 3u, 8u, 9u, 17u, 40u}) {
                    ASSERT_EQ(free_below(s, at, need), byte_free_below(s, at, need))
                        << "n " << n << " at " << at << " need " << need;
                    ASSERT_EQ(free_above(s, at, need, n), byte_free_above(s, at, need, n))
                        << "n " << n << " at " << at << " need " << need;
                }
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
