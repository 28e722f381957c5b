// A chunk's free-slot bits: the counts read from them against the byte
// loops over the map they mirror (tests/support/oracles.h), and the writes
// of placements and releases, which must change exactly their run's bits.
// The bits of each map are a block of their own of exactly the words a
// chunk of that length reads, so a read past them shows under ASan.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "allocator/testing.h"
#include "tests/support/oracles.h"

namespace {

using namespace zb;

// Lengths around one, two and three words; counts up to past a word.
TEST(free_bits, counts_agree_with_the_byte_loops_on_every_map_length) {
    std::mt19937 gen(7);
    for (uint32_t n = 1; n <= 140; n += n < 70 ? 1 : 23) {
        for (int fill = 0; fill < 40; ++fill) {
            // Sparse, dense, and all-free or all-taken maps.
            const auto map = std::make_unique<uint8_t[]>(n);
            const uint32_t taken_in_8 = static_cast<uint32_t>(fill % 9);
            for (uint32_t i = 0; i < n; ++i)
                map[i] = gen() % 8 < taken_in_8 ? SLOT_LAST : SLOT_FREE;
            const std::vector<uint64_t> bits = oracle::bits_of(map.get(), n);
            for (uint32_t at = 0; at < n; ++at) {
                ASSERT_EQ(bit_free(bits.data(), at), map[at] == SLOT_FREE) << "n " << n;
                for (uint32_t need : {0u, 1u, 3u, 8u, 9u, 32u, 63u, 64u, 65u, 130u}) {
                    ASSERT_EQ(bits_free_below(bits.data(), at, need),
                              oracle::free_below(map.get(), at, need))
                        << "n " << n << " at " << at << " need " << need;
                    ASSERT_EQ(bits_free_from(bits.data(), at + 1, need),
                              oracle::free_from(map.get(), at + 1, need, n))
                        << "n " << n << " at " << at << " need " << need;
                }
            }
        }
    }
}

// Taking and giving back runs of every length at every offset across three
// words changes exactly their bits, in each of the three ways a length may
// be written (two bytes, eight bytes, two words, word by word).
template <uint32_t LONGEST>
void change_every_run_of(uint32_t first, uint32_t last) {
    constexpr uint32_t WORDS = 4;
    for (uint32_t d = first; d <= last; ++d) {
        for (uint32_t s = 0; s + d <= 64 * (WORDS - 1); ++s) {
            std::vector<uint64_t> bits(WORDS, ~uint64_t{0});
            bits_take<LONGEST>(bits.data(), s, d);
            for (uint32_t i = 0; i < 64 * WORDS; ++i) {
                ASSERT_EQ(bit_free(bits.data(), i), i < s || i >= s + d)
                    << "take d " << d << " s " << s << " slot " << i << " longest " << LONGEST;
            }
            std::vector<uint64_t> back(WORDS, 0);
            bits_give<LONGEST>(back.data(), s, d);
            for (uint32_t w = 0; w < WORDS; ++w) {
                ASSERT_EQ(back[w], ~bits[w])
                    << "give d " << d << " s " << s << " word " << w << " longest " << LONGEST;
            }
        }
    }
}

TEST(free_bits, take_and_give_change_exactly_the_runs_bits) {
    change_every_run_of<SHORT_BITS>(1, SHORT_BITS);
    change_every_run_of<MEDIUM_BITS>(1, MEDIUM_BITS);
    change_every_run_of<64>(1, 64);
    change_every_run_of<128>(1, 128);
}

// A new chunk's bits: every slot free, and every slot past the map taken,
// as far as a window from any slot up to the map's end reads.
TEST(free_bits, filled_bits_are_free_up_to_the_map_end) {
    for (uint32_t n : {16u, 64u, 100u, 128u, 32768u}) {
        std::vector<uint64_t> bits(free_bits_words(n), 0x5A5A5A5A5A5A5A5Au);
        bits_fill(bits.data(), n);
        for (uint32_t i = 0; i < 64 * free_bits_words(n); ++i)
            ASSERT_EQ(bit_free(bits.data(), i), i < n) << "n " << n << " slot " << i;
        for (uint32_t x = 0; x <= n; ++x) {
            const uint32_t left = n - x;
            ASSERT_EQ(bits_from(bits.data(), x),
                      left >= 64 ? ~uint64_t{0} : low_bits(left + 1) >> 1)
                << "n " << n << " x " << x;
        }
    }
}

}  // namespace
