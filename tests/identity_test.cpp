// Placement identity: a long scripted run whose every placement and every
// draw is folded into a digest that was recorded from the plain, unoptimised
// allocator. Any change to the hot path that moves a block, a chunk, or a
// single draw of random_source changes the digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "allocator/zb_alloc.h"
#include "tests/support/allocator_state.h"
#include "tests/support/test_heap.h"

namespace {

using zb::default_config;
constexpr int ROWS = zb::CLASS_COUNT<default_config>;

// The script's own generator, independent of random_source (xorshift64*).
struct script_random {
    uint64_t state = 0x9E3779B97F4A7C15u;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

constexpr uint64_t TAG_BLOCK = 1;
constexpr uint64_t TAG_HEAP = 2;
constexpr uint64_t TAG_NULL = 3;
constexpr uint64_t TAG_FREE = 4;
constexpr uint64_t TAG_IGNORED = 5;

struct live_block {
    void* address;
    int32_t slots;  // 0 for a heap block
};

// Chunks are named by the order in which the run created them, so the digest
// does not depend on where the heap put them. An address that the heap hands
// out again after a release gets a fresh ordinal.
struct identity_run {
    script_random script;
    uint64_t digest = 0xCBF29CE484222325u;
    std::map<const zb_chunk*, uint64_t> ordinal;
    uint64_t chunks_made = 0;
    std::vector<live_block> live;
    uint64_t operations = 0;
    std::vector<uint64_t> checkpoints;

    // What the script reached, so that a change to it cannot quietly stop
    // covering growth, chunk release or refusals.
    size_t longest_ring[ROWS] = {};
    uint64_t chunks_released = 0;
    uint64_t refusals = 0;

    void fold(uint64_t value) {
        // splitmix64 finaliser over the running digest: order-sensitive.
        uint64_t z = digest ^ (value + 0x9E3779B97F4A7C15u + (digest << 6) + (digest >> 2));
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        digest = z ^ (z >> 31);
    }

    // Brings the ordinals in line with the rings: an allocation can only
    // add chunks and a release can only remove them.
    void sync_chunks() {
        std::map<const zb_chunk*, uint64_t> seen;
        for (int row = 0; row < ROWS; ++row) {
            const std::vector<zb_chunk*> ring = ring_of(zb::pool_table<default_config>[row]);
            longest_ring[row] = std::max(longest_ring[row], ring.size());
            for (const zb_chunk* c : ring) {
                auto it = ordinal.find(c);
                seen[c] = it != ordinal.end() ? it->second : chunks_made++;
            }
        }
        for (const auto& [chunk, number] : ordinal)
            chunks_released += seen.count(chunk) == 0;
        ordinal.swap(seen);
    }

    // After every operation: the ring shape of each class (length and the
    // ordinal of `current`) and the generator state.
    void end_operation() {
        sync_chunks();
        for (const zb_pool& pool : zb::pool_table<default_config>) {
            fold(ring_of(pool).size());
            fold(pool.current != nullptr ? ordinal.at(pool.current) : UINT64_MAX);
        }
        fold(random_source);
        if (++operations % 4096 == 0) {
            checkpoints.push_back(digest);
            ASSERT_STREQ(zb::pool_table_check<default_config>(), nullptr)
                << "after operation " << operations;
        }
    }

    void alloc(uint32_t size) {
        void* block = zb_alloc(size);
        sync_chunks();
        const placement p = locate(block);
        if (block == nullptr) {
            fold(TAG_NULL);
            refusals += size != 0;
        } else if (p.row < 0) {
            fold(TAG_HEAP);
            live.push_back({block, 0});
        } else {
            fold(TAG_BLOCK);
            fold(static_cast<uint64_t>(p.row));
            fold(ordinal.at(p.chunk));
            fold(static_cast<uint64_t>(p.first));
            live.push_back({block, p.slots});
        }
        fold(size);
        end_operation();
    }

    // An allocation for which the heap refuses the next chunk (if it needs
    // one): the draws made so far stay made and the ring is unchanged.
    void alloc_failing(uint32_t size) {
        test_heap_fail_next(1);
        alloc(size);
        test_heap_fail_next(0);
    }

    void release_at(size_t index) {
        live_block b = live[index];
        live[index] = live.back();
        live.pop_back();
        zb_free(b.address);
        fold(TAG_FREE);
        fold(static_cast<uint64_t>(b.slots));
        end_operation();
    }

    void release_random() {
        if (!live.empty()) release_at(script.below(static_cast<uint32_t>(live.size())));
    }

