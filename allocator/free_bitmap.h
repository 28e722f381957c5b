// A chunk's free slots as bits: bit (i & 63) of word i >> 6 is set exactly
// when slot i's status byte is SLOT_FREE. Searches read 64 slots with one
// load here, where the status map takes four 16-byte compares and a gather
// of their masks; the map stays the record of where blocks end. Every
// placement clears its block's bits, every release sets them again.
//
// Bits past slot_count read as taken, up to and including the word after
// the one that holds slot slot_count: a window of 64 slots from any slot up
// to slot_count then needs no test for the map's end.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "allocator/pool.h"

namespace zb {

// The words a map of slot_count slots has, with those past it that windows
// near the end read.
constexpr uint32_t free_bits_words(uint32_t slot_count) {
    return (slot_count >> 6) + 2;
}

inline bool bit_free(const uint64_t* bits, uint32_t i) {
    return ((bits[i >> 6] >> (i & 63)) & 1) != 0;
}

// Every slot of a new chunk free, and taken past its end.
inline void bits_fill(uint64_t* bits, uint32_t slot_count) {
    std::memset(bits, 0, free_bits_words(slot_count) * sizeof(uint64_t));
    std::memset(bits, 0xFF, (slot_count >> 6) * sizeof(uint64_t));
    if ((slot_count & 63) != 0) bits[slot_count >> 6] = (uint64_t{1} << (slot_count & 63)) - 1;
}

// The low d bits (d from 1 to 64) set.
inline uint64_t low_bits(uint32_t d) {
    return ~uint64_t{0} >> (64 - d);
}

// A word with the bits of `run` set (FREE) or cleared.
template <bool FREE>
inline uint64_t marked(uint64_t word, uint64_t run) {
    return FREE ? word | run : word & ~run;
}

// A run of d slots from s, d from 1 to 64, in its word and, when it crosses
// into it, the next (a branch, rarely taken by short runs, that costs fewer
// instructions than writing both words every time).
template <bool FREE>
[[gnu::always_inline]] inline void bits_mark_word(uint64_t* bits, uint32_t s, uint32_t d) {
    uint64_t* word = bits + (s >> 6);
    const uint32_t b = s & 63;
    const uint64_t run = low_bits(d);
    word[0] = marked<FREE>(word[0], run << b);
    if (b + d > 64) word[1] = marked<FREE>(word[1], run >> (64 - b));
}

// Runs longer than a word, a word at a time. Out of line: only classes
// whose largest request passes 64 slots have them, and rarely.
template <bool FREE>
[[gnu::noinline]] void bits_mark_long(uint64_t* bits, uint32_t s, uint32_t d) {
    for (; d > 64; s += 64, d -= 64)
        bits_mark_word<FREE>(bits, s, 64);
    bits_mark_word<FREE>(bits, s, d);
}

// A run of up to SHORT_BITS slots lies within the two bytes from its first
// slot's, and takes one 16-bit read-modify-write there: no test for a run
// that crosses into the next word. A 64-bit read of those bits right after
// would wait for the narrower store, so callers count runs first.
inline constexpr uint32_t SHORT_BITS = 8;

template <bool FREE>
[[gnu::always_inline]] inline void bits_mark_short(uint64_t* bits, uint32_t s, uint32_t d) {
    auto* at = reinterpret_cast<unsigned char*>(bits) + (s >> 3);
    uint16_t w;
    std::memcpy(&w, at, sizeof w);
    w = static_cast<uint16_t>(marked<FREE>(w, low_bits(d) << (s & 7)));
    std::memcpy(at, &w, sizeof w);
}

// A run of up to MEDIUM_BITS slots lies within the eight bytes from its
// first slot's (the bits' last word has room past every slot), and takes
// one read-modify-write of them, with no branch on where it lies.
inline constexpr uint32_t MEDIUM_BITS = 57;
static_assert(POOL_MAX_SLOTS / 8 + 8 <= FREE_BITS_WORDS * 8, "the bits hold a word from any slot");

template <bool FREE>
[[gnu::always_inline]] inline void bits_mark_medium(uint64_t* bits, uint32_t s, uint32_t d) {
    auto* at = reinterpret_cast<unsigned char*>(bits) + (s >> 3);
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    w = marked<FREE>(w, low_bits(d) << (s & 7));
    std::memcpy(at, &w, sizeof w);
}

// The d slots from s become free (FREE) or taken; d at most LONGEST (a
// class's largest request, or what the caller knows of d), which picks the
// narrowest way to write them.
template <uint32_t LONGEST, bool FREE>
[[gnu::always_inline]] inline void bits_mark(uint64_t* bits, uint32_t s, uint32_t d) {
    if constexpr (LONGEST <= SHORT_BITS) {
        bits_mark_short<FREE>(bits, s, d);
    } else if constexpr (LONGEST <= MEDIUM_BITS) {
        bits_mark_medium<FREE>(bits, s, d);
    } else {
        if (LONGEST > 64 && d > 64) return bits_mark_long<FREE>(bits, s, d);
        bits_mark_word<FREE>(bits, s, d);
    }
}

// The d slots from s become taken.
template <uint32_t LONGEST>
[[gnu::always_inline]] inline void bits_take(uint64_t* bits, uint32_t s, uint32_t d) {
    bits_mark<LONGEST, false>(bits, s, d);
}

// The d slots from s become free.
template <uint32_t LONGEST>
[[gnu::always_inline]] inline void bits_give(uint64_t* bits, uint32_t s, uint32_t d) {
    bits_mark<LONGEST, true>(bits, s, d);
}

// Bit k set when slot x + k is free, for x up to slot_count.
inline uint64_t bits_from(const uint64_t* bits, uint32_t x) {
    const uint32_t b = x & 63;
    return (bits[x >> 6] >> b) | ((bits[(x >> 6) + 1] << 1) << (63 - b));
}

// Bit 32 set when slot f is free, bits 0 to 31 for the 32 slots below it,
// and above it the slots up to at least f + 24 (the word's top f & 7 bits
// read as taken), for f from 32 up to slot_count: one load from the bits'
// bytes, where bits_from takes two and joins them.
inline uint64_t bits_near(const uint64_t* bits, uint32_t f) {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(bits) + (f >> 3) - 4, sizeof w);
    return w >> (f & 7);
}

