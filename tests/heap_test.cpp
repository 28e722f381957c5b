// The Linux process heap through its seam, with its counters to see inside:
// page-granular spans, reuse and coalescing, the purge of free memory beyond
// the limit, refused reservations, the table of live blocks, releases of
// addresses that are not live blocks, and the blocks given back that are
// kept whole for a request of their size.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/heap.h"
#include "platform/heap_posix_internal.h"

namespace {

using namespace zb;

constexpr uint32_t MIB = 1u << 20;

bool same_state(const heap_stats& a, const heap_stats& b) {
    return a.reserved_bytes == b.reserved_bytes && a.live_bytes == b.live_bytes &&
           a.held_bytes == b.held_bytes && a.purges == b.purges && a.segments == b.segments &&
           a.live_blocks == b.live_blocks && a.free_spans == b.free_spans &&
           a.recent_blocks == b.recent_blocks;
}

// Pages of [block, block + bytes) that are resident.
uint64_t resident_pages(void* block, uint64_t bytes) {
    std::vector<unsigned char> in_core(bytes / HEAP_PAGE_BYTES);
    if (mincore(block, bytes, in_core.data()) != 0) return ~uint64_t{0};
    uint64_t n = 0;
    for (unsigned char c : in_core)
        n += c & 1;
    return n;
}

// Gives back everything the heap holds from earlier tests (they leave no
// block live, so that is every segment): counts start from zero.
void release_all_held() {
    const uint64_t before = heap_posix_set_held_limit(0);
    platform_heap_free(platform_heap_alloc(1));
    heap_posix_set_held_limit(before);
}

// Restores the limit a test lowered, whatever the test's outcome.
struct held_limit_guard {
    uint64_t before;
    explicit held_limit_guard(uint64_t bytes) : before(heap_posix_set_held_limit(bytes)) {}
    ~held_limit_guard() { heap_posix_set_held_limit(before); }
};

// The tests of the spans see a block given back go to the spans at once;
// those of the recent blocks turn them on again for their own run.
struct spans_only : ::testing::Environment {
    void SetUp() override { heap_posix_set_recent_limit(0); }
};
const ::testing::Environment* const SPANS_ONLY =
    ::testing::AddGlobalTestEnvironment(new spans_only);

struct recent_limit_guard {
    unsigned before;
    explicit recent_limit_guard(unsigned blocks) : before(heap_posix_set_recent_limit(blocks)) {}
    ~recent_limit_guard() { heap_posix_set_recent_limit(before); }
};

TEST(linux_heap, blocks_take_whole_pages_and_start_on_a_page) {
    struct request {
        uint32_t size;
        uint64_t page_bytes;
    };
    const request requests[] = {
        {0, 4096},        {1, 4096},        {4096, 4096},       {4097, 8192},
        {524287, 524288}, {524288, 524288}, {4194321, 4198400}, {4294967295u, uint64_t{1} << 32},
    };
    for (const request& r : requests) {
        const heap_stats before = heap_posix_stats();
        void* block = platform_heap_alloc(r.size);
        ASSERT_NE(block, nullptr) << r.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HEAP_PAGE_BYTES, 0u) << r.size;
        EXPECT_EQ(heap_posix_stats().live_bytes - before.live_bytes, r.page_bytes) << r.size;
        EXPECT_EQ(heap_posix_stats().live_blocks, before.live_blocks + 1) << r.size;
        platform_heap_free(block);
        EXPECT_EQ(heap_posix_stats().live_bytes, before.live_bytes) << r.size;
    }
}

TEST(linux_heap, a_freed_span_serves_the_next_request_that_fits) {
    void* first = platform_heap_alloc(MIB);
    ASSERT_NE(first, nullptr);
    platform_heap_free(first);
    void* again = platform_heap_alloc(MIB);
    EXPECT_EQ(again, first);
    platform_heap_free(again);

    // A smaller request takes the front of the freed span.
    void* big = platform_heap_alloc(4 * MIB);
    void* fence = platform_heap_alloc(1);
    platform_heap_free(big);
    void* small = platform_heap_alloc(MIB);
    EXPECT_EQ(small, big);
    platform_heap_free(small);
    platform_heap_free(fence);
}

