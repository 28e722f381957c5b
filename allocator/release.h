// Block release: zb_free is pool_free of default_config. An address is
// looked for in each class's current chunk first, then through the index;
// a block's slots are cleared up to its SLOT_LAST, the bounds its merged
// free run may raise are raised, and the class's policy decides whether an
// emptied chunk goes back to the heap. Anything that is not the start of a
// block in a chunk is ignored, or goes to the heap when no chunk holds it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "allocator/assert.h"
#include "allocator/chunk.h"
#include "allocator/chunk_index.h"
#include "allocator/counting.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"
#include "allocator/probe.h"
#include "allocator/ring.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"
#include "platform/heap.h"
#if ZB_ASSERT_LEVEL >= 2
#include "allocator/check.h"
#endif

namespace zb {

// Whether the chunk's bound or any group's is below the full count, so that
// a release's merged run may raise one. One load and one branch: the bound
// never exceeds the full count, so it and the count of lowered groups read
// as one word equal to the full count exactly when neither is lowered.
// Which groups would rise is not asked here: in dense chunks that answer
// flips from release to release and mispredicts.
template <class C, int CLASS>
[[gnu::always_inline]] inline bool bounds_lowered(const zb_chunk* chunk) {
    static_assert(offsetof(zb_chunk, lowered_groups) == offsetof(zb_chunk, run_bound) + 2,
                  "the bound and the lowered groups read as one word");
    static_assert(std::endian::native == std::endian::little, "the bound is the word's low half");
    uint32_t both;
    std::memcpy(&both, &chunk->run_bound, sizeof both);
    return both != C::CLASSES[CLASS].longest_run;
}

// Whether the only groups the merged run could raise (slots i -
// (longest_run - 1) to i + cleared - 1, at most two groups in a class whose
// largest request is half a group or less) are full, with the chunk's
// bound: then nothing is measured. Such classes release mostly into sparse
// chunks, where a low group elsewhere would send every release to the
// measure.
template <class C, int CLASS>
[[gnu::always_inline]] inline bool near_groups_full(const zb_chunk* chunk, uint32_t i,
                                                    uint32_t cleared) {
    constexpr uint32_t full = C::CLASSES[CLASS].longest_run;
    if constexpr (2 * (full - 1) < GROUP_SLOTS) {
        ZB_ASSERT(cleared <= full);
        // The block's own group first: in a dense chunk it is the one that
        // is low, and the test ends there.
        const uint8_t* bounds = chunk->group_bounds;
        if (bounds[i >> GROUP_SHIFT] != full || chunk->run_bound != full) return false;
        const uint32_t low = (i - std::min(i, full - 1)) >> GROUP_SHIFT;
        const uint32_t high = (i + cleared - 1) >> GROUP_SHIFT;
        return (bounds[low] == full) & (bounds[high] == full);
    } else {
        return false;
    }
}

// Whether a release into a chunk of CLASS that is not current raises, to
// the full count, the bounds its merged run could raise, rather than
// measure the run: the two groups of near_groups_full and the chunk's
// bound. Such a chunk is read only when a walk reaches it, and the walk's
// search lowers what it finds overstated; most searches read current,
// whose bounds are measured. Only in the classes that keep their chunks,
// whose walks rarely go far: in the others, a walk over chunks whose
// bounds read full would visit their headers.
template <class C, int CLASS>
inline constexpr bool RAISED_UNMEASURED = C::CLASSES[CLASS].policy == pool_policy::POLICY_KEEP &&
                                          2 * (C::CLASSES[CLASS].longest_run - 1) < GROUP_SLOTS;

template <class C, int CLASS>
[[gnu::always_inline]] inline void near_groups_raise(zb_chunk* chunk, uint32_t i,
                                                     uint32_t cleared) {
    constexpr uint32_t full = C::CLASSES[CLASS].longest_run;
    static_assert(RAISED_UNMEASURED<C, CLASS>, "the merged run could raise further groups");
    const group_view groups = groups_of<C, CLASS>(chunk);
    group_saw_full_run(groups, i - std::min(i, full - 1));
    group_saw_full_run(groups, i + cleared - 1);
    chunk->run_bound = static_cast<uint16_t>(full);
}

// The end of every release: the free bytes, the entry of a chunk that is
// not current, then the class's policy.
template <class C, int CLASS, bool IN_CURRENT>
[[gnu::always_inline]] inline void release_finish(zb_chunk* chunk, uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    chunk->free_bytes += cleared << g.slot_shift;
    ZB_ASSERT(IN_CURRENT == (chunk == pool_table<C>[CLASS].current));
    if constexpr (!IN_CURRENT) ring_mirror<C, CLASS>(chunk);
    if (g.policy != pool_policy::POLICY_KEEP && chunk->free_bytes == g.area_bytes) {
        chunk_release<C>(CLASS, chunk);
    }
    ZB_ASSERT_SOUND(pool_check<C>(CLASS));
}

// release_measured when the merged run, counted from `start`, reaches into
// later groups before the block's end: each counts it from its own first
// slot to the run's end. Out of line: in dense chunks few releases cross.
template <class C, int CLASS, bool IN_CURRENT>
[[gnu::noinline]] void release_measured_across(zb_chunk* chunk, uint32_t i, uint32_t cleared,
                                               uint32_t start) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    const uint32_t after = i + cleared;
    const uint32_t end = after + bits_free_from(chunk->free_bits, after, g.longest_run);
    for (uint32_t x = (start | (GROUP_SLOTS - 1)) + 1; x < after; x += GROUP_SLOTS)
        group_saw_run(groups_of<C, CLASS>(chunk), x, std::min(g.longest_run, end - x));
    bits_give<g.longest_run>(chunk->free_bits, i, cleared);
    release_finish<C, CLASS, IN_CURRENT>(chunk, cleared);
}

