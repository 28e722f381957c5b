// The platform layer as the program links it: the real process heap and the
// real allocator over it, on the target the tests were built for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "allocator/zb_alloc.h"
#include "platform/counter.h"
#include "platform/heap.h"
#include "platform/pages.h"

namespace {

// True when the `size` bytes from `block` all hold `value`; beyond a
// chunk's size, the first and last 4096 bytes.
bool holds(const uint8_t* block, uint32_t size, uint8_t value) {
    const auto all = [value](const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (p[k] != value) return false;
        return true;
    };
    if (size <= 4195328) return all(block, size);
    return all(block, 4096) && all(block + size - 4096, 4096);
}

void fill(uint8_t* block, uint32_t size, uint8_t value) {
    if (size <= 4195328) {
        std::memset(block, value, size);
    } else {
        std::memset(block, value, 4096);
        std::memset(block + size - 4096, value, 4096);
    }
}

// Exactly the bytes asked for, first to last, and no byte shared with
// another live block: two blocks of each size are filled with different
// bytes, and each must still hold its own. Only the largest request may be
// refused. Between them, the sizes of the five chunks and the edges of the
// requests that go past the size classes.
TEST(platform_heap, blocks_hold_every_byte_asked_for_apart_from_each_other) {
    const uint32_t sizes[] = {1,       16,      4096,    524287,  524288,     1048576,
                              2113552, 4194304, 4194321, 4195328, 4294967295u};
    for (uint32_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        auto* first = static_cast<uint8_t*>(zb::platform_heap_alloc(size));
        if (size == 4294967295u && first == nullptr) continue;
        ASSERT_NE(first, nullptr);
        fill(first, size, 0xA5);
        auto* second = static_cast<uint8_t*>(zb::platform_heap_alloc(size));
        if (second != nullptr) fill(second, size, 0x5A);
        EXPECT_TRUE(holds(first, size, 0xA5));
        if (second != nullptr) {
            EXPECT_TRUE(holds(second, size, 0x5A));
        }
        zb::platform_heap_free(second);
        zb::platform_heap_free(first);
    }
}

// Each request of 0 bytes is a block of its own, apart from any other live
// block; giving back null gives back none of them (a block given back would
// be handed out again to the requests that follow), and giving back the
// empty ones leaves a live block's bytes be.
TEST(platform_heap, empty_blocks_are_distinct_and_null_frees_nothing) {
    auto* live = static_cast<uint8_t*>(zb::platform_heap_alloc(64));
    ASSERT_NE(live, nullptr);
    std::memset(live, 0xC3, 64);
    void* empty[3];
    // `block` of `size` bytes (an empty one counts as its first byte) shares
    // no byte with the live block, and is none of the first `empties` empty
    // blocks.
    const auto apart = [&](void* block, uint32_t size, size_t empties) {
        const auto at = reinterpret_cast<uintptr_t>(block);
        const auto begin = reinterpret_cast<uintptr_t>(live);
        EXPECT_TRUE(at + std::max(size, 1u) <= begin || at >= begin + 64)
            << "inside the live block";
        for (size_t k = 0; k < empties; ++k)
            EXPECT_NE(block, empty[k]) << "empty block " << k << " again";
    };
    for (size_t k = 0; k < 3; ++k) {
        empty[k] = zb::platform_heap_alloc(0);
        ASSERT_NE(empty[k], nullptr);
        apart(empty[k], 0, k);
    }
    zb::platform_heap_free(nullptr);
    const uint32_t sizes_after[] = {64, 0, 0};
    void* after[3];
    for (size_t k = 0; k < 3; ++k) {
        after[k] = zb::platform_heap_alloc(sizes_after[k]);
        ASSERT_NE(after[k], nullptr);
        apart(after[k], sizes_after[k], 3);
    }
    for (void* a : after)
        zb::platform_heap_free(a);
    for (void* e : empty)
        zb::platform_heap_free(e);
    EXPECT_TRUE(holds(live, 64, 0xC3));
    zb::platform_heap_free(live);
}

TEST(platform_heap, the_largest_request_fails_cleanly_in_a_32_bit_address_space) {
    if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit heap may well have 4 GiB to give";
    EXPECT_EQ(zb::platform_heap_alloc(4294967295u), nullptr);
    EXPECT_EQ(zb_alloc(4294967295u), nullptr);
    EXPECT_EQ(zb_alloc(4294967295u - 4096u), nullptr);
    zb_free(nullptr);
}

// Grown pages keep their bytes and read zero beyond them, wherever they
// land.
TEST(platform_pages, grown_pages_keep_their_bytes_and_are_zero_after) {
    constexpr size_t PAGE = 65536;  // a multiple of every page size in use
    auto* pages = static_cast<unsigned char*>(zb::platform_pages_alloc(PAGE));
    ASSERT_NE(pages, nullptr);
    for (size_t i = 0; i < PAGE; ++i)
        pages[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* grown = static_cast<unsigned char*>(zb::platform_pages_grow(pages, PAGE, 3 * PAGE));
    ASSERT_NE(grown, nullptr);
    for (size_t i = 0; i < PAGE; ++i)
        ASSERT_EQ(grown[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    for (size_t i = PAGE; i < 3 * PAGE; ++i)
        ASSERT_EQ(grown[i], 0) << i;
    grown[3 * PAGE - 1] = 1;
    zb::platform_pages_free(grown, 3 * PAGE);
}

TEST(platform_counter, never_goes_backwards) {
    int64_t last = zb::platform_counter_ticks();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = zb::platform_counter_ticks();
        ASSERT_GE(now, last);
        last = now;
    }
}

// The fine counter, converted, agrees with the standard library's steady
// clock over a busy wait of 50 ms, and does not go backwards.
TEST(platform_counter, the_fine_counter_converts_to_nanoseconds) {
    using std::chrono::steady_clock;
    const double ns_per_tick = zb::platform_fine_ns_per_tick();
    ASSERT_GT(ns_per_tick, 0.0);
    const steady_clock::time_point begin = steady_clock::now();
    const int64_t start = zb::platform_fine_ticks();
    int64_t last = start;
    steady_clock::duration waited{};
    while (waited < std::chrono::milliseconds(50)) {
        const int64_t now = zb::platform_fine_ticks();
        ASSERT_GE(now, last);
        last = now;
        waited = steady_clock::now() - begin;
    }
    const double fine_ns = static_cast<double>(zb::platform_fine_ticks() - start) * ns_per_tick;
    const auto clock_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    EXPECT_NEAR(fine_ns, static_cast<double>(clock_ns), 0.05 * static_cast<double>(clock_ns))
        << zb::platform_fine_counter_name();
}

}  // namespace
