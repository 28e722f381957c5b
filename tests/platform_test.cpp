// The platform layer as the program links it: the real process heap and the
// real allocator over it, on the target the tests were built for.
#include <gtest/gtest.h>

#include <cstring>

#include "allocator/zb_alloc.h"
#include "platform/counter.h"
#include "platform/heap.h"

namespace {

TEST(platform_heap, blocks_are_writable_to_their_last_byte_and_null_frees_nothing) {
    const uint32_t sizes[] = {1, 16, 4096, 2113552, 4194321};
    for (uint32_t size : sizes) {
        auto* block = static_cast<uint8_t*>(zb::platform_heap_alloc(size));
        ASSERT_NE(block, nullptr) << size;
        std::memset(block, 0xA5, size);
        EXPECT_EQ(block[size - 1], 0xA5);
        zb::platform_heap_free(block);
    }
    zb::platform_heap_free(nullptr);
}

TEST(platform_heap, the_largest_request_fails_cleanly_in_a_32_bit_address_space) {
    if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit heap may well have 4 GiB to give";
    EXPECT_EQ(zb::platform_heap_alloc(4294967295u), nullptr);
    EXPECT_EQ(zb_alloc(4294967295u), nullptr);
    EXPECT_EQ(zb_alloc(4294967295u - 4096u), nullptr);
    zb_free(nullptr);
}

TEST(platform_counter, never_goes_backwards) {
    int64_t last = platform_counter_ticks();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = platform_counter_ticks();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