// A release that measures its merged run: the `cleared` slots from i (at
// most LONGEST) join their free neighbours. A group counts each run from
// its first slot in the group, so only the group of slot i - below (below:
// the free slots under i, up to longest_run) and later groups that begin
// inside the block can rise. The block's bits are given back after the
// counts, which read beside them. The rare paths are tail calls, so that
// the common one keeps to the registers a call may clobber.
template <class C, int CLASS, bool IN_CURRENT, uint32_t LONGEST>
[[gnu::noinline]] void release_measured(zb_chunk* chunk, uint32_t i, uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    ZB_COUNT(bound_measures);
    uint32_t below;
    uint32_t run;
    if (g.longest_run <= WINDOW_BELOW && (LONGEST < WINDOW_BELOW || cleared < WINDOW_BELOW) &&
        i >= WINDOW_BELOW) {
        // One window, the 32 slots below i and the 32 from i, counts both
        // sides: a count that reaches its top makes the run the largest
        // request already.
        const uint64_t w = bits_from(chunk->free_bits, i - WINDOW_BELOW);
        const uint32_t down = window_free_below(w);
        below = std::min(down, g.longest_run);
        run = std::min(g.longest_run, down + cleared + window_free_from(w, cleared));
    } else {
        below = bits_free_below(chunk->free_bits, i, g.longest_run);
        run = std::min(
            g.longest_run,
            below + cleared + bits_free_from(chunk->free_bits, i + cleared, g.longest_run));
    }
    if (below < g.longest_run) group_saw_run(groups_of<C, CLASS>(chunk), i - below, run);
    chunk->run_bound = static_cast<uint16_t>(std::max<uint32_t>(chunk->run_bound, run));
    if ((((i + cleared - 1) ^ (i - below)) >> GROUP_SHIFT) != 0) {
        return release_measured_across<C, CLASS, IN_CURRENT>(chunk, i, cleared, i - below);
    }
    bits_give<LONGEST>(chunk->free_bits, i, cleared);
    release_finish<C, CLASS, IN_CURRENT>(chunk, cleared);
}

// A release whose `cleared` slots from i (at most LONGEST) are free again
// in the map: the merged run is measured when a bound could be low (with
// every bound at the full count there is nothing to measure), the block's
// bits are given back, then the release ends.
template <class C, int CLASS, bool IN_CURRENT, uint32_t LONGEST>
[[gnu::always_inline]] inline void release_cleared(zb_chunk* chunk, uint32_t i, uint32_t cleared) {
    ZB_COUNT_IN(CLASS, releases);
    ZB_COUNT_IF(!IN_CURRENT, releases_elsewhere);
    if constexpr (!IN_CURRENT && RAISED_UNMEASURED<C, CLASS>) {
        if (bounds_lowered<C, CLASS>(chunk)) near_groups_raise<C, CLASS>(chunk, i, cleared);
    } else if (bounds_lowered<C, CLASS>(chunk) && !near_groups_full<C, CLASS>(chunk, i, cleared)) {
        return release_measured<C, CLASS, IN_CURRENT, LONGEST>(chunk, i, cleared);
    }
    bits_give<LONGEST>(chunk->free_bits, i, cleared);
    release_finish<C, CLASS, IN_CURRENT>(chunk, cleared);
}