// Three neighbours given back in every order merge into one span: the span of
// all three serves a request of their total size from the first one's start,
// and no free span is left over.
TEST(linux_heap, neighbours_given_back_in_any_order_coalesce) {
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}, {2, 0, 1}};
    platform_heap_free(platform_heap_alloc(1));  // a segment to count spans in
    for (const auto& order : orders) {
        const heap_stats before = heap_posix_stats();
        auto* a = static_cast<uint8_t*>(platform_heap_alloc(MIB));
        auto* b = static_cast<uint8_t*>(platform_heap_alloc(MIB));
        auto* c = static_cast<uint8_t*>(platform_heap_alloc(MIB));
        void* fence = platform_heap_alloc(1);
        ASSERT_EQ(b, a + MIB);
        ASSERT_EQ(c, b + MIB);
        uint8_t* blocks[] = {a, b, c};
        for (int i : order)
            platform_heap_free(blocks[i]);

        void* whole = platform_heap_alloc(3 * MIB);
        EXPECT_EQ(whole, a) << order[0] << order[1] << order[2];
        platform_heap_free(whole);
        platform_heap_free(fence);
        EXPECT_EQ(heap_posix_stats().free_spans, before.free_spans)
            << order[0] << order[1] << order[2];
    }
}

// Free memory beyond the limit goes back to the kernel, oldest first, and
// memory within it stays resident for the next request.
TEST(linux_heap, free_spans_beyond_the_limit_are_purged_oldest_first) {
    constexpr int BLOCKS = 4;
    auto touched_blocks = [](uint8_t*(&blocks)[BLOCKS], void*(&fences)[BLOCKS]) {
        for (int i = 0; i < BLOCKS; ++i) {
            blocks[i] = static_cast<uint8_t*>(platform_heap_alloc(MIB));
            fences[i] = platform_heap_alloc(1);  // keeps the blocks apart
            std::memset(blocks[i], 0x5A, MIB);
        }
    };

    uint8_t* blocks[BLOCKS];
    void* fences[BLOCKS];
    {
        release_all_held();
        held_limit_guard limit(2 * MIB);
        const uint64_t purges = heap_posix_stats().purges;
        touched_blocks(blocks, fences);
        for (uint8_t* block : blocks)
            platform_heap_free(block);
        EXPECT_LE(heap_posix_stats().held_bytes, 2 * MIB);
        EXPECT_EQ(heap_posix_stats().purges, purges + 2);
        EXPECT_EQ(resident_pages(blocks[0], MIB), 0u);
        EXPECT_EQ(resident_pages(blocks[1], MIB), 0u);
        EXPECT_EQ(resident_pages(blocks[2], MIB), MIB / HEAP_PAGE_BYTES);
        EXPECT_EQ(resident_pages(blocks[3], MIB), MIB / HEAP_PAGE_BYTES);
        for (void* fence : fences)
            platform_heap_free(fence);
    }

    // Under the usual limit the same releases keep every page.
    const uint64_t purges = heap_posix_stats().purges;
    touched_blocks(blocks, fences);
    for (uint8_t* block : blocks)
        platform_heap_free(block);
    EXPECT_EQ(heap_posix_stats().purges, purges);
    for (uint8_t* block : blocks)
        EXPECT_EQ(resident_pages(block, MIB), MIB / HEAP_PAGE_BYTES);
    for (void* fence : fences)
        platform_heap_free(fence);
}

// A segment wholly free is unmapped as soon as keeping it would exceed the
// limit: at its own release, or at a later one that lowers what is held.
TEST(linux_heap, a_wholly_free_segment_beyond_the_limit_is_unmapped) {
    release_all_held();
    const heap_stats before = heap_posix_stats();
    ASSERT_EQ(before.segments, 0u);
    {
        held_limit_guard limit(2 * HEAP_SEGMENT_BYTES);
        void* fence = platform_heap_alloc(1);
        // More than a segment: it gets a mapping of its own.
        void* block = platform_heap_alloc(static_cast<uint32_t>(HEAP_SEGMENT_BYTES + MIB));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(heap_posix_stats().segments, before.segments + 2);
        platform_heap_free(block);
        EXPECT_EQ(heap_posix_stats().segments, before.segments + 2) << "kept within the limit";

        // The fence's release frees its own segment, and the purge after it
        // the older one.
        heap_posix_set_held_limit(0);
        platform_heap_free(fence);
        EXPECT_EQ(heap_posix_stats().segments, before.segments) << "unmapped by a later purge";
    }

    // Unmapped at its own release, before any older free span is purged.
    auto* older = static_cast<uint8_t*>(platform_heap_alloc(MIB));
    void* fence = platform_heap_alloc(1);
    std::memset(older, 0x5A, MIB);
    platform_heap_free(older);
    const heap_stats holding = heap_posix_stats();
    void* block = platform_heap_alloc(static_cast<uint32_t>(HEAP_SEGMENT_BYTES + MIB));
    ASSERT_NE(block, nullptr);
    platform_heap_free(block);
    EXPECT_EQ(heap_posix_stats().segments, holding.segments);
    EXPECT_EQ(heap_posix_stats().reserved_bytes, holding.reserved_bytes);
    EXPECT_EQ(heap_posix_stats().held_bytes, holding.held_bytes);
    EXPECT_EQ(resident_pages(older, MIB), MIB / HEAP_PAGE_BYTES);
    platform_heap_free(fence);
}

