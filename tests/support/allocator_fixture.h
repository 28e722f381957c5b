// A fresh allocator for every test, and tiny configurations that run the
// real allocator code over geometries small enough that rings grow after a
// few requests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "allocator/testing.h"
#include "common/random_source.h"
#include "tests/support/allocator_state.h"
#include "tests/support/test_heap.h"

using zb::pool_policy;

// One class of SLOT_COUNT slots of SLOT_SIZE bytes, serving 1 byte up to a
// whole chunk.
template <pool_policy POLICY, int32_t SLOT_COUNT = 16, int32_t SLOT_SIZE = 4>
struct tiny_config {
    static constexpr zb::pool_geometry CLASSES[] = {
        zb::pool_class(0, SLOT_COUNT* SLOT_SIZE, SLOT_COUNT, SLOT_SIZE, POLICY)};
};

// Runs `body.template operator()<C>()` with C the tiny configuration of
// `policy`, for tables of cases that name their policy.
template <class F>
void with_tiny_config(pool_policy policy, F&& body) {
    switch (policy) {
        case pool_policy::POLICY_KEEP:
            return body.template operator()<tiny_config<pool_policy::POLICY_KEEP>>();
        case pool_policy::POLICY_RANDOM:
            return body.template operator()<tiny_config<pool_policy::POLICY_RANDOM>>();
        case pool_policy::POLICY_FIRST:
            return body.template operator()<tiny_config<pool_policy::POLICY_FIRST>>();
    }
}

class allocator_test : public ::testing::Test {
protected:
    void SetUp() override { allocator_reset(); }

    void TearDown() override {
        for (void (*reset)() : resets_)
            reset();
        EXPECT_EQ(test_heap_bad_frees(), 0u) << "the heap was given a block it never handed out";
        allocator_reset();
    }

    // Empties configuration C now and again after the test; its one row.
    template <class C>
    zb_pool& fresh() {
        zb::pool_reset_for_tests<C>();
        resets_.push_back(&zb::pool_reset_for_tests<C>);
        return zb::pool_table<C>[0];
    }

    // Empties configuration C as fresh() does and gives its row 0 one empty
    // chunk, which is current.
    template <class C>
    zb_chunk* fresh_chunk() {
        zb_pool& pool = fresh<C>();
        pool.current = zb::chunk_create<C>(0, nullptr);
        return pool.current;
    }

    // Setup shortcut: marks slots of `c` as one-slot blocks (its entry
    // follows, as a release's would).
    template <class C>
    static void take_slots(zb_chunk* c, std::initializer_list<int> slots) {
        for (int s : slots) {
            c->status[s] = zb::SLOT_LAST;
            c->free_bytes -= static_cast<uint32_t>(C::CLASSES[0].slot_size);
        }
        bits_follow_map<C>(c);
        zb::ring_mirror<C, 0>(c);
    }

    // Setup shortcut: the free-slot bits of `c` in row 0 of C made to say
    // what a map written by hand says.
    template <class C>
    static void bits_follow_map(zb_chunk* c) {
        const auto slot_count = static_cast<uint32_t>(C::CLASSES[0].slot_count);
        zb::bits_fill(c->free_bits, slot_count);
        for (uint32_t i = 0; i < slot_count; ++i) {
            if (c->status[i] != zb::SLOT_FREE) zb::bits_take<1>(c->free_bits, i, 1);
        }
    }

    // Sets random_source so that the next draw modulo `slot_count` is `slot`.
    static void aim_next_draw(int32_t slot, int32_t slot_count) {
        for (uint32_t seed = 0;; ++seed) {
            if (zb::random_value(zb::random_step(seed)) % slot_count == slot) {
                zb::random_source = seed;
                return;
            }
        }
    }

private:
    std::vector<void (*)()> resets_;
};
