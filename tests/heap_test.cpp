// The Linux process heap through its seam, with its counters to see inside:
// page-granular spans, reuse and coalescing, the purge of free memory beyond
// the limit, refused reservations, the table of live blocks, releases of
// addresses that are not live blocks, and the blocks given back that are
// kept whole for a request of their size; and its checker, against a lie
// planted in each invariant it checks.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "heap/check.h"
#include "heap/inspect.h"
#include "heap/spans.h"
#include "platform/heap.h"
#include "platform/pages.h"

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

// --- How blocks are backed ----------------------------------------------

// Runs `body` in a child process, whose changes to the heap and to the
// process the tests keep out of; returns its exit status (0 when sound,
// else the code of the first fault), or -1 when it did not exit.
int status_of_child(void (*body)()) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A block under the populate size cut fresh is left to fault in as it is
// written when it is the first of its size, and resident whole as it is
// handed out when it is not; a block of that size or more is left to
// fault in whenever.
TEST(linux_heap_pages, a_fresh_small_block_of_a_size_cut_before_is_resident_at_once) {
    if (!heap_posix_populates_small_blocks()) GTEST_SKIP() << "this build or kernel populates none";
    constexpr uint64_t SMALL = HEAP_POPULATE_BELOW_BYTES - HEAP_PAGE_BYTES - 100;
    const uint64_t SMALL_PAGES = round_to_page(SMALL) / HEAP_PAGE_BYTES;
    constexpr uint64_t LARGE = HEAP_POPULATE_BELOW_BYTES;
    release_all_held();
    // As if no small block had been cut: earlier tests fill the table of
    // sizes with their own, and may have turned huge pages on (busy-huge),
    // whose 2 MiB pages would reach into the large blocks.
    heap_posix.small_size_count = 0;
    heap_posix.busy_bytes = 0;
    heap_posix.busy_huge = false;
    void* blocks[3];
    for (void*& block : blocks) {
        block = platform_heap_alloc(static_cast<uint32_t>(SMALL));
        ASSERT_NE(block, nullptr);
    }
    void* large[2] = {platform_heap_alloc(static_cast<uint32_t>(LARGE)),
                      platform_heap_alloc(static_cast<uint32_t>(LARGE))};
    EXPECT_EQ(resident_pages(blocks[0], SMALL_PAGES * HEAP_PAGE_BYTES), 0u);
    EXPECT_EQ(resident_pages(blocks[1], SMALL_PAGES * HEAP_PAGE_BYTES), SMALL_PAGES);
    EXPECT_EQ(resident_pages(blocks[2], SMALL_PAGES * HEAP_PAGE_BYTES), SMALL_PAGES);
    for (void* block : large) {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(resident_pages(block, LARGE), 0u);
    }
    EXPECT_STREQ(heap_check(), nullptr);
    for (void* block : blocks)
        platform_heap_free(block);
    for (void* block : large)
        platform_heap_free(block);
}

