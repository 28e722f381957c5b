// Block release: zb_free is pool_free of default_config. An address is
// looked for in each row's current chunk first, then through the index;
// a block's slots are cleared up to its SLOT_LAST, the bounds its merged
// free run may raise are raised, and the class's policy decides whether an
// emptied chunk goes back to the heap. Anything that is not the start of a
// block in a chunk is ignored, or goes to the heap when no chunk holds it.
#pragma once

#include <algorithm>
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
#include "allocator/ring.h"
#include "allocator/run_search.h"
#include "allocator/status_map.h"
#include "platform/heap.h"
#if ZB_ASSERT_LEVEL >= 2
#include "allocator/check.h"
#endif

namespace zb {

// A release's merged run may need measuring: the chunk's bound is below the
// full count, or some group's is. Which groups the run may raise is not
// asked: where chunks are dense that answer flips from one release to the
// next, and its mispredictions cost more than the measure. The chunk's
// bound never exceeds the full count, so the two fields side by side read
// as one word that equals the full count exactly when neither is lowered:
// one load and one branch.
template <class C, int ROW>
[[gnu::always_inline]] inline bool release_may_raise_bounds(const zb_chunk* chunk) {
    static_assert(offsetof(zb_chunk, lowered_groups) == offsetof(zb_chunk, run_bound) + 2,
                  "the bound and the lowered groups read as one word");
    static_assert(std::endian::native == std::endian::little, "the bound is the word's low half");
    uint32_t both;
    std::memcpy(&both, &chunk->run_bound, sizeof both);
    return both != C::CLASSES[ROW].longest_run;
}

// With the chunk's bound at the full count, the merged run can raise only
// the groups that release_raising_bounds would: those of slots i -
// (longest_run - 1) to i + cleared - 1. Where those lie in two adjacent
// groups (a class whose largest request is at most half a group), two
// bytes tell that all of them are full, and the run need not be measured:
// some other group being low says nothing about these. Such rows serve
// requests that mostly land in sparse chunks, where a low group elsewhere
// would otherwise send every release to the measure; in dense chunks the
// answer is almost always no, and the branch predicts as well as the gate.
template <class C, int ROW>
[[gnu::always_inline]] inline bool release_raises_none(const zb_chunk* chunk, uint32_t i,
                                                       uint32_t cleared) {
    constexpr uint32_t full = C::CLASSES[ROW].longest_run;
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

// The end of every release: the free bytes, the entry of a chunk that is
// not current, then the class's policy.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::always_inline]] inline void release_finish(zb_chunk* chunk, uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    chunk->free_bytes += cleared << g.slot_shift;
    ZB_ASSERT(IN_CURRENT == (chunk == pool_table<C>[ROW].current));
    if constexpr (!IN_CURRENT) ring_mirror<C, ROW>(chunk);
    if (g.policy != pool_policy::POLICY_KEEP && chunk->free_bytes == g.area_bytes) {
        chunk_release<C>(ROW, chunk);
    }
    ZB_ASSERT_SOUND(pool_check<C>(ROW));
}

// The rest of a release whose merged run, counted from `start`, crosses
// into later groups before the block's end: each of them now counts the
// run from its first slot to the run's end (the block's slots are still
// taken in the bits, so the count goes on from the block's end). Out of
// line: in dense chunks few releases cross.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::noinline]] void release_raising_later_groups(zb_chunk* chunk, uint32_t i, uint32_t cleared,
                                                    uint32_t start) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    const uint32_t after = i + cleared;
    const uint32_t end = after + bits_free_from(chunk->free_bits, after, g.longest_run);
    for (uint32_t x = (start | (GROUP_SLOTS - 1)) + 1; x < after; x += GROUP_SLOTS)
        group_saw_run(groups_of<C, ROW>(chunk), x, std::min(g.longest_run, end - x));
    bits_give<g.longest_run>(chunk->free_bits, i, cleared);
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// The `cleared` slots from i just freed join their free neighbours. A
// group's bound counts each run from its first slot in the group
// (run_search.h), so the merged run can raise only the groups whose first
// slot in it lies fewer than longest_run slots below i, or in the block:
// further down the left part already had the full count, and from the
// block's end up every count stays as it was. The run is counted from
// `below` slots down (up to longest_run): that slot's group takes the
// merged run's count (unless `below` is the full count, which its group
// then already had), and any later group that begins before the block's
// end takes its own, out of line. Then the block's bits are given back
// (after the counts, which read beside them) and the release ends. The
// rare paths of a release are out of line and reached by tail calls, so
// that the common one keeps to the registers a call may clobber.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::noinline]] void release_raising_bounds(zb_chunk* chunk, uint32_t i, uint32_t cleared) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    ZB_COUNT(bound_measures);
    uint32_t below;
    uint32_t run;
    if (g.longest_run <= WINDOW_BELOW && i >= WINDOW_BELOW && cleared < WINDOW_BELOW) {
        // One window of the 32 slots below i and the 32 from i counts both
        // sides: a count that reaches the window's top already makes the
        // run the largest request. The ORed bits cap the counts, which
        // spares their tests for a word of ones.
        const uint64_t w = bits_from(chunk->free_bits, i - WINDOW_BELOW);
        const auto down = static_cast<uint32_t>(std::countl_zero(~(w << (64 - WINDOW_BELOW)) | 1));
        const auto up = static_cast<uint32_t>(
            std::countr_zero(~(w >> (WINDOW_BELOW + cleared)) | uint64_t{1} << 63));
        below = std::min(down, g.longest_run);
        run = std::min(g.longest_run, down + cleared + up);
    } else {
        below = bits_free_below(chunk->free_bits, i, g.longest_run);
        run = std::min(
            g.longest_run,
            below + cleared + bits_free_from(chunk->free_bits, i + cleared, g.longest_run));
    }
    if (below < g.longest_run) group_saw_run(groups_of<C, ROW>(chunk), i - below, run);
    chunk->run_bound = static_cast<uint16_t>(std::max<uint32_t>(chunk->run_bound, run));
    if ((((i + cleared - 1) ^ (i - below)) >> GROUP_SHIFT) != 0) {
        return release_raising_later_groups<C, ROW, IN_CURRENT>(chunk, i, cleared, i - below);
    }
    bits_give<g.longest_run>(chunk->free_bits, i, cleared);
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// A release whose `cleared` slots from i (at most LONGEST) are free again
// in the map: the merged run is measured when a bound could be low (with
// every bound at the full count there is nothing to measure), the block's
// bits are given back, then the release ends.
template <class C, int ROW, bool IN_CURRENT, uint32_t LONGEST>
[[gnu::always_inline]] inline void release_cleared(zb_chunk* chunk, uint32_t i, uint32_t cleared) {
    ZB_COUNT_IN(ROW, releases);
    ZB_COUNT_IF(!IN_CURRENT, releases_elsewhere);
    if (release_may_raise_bounds<C, ROW>(chunk) &&
        !release_raises_none<C, ROW>(chunk, i, cleared)) {
        return release_raising_bounds<C, ROW, IN_CURRENT>(chunk, i, cleared);
    }
    bits_give<LONGEST>(chunk->free_bits, i, cleared);
    release_finish<C, ROW, IN_CURRENT>(chunk, cleared);
}

