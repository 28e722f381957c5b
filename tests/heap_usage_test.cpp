// The process heap's own account of what it holds, on the target the tests
// were built for: a block shows in the live blocks, rounded to the heap's
// granule, while it lives, and leaves them when it goes back.
#include <gtest/gtest.h>

#include "platform/heap.h"

namespace {

uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

TEST(platform_heap_usage, a_block_counts_while_it_lives) {
    const zb::heap_usage before = zb::platform_heap_usage();
    ASSERT_TRUE(before.known);
    ASSERT_GT(before.granule, 0u);
    for (const uint32_t size : {1u, 4097u, 600000u, 2113552u}) {
        SCOPED_TRACE(size);
        const zb::heap_usage empty = zb::platform_heap_usage();
        void* block = zb::platform_heap_alloc(size);
        ASSERT_NE(block, nullptr);
        const zb::heap_usage live = zb::platform_heap_usage();
        EXPECT_EQ(live.block_bytes - empty.block_bytes, round_up(size, live.granule));
        EXPECT_GE(live.mapped_bytes, live.block_bytes);
        zb::platform_heap_free(block);
        EXPECT_EQ(zb::platform_heap_usage().block_bytes, empty.block_bytes);
    }
}

}  // namespace
