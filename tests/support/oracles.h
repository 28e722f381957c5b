// The plain loops the allocator's word-wide code must agree with, written
// once for every test that compares against them: a byte per step, exactly
// as the placement rules read. (The reference model keeps copies of its
// own on purpose: it is the independent witness of whole runs.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "allocator/testing.h"

namespace oracle {

// Free slots directly below `lo`, counted up to `need`.
inline uint32_t free_below(const uint8_t* s, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    while (run < need && lo > run && s[lo - run - 1] == zb::SLOT_FREE)
        ++run;
    return run;
}

// Free slots from `from` upwards, counted up to `need`, within n.
inline uint32_t free_from(const uint8_t* s, uint32_t from, uint32_t need, uint32_t n) {
    uint32_t run = 0;
    while (run < need && from + run < n && s[from + run] == zb::SLOT_FREE)
        ++run;
    return run;
}

// A map's free-slot bits as a chunk of n slots holds them, one bit per
// slot, bit by bit, in exactly as many words as the searches may read (in
// a block of their own, so that a read past them shows under ASan).
inline std::vector<uint64_t> bits_of(const uint8_t* s, uint32_t n) {
    std::vector<uint64_t> bits(zb::free_bits_words(n), 0);
    for (uint32_t i = 0; i < n; ++i)
        bits[i >> 6] |= uint64_t{s[i] == zb::SLOT_FREE} << (i & 63);
    return bits;
}

// The first SLOT_LAST at or after `from`, or n - 1.
inline uint32_t block_end(const uint8_t* s, uint32_t from, uint32_t n) {
    uint32_t k = from;
    uint8_t cleared;
    do {
        cleared = s[k++];
    } while (cleared != zb::SLOT_LAST && k < n);
    return k - 1;
}

// The probe order as written down first: probes d apart from f around a
// map of n slots, a byte per probe, each free probe slot grown down, then
// up. The run's first slot, or -1.
inline int32_t probe_run(const uint8_t* s, uint32_t n, uint32_t d, uint32_t f) {
    const uint32_t probes = (n + d - 1) / d;
    for (uint32_t k = 0; k < probes; ++k, f = (f + d) % n) {
        if (s[f] != zb::SLOT_FREE) continue;
        uint32_t lo = f, hi = f, need = d - 1;
        while (need > 0 && lo > 0 && s[lo - 1] == zb::SLOT_FREE) {
            --lo;
            --need;
        }
        while (need > 0 && hi < n - 1 && s[hi + 1] == zb::SLOT_FREE) {
            ++hi;
            --need;
        }
        if (need == 0) return static_cast<int32_t>(lo);
    }
    return -1;
}

// The first start of a run of d free slots at or after x, below `to`.
inline uint32_t next_run(const uint8_t* s, uint32_t x, uint32_t to, uint32_t d, uint32_t n) {
    for (; x < to; ++x) {
        uint32_t run = 0;
        while (run < d && x + run < n && s[x + run] == zb::SLOT_FREE)
            ++run;
        if (run == d) return x;
        x += run;
    }
    return to;
}

// Per group, the most free slots any run counts from its first slot in the
// group (its start, or the group's first slot) to its end, counted up to
// `cap`: the group bounds with nothing overstated.
inline std::vector<uint8_t> exact_bounds(const uint8_t* s, uint32_t n, uint32_t cap) {
    std::vector<uint8_t> bounds((n + zb::GROUP_SLOTS - 1) / zb::GROUP_SLOTS, 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] != zb::SLOT_FREE) continue;
        if (i % zb::GROUP_SLOTS != 0 && s[i - 1] == zb::SLOT_FREE) continue;
        uint32_t run = 0;
        while (i + run < n && s[i + run] == zb::SLOT_FREE)
            ++run;
        uint8_t& b = bounds[i / zb::GROUP_SLOTS];
        b = static_cast<uint8_t>(std::max<uint32_t>(b, std::min(run, cap)));
    }
    return bounds;
}

// The random source's steps from a state of its own, apart from
// zb::random_source: what the allocator and the generators draw.
struct draws {
    uint32_t state;
    int32_t next() {
        state = zb::random_step(state);
        return zb::random_value(state);
    }
};

}  // namespace oracle
