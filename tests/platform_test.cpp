// The platform layer as the program links it: the real process heap and the
// real allocator over it, on the target the tests were built for.
#include <gtest/gtest.h>

#include <cstring>

#include "allocator/zb_alloc.h"
#include "platform/counter.h"
#include "platform/heap.h"

namespace {

// Exactly the bytes asked for, first to last; only the largest request may
// be refused. Between them, the sizes of the five chunks and the edges of the
// requests that go past the size classes.
TEST(platform_heap, blocks_are_writable_from_their_first_to_their_last_byte) {
    const uint32_t sizes[] = {1,       16,      4096,    524287,  524288,     1048576,
                              2113552, 4194304, 4194321, 4195328, 4294967295u};
    for (uint32_t size : sizes) {
        auto* block = static_cast<uint8_t*>(zb::platform_heap_alloc(size));
        if (size == 4294967295u && block == nullptr) continue;
        ASSERT_NE(block, nullptr) << size;
        if (size <= 4195328) std::memset(block, 0xA5, size);  // all of it, up to a chunk
        block[size - 1] = 0xC3;
        block[0] = 0x5A;
        EXPECT_EQ(block[0], 0x5A) << size;
        EXPECT_EQ(block[size - 1], size > 1 ? 0xC3 : 0x5A) << size;
        zb::platform_heap_free(block);
    }
}

TEST(platform_heap, empty_blocks_are_distinct_and_given_back_and_null_frees_nothing) {
    void* first = zb::platform_heap_alloc(0);
    void* second = zb::platform_heap_alloc(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    zb::platform_heap_free(first);
    zb::platform_heap_free(second);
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
    int64_t last = zb::platform_counter_ticks();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = zb::platform_counter_ticks();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