    // Addresses at which no live block starts: one byte into a block, its
    // second slot, a block given back twice. Each must change nothing.
    void release_invalid() {
        if (live.empty()) return;
        const live_block b = live[script.below(static_cast<uint32_t>(live.size()))];
        if (b.slots == 0) return;  // a heap block has no interior to aim at
        const placement p = locate(b.address);
        const auto* base = static_cast<uint8_t*>(b.address);
        const auto slot_size = static_cast<uint32_t>(default_config::CLASSES[p.row].slot_size);
        const allocator_image before = allocator_snapshot();
        zb_free(const_cast<uint8_t*>(base) + 1);
        if (b.slots > 1) zb_free(const_cast<uint8_t*>(base) + slot_size);
        ASSERT_EQ(allocator_snapshot(), before) << "operation " << operations;
        fold(TAG_IGNORED);
        end_operation();
    }

    void release_twice() {
        if (live.empty()) return;
        const void* address = live.back().address;
        const bool pooled = live.back().slots > 0;
        release_at(live.size() - 1);
        // A heap block's second release would be a real double free.
        if (!pooled) return;
        const placement p = locate(address);
        if (p.row < 0) return;  // its chunk went back to the heap
        const allocator_image before = allocator_snapshot();
        zb_free(const_cast<void*>(address));
        ASSERT_EQ(allocator_snapshot(), before) << "operation " << operations;
        fold(TAG_IGNORED);
        end_operation();
    }

