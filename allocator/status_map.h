// The status map, one byte per slot (pool.h): read eight bytes at a time,
// and written a block at a time. Every word read lies wholly inside the
// map: callers fall back to single bytes for the last few slots, so nothing
// past the map (where the slot area begins) is ever looked at. The map says
// where a block ends; which slots are free, the searches read from the
// chunk's free bits (free_bitmap.h), and run_search.h holds the searches
// and the bounds that steer them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "allocator/pool.h"

// Byte i of a word is the status of slot (address + i).
namespace zb {

static_assert(std::endian::native == std::endian::little, "status words are read little-endian");

inline constexpr uint32_t STATUS_WORD = 8;
inline constexpr uint64_t BYTES_01 = 0x0101010101010101u;
inline constexpr uint64_t BYTES_80 = 0x8080808080808080u;

// memcpy: the map has no alignment, and this stays a plain load.
inline uint64_t status_word(const uint8_t* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// Bit 8 * k set exactly when byte k of w is SLOT_LAST: of the three status
// values only SLOT_LAST has its low bit set, so one mask finds a block's end.
inline uint64_t last_bytes(uint64_t w) {
    static_assert((SLOT_LAST & 1) == 1 && (SLOT_MORE & 1) == 0 && (SLOT_FREE & 1) == 0,
                  "a block's end is its one byte with the low bit set");
    return w & BYTES_01;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 from `at` is `value`.
inline uint32_t bytes_equal_16(const uint8_t* at, uint8_t value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)))));
}
#endif

// First SLOT_LAST at or after `from`, or slot_count - 1 when there is none
// (a release never runs past the map).
inline uint32_t block_end(const uint8_t* status, uint32_t from, uint32_t slot_count) {
    uint32_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= slot_count; i += 16) {
        if (const uint32_t last = bytes_equal_16(status + i, SLOT_LAST)) {
            return i + static_cast<uint32_t>(std::countr_zero(last));
        }
    }
#endif
    for (; i + STATUS_WORD <= slot_count; i += STATUS_WORD) {
        if (const uint64_t z = last_bytes(status_word(status + i))) {
            return i + static_cast<uint32_t>(std::countr_zero(z)) / 8;
        }
    }
    if (i >= slot_count) return slot_count - 1;  // the words held no SLOT_LAST
    while (i < slot_count - 1 && status[i] != SLOT_LAST)
        ++i;
    return i;
}

// `n` bytes of `value` from `p`, n at most LONGEST. Up to 64 bytes (the
// longest block of class 4) they take overlapping stores inline: a call to
// memset, or the string store the compiler would inline, costs more at
// these lengths, and a call makes every caller save registers for it.
template <uint32_t LONGEST = UINT32_MAX>
[[gnu::always_inline]] inline void fill_bytes(uint8_t* p, uint8_t value, uint32_t n) {
    if constexpr (LONGEST > 8 * STATUS_WORD) {
        if (n > 8 * STATUS_WORD) {
            std::memset(p, value, n);
            return;
        }
    }
    if (n < STATUS_WORD) {
        // Two overlapping stores of the widest size that n holds.
        const auto stores = [p, value, n](auto width) {
            using word = decltype(width);
            const auto w = static_cast<word>(BYTES_01 * value);
            std::memcpy(p, &w, sizeof w);
            std::memcpy(p + n - sizeof w, &w, sizeof w);
        };
        if (n >= 4) {
            stores(uint32_t{});
        } else if (n >= 2) {
            stores(uint16_t{});
        } else if (n == 1) {
            p[0] = value;
        }
        return;
    }
    const uint64_t w = BYTES_01 * value;
    // Four words from `at`; two such stretches cover n bytes from 33 to 64.
    const auto four_words = [w](uint8_t* at) {
        for (uint32_t k = 0; k < 4; ++k)
            std::memcpy(at + k * STATUS_WORD, &w, sizeof w);
    };
    if (n > 4 * STATUS_WORD) {
        four_words(p);
        four_words(p + n - 4 * STATUS_WORD);
        return;
    }
    std::memcpy(p, &w, sizeof w);
    std::memcpy(p + n - STATUS_WORD, &w, sizeof w);
    if (n > 2 * STATUS_WORD) {
        std::memcpy(p + STATUS_WORD, &w, sizeof w);
        std::memcpy(p + n - 2 * STATUS_WORD, &w, sizeof w);
    }
}