// The heap cannot tell which pages of a span were touched, so what is left of
// a span after a block is cut from it counts as held as far as it can.
TEST(linux_heap, the_rest_of_a_cut_span_stays_counted_as_held) {
    release_all_held();
    void* block = platform_heap_alloc(2 * MIB);
    void* fence = platform_heap_alloc(1);
    platform_heap_free(block);
    EXPECT_EQ(heap_posix_stats().held_bytes, 2 * MIB);
    void* part = platform_heap_alloc(MIB);
    EXPECT_EQ(part, block);
    EXPECT_EQ(heap_posix_stats().held_bytes, MIB);
    platform_heap_free(part);
    EXPECT_EQ(heap_posix_stats().held_bytes, 2 * MIB);
    platform_heap_free(fence);  // merges into the span below it
    EXPECT_EQ(heap_posix_stats().held_bytes, 2 * MIB + HEAP_PAGE_BYTES);
}

// Under an address-space limit the heap reserves less than a segment, gives
// back wholly free segments when even the request itself cannot be mapped,
// and only then returns null.
// Runs in a fresh process, so that no segment of an earlier test serves it.
TEST(linux_heap, refused_reservations_fall_back_to_smaller_mappings_then_null) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With blocks given back kept whole too: they go back to the spans
    // before the heap gives up address space.
    auto run = [](unsigned recent) {
        heap_posix_set_recent_limit(recent);
        unsigned long vm_pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &vm_pages) != 1) std::_Exit(10);
        std::fclose(statm);
        const uint64_t vm = uint64_t{vm_pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{vm + 40 * MIB, vm + 40 * MIB};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(11);

        void* first = platform_heap_alloc(8 * MIB);
        if (first == nullptr) std::_Exit(12);
        const heap_stats after_first = heap_posix_stats();
        if (after_first.reserved_bytes >= HEAP_SEGMENT_BYTES) std::_Exit(13);
        if (platform_heap_alloc(60 * MIB) != nullptr) std::_Exit(14);
        if (!same_state(heap_posix_stats(), after_first)) std::_Exit(15);
        void* second = platform_heap_alloc(4 * MIB);  // still fits the smaller segment
        if (second == nullptr) std::_Exit(16);
        platform_heap_free(second);
        platform_heap_free(first);
        // The smaller segment is wholly free now; only once it is unmapped
        // is there room for this one.
        void* larger = platform_heap_alloc(36 * MIB);
        if (larger == nullptr) std::_Exit(17);
        if (heap_posix_stats().segments != 1) std::_Exit(18);
        platform_heap_free(larger);
        std::_Exit(0);
    };
    for (const unsigned recent : {0u, HEAP_RECENT_BLOCKS})
        EXPECT_EXIT(run(recent), testing::ExitedWithCode(0), "") << recent << " recent blocks";
}