#ifdef MADV_POPULATE_WRITE
// In this process, from now on, madvise(MADV_POPULATE_WRITE) fails as
// invalid, as on a kernel before 5.14; every other call is let through.
bool refuse_populate() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{.len = static_cast<unsigned short>(std::size(program)),
                            .filter = program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Where the kernel cannot populate, every block is left to fault in as it
// is written, as with small pages, the heap stays sound, and it stops
// asking. Run in a child, whose filter the test process keeps out of.
TEST(linux_heap_pages, a_kernel_that_cannot_populate_leaves_blocks_to_fault_in_as_written) {
    const int status = status_of_child([] {
        constexpr uint64_t SMALL = HEAP_POPULATE_BELOW_BYTES / 2;
        // Fresh segments, so that every block below is cut from pages never
        // touched, and its first is the heap's first attempt to populate.
        release_all_held();
        heap_posix.small_size_count = 0;
        if (!refuse_populate()) _exit(10);
        void* probe = platform_pages_alloc(HEAP_PAGE_BYTES);
        if (probe == nullptr || madvise(probe, HEAP_PAGE_BYTES, MADV_POPULATE_WRITE) == 0 ||
            errno != EINVAL) {
            _exit(11);
        }
        // The first of the size is not populated; the second is asked for.
        for (int k = 0; k < 3; ++k) {
            auto* block = static_cast<uint8_t*>(platform_heap_alloc(static_cast<uint32_t>(SMALL)));
            if (block == nullptr) _exit(12);
            if (resident_pages(block, SMALL) != 0) _exit(13);
            if (k > 0 && heap_posix_populates_small_blocks()) _exit(14);
            std::memset(block, 0x5A, SMALL);
            if (resident_pages(block, SMALL) != SMALL / HEAP_PAGE_BYTES) _exit(15);
            if (heap_check() != nullptr) _exit(16);
        }
    });
    EXPECT_EQ(status, 0)
        << "10 no filter, 11 the filter lets the populate through, 12 null, "
           "13 resident before written, 14 still populating, 15 written pages not resident, "
           "16 checker";
}
#endif

// The VmFlags of the mapping that holds `at` (/proc/self/smaps), each
// followed by a space: "hg " when it asks for huge pages, "nh " when it
// refuses them.
std::string vm_flags_at(const void* at) {
    FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr) return "?";
    const auto address = reinterpret_cast<uintptr_t>(at);
    char line[512];
    bool inside = false;
    std::string flags = "?";
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long low = 0;
        unsigned long high = 0;
        if (std::sscanf(line, "%lx-%lx ", &low, &high) == 2) {
            inside = address >= low && address < high;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(smaps);
    return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
    return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

// busy-huge: until the busy blocks (under the populate size) cut fresh add
// up to their bytes, no block asks for huge pages; from then on every busy
// block asks for them and every other block, those already there too,
// refuses them. Run in a child: the switch is for the whole process.
TEST(linux_heap_pages, busy_blocks_ask_for_huge_pages_once_they_are_many) {
    if (!heap_posix_turns_busy_huge()) GTEST_SKIP() << "not a busy-huge build";
    const int status = status_of_child([] {
        constexpr uint32_t BUSY = 300 * 1024;
        release_all_held();
        heap_posix.busy_bytes = 0;
        heap_posix.busy_huge = false;
        void* large = platform_heap_alloc(MIB);
        void* first = platform_heap_alloc(BUSY);
        if (large == nullptr || first == nullptr) _exit(10);
        if (has_flag(vm_flags_at(first), "hg") || has_flag(vm_flags_at(large), "hg")) _exit(11);
        void* busy = first;
        for (uint64_t cut = BUSY; cut < HEAP_BUSY_HUGE_AFTER_BYTES; cut += BUSY) {
            if (heap_posix.busy_huge) _exit(12);
            busy = platform_heap_alloc(BUSY);
            if (busy == nullptr) _exit(10);
        }
        if (!heap_posix.busy_huge) _exit(13);
        void* large_after = platform_heap_alloc(MIB);
        void* busy_after = platform_heap_alloc(BUSY);
        if (large_after == nullptr || busy_after == nullptr) _exit(10);
        if (!has_flag(vm_flags_at(busy), "hg") || !has_flag(vm_flags_at(busy_after), "hg"))
            _exit(14);
        if (!has_flag(vm_flags_at(large), "nh")) _exit(15);
        if (!has_flag(vm_flags_at(large_after), "nh")) _exit(16);
        if (heap_check() != nullptr) _exit(17);
    });
    EXPECT_EQ(status, 0)
        << "10 null, 11 huge pages asked for at once, 12 turned on early, 13 never turned on, "
           "14 a busy block asks for none, 15 a block already there does not refuse them, "
           "16 a block cut since does not refuse them, 17 checker";
}

// Where the kernel offers no huge pages ("never"), the default backing is
// small pages' own: no block is resident before it is written and none
// asks for huge pages, however many busy blocks are cut. The kernel's
// setting is shown "never" to a child alone, through a file mounted over it
// in a mount namespace of its own.
TEST(linux_heap_pages, with_huge_pages_never_busy_blocks_fault_in_as_written) {
    if (!heap_posix_turns_busy_huge()) GTEST_SKIP() << "not a busy-huge build";
    constexpr int REFUSED = 20;
    const int status = status_of_child([] {
        constexpr char SETTINGS[] = "/sys/kernel/mm/transparent_hugepage";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", SETTINGS, "tmpfs", 0, nullptr) != 0) {
            _exit(REFUSED);
        }
        std::ofstream(std::string(SETTINGS) + "/enabled") << "always madvise [never]\n";
        constexpr uint32_t BUSY = 300 * 1024;
        release_all_held();
        heap_posix.huge_pages_offered = -1;
        heap_posix.small_size_count = 0;
        heap_posix.busy_bytes = 0;
        heap_posix.busy_huge = false;
        if (heap_posix_populates_small_blocks()) _exit(10);
        for (uint64_t cut = 0; cut < 2 * HEAP_BUSY_HUGE_AFTER_BYTES; cut += BUSY) {
            auto* block = static_cast<uint8_t*>(platform_heap_alloc(BUSY));
            if (block == nullptr) _exit(11);
            if (resident_pages(block, BUSY) != 0) _exit(12);
            if (has_flag(vm_flags_at(block), "hg")) _exit(13);
        }
        if (heap_posix.busy_huge || heap_posix_huge_pages()) _exit(14);
        if (heap_check() != nullptr) _exit(15);
    });
    if (status == REFUSED) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0) << "10 says it populates, 11 null, 12 resident before written, "
                            "13 asks for huge pages, 14 huge pages turned on, 15 checker";
}

