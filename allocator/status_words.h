// Reading the status map eight bytes at a time. Every word read lies wholly
// inside the map: callers fall back to single bytes for the last few slots,
// so nothing past the map (where the slot area begins) is ever looked at.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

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

// High bit set in the lowest zero byte of w (and possibly in higher bytes,
// which callers never look at: only the lowest set bit is exact).
inline uint64_t lowest_zero_byte(uint64_t w) {
    return (w - BYTES_01) & ~w & BYTES_80;
}

// Free slots directly below `lo`, counted up to `need`.
inline uint32_t free_below(const uint8_t* status, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    while (run < need && lo - run >= STATUS_WORD) {
        const uint64_t w = status_word(status + lo - run - STATUS_WORD);
        if (w != 0) return std::min(need, run + static_cast<uint32_t>(std::countl_zero(w)) / 8);
        run += STATUS_WORD;
    }
    while (run < need && run < lo && status[lo - run - 1] == SLOT_FREE)
        ++run;
    return std::min(run, need);
}

// Free slots directly above `hi`, counted up to `need`, within slot_count.
inline uint32_t free_above(const uint8_t* status, uint32_t hi, uint32_t need, uint32_t slot_count) {
    const uint32_t first = hi + 1;
    uint32_t run = 0;
    while (run < need && first + run + STATUS_WORD <= slot_count) {
        const uint64_t w = status_word(status + first + run);
        if (w != 0) return std::min(need, run + static_cast<uint32_t>(std::countr_zero(w)) / 8);
        run += STATUS_WORD;
    }
    while (run < need && first + run < slot_count && status[first + run] == SLOT_FREE)
        ++run;
    return std::min(run, need);
}

// First free slot in [from, to), or `to` when there is none.
inline uint32_t first_free(const uint8_t* status, uint32_t from, uint32_t to) {
    uint32_t i = from;
    for (; i + STATUS_WORD <= to; i += STATUS_WORD) {
        if (const uint64_t z = lowest_zero_byte(status_word(status + i))) {
            return i + static_cast<uint32_t>(std::countr_zero(z)) / 8;
        }
    }
    while (i < to && status[i] != SLOT_FREE)
        ++i;
    return i;
}

// First SLOT_LAST at or after `from`, or slot_count - 1 when there is none
// (a release never runs past the map).
inline uint32_t block_end(const uint8_t* status, uint32_t from, uint32_t slot_count) {
    uint32_t i = from;
    for (; i + STATUS_WORD <= slot_count; i += STATUS_WORD) {
        // A SLOT_LAST byte is the zero byte of w ^ 0x01...
        if (const uint64_t z = lowest_zero_byte(status_word(status + i) ^ BYTES_01)) {
            return i + static_cast<uint32_t>(std::countr_zero(z)) / 8;
        }
    }
    if (i >= slot_count) return slot_count - 1;  // the words held no SLOT_LAST
    while (i < slot_count - 1 && status[i] != SLOT_LAST)
        ++i;
    return i;
}

// Short blocks (one or two slots: most requests) take plain stores; a call
// to memset costs more than the bytes it writes.
inline void mark_block(uint8_t* run, uint32_t d) {
    if (d <= 2) {
        run[0] = d == 1 ? SLOT_LAST : SLOT_MORE;
        run[d - 1] = SLOT_LAST;
        return;
    }
    std::memset(run, SLOT_MORE, d - 1);
    run[d - 1] = SLOT_LAST;
}

inline void clear_block(uint8_t* run, uint32_t d) {
    if (d <= 2) {
        run[0] = SLOT_FREE;
        run[d - 1] = SLOT_FREE;
        return;
    }
    std::memset(run, SLOT_FREE, d);
}

// The block starting at `run`, when it ends within the word there: clears
// its bytes (the rest of the word is written back unchanged) and returns its
// slot count. Returns 0, touching nothing, for a longer block.
inline uint32_t short_block_clear(uint8_t* run) {
    const uint64_t w = status_word(run);
    const uint64_t z = lowest_zero_byte(w ^ BYTES_01);  // exact in its lowest set bit
    if (z == 0) return 0;
    const auto last_bit = static_cast<uint32_t>(std::countr_zero(z));  // 8 * end + 7
    const uint64_t block = ~uint64_t{0} >> (63 - last_bit);
    const uint64_t kept = w & ~block;
    std::memcpy(run, &kept, sizeof kept);
    return last_bit / 8 + 1;
}

}  // namespace zb
