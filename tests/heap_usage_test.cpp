// The process heap's own account of what it holds, on the target the tests
// were built for: a block shows in the live blocks, rounded to the heap's
// granule, while it lives, and leaves them when it goes back.
#include <gtest/gtest.h>

#include "platform/heap.h"

namespace {

uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

// The process heap is shared with the runtime, which may take or give back a
// block of its own between two walks (seen under wine); so each size gets a
// few tries, and a count that is wrong every time fails.
bool counts_while_it_lives(uint32_t size) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const zb::heap_usage empty = zb::platform_heap_usage();
        void* block = zb::platform_heap_alloc(size);
        if (block == nullptr) return false;
        const zb::heap_usage live = zb::platform_heap_usage();
        zb::platform_heap_free(block);
        const zb::heap_usage after = zb::platform_heap_usage();
        if (live.block_bytes - empty.block_bytes == round_up(size, live.granule) &&
            live.mapped_bytes >= live.block_bytes && after.block_bytes == empty.block_bytes) {
            return true;
        }
    }
    return false;
}

TEST(platform_heap_usage, a_block_counts_while_it_lives) {
    const zb::heap_usage before = zb::platform_heap_usage();
    ASSERT_TRUE(before.known);
    ASSERT_GT(before.granule, 0u);
    for (const uint32_t size : {1u, 4097u, 600000u, 2113552u}) {
        EXPECT_TRUE(counts_while_it_lives(size)) << size;
    }
}

}  // namespace