    void release_all() {
        while (!live.empty())
            release_random();
    }
};

// A class's smallest or largest request, or one in between.
uint32_t size_in_class(script_random& r, int row) {
    const uint32_t low = default_config::CLASSES[row].min_size + 1;
    const uint32_t high = default_config::CLASSES[row].max_size;
    switch (r.below(4)) {
        case 0:
            return low;
        case 1:
            return high;
        default:
            return low + r.below(high - low + 1);
    }
}

// A mix of every class and the heap path, weighted towards the small ones
// as the workloads are.
uint32_t mixed_size(script_random& r) {
    const uint32_t pick = r.below(100);
    if (pick < 35) return size_in_class(r, 0);
    if (pick < 70) return size_in_class(r, 1);
    if (pick < 88) return size_in_class(r, 2);
    if (pick < 96) return size_in_class(r, 3);
    if (pick < 99) return size_in_class(r, 4);
    return default_config::CLASSES[ROWS - 1].max_size + 1 + r.below(600000);
}

void run_script(identity_run& run) {
    script_random& r = run.script;

    // Every class boundary, zero, and the heap path just above the largest
    // class.
    for (uint32_t size : {0u, 1u, 4u, 5u, 8u, 9u, 256u, 257u, 4096u, 4097u, 65536u, 65537u, 524288u,
                          524289u, 1048576u}) {
        run.alloc(size);
    }
    run.release_all();

    // Each class alone: grow its ring to several chunks with random-order
    // releases in between, then drain it so that emptied chunks go back.
    const uint32_t fill_counts[] = {85000, 9000, 3000, 120, 40};
    for (int row = 0; row < ROWS; ++row) {
        for (uint32_t n = 0; n < fill_counts[row]; ++n) {
            run.alloc(size_in_class(r, row));
            if (r.below(5) == 0) run.release_random();
        }
        run.release_invalid();
        run.release_twice();
        run.release_all();
    }

    // Interleaved traffic over all classes, with stretches that shrink the
    // live set and so empty chunks, and heap refusals now and then.
    for (int n = 0; n < 60000; ++n) {
        const uint32_t pick = r.below(1000);
        const bool shrinking = (n / 5000) % 2 == 1;
        if (pick < 3) {
            run.alloc_failing(mixed_size(r));
        } else if (pick < 6) {
            run.release_invalid();
        } else if (pick < 8) {
            run.release_twice();
        } else if (pick < (shrinking ? 420u : 600u)) {
            run.alloc(mixed_size(r));
        } else {
            run.release_random();
        }
    }

    // Refusals at the moment a full chunk forces growth: the largest class
    // with one 128-slot block per eighth of a chunk.
    for (int n = 0; n < 20; ++n)
        run.alloc_failing(524288);
    run.release_all();
}

// Recorded from the allocator as first written, with byte-at-a-time probes
// and releases and a division per probe step, so that it witnesses the
// placements as the rules state them rather than as any later optimisation
// computes them; identical in the release and debug builds and across
// runs. The test prints the digest, counts and checkpoints it computed
// whenever they differ from these. Re-record only for a deliberate change
// of placement or draws, never to make an optimisation pass.
constexpr uint64_t EXPECTED_DIGEST = 0xA56DE2FA0EA2BA31u;
constexpr uint64_t EXPECTED_OPERATIONS = 255229u;
constexpr uint32_t EXPECTED_RANDOM = 3687679544u;
const std::vector<uint64_t> EXPECTED_CHECKPOINTS = {
    0x18D36D546326C085u, 0xE646622B69EA3FBEu, 0x35E6BF6C7804A120u, 0xCB1D9C60D15F0F2Fu,
    0xB02F20EB585DFFE6u, 0x8E56E5CBB15EFC69u, 0x61729C979EF178C8u, 0x63DF8DD067F165ACu,
    0x1F38E3E5FA2DD3ECu, 0x460B18817CAB2604u, 0x353EB57723ED3BD2u, 0x9C67186EA3363DEFu,
    0x489DDD4FF5774C92u, 0xF40D0BFFB40DB16Au, 0xFF1776B788454BD5u, 0xBD4E715813A3BDACu,
    0xB1CB91C9B2FC4751u, 0x5B44BE5C3F9F1592u, 0x407C519273B39847u, 0x074CBC28C709FC83u,
    0x42720824F41C66DEu, 0x99A96A9E888D3047u, 0x84E1D0174B70BDA0u, 0x7B4F2EFF24B1A2BDu,
    0x8F7923AC24A65FB1u, 0x5438ADC5E39A8CD6u, 0x01B9B25F01F9F544u, 0xAE5D1995AF771790u,
    0x5B95FA078669E71Au, 0xFA5CB308204ACD73u, 0xD1882D037B13FE6Cu, 0xC6B24B33044724CCu,
    0x6C0FA78EE9F45F28u, 0xB7D2662629C0F487u, 0x8465EAF9EF1339A4u, 0x2E3EFBCA3363480Eu,
    0x56154C24AB252B62u, 0x9B9A0B6786991DB3u, 0x7143E5470C6C7E40u, 0x5C1D58BF0AE2F976u,
    0x2FFCE62DC8D5A793u, 0xD01A53906C64085Eu, 0x820D241C77E29D9Fu, 0x4F4553D603108DD1u,
    0xB294A45A5AFBAAA2u, 0x64F7E88C6B3DCC73u, 0x628B277D4FF5D4D8u, 0xB6ED57E01DA73D16u,
    0xEC095B69EFF2EC6Bu, 0x1B420E02308CD610u, 0x7E91AF078541FDF1u, 0xEAD68A98B8FD01A8u,
    0xDF02E1AB60637483u, 0xF8A9F63950C68AB4u, 0x103A9828B92C3F14u, 0xC53E06261DD42CF4u,
    0x9BEA4A2AF06CF3CAu, 0x8BC7D30D73B578C5u, 0x7A07E6FAEA1F4A8Au, 0x0F55A20D3BC291FBu,
    0xF6067ACD637A3ABAu, 0x006779AD3B7E1B6Eu,
};

std::string hex_list(const std::vector<uint64_t>& values) {
    std::string out;
    char buffer[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "0x%016" PRIX64 "u,%s", values[i],
                      i % 3 == 2 ? "\n" : " ");
        out += buffer;
    }
    return out;
}

TEST(identity, a_scripted_run_matches_the_recorded_digest) {
    allocator_reset();
    identity_run run;
    run_script(run);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    char digest[32];
    std::snprintf(digest, sizeof digest, "0x%016" PRIX64 "u", run.digest);
    EXPECT_EQ(run.digest, EXPECTED_DIGEST)
        << "digest " << digest << ", operations " << run.operations << ", random_source "
        << random_source << "u, checkpoints:\n"
        << hex_list(run.checkpoints);
    EXPECT_EQ(run.operations, EXPECTED_OPERATIONS);
    EXPECT_EQ(random_source, EXPECTED_RANDOM);

    // The first checkpoint that differs tells roughly where a change began.
    for (size_t i = 0; i < run.checkpoints.size() && i < EXPECTED_CHECKPOINTS.size(); ++i) {
        if (run.checkpoints[i] != EXPECTED_CHECKPOINTS[i]) {
            ADD_FAILURE() << "first divergence before operation " << (i + 1) * 4096;
            break;
        }
    }
    EXPECT_EQ(run.checkpoints.size(), EXPECTED_CHECKPOINTS.size());

    // The script still reaches what it is there for.
    for (int row = 0; row < ROWS; ++row) {
        EXPECT_GE(run.longest_ring[row], 3u) << "row " << row << " never grew a ring of three";
    }
    EXPECT_GT(run.chunks_released, 0u);
    EXPECT_GT(run.refusals, 0u);
    std::printf("ring lengths %zu %zu %zu %zu %zu, chunks made %" PRIu64 ", released %" PRIu64
                ", refusals %" PRIu64 "\n",
                run.longest_ring[0], run.longest_ring[1], run.longest_ring[2], run.longest_ring[3],
                run.longest_ring[4], run.chunks_made, run.chunks_released, run.refusals);

    EXPECT_EQ(test_heap_bad_frees(), 0u);
    allocator_reset();
}

}  // namespace
