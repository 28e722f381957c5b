// The run search against the probe order and the plain run loop
// (tests/support/oracles.h), with group bounds overstated at random as
// stale ones are, and the bounds it leaves behind. The search reads a map's
// free bits (oracle::bits_of), a block of their own of exactly the words a
// chunk of that length has, so a read past them shows under valgrind or
// ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "allocator/testing.h"
#include "tests/support/oracles.h"

namespace {

using namespace zb;

// Maps of free gaps and taken blocks whose lengths cluster around d, so
// that runs one short of a request, exactly long enough and one longer all
// occur, at both ends of the map and across word boundaries.
std::unique_ptr<uint8_t[]> run_map(std::mt19937& gen, uint32_t n, uint32_t scale) {
    auto map = std::make_unique<uint8_t[]>(n);
    uint32_t i = 0;
    bool free_run = gen() % 2 == 0;
    while (i < n) {
        const uint32_t len = 1 + gen() % (2 * scale + 1);
        for (uint32_t k = 0; k < len && i < n; ++k, ++i) {
            map[i] = free_run ? SLOT_FREE : (k + 1 == len || i + 1 == n ? SLOT_LAST : SLOT_MORE);
        }
        free_run = !free_run;
    }
    return map;
}

// Bounds as a chunk may hold them: overstated at random, as stale ones are.
std::vector<uint8_t> bounds_of(std::mt19937& gen, const uint8_t* s, uint32_t n, uint32_t cap) {
    std::vector<uint8_t> bounds = oracle::exact_bounds(s, n, cap);
    for (uint8_t& b : bounds) {
        if (gen() % 3 == 0) b = static_cast<uint8_t>(b + gen() % (cap - b + 1));
    }
    return bounds;
}

// Every group's bound holds each run's count from its first slot in the
// group (what a search relies on, and what it must leave behind), and the
// count of lowered groups is right.
bool bounds_hold(const uint8_t* s, uint32_t n, const std::vector<uint8_t>& bounds, uint32_t cap,
                 uint16_t lowered) {
    const std::vector<uint8_t> exact = oracle::exact_bounds(s, n, cap);
    uint16_t below = 0;
    for (size_t g = 0; g < bounds.size(); ++g) {
        if (bounds[g] < exact[g]) return false;
        if (bounds[g] < cap) ++below;
    }
    return below == lowered;
}

uint16_t lowered_in(const std::vector<uint8_t>& bounds, uint32_t cap) {
    return static_cast<uint16_t>(
        std::count_if(bounds.begin(), bounds.end(), [cap](uint8_t b) { return b < cap; }));
}

TEST(run_search, finds_what_the_probes_find) {
    std::mt19937 gen(11);
    for (uint32_t n : {2u, 7u, 16u, 33u, 64u, 128u, 256u, 1024u}) {
        for (uint32_t d = 1; d <= n && d <= 70; ++d) {
            for (int trial = 0; trial < 6; ++trial) {
                const auto map = run_map(gen, n, trial < 3 ? d : 1 + d / 3);
                const std::vector<uint64_t> bits = oracle::bits_of(map.get(), n);
                // One set of bounds for every start: the searches' lowering
                // of bounds must keep them true for the next search.
                std::vector<uint8_t> bounds = bounds_of(gen, map.get(), n, 70);
                uint16_t lowered = lowered_in(bounds, 70);
                const group_view groups{bounds.data(), &lowered, 70};
                for (uint32_t f = 0; f < n; ++f) {
                    const int32_t expected = oracle::probe_run(map.get(), n, d, f);
                    ASSERT_EQ(find_free_run(bits.data(), groups, n, d, f), expected)
                        << "n " << n << " d " << d << " f " << f << " trial " << trial;
                    // First-fit rows probe from 0: the lowest run of d.
                    if (f == 0) {
                        ASSERT_EQ(next_run(bits.data(), groups, 0, n, d),
                                  expected < 0 ? n : static_cast<uint32_t>(expected))
                            << "first fit, n " << n << " d " << d;
                    }
                }
                ASSERT_TRUE(bounds_hold(map.get(), n, bounds, 70, lowered))
                    << "n " << n << " d " << d;
            }
        }
    }
}

// The first probe's window, as the fast path reads it, against the probe
// order: whatever it settles (the first probe, or a run it holds above f)
// is the probes' answer, and what it leaves is a run from window_end up or
// one below f. Its counts are the plain loops' within its reach.
TEST(run_search, the_first_probes_window_settles_what_the_probes_find) {
    std::mt19937 gen(23);
    for (uint32_t n : {64u, 100u, 256u, 1024u}) {
        for (uint32_t d = 1; d <= WINDOW_LONGEST; ++d) {
            for (int trial = 0; trial < 8; ++trial) {
                const auto map = run_map(gen, n, trial < 4 ? d : 1 + trial);
                const std::vector<uint64_t> bits = oracle::bits_of(map.get(), n);
                for (uint32_t f = WINDOW_BELOW; f < n; ++f) {
                    const int32_t expected = oracle::probe_run(map.get(), n, d, f);
                    const uint64_t w = window_at(bits.data(), f);
                    uint32_t start = 0;
                    const uint64_t above = window_starts_above(w, d);
                    if (window_probe(w, f, d, &start)) {
                        ASSERT_EQ(static_cast<int32_t>(start), expected)
                            << "first probe, n " << n << " d " << d << " f " << f;
                    } else if (above != 0) {
                        ASSERT_EQ(f + 1 + static_cast<uint32_t>(std::countr_zero(above)),
                                  static_cast<uint32_t>(expected))
                            << "above f, n " << n << " d " << d << " f " << f;
                    } else {
                        ASSERT_TRUE(expected < 0 || static_cast<uint32_t>(expected) < f ||
                                    static_cast<uint32_t>(expected) >= window_end(f, d))
                            << "left, n " << n << " d " << d << " f " << f << " run " << expected;
                    }
                    const uint32_t top = f + WINDOW_BELOW - 1 - (f & 7);  // the window's last slot
                    ASSERT_EQ(window_free_below(w), oracle::free_below(map.get(), f, WINDOW_BELOW));
                    ASSERT_EQ(window_free_from(w, 1),
                              oracle::free_from(map.get(), f + 1, top - f, n))
                        << "n " << n << " f " << f;
                }
            }
        }
    }
}

// With every slot of the window free, its counts reach its ends: all
// WINDOW_BELOW slots below f, and up to its top above.
TEST(run_search, a_free_window_counts_to_its_ends) {
    for (uint32_t f : {WINDOW_BELOW, WINDOW_BELOW + 3, WINDOW_BELOW + 7, 100u}) {
        const std::vector<uint64_t> bits(4, ~uint64_t{0});
        const uint64_t w = window_at(bits.data(), f);
        EXPECT_EQ(window_free_below(w), WINDOW_BELOW) << "f " << f;
        EXPECT_EQ(window_free_from(w, 1), WINDOW_BELOW - 1 - (f & 7)) << "f " << f;
    }
}

// Maps built by hand where probing is easy to get wrong: one run of exactly
// d (or one short) at the map's start, at its end, across a group boundary,
// and only below the first probe, so that just the probes after the wrap
// reach it. Every d up to 32 (one slot too, which the fast path's window
// leaves to the same search), every first probe, maps of one word to
// several groups and of lengths that are not a multiple of d or of a word.
TEST(run_search, matches_the_probes_on_maps_built_by_hand) {
    for (uint32_t n : {64u, 100u, 192u, 256u}) {
        for (uint32_t d = 1; d <= 32; ++d) {
            const std::pair<uint32_t, uint32_t> layouts[] = {
                {0, d},          {0, d - 1},          {n - d, d}, {n - d + 1, d - 1},
                {64 - d / 2, d}, {64 - d / 2, d - 1}, {1, d},     {n - d - 1, d}};
            for (const auto& [first, count] : layouts) {
                if (first + count > n) continue;
                std::vector<uint8_t> map(n, SLOT_LAST);
                std::fill_n(map.begin() + first, count, SLOT_FREE);
                for (const bool all_free : {false, true}) {
                    if (all_free) std::fill(map.begin(), map.end(), SLOT_FREE);
                    std::vector<uint8_t> bounds = oracle::exact_bounds(map.data(), n, 70);
                    uint16_t lowered = lowered_in(bounds, 70);
                    const group_view groups{bounds.data(), &lowered, 70};
                    const std::vector<uint64_t> bits = oracle::bits_of(map.data(), n);
                    for (uint32_t f = 0; f < n; ++f) {
                        ASSERT_EQ(find_free_run(bits.data(), groups, n, d, f),
                                  oracle::probe_run(map.data(), n, d, f))
                            << "n " << n << " d " << d << " run at " << first << " of " << count
                            << " f " << f << " all free " << all_free;
                    }
                    ASSERT_TRUE(bounds_hold(map.data(), n, bounds, 70, lowered));
                }
            }
        }
    }
}

// The short requests' steps without a branch against a bit loop, on masks
// of every density; slots past the mask's top read as taken.
TEST(run_search, short_run_starts_find_every_run_of_d) {
    std::mt19937_64 gen(13);
    std::vector<uint64_t> masks = {
        0, ~uint64_t{0}, uint64_t{1} << 63, 0x5555555555555555u, 0xF0F0F0F0F0F0F0F0u, 0x7FFFFFFFu};
    for (int k = 0; k < 3000; ++k) {
        // Each bit free with probability 1/8 to 7/8: ANDs or ORs of draws.
        uint64_t mask = gen();
        for (int extra = 0; extra < k % 3; ++extra)
            mask = k % 2 == 0 ? mask | gen() : mask & gen();
        masks.push_back(mask);
    }
    for (const uint64_t mask : masks) {
        for (uint32_t d = 1; d <= SHORT_RUN; ++d) {
            uint64_t expected = 0;
            for (uint32_t y = 0; y + d <= 64; ++y) {
                const uint64_t run = (~uint64_t{0} >> (64 - d)) << y;
                expected |= uint64_t{(mask & run) == run} << y;
            }
            ASSERT_EQ(run_starts_short(mask, d), expected)
                << std::hex << mask << std::dec << " d " << d;
        }
    }
}

TEST(run_search, next_run_skips_groups_by_their_bounds) {
    std::mt19937 gen(5);
    for (uint32_t n : {1u, 63u, 64u, 65u, 200u, 4096u}) {
        for (int fill = -2; fill < 10; ++fill) {
            // Free slots rarer the higher the fill; below 0, taken slots
            // rare, so that long runs cross groups and end short of d.
            const auto map = std::make_unique<uint8_t[]>(n);
            for (uint32_t i = 0; i < n; ++i) {
                map[i] = fill < 0 ? (gen() % (fill == -1 ? 40u : 110u) == 0 ? SLOT_LAST : SLOT_FREE)
                                  : (gen() % (1u << fill) == 0 ? SLOT_FREE : SLOT_LAST);
            }
            std::vector<uint8_t> bounds = bounds_of(gen, map.get(), n, 128);
            uint16_t lowered = lowered_in(bounds, 128);
            const group_view groups{bounds.data(), &lowered, 128};
            const std::vector<uint64_t> bits = oracle::bits_of(map.get(), n);
            // Runs within a group, into the next, and longer than a group.
            for (uint32_t d : {1u, 2u, 3u, 8u, 32u, 63u, 64u, 65u, 100u, 128u}) {
                for (uint32_t x = 0; x < n; x += 1 + gen() % 61) {
                    if (x > 0 && map[x - 1] == SLOT_FREE) continue;  // not a start
                    for (uint32_t to : {x, x + 1, n / 2, n}) {
                        if (to < x || to > n) continue;
                        const uint32_t expected = oracle::next_run(map.get(), x, to, d, n);
                        ASSERT_EQ(next_run(bits.data(), groups, x, to, d), expected)
                            << "n " << n << " d " << d << " x " << x << " to " << to;
                    }
                }
            }
            ASSERT_TRUE(bounds_hold(map.get(), n, bounds, 128, lowered))
                << "n " << n << " fill " << fill;
        }
    }
}

// The short requests' group search (every d it takes) against the plain
// run loop, from every start and to several ends, on maps of clustered runs
// and of every density, with bounds overstated at random; and the bounds it
// leaves must still hold for the next search.
TEST(run_search, short_search_finds_what_the_run_loop_finds) {
    std::mt19937 gen(17);
    for (uint32_t n : {1u, 7u, 63u, 64u, 65u, 127u, 200u, 1024u}) {
        for (int fill = -2; fill < 12; ++fill) {
            // fill 0 to 9: clustered runs around 1 + fill; 10 and 11 and
            // below 0: taken slots rare, free slots rare, or long runs.
            const uint32_t d_scale = fill < 10 && fill >= 0 ? 1 + static_cast<uint32_t>(fill) : 4;
            auto map = run_map(gen, n, d_scale);
            for (uint32_t i = 0; fill >= 10 && i < n; ++i)
                map[i] = gen() % 8 == 0 ? (fill == 10 ? SLOT_LAST : SLOT_FREE)
                                        : (fill == 10 ? SLOT_FREE : SLOT_LAST);
            for (uint32_t i = 0; fill < 0 && i < n; ++i)
                map[i] = gen() % (fill == -1 ? 9u : 30u) == 0 ? SLOT_LAST : SLOT_FREE;
            const std::vector<uint64_t> bits = oracle::bits_of(map.get(), n);
            std::vector<uint8_t> bounds = bounds_of(gen, map.get(), n, 32);
            uint16_t lowered = lowered_in(bounds, 32);
            const group_view groups{bounds.data(), &lowered, 32};
            for (uint32_t d = 1; d <= SHORT_RUN; ++d) {
                for (uint32_t x = 0; x < n; ++x) {
                    if (x > 0 && map[x - 1] == SLOT_FREE) continue;  // not a start
                    for (uint32_t to : {x + 1, x + 9, n - n / 3, n}) {
                        if (to <= x || to > n) continue;
                        ASSERT_EQ(next_run_short(bits.data(), groups, x, to, d),
                                  oracle::next_run(map.get(), x, to, d, n))
                            << "n " << n << " fill " << fill << " d " << d << " x " << x << " to "
                            << to;
                    }
                }
                ASSERT_TRUE(bounds_hold(map.get(), n, bounds, 32, lowered))
                    << "n " << n << " fill " << fill << " d " << d;
            }
        }
    }
}

// A run one short of d, then one of exactly d, placed across group
// boundaries: the search must pass the first and find the second.
TEST(run_search, next_run_measures_runs_up_to_their_last_slot) {
    constexpr uint32_t n = 1024;
    for (uint32_t d : {2u, 33u, 63u, 64u, 65u, 100u, 128u}) {
        for (uint32_t first : {0u, 1u, 30u, 63u, 64u, 127u}) {
            std::vector<uint8_t> map(n, SLOT_LAST);
            const uint32_t second = first + d;  // one taken slot after the short run
            std::fill_n(map.begin() + first, d - 1, SLOT_FREE);
            std::fill_n(map.begin() + second, d, SLOT_FREE);
            std::vector<uint8_t> bounds((n + GROUP_SLOTS - 1) / GROUP_SLOTS, 128);
            uint16_t lowered = 0;
            const group_view groups{bounds.data(), &lowered, 128};
            const std::vector<uint64_t> bits = oracle::bits_of(map.data(), n);
            ASSERT_EQ(next_run(bits.data(), groups, 0, n, d), second)
                << "d " << d << " first " << first;
            ASSERT_EQ(next_run(bits.data(), groups, 0, second, d), second)
                << "d " << d << " first " << first;
        }
    }
}

// A search that reads group 0 in full without success leaves it a bound
// that requests shorter than its runs still read and longer ones skip: its
// longest run when every run was walked one by one (SEARCH_RUNS_WALKED),
// else the first power of two that no run reaches, less one, or d - 1.
using free_runs = std::vector<std::pair<uint32_t, uint32_t>>;  // free slots: first, count

// A map of n slots, taken but for `runs` and everything from slot 200,
// where the searches below end.
std::vector<uint8_t> map_with_runs(const free_runs& runs, uint32_t n) {
    std::vector<uint8_t> map(n, SLOT_LAST);
    for (const auto& [first, count] : runs)
        std::fill_n(map.begin() + first, count, SLOT_FREE);
    std::fill(map.begin() + 200, map.end(), SLOT_FREE);
    return map;
}

struct searched_bound_case {
    const char* name;
    free_runs runs;
    uint32_t d;
    uint8_t bound;  // group 0's, after a search from its first slot
};

TEST(run_search, a_group_searched_in_full_keeps_a_bound_on_its_runs) {
    const searched_bound_case cases[] = {
        {"three short runs", {{3, 5}, {20, 9}, {40, 2}}, 10, 9},
        {"a run that goes on into the next group", {{10, 3}, {60, 10}}, 12, 10},
        {"four runs, more than are walked", {{1, 2}, {5, 2}, {9, 2}, {13, 2}}, 4, 3},
        {"runs of three against twenty", {{3, 3}, {10, 3}, {20, 3}, {30, 3}}, 20, 3},
        {"four runs of five against twelve", {{3, 5}, {12, 5}, {20, 5}, {30, 5}}, 12, 7},
        {"runs of five against twelve", {{3, 5}, {20, 5}}, 12, 5},
        {"no free slot", {}, 5, 0},
    };
    constexpr uint32_t n = 256;
    for (const searched_bound_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        const std::vector<uint8_t> map = map_with_runs(sc.runs, n);
        std::vector<uint8_t> bounds(n / GROUP_SLOTS, 128);
        uint16_t lowered = 0;
        const group_view groups{bounds.data(), &lowered, 128};
        const std::vector<uint64_t> bits = oracle::bits_of(map.data(), n);
        ASSERT_EQ(next_run(bits.data(), groups, 0, n, sc.d), 200u);
        EXPECT_EQ(bounds[0], sc.bound);
        EXPECT_TRUE(bounds_hold(map.data(), n, bounds, 128, lowered));
    }
}

// What the short search leaves a group it read in full without success:
// the longest run that starts in it, counted into the next group, so that
// requests up to that run still read the group and longer ones skip it.
struct short_bound_case {
    const char* name;
    free_runs runs;
    uint32_t d;
    uint8_t bound;  // group 0's, after a search from its first slot
};

TEST(run_search, a_group_the_short_search_read_keeps_its_longest_run) {
    const short_bound_case cases[] = {
        {"three short runs", {{3, 5}, {20, 3}, {40, 2}}, 8, 5},
        {"runs of one", {{1, 1}, {9, 1}, {63, 1}}, 2, 1},
        {"a run that goes on into the next group", {{10, 3}, {60, 6}}, 8, 6},
        {"a run of three at the group's top", {{61, 3}}, 5, 3},
        {"runs of six and seven", {{0, 6}, {30, 7}}, 8, 7},
        {"runs of four against five", {{0, 4}, {10, 4}, {20, 4}, {59, 4}}, 5, 4},
        {"no free slot", {}, 5, 0},
        {"a run of six against seven", {{40, 6}}, 7, 6},
    };
    constexpr uint32_t n = 256;
    for (const short_bound_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        const std::vector<uint8_t> map = map_with_runs(sc.runs, n);
        // From the group's first slot, and from inside it: only the first
        // reads the group in full.
        for (const uint32_t x : {0u, 1u}) {
            if (x == 1 && map[0] == SLOT_FREE) continue;
            std::vector<uint8_t> bounds(n / GROUP_SLOTS, 32);
            uint16_t lowered = 0;
            const group_view groups{bounds.data(), &lowered, 32};
            const std::vector<uint64_t> bits = oracle::bits_of(map.data(), n);
            ASSERT_EQ(next_run_short(bits.data(), groups, x, n, sc.d), 200u);
            EXPECT_EQ(bounds[0], x == 0 ? sc.bound : 32) << "from " << x;
            EXPECT_TRUE(bounds_hold(map.data(), n, bounds, 32, lowered));
        }
    }
}

}  // namespace