// A release of a block that one word does not hold (longer than a word, or
// near the map's end): cleared up to and including its SLOT_LAST byte,
// never past the map.
template <class C, int ROW, bool IN_CURRENT>
[[gnu::noinline]] void release_long(zb_chunk* chunk, uint8_t* status, uint32_t i) {
    constexpr auto slot_count = static_cast<uint32_t>(C::CLASSES[ROW].slot_count);
    const uint32_t cleared = block_end(status, i, slot_count) - i + 1;
    clear_block(status + i, cleared);
    release_cleared<C, ROW, IN_CURRENT, C::CLASSES[ROW].longest_run>(chunk, i, cleared);
}

// Releases the block whose first slot is `i` in `chunk` of ROW (current
// when IN_CURRENT, else not), then applies the class's release policy.
// Anything else at `i` (a block given back twice, a later slot of a block,
// an index past the map) is ignored, so that it cannot free a neighbour's
// slots.
template <class C, int ROW, bool IN_CURRENT>
void run_release(zb_chunk* chunk, uint32_t i) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    constexpr auto slot_count = static_cast<uint32_t>(g.slot_count);
    uint8_t* status = map_of(chunk);
    if (i >= slot_count || status[i] == SLOT_FREE) return;

    // A block of up to eight slots is found and cleared in one word, with no
    // branch on its length (which a mix of sizes would mispredict). A class
    // of one-slot blocks writes no SLOT_MORE: its taken slots each start one.
    uint32_t cleared = 1;
    if constexpr (g.longest_run == 1) {
        status[i] = SLOT_FREE;
    } else {
        if (i > 0 && status[i - 1] == SLOT_MORE) return;
        if (i + STATUS_WORD > slot_count) return release_long<C, ROW, IN_CURRENT>(chunk, status, i);
        cleared = short_block_clear(status + i);
        if (cleared == 0) return release_long<C, ROW, IN_CURRENT>(chunk, status, i);
    }
    release_cleared<C, ROW, IN_CURRENT, std::min(g.longest_run, STATUS_WORD)>(chunk, i, cleared);
}