// Free slots directly below `lo`, counted up to `need`. One window settles
// runs of up to a word, which is every run a class of short requests counts.
inline uint32_t bits_free_below(const uint64_t* bits, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    if (lo >= 64 && need < 64) {
        // A bit ORed in caps the count at 63, and spares the count's test
        // for a word of ones (baseline x86-64 counts with bsr).
        const uint64_t taken = ~bits_from(bits, lo - 64) | 1;
        return std::min(static_cast<uint32_t>(std::countl_zero(taken)), need);
    }
    if (lo >= 64) {
        run = static_cast<uint32_t>(std::countl_one(bits_from(bits, lo - 64)));
        if (run < 64 || need <= 64) return std::min(run, need);
    }
    while (run < need && run < lo) {
        const uint32_t top = lo - run - 1;  // the next slot down
        // Slot `top` at the top bit; the bits shifted in below read as taken.
        const uint64_t w = bits[top >> 6] << (63 - (top & 63));
        const auto ones = static_cast<uint32_t>(std::countl_one(w));
        run += ones;
        if (ones <= (top & 63)) break;
    }
    return std::min(run, need);
}

// Free slots from `from` (at most slot_count) upwards, counted up to
// `need`; the map's end reads as taken.
inline uint32_t bits_free_from(const uint64_t* bits, uint32_t from, uint32_t need) {
    if (need < 64) {
        const uint64_t taken = ~bits_from(bits, from) | uint64_t{1} << 63;
        return std::min(static_cast<uint32_t>(std::countr_zero(taken)), need);
    }
    uint32_t run = static_cast<uint32_t>(std::countr_one(bits_from(bits, from)));
    if (run < 64 || need <= 64) return std::min(run, need);
    while (run < need) {
        const uint32_t x = from + run;
        const auto ones = static_cast<uint32_t>(std::countr_one(bits[x >> 6] >> (x & 63)));
        run += ones;
        if (ones < 64 - (x & 63)) break;
    }
    return std::min(run, need);
}

}  // namespace zb
