// Reading the status map eight bytes at a time. Every word read lies wholly
// inside the map: callers fall back to single bytes for the last few slots,
// so nothing past the map (where the slot area begins) is ever looked at.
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

// High bit set in the lowest zero byte of w (and possibly in higher bytes,
// which callers never look at: only the lowest set bit is exact).
inline uint64_t lowest_zero_byte(uint64_t w) {
    return (w - BYTES_01) & ~w & BYTES_80;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 from `at` is `value`.
inline uint32_t bytes_equal_16(const uint8_t* at, uint8_t value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)))));
}
#endif

// The scans below read one word first, since most free runs next to a
// block end within it; then 16 bytes at a time where SSE2 is there, then
// words, then bytes: long runs and blocks (up to 128 slots) take few steps.

// Free slots directly below `lo`, counted up to `need`.
inline uint32_t free_below(const uint8_t* status, uint32_t lo, uint32_t need) {
    uint32_t run = 0;
    if (need > 0 && lo >= STATUS_WORD) {
        const uint64_t w = status_word(status + lo - STATUS_WORD);
        if (w != 0) return std::min(need, static_cast<uint32_t>(std::countl_zero(w)) / 8);
        run = STATUS_WORD;
    }
#if defined(__SSE2__)
    while (run < need && lo - run >= 16) {
        const uint32_t free = bytes_equal_16(status + lo - run - 16, SLOT_FREE);
        if (free != 0xFFFF) {
            return std::min(
                need, run + static_cast<uint32_t>(std::countl_one(static_cast<uint16_t>(free))));
        }
        run += 16;
    }
#endif
    while (run < need && lo - run >= STATUS_WORD) {
        const uint64_t w = status_word(status + lo - run - STATUS_WORD);
        if (w != 0) return std::min(need, run + static_cast<uint32_t>(std::countl_zero(w)) / 8);
        run += STATUS_WORD;
    }
    while (run < need && run < lo && status[lo - run - 1] == SLOT_FREE)
        ++run;
    return std::min(run, need);
}

// Free slots from `from` upwards, counted up to `need`, within slot_count.
inline uint32_t free_from(const uint8_t* status, uint32_t from, uint32_t need,
                          uint32_t slot_count) {
    uint32_t run = 0;
    if (need > 0 && from + STATUS_WORD <= slot_count) {
        const uint64_t w = status_word(status + from);
        if (w != 0) return std::min(need, static_cast<uint32_t>(std::countr_zero(w)) / 8);
        run = STATUS_WORD;
    }
#if defined(__SSE2__)
    while (run < need && from + run + 16 <= slot_count) {
        const uint32_t free = bytes_equal_16(status + from + run, SLOT_FREE);
        if (free != 0xFFFF) {
            return std::min(need, run + static_cast<uint32_t>(std::countr_one(free)));
        }
        run += 16;
    }
#endif
    while (run < need && from + run + STATUS_WORD <= slot_count) {
        const uint64_t w = status_word(status + from + run);
        if (w != 0) return std::min(need, run + static_cast<uint32_t>(std::countr_zero(w)) / 8);
        run += STATUS_WORD;
    }
    while (run < need && from + run < slot_count && status[from + run] == SLOT_FREE)
        ++run;
    return std::min(run, need);
}

// Group bounds (zb_chunk::group_bounds): searches skip a group whose bound
// is below the run they need, and lower the bound of a group they scanned
// in full without success; placing a block raises the bound of the group
// where the free run after it now starts, releasing one the bound of the
// group where the merged run starts.
// A chunk's group bounds as searches and releases keep them: the bounds,
// the count of groups whose bound is below the full count, and the full
// count (the slots of the class's largest request). With no group below,
// a release needs to count nothing.
struct group_view {
    uint8_t* bounds;
    uint16_t* lowered;
    uint32_t full;
};

// Raises the bound of the group where a free run of `run` (at most the
// full count) slots starts.
inline void group_saw_run(group_view groups, uint32_t start, uint32_t run) {
    uint8_t& bound = groups.bounds[start >> GROUP_SHIFT];
    if (bound >= run) return;
    if (run == groups.full) --*groups.lowered;
    bound = static_cast<uint8_t>(run);
}

// Bit i set when slot i of the 64 from `at` is free; all 64 lie in the map.
inline uint64_t free_mask_64(const uint8_t* at) {
    uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        mask |= uint64_t{bits} << (16 * k);
    }