// --- The checker --------------------------------------------------------

// A segment of known spans: a (live, the segment's first), fences f1 to f4
// (live), b and c (free, on the age list, c the newer), d (recent), and the
// rest of the segment (free, never touched, on no age list).
struct scene {
    heap_segment* g;
    heap_span *a, *f1, *b, *f2, *c, *f3, *d, *f4, *rest;
};

// Everything a lie may write: the state, every span of every segment, the
// segment headers and the live table's slots; restored whole after a lie.
struct heap_snapshot {
    heap_state state;
    std::vector<std::pair<heap_span*, heap_span>> spans;
    std::vector<std::pair<heap_segment*, heap_segment>> segments;
    std::vector<heap_span*> table;
};

heap_snapshot snapshot() {
    heap_snapshot s{.state = heap_posix, .spans = {}, .segments = {}, .table = {}};
    for (heap_segment* g = heap_posix.segments; g != nullptr; g = g->next) {
        s.segments.emplace_back(g, *g);
        for (heap_span* t = g->first; t != nullptr; t = t->upper)
            s.spans.emplace_back(t, *t);
    }
    for (heap_span* t = heap_posix.spare_descriptors; t != nullptr; t = t->bin_next)
        s.spans.emplace_back(t, *t);
    s.table.assign(heap_posix.live.slots,
                   heap_posix.live.slots + (size_t{1} << heap_posix.live.bits));
    return s;
}

void restore(const heap_snapshot& s) {
    heap_posix = s.state;
    for (const auto& [at, value] : s.spans)
        *at = value;
    for (const auto& [at, value] : s.segments)
        *at = value;
    std::copy(s.table.begin(), s.table.end(), heap_posix.live.slots);
}

heap_span* live_span(void* block) {
    return heap_posix.live.slots[table_find(heap_posix.live, reinterpret_cast<uintptr_t>(block))];
}

// A descriptor that is no span of any segment.
heap_span stray{};

struct heap_lie {
    const char* name;
    void (*plant)(scene&);
    const char* fault;
};