// The bytes of a block of up to BLOCK_PATTERN_LONGEST slots followed by
// free ones: the BLOCK_PATTERN_LONGEST bytes from block_pattern(d).
inline constexpr uint32_t BLOCK_PATTERN_LONGEST = 32;

struct block_pattern_bytes {
    alignas(64) uint8_t bytes[2 * BLOCK_PATTERN_LONGEST];
};

inline constexpr block_pattern_bytes BLOCK_PATTERN = [] {
    block_pattern_bytes p{};
    for (uint32_t k = 0; k < BLOCK_PATTERN_LONGEST; ++k)
        p.bytes[k] = SLOT_MORE;
    p.bytes[BLOCK_PATTERN_LONGEST] = SLOT_LAST;
    return p;
}();

inline const uint8_t* block_pattern(uint32_t d) {
    return BLOCK_PATTERN.bytes + BLOCK_PATTERN_LONGEST + 1 - d;
}

// A block of d free slots (their bytes SLOT_FREE, 0) becomes taken, d at
// most LONGEST. One that ends within one word takes one OR into it, with
// no branch on its length: its bytes are the top d of BLOCK_BYTES shifted
// down into them. Up to BLOCK_PATTERN_LONGEST slots, a block takes the ORs
// of its pattern over that many bytes, again with no branch on d; longer
// ones and blocks at the map's end fall back to bytes. `room` is the
// number of map bytes from `run` to the end.
inline constexpr uint64_t BLOCK_BYTES = uint64_t{SLOT_LAST} << 56 | (BYTES_01 * SLOT_MORE) >> 8;
static_assert(SLOT_FREE == 0, "a block's bytes are ORed into free ones");

template <uint32_t LONGEST = POOL_MAX_RUN>
[[gnu::always_inline]] inline void mark_block(uint8_t* run, uint32_t d, uint32_t room) {
    if constexpr (LONGEST > STATUS_WORD && LONGEST <= BLOCK_PATTERN_LONGEST) {
        if (room >= BLOCK_PATTERN_LONGEST) [[likely]] {
            const uint8_t* pattern = block_pattern(d);
#if defined(__SSE2__)
            for (uint32_t k = 0; k < BLOCK_PATTERN_LONGEST; k += 16) {
                auto* at = reinterpret_cast<__m128i*>(run + k);
                const __m128i bytes =
                    _mm_or_si128(_mm_loadu_si128(at),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern + k)));
                _mm_storeu_si128(at, bytes);
            }
#else
            for (uint32_t k = 0; k < BLOCK_PATTERN_LONGEST; k += STATUS_WORD) {
                const uint64_t w = status_word(run + k) | status_word(pattern + k);
                std::memcpy(run + k, &w, sizeof w);
            }
#endif
            return;
        }
    }
    if ((LONGEST <= STATUS_WORD || d <= STATUS_WORD) && room >= STATUS_WORD) [[likely]] {
        const uint64_t w = status_word(run) | BLOCK_BYTES >> (64 - 8 * d);
        std::memcpy(run, &w, sizeof w);
        return;
    }
    fill_bytes<LONGEST>(run, SLOT_MORE, d - 1);
    run[d - 1] = SLOT_LAST;
}

inline void clear_block(uint8_t* run, uint32_t d) {
    if (d <= 2) {
        run[0] = SLOT_FREE;
        run[d - 1] = SLOT_FREE;
        return;
    }
    fill_bytes(run, SLOT_FREE, d);
}

// The block starting at `run`, when it ends within the word there: clears
// its bytes (the rest of the word is written back unchanged) and returns its
// slot count. Returns 0, touching nothing, for a longer block.
inline uint32_t short_block_clear(uint8_t* run) {
    const uint64_t w = status_word(run);
    const uint64_t lasts = last_bytes(w);
    if (lasts == 0) return 0;
    const auto last_bit = static_cast<uint32_t>(std::countr_zero(lasts)) + 7;  // 8 * end + 7
    const uint64_t block = ~uint64_t{0} >> (63 - last_bit);
    const uint64_t kept = w & ~block;
    std::memcpy(run, &kept, sizeof kept);
    return last_bit / 8 + 1;
}

}  // namespace zb