// A release of a block that one word does not hold (longer than a word, or
// near the map's end), or of the map's first slot: cleared up to and
// including its SLOT_LAST byte, never past the map. Unless CHECKED (the
// caller found a block starting at i), anything that is not the start of
// a block is ignored, as in run_release.
template <class C, int CLASS, bool IN_CURRENT, bool CHECKED>
[[gnu::noinline]] void release_long(zb_chunk* chunk, uint8_t* status, uint32_t i) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[CLASS].slot_count);
    if constexpr (!CHECKED) {
        if (i >= slot_count || status[i] == SLOT_FREE) return;
        if (i > 0 && status[i - 1] == SLOT_MORE) return;
    }
    // A checked block has no SLOT_LAST in the word from i. The block ends
    // within the map: said to the compiler, which otherwise sees a clear
    // of up to 2^32 bytes.
    const uint32_t cleared = std::min(
        block_end(status, CHECKED ? i + STATUS_WORD : i, slot_count) - i + 1, slot_count - i);
    clear_block(status + i, cleared);
    release_cleared<C, CLASS, IN_CURRENT, C::CLASSES[CLASS].longest_run>(chunk, i, cleared);
}

// Releases the block whose first slot is `i` in `chunk` of CLASS (current
// when IN_CURRENT, else not), then applies the class's release policy.
// Anything else at `i` (a block given back twice, a later slot of a block,
// an index past the map) is ignored, so that it cannot free a neighbour's
// slots.
template <class C, int CLASS, bool IN_CURRENT>
void run_release(zb_chunk* chunk, uint32_t i) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    uint8_t* status = map_of(chunk);

    // A block of up to eight slots is found and cleared in one word, with no
    // branch on its length (which a mix of sizes would mispredict). A class
    // of one-slot blocks writes no SLOT_MORE: its taken slots each start one.
    uint32_t cleared = 1;
    if constexpr (g.longest_run == 1) {
        if (i >= slot_count || status[i] == SLOT_FREE) return;
        status[i] = SLOT_FREE;
    } else {
        // The map's first slot, with no status byte below it, and its last
        // word (or past it) go the long way: one unsigned compare sends both.
        if (slot_count <= STATUS_WORD || i - 1 > slot_count - STATUS_WORD - 1) {
            return release_long<C, CLASS, IN_CURRENT, false>(chunk, status, i);
        }
        if (status[i] == SLOT_FREE || status[i - 1] == SLOT_MORE) return;
        cleared = short_block_clear(status + i);
        if (cleared == 0) return release_long<C, CLASS, IN_CURRENT, true>(chunk, status, i);
    }
    release_cleared<C, CLASS, IN_CURRENT, std::min(g.longest_run, STATUS_WORD)>(chunk, i, cleared);
}

// Releases at `offset` bytes into the slot area of `chunk` of CLASS; an
// offset off a slot boundary names no block.
template <class C, int CLASS, bool IN_CURRENT>
void release_at(zb_chunk* chunk, uintptr_t offset) {
    constexpr pool_geometry g = C::CLASSES[CLASS];
    if ((offset & (g.slot_size - 1u)) == 0) {
        const auto i = static_cast<uint32_t>(offset >> g.slot_shift);
        ZB_ASSERT(i < static_cast<uint32_t>(g.slot_count));
        run_release<C, CLASS, IN_CURRENT>(chunk, i);
    }
}