// Thousands of live blocks at once, of scattered sizes so that their
// addresses collide in the table: each is found again at its release in any
// order, exactly once.
TEST(linux_heap, every_one_of_many_live_blocks_is_found_once) {
    constexpr int COUNT = 5000;
    std::vector<void*> blocks(COUNT);
    const heap_stats before = heap_posix_stats();
    for (int i = 0; i < COUNT; ++i) {
        blocks[i] =
            platform_heap_alloc((static_cast<uint32_t>(i) * 2654435761u >> 7) % (16 * 4096));
        ASSERT_NE(blocks[i], nullptr);
    }
    // A fixed scramble: every 7th block, then every 7th from the next one on.
    std::vector<void*> order;
    for (int start = 0; start < 7; ++start) {
        for (int i = start; i < COUNT; i += 7)
            order.push_back(blocks[i]);
    }
    uint32_t live = heap_posix_stats().live_blocks;
    for (void* block : order) {
        platform_heap_free(block);
        ASSERT_EQ(heap_posix_stats().live_blocks, --live);
        platform_heap_free(block);
        ASSERT_EQ(heap_posix_stats().live_blocks, live);
    }
    EXPECT_EQ(heap_posix_stats().live_blocks, before.live_blocks);
}

// Addresses at which no live block of this heap starts are ignored: the
// heap's state does not change and the live block around them stays live.
TEST(linux_heap, releasing_what_is_not_a_live_block_changes_nothing) {
    auto* live = static_cast<uint8_t*>(platform_heap_alloc(3 * 4096));
    auto* freed = static_cast<uint8_t*>(platform_heap_alloc(MIB));
    void* fence = platform_heap_alloc(1);
    ASSERT_NE(live, nullptr);
    ASSERT_NE(freed, nullptr);
    // Blocks whose spans merged into the one below them: their descriptors go
    // to the next spans cut, here live ones.
    auto* below = static_cast<uint8_t*>(platform_heap_alloc(MIB));
    auto* merged_up = static_cast<uint8_t*>(platform_heap_alloc(MIB));
    auto* merged_down = static_cast<uint8_t*>(platform_heap_alloc(MIB));
    void* fence_too = platform_heap_alloc(1);
    platform_heap_free(merged_up);
    platform_heap_free(below);        // takes in merged_up
    platform_heap_free(merged_down);  // goes into below
    void* reuses_descriptors[3];
    for (void*& block : reuses_descriptors)
        block = platform_heap_alloc(2 * 4096);
    platform_heap_free(freed);
    static int a_static;
    int on_stack = 0;
    void* from_malloc = std::malloc(MIB);

    struct bad_address {
        const char* what;
        void* address;
    };
    const bad_address addresses[] = {
        {"null", nullptr},
        {"inside a block, on a page", live + 4096},
        {"inside a block, off a page", live + 1},
        {"just before a block", live - 1},
        {"a block given back", freed},
        {"inside a block given back", freed + 8192},
        {"a block taken into the one below", merged_up},
        {"a block merged into the one below", merged_down},
        {"a static", &a_static},
        {"the stack", &on_stack},
        {"malloc's block", from_malloc},
        {"the first page", reinterpret_cast<void*>(4096)},
        {"the last page", reinterpret_cast<void*>(~uintptr_t{0} - 4095)},
    };
    for (const bad_address& bad : addresses) {
        const heap_stats before = heap_posix_stats();
        platform_heap_free(bad.address);
        EXPECT_TRUE(same_state(heap_posix_stats(), before)) << bad.what;
    }

    const heap_stats before = heap_posix_stats();
    platform_heap_free(live);
    EXPECT_EQ(heap_posix_stats().live_blocks, before.live_blocks - 1);
    platform_heap_free(fence);
    platform_heap_free(fence_too);
    for (void* block : reuses_descriptors)
        platform_heap_free(block);
    std::free(from_malloc);
}

// A block given back stays whole, apart from the spans (its free neighbour
// does not take it in), until a request of exactly its pages takes it
// back; a request of another size is served from the spans.
TEST(linux_heap_recent, a_block_given_back_goes_whole_to_a_request_of_its_size) {
    const recent_limit_guard on(HEAP_RECENT_BLOCKS);
    release_all_held();
    auto* block = static_cast<uint8_t*>(platform_heap_alloc(2 * MIB + 100));
    void* fence = platform_heap_alloc(1);
    ASSERT_NE(block, nullptr);
    const heap_stats live = heap_posix_stats();
    platform_heap_free(block);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    EXPECT_EQ(heap_posix_stats().free_spans, live.free_spans) << "not coalesced";
    EXPECT_EQ(heap_posix_stats().held_bytes, live.held_bytes + 2 * MIB + 4096);

    void* other = platform_heap_alloc(2 * MIB + 5000);  // one page more
    EXPECT_NE(other, block);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    void* same = platform_heap_alloc(2 * MIB + 1);  // the same pages
    EXPECT_EQ(same, block);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 0u);
    EXPECT_EQ(heap_posix_stats().live_blocks, live.live_blocks + 1);
    platform_heap_free(same);
    platform_heap_free(other);
    platform_heap_free(fence);
}

