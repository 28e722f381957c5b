// A fresh allocator for every test, and small pools that tests own.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>

#include "allocator/pool.h"
#include "common/random_source.h"
#include "platform/heap.h"
#include "tests/support/allocator_state.h"
#include "tests/support/test_heap.h"

class allocator_test : public ::testing::Test {
protected:
    void SetUp() override { allocator_reset(); }

    void TearDown() override {
        for (zb_pool& pool : pools_) {
            for (zb_chunk* c : ring_of(pool))
                platform_heap_free(c);
        }
        EXPECT_EQ(test_heap_bad_frees(), 0u) << "the heap was given a block it never handed out";
        allocator_reset();
    }

    // A pool of the test's own, 16 four-byte slots by default: small enough
    // that rings grow after a few requests. Its chunks go back after the test.
    zb_pool* small_pool(int32_t policy, int32_t slot_count = 16, int32_t slot_size = 4) {
        const auto max = static_cast<uint32_t>(slot_count * slot_size);
        return &pools_.emplace_back(zb_pool{0, max, nullptr, slot_count, slot_size, policy});
    }

    // zb_alloc's steps for one row, on a pool of the test's own.
    static void* pool_alloc(zb_pool* pool, uint32_t size) {
        if (pool->current == nullptr) {
            pool->current = chunk_create(pool, nullptr);
            if (pool->current == nullptr) return nullptr;
        }
        return chunk_alloc(pool, pool->current, size);
    }

    // Setup shortcut: marks slots of `c` as one-slot blocks.
    static void take_slots(const zb_pool* pool, zb_chunk* c, std::initializer_list<int> slots) {
        for (int s : slots) {
            c->status[s] = SLOT_LAST;
            c->free_bytes -= static_cast<uint32_t>(pool->slot_size);
        }
    }

    // Sets random_source so that the next draw modulo `slot_count` is `slot`.
    static void aim_next_draw(int32_t slot, int32_t slot_count) {
        for (uint32_t seed = 0;; ++seed) {
            const uint32_t next = seed * 214013u + 2531011u;
            if (static_cast<int32_t>((next >> 16) & 0x7FFFu) % slot_count == slot) {
                random_source = seed;
                return;
            }
        }
    }

private:
    std::deque<zb_pool> pools_;
};