const heap_lie HEAP_LIES[] = {
    // Segments and their spans.
    {"a mapping one byte longer", [](scene& s) { s.g->mapping_bytes += 1; },
     "a segment's mapping is not its header and whole pages"},
    {"a segment list that comes back", [](scene& s) { s.g->next = s.g; },
     "the segment list does not end"},
    {"a second segment over the first",
     [](scene& s) {
         heap_segment* other = heap_posix.segments == s.g ? s.g->next : heap_posix.segments;
         heap_segment* low = std::min(other, s.g);
         heap_segment* high = std::max(other, s.g);
         low->mapping_bytes = reinterpret_cast<uintptr_t>(high) - reinterpret_cast<uintptr_t>(low) +
                              2 * HEAP_PAGE_BYTES;
     },
     "two segments overlap"},
    {"first names the second span", [](scene& s) { s.g->first = s.f1; },
     "a segment's first span does not start it"},
    {"a span of another segment",
     [](scene& s) { s.b->segment = reinterpret_cast<heap_segment*>(s.g) + 1; },
     "a span names another segment"},
    {"a span in no state", [](scene& s) { s.a->state = SPAN_UNUSED; },
     "a span in a segment is not a block, free or recent"},
    {"a span of no pages", [](scene& s) { s.b->pages = 0; }, "an empty span"},
    {"a span one page further up", [](scene& s) { s.b->page += 1; },
     "spans leave a gap or overlap"},
    {"a lower link past its neighbour", [](scene& s) { s.f2->lower = s.a; },
     "a span's upper does not link back"},
    {"a fence taken for free", [](scene& s) { s.f2->state = SPAN_FREE; },
     "two free spans are neighbours"},
    {"a live block with a dirty page", [](scene& s) { s.a->dirty_pages = 1; },
     "a block has dirty pages"},
    {"more dirty pages than pages", [](scene& s) { s.b->dirty_pages = s.b->pages + 1; },
     "a span has more dirty pages than pages"},
    {"the last span a page short", [](scene& s) { s.rest->pages -= 1; },
     "spans do not fill their segment"},
    {"one segment more", [](scene&) { ++heap_posix.stats.segments; }, "segments miscounted"},
    {"a page more reserved", [](scene&) { heap_posix.stats.reserved_bytes += HEAP_PAGE_BYTES; },
     "reserved bytes miscounted"},
    // The bins.
    {"a bit for an empty bin", [](scene&) { heap_posix.bin_mask[0] ^= 1; },
     "a bin's mask bit differs from its list"},
    {"a bin's first with a prev", [](scene& s) { s.b->bin_prev = s.c; },
     "a bin's first has a prev"},
    {"a live block in a bin",
     [](scene& s) {
         s.b->bin_next = s.f1;
         s.f1->bin_prev = s.b;
     },
     "a span in a bin is not free"},
    {"a span filed one bin up", [](scene& s) { s.b->bin += 1; }, "a free span in the wrong bin"},
    {"a bin's next that does not come back", [](scene& s) { s.b->bin_next = s.rest; },
     "a bin's list does not link back"},
    {"a free span dropped from its bin",
     [](scene& s) {
         heap_posix.bins[s.rest->bin] = nullptr;
         heap_posix.bin_mask[s.rest->bin / 64] &= ~(uint64_t{1} << (s.rest->bin % 64));
     },
     "a free span is not in its bin"},
    {"a bin holding a stray descriptor",
     [](scene&) {
         stray = heap_span{.pages = 1, .state = SPAN_FREE, .bin = static_cast<uint8_t>(bin_of(1))};
         stray.bin_next = heap_posix.bins[stray.bin];
         if (stray.bin_next != nullptr) stray.bin_next->bin_prev = &stray;
         heap_posix.bins[stray.bin] = &stray;
         heap_posix.bin_mask[0] |= uint64_t{1} << stray.bin;
     },
     "a bin holds a span of no segment"},
    {"one free span more", [](scene&) { ++heap_posix.stats.free_spans; }, "free spans miscounted"},
    // The recent blocks.
    {"a recent limit above the most",
     [](scene&) { heap_posix.recent_limit = HEAP_RECENT_BLOCKS + 1; },
     "the recent limit is above the most kept"},
    {"a recent limit below the count", [](scene&) { heap_posix.recent_limit = 0; },
     "more recent blocks than the limit"},
    {"a live block among the recent", [](scene& s) { heap_posix.recent[0] = s.f1; },
     "a recent block is not kept whole"},
    {"a recent block kept twice",
     [](scene&) {
         heap_posix.recent_limit = 2;
         heap_posix.recent[1] = heap_posix.recent[0];
         heap_posix.recent_count = 2;
     },
     "a recent block is kept twice"},
    {"a recent block forgotten", [](scene&) { heap_posix.recent_count = 0; },
     "a span kept as recent is not among the recent blocks"},
    // The sizes of small blocks cut.
    {"more small sizes than the table",
     [](scene&) { heap_posix.small_size_count = HEAP_SMALL_SIZES + 1; },
     "more small sizes than their table holds"},
    {"a small size that is not small",
     [](scene&) {
         heap_posix.small_sizes[0] = HEAP_POPULATE_BELOW_BYTES / HEAP_PAGE_BYTES;
         heap_posix.small_size_count = 1;
     },
     "a small size is not a size under the populate size"},
    {"huge pages on too early",
     [](scene&) {
         heap_posix.busy_huge = true;
         heap_posix.busy_bytes = 0;
     },
     "huge pages are on before the busy blocks reach their bytes"},
    {"a small size remembered twice",
     [](scene&) {
         heap_posix.small_sizes[0] = heap_posix.small_sizes[1] = 3;
         heap_posix.small_size_count = 2;
     },
     "a small size is remembered twice"},
    // The age list.
    {"the oldest with a prev", [](scene& s) { s.b->age_prev = s.c; }, "the oldest has an age_prev"},
    {"no newest", [](scene&) { heap_posix.newest = nullptr; }, "the age list has one end"},
    {"an aged span with nothing dirty", [](scene& s) { s.b->dirty_pages = 0; },
     "a span on the age list holds no dirty free pages"},
    {"an age link that does not come back", [](scene& s) { s.c->age_prev = nullptr; },
     "the age list does not link back"},
    {"two spans of one age", [](scene& s) { s.c->age = s.b->age; }, "the age list is out of order"},
    {"a clock behind the list", [](scene&) { heap_posix.age_clock = 0; },
     "a span joined the age list after the clock"},
    {"a newest before the end", [](scene& s) { heap_posix.newest = s.b; },
     "the age list does not end at the newest"},
    {"a dirty span dropped from the list",
     [](scene& s) {
         s.b->age_next = nullptr;
         heap_posix.newest = s.b;
         heap_posix.stats.held_bytes -= s.c->dirty_pages * HEAP_PAGE_BYTES;
     },
     "a free span with dirty pages is not on the age list"},
    {"a page more held", [](scene&) { heap_posix.stats.held_bytes += HEAP_PAGE_BYTES; },
     "held bytes miscounted"},
    // The live table.
    {"a live block missing from the table",
     [](scene& s) {
         table_erase(&heap_posix.live,
                     table_find(heap_posix.live, reinterpret_cast<uintptr_t>(span_start(s.a))));
     },
     "a live block is not in the table"},
    {"a free span in the table", [](scene& s) { table_place(&heap_posix.live, s.b); },
     "the table holds what is not a live block"},
    {"a table count one more", [](scene&) { ++heap_posix.live.count; },
     "the table's count differs from its entries"},
    {"a stray block in the table",
     [](scene& s) {
         stray = heap_span{.page = 1u << 30, .pages = 1, .segment = s.g, .state = SPAN_USED};
         table_place(&heap_posix.live, &stray);
     },
     "the table holds a block of no segment"},
    {"one live block more", [](scene&) { ++heap_posix.stats.live_blocks; },
     "live blocks miscounted"},
    {"a page more live", [](scene&) { heap_posix.stats.live_bytes += HEAP_PAGE_BYTES; },
     "live bytes miscounted"},
    // The descriptors.
    {"a slab handed out past its end",
     [](scene&) { heap_posix.slab_next = heap_posix.slab_end + 1; }, "the newest slab is overrun"},
    {"descriptors without a slab", [](scene&) { heap_posix.descriptor_slabs = 0; },
     "descriptors of no slab"},
    {"a spare list that comes back",
     [](scene&) {
         stray = heap_span{};
         stray.bin_next = &stray;
         heap_posix.spare_descriptors = &stray;
     },
     "the spare descriptors do not end"},
    {"a spare descriptor in use",
     [](scene&) {
         stray = heap_span{.state = SPAN_USED};
         stray.bin_next = heap_posix.spare_descriptors;
         heap_posix.spare_descriptors = &stray;
     },
     "a spare descriptor is in use"},
    {"a descriptor taken and never used", [](scene&) { --heap_posix.slab_end; },
     "descriptors lost or counted twice"},
    {"a descriptor written in a block",
     [](scene& s) {
         // a's descriptor moved into a's own block, every link to it too.
         auto* moved = reinterpret_cast<heap_span*>(span_start(s.a));
         *moved = *s.a;
         s.g->first = moved;
         s.f1->lower = moved;
         heap_posix.live.slots[table_find(heap_posix.live, span_start(s.a))] = moved;
     },
     "a descriptor inside a segment"},
};