// A recent block is not live: giving it back again changes nothing, and it
// is handed out once.
TEST(linux_heap_recent, a_recent_block_given_back_again_changes_nothing) {
    const recent_limit_guard on(HEAP_RECENT_BLOCKS);
    void* block = platform_heap_alloc(MIB);
    ASSERT_NE(block, nullptr);
    platform_heap_free(block);
    const heap_stats before = heap_posix_stats();
    platform_heap_free(block);
    EXPECT_TRUE(same_state(heap_posix_stats(), before));
    void* first = platform_heap_alloc(MIB);
    void* second = platform_heap_alloc(MIB);
    EXPECT_EQ(first, block);
    EXPECT_NE(second, block);
    platform_heap_free(second);
    platform_heap_free(first);
}

// Of two kept blocks of one size, the one given back last is handed out
// first, the likelier of the two to be in the caches still.
TEST(linux_heap_recent, the_latest_of_a_size_is_handed_out_first) {
    const recent_limit_guard on(HEAP_RECENT_BLOCKS);
    void* first = platform_heap_alloc(MIB);
    void* second = platform_heap_alloc(MIB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    platform_heap_free(first);
    platform_heap_free(second);
    void* again = platform_heap_alloc(MIB);
    void* then = platform_heap_alloc(MIB);
    EXPECT_EQ(again, second);
    EXPECT_EQ(then, first);
    platform_heap_free(then);
    platform_heap_free(again);
}

// Past the limit the oldest recent block goes back to the spans; a lower
// limit gives back what is over it at once, and no limit keeps none.
TEST(linux_heap_recent, the_oldest_recent_block_goes_back_to_the_spans) {
    const recent_limit_guard two(2);
    release_all_held();
    void* blocks[3];
    void* fences[3];
    for (uint32_t k = 0; k < 3; ++k) {
        blocks[k] = platform_heap_alloc((k + 1) * MIB);
        fences[k] = platform_heap_alloc(1);
        ASSERT_NE(blocks[k], nullptr);
    }
    const heap_stats live = heap_posix_stats();
    for (void* block : blocks)
        platform_heap_free(block);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 2u);
    EXPECT_EQ(heap_posix_stats().free_spans, live.free_spans + 1) << "the oldest went back";

    // The newest is still whole; the oldest is a free span now.
    void* newest = platform_heap_alloc(3 * MIB);
    EXPECT_EQ(newest, blocks[2]);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    void* oldest = platform_heap_alloc(MIB);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u) << "served from the spans";
    platform_heap_free(oldest);
    platform_heap_free(newest);

    heap_posix_set_recent_limit(1);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    heap_posix_set_recent_limit(0);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 0u);
    void* fresh = platform_heap_alloc(MIB);
    platform_heap_free(fresh);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 0u) << "none kept";
    for (void* fence : fences)
        platform_heap_free(fence);
}

// Recent blocks are held memory: they count in full against the limit, and
// go back first when the heap holds more than it.
TEST(linux_heap_recent, recent_blocks_count_against_the_held_limit) {
    const recent_limit_guard on(HEAP_RECENT_BLOCKS);
    release_all_held();
    const held_limit_guard limit(3 * MIB);
    void* a = platform_heap_alloc(2 * MIB);
    void* fence_a = platform_heap_alloc(1);
    void* b = platform_heap_alloc(2 * MIB);
    void* fence_b = platform_heap_alloc(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    platform_heap_free(a);
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    EXPECT_EQ(heap_posix_stats().held_bytes, 2 * MIB);
    platform_heap_free(b);  // 4 MiB held: a goes back to the spans and is purged
    EXPECT_EQ(heap_posix_stats().recent_blocks, 1u);
    EXPECT_LE(heap_posix_stats().held_bytes, 3 * MIB);
    EXPECT_EQ(platform_heap_alloc(2 * MIB), b) << "the newest stays";
    platform_heap_free(b);
    platform_heap_free(fence_a);
    platform_heap_free(fence_b);
}

}  // namespace