#else
    // Per word: the high bit of each zero byte, gathered into 8 bits.
    for (uint32_t k = 0; k < 64 / STATUS_WORD; ++k) {
        const uint64_t w = status_word(at + STATUS_WORD * k);
        const uint64_t low7 = ~BYTES_80;
        const uint64_t zero_high = ~(((w & low7) + low7) | w) & BYTES_80;
        mask |= ((zero_high >> 7) * 0x0102040810204080u >> 56) << (STATUS_WORD * k);
    }
#endif
    return mask;
}

// Bit i set when slot group_begin + i is free, for the group of 64 slots
// from group_begin; slots past the map's end read as taken.
inline uint64_t group_free_mask(const uint8_t* status, uint32_t group_begin, uint32_t slot_count) {
    static_assert(GROUP_SLOTS == 64, "a group is one 64-bit mask");
    if (group_begin + GROUP_SLOTS <= slot_count) return free_mask_64(status + group_begin);
    uint64_t mask = 0;
    for (uint32_t i = 0; group_begin + i < slot_count; ++i)
        mask |= uint64_t{status[group_begin + i] == SLOT_FREE} << i;
    return mask;
}

// The doubling steps of run_starts from a run of H known (bit y of low set
// when the H slots from y are free) while 2 * H <= d, up to a run of a
// group: each ANDs in the mask shifted by H, an immediate, rather than by a
// count passed through a register. Sets `have` to the run reached; false
// when a step finds no start left, with `have` the run it had.
template <uint32_t H>
[[gnu::always_inline]] inline bool run_double_from(uint64_t& low, uint64_t& high, uint32_t d,
                                                   uint32_t& have) {
    have = H;
    if constexpr (H < GROUP_SLOTS) {
        if (2 * H <= d) {
            if (low == 0) return false;
            low &= (low >> H) | (high << (64 - H));
            high &= high >> H;
            return run_double_from<2 * H>(low, high, d, have);
        }
    }
    return true;
}

// Bit y set when the d slots from bit y of the 128-bit mask (low, high) are
// all free, for the 64 starts in `low`; d from 1 to 64. Each step doubles
// the length checked, so d costs log2(d) shifts and no branch on the map.
// `longest` becomes an upper bound on the free runs from those starts when
// none has d: below the first power of two that none reaches, else d - 1.
inline uint64_t run_starts(uint64_t low, uint64_t high, uint32_t d, uint32_t* longest) {
    static_assert(GROUP_SLOTS == 64, "a group's mask is one word");
    uint32_t have;  // bit y set: the `have` slots from y are free
    if (!run_double_from<1>(low, high, d, have)) {
        *longest = have - 1;
        return 0;
    }
    // The last step overlaps the runs already known: d - have < have.
    *longest = low == 0 ? have - 1 : d - 1;
    if (have < d) low &= (low >> (d - have)) | (high << (64 - (d - have)));
    return low;
}

inline uint64_t run_starts(uint64_t low, uint64_t high, uint32_t d) {
    uint32_t longest;
    return run_starts(low, high, d, &longest);
}

// The longest run that run_starts_short takes: two fixed steps, then one
// of up to four slots.
inline constexpr uint32_t SHORT_RUN = 8;

// run_starts within one mask (its top bits read as taken) for d from 1 to
// SHORT_RUN, without a branch on d: runs of 2 and 4 are always built, and
// the last step goes from the longest of them that d reaches. A mix of
// sizes mispredicts the doubling steps' branches (callgrind: 12 % fewer
// mispredictions in zb_alloc in the churn of 8 to 64 bytes at 10,000
// blocks). In the group search, where a branch on d would have to choose
// between the two, it gained nothing measurable.
inline uint64_t run_starts_short(uint64_t free_slots, uint32_t d) {
    const uint64_t two = free_slots & (free_slots >> 1);
    const uint64_t four = two & (two >> 2);
    const uint64_t from = d >= 4 ? four : d >= 2 ? two : free_slots;
    return from & (from >> (d - (d >= 4 ? 4 : d >= 2 ? 2 : 1)));
}

