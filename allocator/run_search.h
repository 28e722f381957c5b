// The group search: the first run of d free slots from a slot on, read
// from the chunk's free-slot bits (free_bitmap.h), skipping the groups
// whose bounds (zb_chunk::group_bounds) say they cannot hold it. Two
// searches: next_run for any d, next_run_short for d up to SHORT_RUN. The
// search owns the bounds: it lowers those of groups it read in full
// without success; releases raise them through group_saw_run.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "allocator/counting.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"
#include "allocator/status_map.h"

namespace zb {

// A group's bound is at least, for every free run with a slot in the
// group, its free slots from its first slot in the group to its end,
// counted up to longest_run. A placement never raises one: what is left
// either side of its block was one run, counted no less. group_view is a
// chunk's bounds, its count of groups below longest_run (none below: a
// release has nothing to count) and longest_run.
struct group_view {
    uint8_t* bounds;
    uint16_t* lowered;
    uint32_t longest_run;
};

// Raises the bound of the group that holds slot `start`, the first slot
// in that group of a free run that counts `run` (at most longest_run)
// slots from there. Without a branch: whether a bound rises is as often
// yes as no where chunks are dense.
inline void group_saw_run(group_view groups, uint32_t start, uint32_t run) {
    uint8_t& bound = groups.bounds[start >> GROUP_SHIFT];
    const uint32_t old = bound;
    *groups.lowered =
        static_cast<uint16_t>(*groups.lowered - ((old < run) & (run == groups.longest_run)));
    bound = static_cast<uint8_t>(std::max(old, run));
}

// group_saw_run for a run of longest_run slots: the bound is full, and
// counted among the lowered no more.
inline void group_saw_full_run(group_view groups, uint32_t start) {
    uint8_t& bound = groups.bounds[start >> GROUP_SHIFT];
    *groups.lowered = static_cast<uint16_t>(*groups.lowered - (bound != groups.longest_run));
    bound = static_cast<uint8_t>(groups.longest_run);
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
// SHORT_RUN, without a branch on d, which a mix of sizes would mispredict:
// runs of 2 and 4 are always built and the last step goes on from the
// longest that d reaches, chosen by masks so that no branch appears.
inline uint64_t run_starts_short(uint64_t free_slots, uint32_t d) {
    const uint64_t two = free_slots & (free_slots >> 1);
    const uint64_t four = two & (two >> 2);
    const uint64_t at_least_2 = 0 - static_cast<uint64_t>(d >= 2);
    const uint64_t at_least_4 = 0 - static_cast<uint64_t>(d >= 4);
    const uint64_t from =
        (four & at_least_4) | (two & at_least_2 & ~at_least_4) | (free_slots & ~at_least_2);
    const uint32_t rest =
        d - 1 - static_cast<uint32_t>(at_least_2 & 1) - static_cast<uint32_t>(at_least_4 & 2);
    return from & (from >> rest);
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

// Group g was read in full from its first slot without success: `bound`,
// below the run searched for, is an upper bound on every run's count from
// its first slot in the group.
inline void group_searched(group_view groups, uint32_t g, uint32_t bound) {
    if (groups.bounds[g] == groups.longest_run) ++*groups.lowered;
    groups.bounds[g] = static_cast<uint8_t>(bound);
}

// Runs of a group that next_run measures one by one before the doubling
// shifts settle the rest: most groups it reads hold few runs, or one long
// enough among their first.
inline constexpr int SEARCH_RUNS_WALKED = 3;

// The first start of a free run of at least d slots in [x, to), or `to`
// when there is none. Slot x must not continue a free run of d or more
// that began below it. Each group searched is read as one mask of its free
// slots (and the next group's, for a run that reaches into it); its first
// SEARCH_RUNS_WALKED runs are measured one by one, the rest by doubling
// shifts. Forced inline: on the first-fit classes' every search and most
// missed first probes, a call costs more than the copy.
[[gnu::always_inline]] inline uint32_t next_run(const uint64_t* bits, group_view groups, uint32_t x,
                                                uint32_t to, uint32_t d) {
    ZB_COUNT(searches);
    while (x < to) {
        const uint32_t g = x >> GROUP_SHIFT;
        const uint32_t group_begin = g << GROUP_SHIFT;
        const uint32_t group_end = group_begin + GROUP_SLOTS;
        if (groups.bounds[g] < d) {
            // No run of d starts in g, and one that began in g and goes on
            // past its end is short too, so the next group's first slot may
            // be taken for a run's start.
            x = next_group(groups.bounds, g + 1, (to + GROUP_SLOTS - 1) >> GROUP_SHIFT, d)
                << GROUP_SHIFT;
            continue;
        }
        ZB_COUNT(groups_read);
        const uint64_t free_slots = bits[g];
        // A run from the top of g continues in the next group (past the
        // map's end, a word of taken slots).
        const uint64_t above = bits[g + 1];
        uint64_t starts = ~uint64_t{0} << (x - group_begin);
        if (to < group_end) starts &= ~(~uint64_t{0} << (to - group_begin));
        uint32_t next = group_end;  // where the search goes on
        uint32_t bound = d - 1;     // of g, once searched in full without success
        if (d <= GROUP_SLOTS) {
            // A group with few runs is cheaper to walk run by run; past a
            // few, the doubling shifts settle the rest at once. A group
            // walked to its last run has its runs' counts from their first
            // slots in it measured exactly.
            uint64_t runs = free_slots & starts;
            uint32_t longest = 0;
            for (int k = 0; k < SEARCH_RUNS_WALKED && runs != 0; ++k) {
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
                    GROUP_SLOTS - y + bits_free_from(bits, group_end, d - (GROUP_SLOTS - y));
                if (run == d) return group_begin + y;
                next = group_begin + y + run;  // a taken slot, or the map's end
            }
        }
        if (x == group_begin && group_end <= to) group_searched(groups, g, bound);
        x = next;
    }
    return to;
}

// The most free slots counted from any slot of the low word of (low,
// high), on into the high word, when that is below SHORT_RUN: the count of
// the lengths below SHORT_RUN that some slot's run reaches. Every slot
// counts, the word's first among them, so a group's value covers a run
// that came in from the group below as the bound's terms require.
inline uint32_t longest_short_run(uint64_t low, uint64_t high) {
    static_assert(SHORT_RUN == 8, "runs of 1 to 7 slots are counted");
    const uint64_t h2 = high & (high >> 1);
    const uint64_t t2 = low & ((low >> 1) | (high << 63));
    const uint64_t t3 = t2 & ((low >> 2) | (high << 62));
    const uint64_t h3 = h2 & (high >> 2);
    const uint64_t t4 = t2 & ((t2 >> 2) | (h2 << 62));
    const uint64_t t5 = t4 & ((low >> 4) | (high << 60));
    const uint64_t t6 = t4 & ((t2 >> 4) | (h2 << 60));
    const uint64_t t7 = t4 & ((t3 >> 4) | (h3 << 60));
    return static_cast<uint32_t>((low != 0) + (t2 != 0) + (t3 != 0) + (t4 != 0) + (t5 != 0) +
                                 (t6 != 0) + (t7 != 0));
}

// next_run for d from 1 to SHORT_RUN (one-slot requests and those of the
// first probe's window). Each group is settled by three mask steps, as in
// run_starts_short, with no branch on d. A group read in full without
// success keeps the longest run counted from any of its slots, so that
// later requests longer than that skip it. The group that holds x is read
// without a look at its bound: the search mostly starts mid-group, where
// the bound is a guess that costs more missed than the read.
inline uint32_t next_run_short(const uint64_t* bits, group_view groups, uint32_t x, uint32_t to,
                               uint32_t d) {
    static_assert(GROUP_SLOTS == 64, "a group's mask is one word");
    if (x >= to) return to;
    ZB_COUNT(searches);
    const uint64_t past_one = 0 - static_cast<uint64_t>(d < 2);
    const uint64_t past_two = 0 - static_cast<uint64_t>(d < 4);
    // Past the runs at_four holds: of 4 slots, else of 2, else of 1.
    const uint32_t rest = d - 1 - static_cast<uint32_t>(d >= 2) - 2 * static_cast<uint32_t>(d >= 4);
    const uint32_t end = (to + GROUP_SLOTS - 1) >> GROUP_SHIFT;
    uint32_t g = x >> GROUP_SHIFT;
    uint64_t from = ~uint64_t{0} << (x & (GROUP_SLOTS - 1));
    while (true) {
        ZB_COUNT(groups_read);
        const uint64_t one = bits[g];
        const uint64_t one_high = bits[g + 1];
        const uint64_t at_two = one & ((one >> 1) | (one_high << 63) | past_one);
        const uint64_t two_high = one_high & ((one_high >> 1) | past_one);
        const uint64_t at_four = at_two & ((at_two >> 2) | (two_high << 62) | past_two);
        const uint64_t four_high = two_high & ((two_high >> 2) | past_two);
        const uint64_t at_d = at_four & ((at_four >> rest) | ((four_high << 1) << (63 - rest)));
        if (const uint64_t starts = at_d & from) {
            return std::min((g << GROUP_SHIFT) + static_cast<uint32_t>(std::countr_zero(starts)),
                            to);
        }
        if (from == ~uint64_t{0}) group_searched(groups, g, longest_short_run(one, one_high));
        from = ~uint64_t{0};
        g = next_group(groups.bounds, g + 1, end, d);
        if (g >= end) return to;
    }
}

// A chunk's group bounds as the searches of class CLASS see them.
template <class C, int CLASS>
group_view groups_of(zb_chunk* c) {
    return {c->group_bounds, &c->lowered_groups, C::CLASSES[CLASS].longest_run};
}

}  // namespace zb