// Releases at `offset` bytes into the slot area of `chunk` of ROW; an
// offset off a slot boundary names no block.
template <class C, int ROW, bool IN_CURRENT>
void release_at(zb_chunk* chunk, uintptr_t offset) {
    constexpr pool_geometry g = C::CLASSES[ROW];
    if ((offset & (g.slot_size - 1u)) == 0) {
        const auto i = static_cast<uint32_t>(offset >> g.slot_shift);
        ZB_ASSERT(i < static_cast<uint32_t>(g.slot_count));
        run_release<C, ROW, IN_CURRENT>(chunk, i);
    }
}

// True when the slot area of ROW's current chunk holds `a` (the release is
// then done, or ignored for an address where no block starts). One unsigned
// compare: addresses below `slots` wrap to large offsets.
template <class C, int ROW = 0>
bool current_free(uintptr_t a) {
    if constexpr (ROW == ROWS_OF<C>) {
        return false;
    } else {
        zb_chunk* const c = pool_table<C>[ROW].current;
        if (c != nullptr) {
            // Here the header's pointer: its load folds into the subtraction,
            // one instruction a row fewer than the layout's constant.
            const uintptr_t offset = a - reinterpret_cast<uintptr_t>(c->slots);
            if (offset < C::CLASSES[ROW].area_bytes) {
                release_at<C, ROW, true>(c, offset);
                return true;
            }
        }
        return current_free<C, ROW + 1>(a);
    }
}

// `block` at `a`, not in a current chunk's slots, and the index's tag of
// the chunk whose block may hold it: released when it lies in the chunk's
// slots, ignored in its header or status map, and given to the heap past
// the chunk's end (a gap between chunks). The slots are asked first: every
// release in a chunk that is not current comes this way.
template <class C, int ROW = 0>
[[gnu::always_inline]] inline void indexed_free(uintptr_t tag, uintptr_t a, void* block) {
    if constexpr (ROW + 1 < ROWS_OF<C>) {
        if ((tag & INDEX_ROW_MASK) != static_cast<uintptr_t>(ROW)) {
            return indexed_free<C, ROW + 1>(tag, a, block);
        }
    }
    constexpr pool_geometry g = C::CLASSES[ROW];
    ZB_ASSERT((tag & INDEX_ROW_MASK) == static_cast<uintptr_t>(ROW));
    // The tag is the chunk's address plus ROW, which folds into the
    // constants.
    const uintptr_t from_chunk = a - tag + static_cast<uintptr_t>(ROW);
    const uintptr_t offset = from_chunk - AREA_OFFSET<C, ROW>;
    // Not current: current_free took every address in a current's slots.
    if (offset < g.area_bytes) {
        return release_at<C, ROW, false>(reinterpret_cast<zb_chunk*>(tag - ROW), offset);
    }
    if (from_chunk >= g.chunk_bytes) {
        ZB_COUNT_IN(ROWS_OF<C>, heap_requests);
        platform_heap_free(block);
    }
}

// zb_free for configuration C. Each row's current chunk first: it holds
// most recent blocks, and in the program's own runs rows 1 to 3 never have
// another. Then any chunk through the index; an address that no chunk's
// block holds goes to the heap.
template <class C>
[[gnu::always_inline]] inline void pool_free(void* block) {
    const auto a = reinterpret_cast<uintptr_t>(block);
    if (current_free<C>(a)) return;
    if (const uintptr_t tag = index_find<C>(a)) return indexed_free<C>(tag, a, block);
    ZB_COUNT_IN(ROWS_OF<C>, heap_requests);
    platform_heap_free(block);
}

}  // namespace zb