// The first group from g below `end` whose bound is at least d (1 to
// POOL_MAX_RUN), or `end`. Bounds are at most POOL_MAX_RUN, so adding
// 128 - d to a byte sets its high bit exactly when it is d or more, with
// no carry into the next byte.
inline uint32_t next_group(const uint8_t* bounds, uint32_t g, uint32_t end, uint32_t d) {
    static_assert(POOL_MAX_RUN <= 0x80, "a bound plus 128 - d must not carry out of its byte");
    const uint64_t offset = BYTES_01 * (0x80 - d);
    for (; g + STATUS_WORD <= end; g += STATUS_WORD) {
        if (const uint64_t wide = (status_word(bounds + g) + offset) & BYTES_80) {
            return g + static_cast<uint32_t>(std::countr_zero(wide)) / 8;
        }
    }
    while (g < end && bounds[g] < d)
        ++g;
    return g;
}

// Runs of a group that a search for two slots or more measures one by one
// before the doubling shifts settle the rest: the groups a search reads
// mostly hold few runs, or one long enough among their first, and log2(d)
// shifts cost more than that (callgrind: 2 % fewer instructions in zb_alloc
// over the program than with the shifts alone, and a tenth fewer in the
// churn of 300 to 4000 bytes). The one-slot search walks none: its first
// free slot is its answer.
inline constexpr int SEARCH_RUNS_WALKED = 3;

// The first start of a free run of at least d slots in [x, to), or `to`
// when there is none. Slot x must not continue a free run of d or more
// that began below it. Each group searched is read as one mask of its free
// slots (and the next group's, for a run that reaches into it); its first
// RUNS_WALKED runs are measured one by one, the rest by doubling shifts.
template <int RUNS_WALKED = 0>
[[gnu::always_inline]] inline uint32_t next_run(const uint8_t* status, group_view groups,
                                                uint32_t x, uint32_t to, uint32_t d,
                                                uint32_t slot_count) {
    uint32_t cached_group = UINT32_MAX;  // the group whose mask is in `cached`
    uint64_t cached = 0;
    while (x < to) {
        const uint32_t g = x >> GROUP_SHIFT;
        const uint32_t group_begin = g << GROUP_SHIFT;
        const uint32_t group_end = group_begin + GROUP_SLOTS;
        if (groups.bounds[g] < d) {
            // A run that began in g and goes on past its end is short too, so
            // the next group's first slot may be taken for a run's start.
            x = next_group(groups.bounds, g + 1, (to + GROUP_SLOTS - 1) >> GROUP_SHIFT, d)
                << GROUP_SHIFT;
            continue;
        }
        const uint64_t free_slots =
            cached_group == g ? cached : group_free_mask(status, group_begin, slot_count);
        // A run from the top of g continues in the next group.
        uint64_t above = 0;
        if ((free_slots >> 63) != 0 && d > 1 && group_end < slot_count) {
            above = group_free_mask(status, group_end, slot_count);
            cached_group = g + 1;
            cached = above;
        }
        uint64_t starts = ~uint64_t{0} << (x - group_begin);
        if (to < group_end) starts &= ~(~uint64_t{0} << (to - group_begin));
        uint32_t next = group_end;  // where the search goes on
        uint32_t bound = d - 1;     // of g, once searched in full without success
        if (d <= GROUP_SLOTS) {
            // A group with few runs is cheaper to walk run by run; past a
            // few, the doubling shifts settle the rest at once. A group
            // walked to its last run has its longest run measured exactly.
            uint64_t runs = free_slots & starts;
            uint32_t longest = 0;
            for (int k = 0; k < RUNS_WALKED && runs != 0; ++k) {
                const auto y = static_cast<uint32_t>(std::countr_zero(runs));
                const uint64_t taken = ~free_slots >> y;
                if (taken == 0) {
                    // Not all of `above` is free, else the run would do.
                    const uint32_t run =
                        GROUP_SLOTS - y + static_cast<uint32_t>(std::countr_one(above));
                    if (run >= d) return group_begin + y;
                    longest = std::max(longest, run);
                    runs = 0;  // the run reached g's top: no other run
                    break;
                }
                const auto run = static_cast<uint32_t>(std::countr_zero(taken));
                if (run >= d) return group_begin + y;
                longest = std::max(longest, run);
                runs &= ~uint64_t{0} << (y + run);  // y + run < 64: a taken slot
            }
            if (runs == 0) {
                bound = longest;
                starts = 0;
            } else {
                starts = runs & run_starts(free_slots, above, d, &bound);
            }
            if (starts != 0) return group_begin + static_cast<uint32_t>(std::countr_zero(starts));
        } else {
            // Only the run that reaches g's top can be long enough: it
            // starts at the lowest free slot of the top run of the window.
            const auto top = static_cast<uint32_t>(std::countl_one(free_slots));
            starts &= top == 0 ? 0 : ~uint64_t{0} << (GROUP_SLOTS - top);
            if (starts != 0) {
                const auto y = static_cast<uint32_t>(std::countr_zero(starts));
                const uint32_t run =
                    GROUP_SLOTS - y +
                    free_from(status, group_end, d - (GROUP_SLOTS - y), slot_count);
                if (run == d) return group_begin + y;
                next = group_begin + y + run;  // a taken slot, or the map's end
            }
        }
        if (x == group_begin && group_end <= to) {
            if (groups.bounds[g] == groups.full) ++*groups.lowered;
            groups.bounds[g] = static_cast<uint8_t>(bound);
        }
        x = next;
    }
    return to;
}

