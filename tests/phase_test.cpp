// The four phase kinds over a recording allocator pair, and the shape of a
// phase line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bench/run.h"
#include "bench/workload.h"
#include "common/random_source.h"
#include "tests/support/report_check.h"

namespace {

// What the phases did, in order: i + 1 for an allocation of record i's size
// (sizes are set to 1000 + i), -(i + 1) for a release of record i's block.
std::vector<int32_t> calls;
// One byte per record, so a block's offset in the array is its record's index and no two records
// share an address.
char arena[RECORD_COUNT];
bool hand_out_null = false;

// Works back from size to record: 1005 gives i = 5, logs 6 and returns &arena[5]. Sizes must stay
// within 1000 to 1000 + RECORD_COUNT - 1, or the address falls outside arena. The call is logged
// even when null is handed out.
void* recording_alloc(uint32_t size) {
    const auto i = static_cast<int32_t>(size) - 1000;
    calls.push_back(i + 1);
    return hand_out_null ? nullptr : &arena[i];
}

void recording_release(void* block) {
    // Null has no offset in arena, so it gets a mark of its own that no record's release can
    // produce.
    if (block == nullptr) {
        calls.push_back(INT32_MIN);
        return;
    }
    // The extra 1 keeps record 0 apart from zero, so the sign alone tells a release from an
    // allocation: &arena[5] logs -6.
    calls.push_back(-static_cast<int32_t>(static_cast<char*>(block) - arena) - 1);
}

constexpr allocator_pair RECORDING{recording_alloc, recording_release};

class phase_test : public testing::Test {
protected:
    // The record and block tables are globals shared by all tests, so a schedule or block left by
    // one test must be wiped before the next.
    void SetUp() override {
        calls.clear();
        hand_out_null = false;
        for (int32_t i = 0; i < RECORD_COUNT; ++i) {
            record_table[i] = {0, 0, static_cast<uint32_t>(1000 + i)};
            block_table[i] = nullptr;
        }
    }
    // Sets both halves of a schedule: phase_mixed follows victim, phase_final_release skips what
    // is marked released. Victim 0 stands for no release, so record 0 cannot be a victim here.
    static void schedule(int32_t record, int32_t victim) {
        record_table[record].victim = victim;
        record_table[victim].released = 1;
    }
};

// Record 5 is both a releaser and a later victim, and the last record has a victim too, so a
// release after the final allocation is covered.
TEST_F(phase_test, mixed_gives_each_victim_back_right_after_its_record) {
    schedule(5, 2);
    schedule(6, 5);
    schedule(RECORD_COUNT - 1, 1);
    phase_mixed(RECORDING);

    std::vector<int32_t> expected;
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        expected.push_back(i + 1);
        if (i == 5) expected.push_back(-3);
        if (i == 6) expected.push_back(-6);
        if (i == RECORD_COUNT - 1) expected.push_back(-2);
    }
    EXPECT_EQ(calls, expected);
}

TEST_F(phase_test, final_release_skips_exactly_the_released_records) {
    schedule(5, 2);
    schedule(7, 3);
    phase_mixed(RECORDING);
    // Drops the log of the mixed phase, which already released records 2 and 3, so that only the
    // final releases are compared.
    calls.clear();
    phase_final_release(RECORDING);

    std::vector<int32_t> expected;
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        if (i != 2 && i != 3) expected.push_back(-(i + 1));
    }
    EXPECT_EQ(calls, expected);
}

TEST_F(phase_test, a_generated_schedule_gives_every_block_back_once_and_after_its_allocation) {
    zb::random_source = zb::RANDOM_START;
    output_of(generate_ultra_random);
    // recording_alloc can only decode these sizes; the generated victims and released marks stay
    // as they are.
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        record_table[i].size = 1000 + i;

    phase_mixed(RECORDING);
    phase_final_release(RECORDING);
    std::map<int32_t, int> released;
    std::vector<bool> allocated(RECORD_COUNT, false);
    int faults = 0;
    // A release counts as a fault if its record was not yet allocated or was released before; -3
    // checks index 2.
    for (const int32_t c : calls) {
        if (c > 0) {
            allocated[c - 1] = true;
        } else if (!allocated[-c - 1] || ++released[-c - 1] > 1) {
            ++faults;
        }
    }
    EXPECT_EQ(faults, 0);
    // With no faults, one map entry per record means none was left unreleased.
    EXPECT_EQ(released.size(), static_cast<size_t>(RECORD_COUNT));
}

TEST_F(phase_test, allocate_all_then_release_all_in_record_order) {
    schedule(5, 2);  // ignored by both
    phase_allocate_all(RECORDING);
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        EXPECT_EQ(block_table[i], &arena[i]);
    phase_release_all(RECORDING);

    std::vector<int32_t> expected;
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        expected.push_back(i + 1);
    for (int32_t i = 0; i < RECORD_COUNT; ++i)
        expected.push_back(-(i + 1));
    EXPECT_EQ(calls, expected);
}

TEST_F(phase_test, a_null_block_is_stored_and_released_like_any_other) {
    hand_out_null = true;
    schedule(8, 4);
    phase_mixed(RECORDING);
    phase_final_release(RECORDING);
    int null_releases = 0;
    for (const int32_t c : calls)
        null_releases += c == INT32_MIN ? 1 : 0;
    // Record 4 is released in the mixed phase and the other RECORD_COUNT - 1 in the final one, all
    // as null.
    EXPECT_EQ(null_releases, RECORD_COUNT);
}

TEST(phase_line, label_then_low_32_bits_signed_in_16_characters) {
    struct line_case {
        const char* label;
        int64_t ticks;
        const char* text;
    };
    // The last three need more than 32 bits signed: 2^32 + 5 keeps 5, 2^31 turns negative, and 3 *
    // 2^32 - 1 has all low bits set, hence -1.
    const line_case cases[] = {
        {" Free:  ", 42, " Free:                42\n"},
        {" Mixed: ", 0, " Mixed:                0\n"},
        {" Alloc: ", 1234567890, " Alloc:       1234567890\n"},
        {" Free:  ", -7, " Free:                -7\n"},
        {" Mixed: ", (int64_t{1} << 32) + 5, " Mixed:                5\n"},
        {" Mixed: ", int64_t{1} << 31, " Mixed:      -2147483648\n"},
        {" Alloc: ", (int64_t{3} << 32) - 1, " Alloc:               -1\n"},
    };
    for (const line_case& c : cases) {
        EXPECT_EQ(output_of([&](FILE* out) { print_phase(out, c.label, c.ticks); }), c.text)
            << c.ticks;
    }
}

}  // namespace