TEST(linux_heap_check, the_checker_catches_every_lie) {
    const recent_limit_guard one(1);
    release_all_held();
    void* blocks[9];
    const uint32_t sizes[] = {MIB, 1, 2 * MIB, 1, MIB, 1, 3 * MIB, 1};
    for (int k = 0; k < 8; ++k)
        blocks[k] = platform_heap_alloc(sizes[k]);
    // Another segment, for the lie of two that overlap.
    blocks[8] = platform_heap_alloc(static_cast<uint32_t>(HEAP_SEGMENT_BYTES + MIB));
    scene s{};
    s.a = live_span(blocks[0]);
    s.f1 = live_span(blocks[1]);
    s.b = live_span(blocks[2]);
    s.f2 = live_span(blocks[3]);
    s.c = live_span(blocks[4]);
    s.f3 = live_span(blocks[5]);
    s.d = live_span(blocks[6]);
    s.f4 = live_span(blocks[7]);
    s.g = s.a->segment;
    s.rest = s.f4->upper;
    // Given back in turn with one block kept whole: b and c go to the spans.
    for (void* block : {blocks[2], blocks[4], blocks[6]})
        platform_heap_free(block);
    ASSERT_STREQ(heap_check(), nullptr);
    ASSERT_EQ(s.g->first, s.a);
    ASSERT_EQ(heap_posix.oldest, s.b);
    ASSERT_EQ(heap_posix.newest, s.c);
    ASSERT_EQ(heap_posix.recent[0], s.d);
    ASSERT_EQ(heap_posix.bins[s.b->bin], s.b);
    ASSERT_NE(s.rest, nullptr);
    ASSERT_EQ(s.rest->dirty_pages, 0u);
    ASSERT_NE(s.b->bin, s.rest->bin);
    ASSERT_EQ(heap_posix.bin_mask[0] & 1, 0u);
    ASSERT_EQ(heap_posix.bins[bin_of(1)], nullptr);
    ASSERT_LT(heap_posix.slab_next, heap_posix.slab_end);

    for (const heap_lie& lie : HEAP_LIES) {
        SCOPED_TRACE(lie.name);
        const heap_snapshot before = snapshot();
        lie.plant(s);
        EXPECT_STREQ(heap_check(), lie.fault);
        restore(before);
        ASSERT_STREQ(heap_check(), nullptr);
    }

    for (void* block : {blocks[0], blocks[1], blocks[3], blocks[5], blocks[7], blocks[8]})
        platform_heap_free(block);
    EXPECT_STREQ(heap_check(), nullptr);
}

}  // namespace