// next_run where the compiler chooses whether to inline it: the one-slot
// search and the first-fit rows. Forcing it there too cost the program's
// run about 2 % more instructions (callgrind); next_run itself is forced
// inline for find_free_run, where as a call the churn at 10^4 and 10^5
// blocks took 5 to 9 % longer.
template <int RUNS_WALKED = 0>
inline uint32_t next_run_any(const uint8_t* status, group_view groups, uint32_t x, uint32_t to,
                             uint32_t d, uint32_t slot_count) {
    return next_run<RUNS_WALKED>(status, groups, x, to, d, slot_count);
}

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

// Half of the 64-slot mask centred on the first probe: it holds the 32
// slots below the probe and the 31 above.
inline constexpr uint32_t WINDOW_RUN = 32;

// The longest request that takes the mask. A longer one probes directly: a
// word or two of the map settles each probe, where the mask's starts above f
// cost it log2(d) doubling steps, and about half of such requests end at
// one of the first three probes in the churn of 300 to 4000 bytes at 1,000
// blocks (counted), which callgrind found 3 % cheaper in zb_alloc this way
// than with the mask for requests up to WINDOW_RUN.
inline constexpr uint32_t WINDOW_LONGEST = STATUS_WORD;
static_assert(WINDOW_LONGEST <= WINDOW_RUN, "the mask holds d - 1 slots either side of f");
static_assert(WINDOW_LONGEST <= SHORT_RUN, "run_starts_short takes every request of the mask");