// The order in which zb_free asks the classes: first the current chunks of
// those that keep their empty chunks, the later first (its sizes are the
// wider range of small blocks, most of the releases), then, through the
// index, the others, which learn from it whether the chunk is current.
template <class C>
inline constexpr auto RELEASE_ORDER = [] {
    std::array<int, CLASS_COUNT<C>> order{};
    size_t k = 0;
    for (int cls = CLASS_COUNT<C> - 1; cls >= 0; --cls)
        if (C::CLASSES[cls].policy == pool_policy::POLICY_KEEP) order[k++] = cls;
    for (int cls = 0; cls < CLASS_COUNT<C>; ++cls)
        if (C::CLASSES[cls].policy != pool_policy::POLICY_KEEP) order[k++] = cls;
    return order;
}();

// Whether zb_free asks CLASS's current chunk before the index.
template <class C, int CLASS>
inline constexpr bool ASKED_FIRST = C::CLASSES[CLASS].policy == pool_policy::POLICY_KEEP;

// True when the slot area of the current chunk of a class asked first,
// from the K-th of RELEASE_ORDER on, holds `a` (the release is then done,
// or ignored for an address where no block starts). One unsigned compare a
// class: addresses below `slots` wrap to large offsets.
template <class C, size_t K = 0>
bool current_free(uintptr_t a) {
    if constexpr (K == CLASS_COUNT<C>) {
        return false;
    } else if constexpr (!ASKED_FIRST<C, RELEASE_ORDER<C>[K]>) {
        return false;
    } else {
        constexpr int CLASS = RELEASE_ORDER<C>[K];
        zb_chunk* const c = pool_table<C>[CLASS].current;
        if (c != nullptr) {
            // Here the header's pointer: its load folds into the subtraction,
            // one instruction fewer per class than the layout's constant.
            const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
            if (offset < C::CLASSES[CLASS].area_bytes) {
                release_at<C, CLASS, true>(c, offset);
                return true;
            }
        }
        return current_free<C, K + 1>(a);
    }
}

// `block` at `a`, not in the current chunk of a class asked first, and the
// index's tag of the chunk whose block may hold it: released when it lies
// in the chunk's slots, ignored in its header or status map, and given to
// the heap past the chunk's end (a gap between chunks). The slots are
// asked first: every release in a chunk that is not current comes this
// way. The classes are told apart in RELEASE_ORDER from the K-th on.
template <class C, size_t K = 0>
[[gnu::always_inline]] inline void indexed_free(uintptr_t tag, uintptr_t a, void* block) {
    constexpr int CLASS = RELEASE_ORDER<C>[K];
    if constexpr (K + 1 < CLASS_COUNT<C>) {
        if ((tag & INDEX_CLASS_MASK) != static_cast<uintptr_t>(CLASS)) {
            return indexed_free<C, K + 1>(tag, a, block);
        }
    }
    constexpr pool_geometry g = C::CLASSES[CLASS];
    ZB_ASSERT((tag & INDEX_CLASS_MASK) == static_cast<uintptr_t>(CLASS));
    // The tag is the chunk's address plus CLASS, which folds into the
    // constants.
    const uintptr_t from_chunk = a - tag + static_cast<uintptr_t>(CLASS);
    const uintptr_t offset = from_chunk - AREA_OFFSET<C, CLASS>;
    if (offset < g.area_bytes) {
        auto* const chunk = reinterpret_cast<zb_chunk*>(tag - CLASS);
        // current_free took every address in the slots of a current asked
        // first.
        if constexpr (!ASKED_FIRST<C, CLASS>) {
            if (chunk == pool_table<C>[CLASS].current) {
                return release_at<C, CLASS, true>(chunk, offset);
            }
        }
        return release_at<C, CLASS, false>(chunk, offset);
    }
    if (from_chunk >= g.chunk_bytes) {
        ZB_COUNT_IN(CLASS_COUNT<C>, heap_requests);
        platform_heap_free(block);
    }
}

// zb_free for configuration C. The current chunks of the classes asked
// first, since they hold most recent blocks (null lies in none); null,
// nothing to release, before the index's lookup; then any chunk through the
// index; an address that no chunk's block holds goes to the heap.
template <class C>
[[gnu::always_inline]] inline void pool_free(void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    if (current_free<C>(a)) return;
    if (block == nullptr) return;
    if (const uintptr_t tag = index_find<C>(a)) return indexed_free<C>(tag, a, block);
    ZB_COUNT_IN(CLASS_COUNT<C>, heap_requests);
    platform_heap_free(block);
}

}  // namespace zb