// The first slot of the run of d >= 2 free slots that probing finds: probes
// at f, f + d, ... (modulo slot_count, ceil(slot_count / d) of them), each
// growing a run downwards and then upwards, neither past the map's ends.
// Returns -1 when no probe succeeds.
//
// Instead of visiting every probe this walks the free runs, so a chunk
// costs its number of runs rather than slot_count / d byte reads. A probe
// succeeds exactly when its slot lies in a free run of at least d slots, and
// its block starts at max(run start, probe - d + 1). Probes from f upwards
// rise until they pass the map's end, so the first success among them is in
// the lowest such run that ends at or above f; its block starts at the
// run's start, because the run holds a probe at most d - 1 slots in.
// After the wrap the probes rise from f' = f + k * d - slot_count below d,
// covering every slot of f's residue class below f, and the same holds
// below f. A run that holds f itself is settled by the first probe.
// Forced inline into each row's search: left to the compiler it became a
// call, and a search took about a tenth more instructions (callgrind).
[[gnu::always_inline]] inline int32_t find_free_run(const uint8_t* status, group_view groups,
                                                    uint32_t slot_count, uint32_t d, uint32_t f) {
    uint32_t above;  // pass 0 below starts here, past what the probes settled
    if (d <= WINDOW_LONGEST && f >= WINDOW_RUN && f + WINDOW_RUN <= slot_count) {
        // Away from the map's ends, one mask of the 32 slots below f, f and
        // the 31 above settles the first probe, and any run of d that
        // starts above f and ends within the mask: the lowest such start
        // is the first that the probes from f upwards find.
        const uint64_t w = free_mask_64(status + f - WINDOW_RUN);
        if (((w >> WINDOW_RUN) & 1) != 0) {
            const auto down = static_cast<uint32_t>(std::countl_one(w << (64 - WINDOW_RUN)));
            const auto up = static_cast<uint32_t>(std::countr_one(w >> (WINDOW_RUN + 1)));
            if (down + up >= d - 1) return static_cast<int32_t>(f - std::min(down, d - 1));
        }
        if (const uint64_t starts = run_starts_short(w >> (WINDOW_RUN + 1), d)) {
            return static_cast<int32_t>(f + 1 + static_cast<uint32_t>(std::countr_zero(starts)));
        }
        above = f + WINDOW_RUN + 1 - d;  // the first start whose run leaves the mask
    } else {
        // Longer requests, and any near the ends: the first probes one by
        // one, as written. The first is the only one that may start a block
        // inside its run, and in a chunk with room one of the first few
        // usually succeeds.
        constexpr int DIRECT_PROBES = 3;
        uint32_t p = f;
        for (int k = 0;; ++k) {
            if (status[p] == SLOT_FREE) {
                const uint32_t down = free_below(status, p, d - 1);
                if (down == d - 1) return static_cast<int32_t>(p - down);
                const uint32_t up = free_from(status, p + 1, d - 1 - down, slot_count);
                if (down + up == d - 1) return static_cast<int32_t>(p - down);
            }
            if (k + 1 == DIRECT_PROBES || p + d >= slot_count) break;
            p += d;
        }
        // A run reaching above the last probe was measured by it.
        above = p + 1;
        if (above < slot_count && status[p] == SLOT_FREE) {
            above += free_from(status, above, slot_count, slot_count);
        }
    }

    // Runs that start above what the probes settled, then (after the wrap)
    // runs that start from f' below f. A run of d or more between two
    // probes would hold a probe, so none was skipped; probes past the first
    // never land inside a run's first slot unless the run starts there,
    // hence the run's start is the block.
    const uint32_t found =
        next_run<SEARCH_RUNS_WALKED>(status, groups, above, slot_count, d, slot_count);
    if (found < slot_count) return static_cast<int32_t>(found);

    const uint32_t probes_up = (slot_count - f + d - 1) / d;
    uint32_t x = f + probes_up * d - slot_count;
    // A run reaching down past f' holds slot f', itself a probe.
    if (x < f && x > 0 && status[x] == SLOT_FREE) {
        const uint32_t down = free_below(status, x, d - 1);
        const uint32_t up = free_from(status, x + 1, d - 1 - down, slot_count);
        if (down + up == d - 1) return static_cast<int32_t>(x - down);
        x += 1 + up;
    }
    x = next_run<SEARCH_RUNS_WALKED>(status, groups, x, f, d, slot_count);
    return x < f ? static_cast<int32_t>(x) : -1;
}

// `n` bytes of `value` from `p`. From 8 up to 64 bytes (the longest block
// of row 4) they take overlapping word stores inline: a call to memset, or
// the string store the compiler would inline, costs more at these lengths.
inline void fill_bytes(uint8_t* p, uint8_t value, uint32_t n) {
    if (n < STATUS_WORD || n > 8 * STATUS_WORD) {
        std::memset(p, value, n);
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

// Blocks that end within one word take one read-modify-write of it, with
// no branch on their length; longer ones and blocks at the map's end fall
// back to bytes. `room` is the number of map bytes from `run` to the end.
inline void mark_block(uint8_t* run, uint32_t d, uint32_t room) {
    if (d <= STATUS_WORD && room >= STATUS_WORD) {
        const uint64_t block = ~uint64_t{0} >> (64 - 8 * d);
        const uint64_t last = uint64_t{SLOT_LAST ^ SLOT_MORE} << (8 * (d - 1));
        const uint64_t marked = (BYTES_01 * SLOT_MORE ^ last) & block;
        const uint64_t w = (status_word(run) & ~block) | marked;
        std::memcpy(run, &w, sizeof w);
        return;
    }
    fill_bytes(run, SLOT_MORE, d - 1);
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
    const uint64_t z = lowest_zero_byte(w ^ BYTES_01);  // exact in its lowest set bit
    if (z == 0) return 0;
    const auto last_bit = static_cast<uint32_t>(std::countr_zero(z));  // 8 * end + 7
    const uint64_t block = ~uint64_t{0} >> (63 - last_bit);
    const uint64_t kept = w & ~block;
    std::memcpy(run, &kept, sizeof kept);
    return last_bit / 8 + 1;
}

}  // namespace zb
