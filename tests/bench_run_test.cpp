// A whole run in process, over the counting heap and the counting malloc:
// what it prints, and what it leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "allocator/testing.h"
#include "bench/run.h"
#include "tests/support/allocator_state.h"
#include "tests/support/report_check.h"
#include "tests/support/test_heap.h"
#include "tests/support/test_malloc.h"

namespace {

class bench_run_test : public testing::Test {
protected:
    void SetUp() override {
        allocator_reset();
        test_malloc_reset();
    }
    void TearDown() override {
        allocator_reset();
        test_malloc_reset();
    }
    static std::string run() {
        bool written = false;
        const std::string out = output_of([&](FILE* sink) { written = bench_run(sink); });
        EXPECT_TRUE(written);
        return out;
    }
};

TEST_F(bench_run_test, prints_the_report_and_leaves_one_empty_chunk_per_class_and_nothing_else) {
    expect_report(run());

    for (int row = 0; row < zb::CLASS_COUNT<zb::default_config>; ++row) {
        SCOPED_TRACE(row);
        const zb_pool& pool = zb::pool_table<zb::default_config>[row];
        const std::vector<zb_chunk*> ring = ring_of(pool);
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_EQ(ring[0]->next, nullptr);
        EXPECT_EQ(ring[0]->free_bytes, zb::default_config::CLASSES[row].area_bytes);
    }
    EXPECT_STREQ(zb::pool_table_check<zb::default_config>(), nullptr);
    EXPECT_EQ(test_heap_live_blocks(), 5u);
    EXPECT_EQ(test_heap_bad_frees(), 0u);
    EXPECT_EQ(test_malloc_live_blocks(), 0u);
    EXPECT_EQ(test_malloc_bad_frees(), 0u);
    EXPECT_EQ(test_malloc_null_frees(), 0u);
    EXPECT_EQ(test_malloc_requests(), 6u * RECORD_COUNT);
}

TEST_F(bench_run_test, finishes_and_gives_everything_back_when_memory_runs_short) {
    // Rows 1 and 2 get their chunks; rows 3 to 5, oversize blocks and every
    // malloc above 64 KiB get null, which the driver stores and releases.
    test_heap_fail_above(1u << 20);
    test_malloc_fail_above(1u << 16);
    // Refused requests leave out some of the allocator's draws, so the later
    // generation lines differ; every other line keeps its shape.
    const std::vector<std::string> lines = report_lines(run());
    ASSERT_EQ(lines.size(), static_cast<size_t>(EXPECTED_REPORT_LINES));
    for (int i = 0; i < EXPECTED_REPORT_LINES; ++i) {
        const std::string expected = EXPECTED_REPORT[i];
        if (expected.find(" - generating ... ") != std::string::npos) continue;
        EXPECT_TRUE(report_line_matches(expected, lines[i])) << "line " << i << ": " << lines[i];
    }

    EXPECT_EQ(ring_of(zb::pool_table<zb::default_config>[0]).size(), 1u);
    EXPECT_EQ(ring_of(zb::pool_table<zb::default_config>[1]).size(), 1u);
    for (int row = 2; row < zb::CLASS_COUNT<zb::default_config>; ++row)
        EXPECT_EQ(zb::pool_table<zb::default_config>[row].current, nullptr);
    EXPECT_STREQ(zb::pool_table_check<zb::default_config>(), nullptr);
    EXPECT_EQ(test_heap_live_blocks(), 2u);
    EXPECT_EQ(test_heap_bad_frees(), 0u);
    EXPECT_EQ(test_malloc_live_blocks(), 0u);
    EXPECT_EQ(test_malloc_bad_frees(), 0u);
    EXPECT_GT(test_malloc_null_frees(), 0u);
}

TEST_F(bench_run_test, says_so_when_the_report_could_not_be_written) {
    // A stream open for reading only: every write fails.
    const std::string path = testing::TempDir() + "bench_run_refusing_sink";
    FILE* created = std::fopen(path.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    FILE* refusing = std::fopen(path.c_str(), "r");
    ASSERT_NE(refusing, nullptr);
    EXPECT_FALSE(bench_run(refusing));
    std::fclose(refusing);
    std::remove(path.c_str());
    EXPECT_STREQ(zb::pool_table_check<zb::default_config>(), nullptr);
    EXPECT_EQ(test_malloc_live_blocks(), 0u);
}

// The checker the report tests rely on: a ticks field takes a number of its
// own width and nothing else.
TEST(report_line, a_ticks_field_takes_a_right_aligned_number_of_its_width_only) {
    struct line_case {
        const char* line;
        bool matches;
    };
    const char* const expected = " Free:  ####";
    const line_case cases[] = {
        {" Free:    42", true},   {" Free:  1234", true},  {" Free:    -7", true},
        {" Free:   -42", true},   {" Free:     0", true},  {" Free:   42", false},
        {" Free:     42", false}, {" Free:  42  ", false}, {" Free:      ", false},
        {" Free:     -", false},  {" Free:   4-2", false}, {" Mixed:   42", false},
        {" Free:   x42", false},  {" Free: 12345", false},
    };
    for (const line_case& c : cases)
        EXPECT_EQ(report_line_matches(expected, c.line), c.matches) << "'" << c.line << "'";
    EXPECT_TRUE(report_line_matches("Zolbin", "Zolbin"));
    EXPECT_FALSE(report_line_matches("Zolbin", "Zolbin "));
}

// A run whose requests may fail generates other workloads: the figures of
// a line without ticks may change, nothing else.
TEST(report_line, any_figures_lets_numbers_change_and_holds_the_rest) {
    const std::string expected = EXPECTED_REPORT[1];
    struct figures_case {
        std::string line;
        bool matches;
    };
    const figures_case cases[] = {
        {expected, true},
        {"Ultra-Random Test - generating ...  293mb from 1b to 1024kb ... Ok!", true},
        {"Ultra-Random Test - generating ...  2930mb from 1b to 1024kb ... Ok!", true},
        {"Ultra-Random Test - generating ...  293kb from 1b to 1024kb ... Ok!", false},
        {"Ultra-Random Test - generating ... 293mb from 1b to 1024kb ... Ok!", false},
        {"Ultra-Random Test - generating ...  mb from 1b to 1024kb ... Ok!", false},
        {"Ultra-Random Test - generating ...  293mb from 1b to 1024kb ... Ok", false},
    };
    for (const figures_case& c : cases) {
        std::string text;
        for (int i = 0; i < EXPECTED_REPORT_LINES; ++i) {
            // A ticks field holds 1, right-aligned.
            std::string line = i == 1 ? c.line : EXPECTED_REPORT[i];
            if (line.back() == EXPECTED_TICKS_MARK) {
                for (size_t k = line.find_last_not_of(EXPECTED_TICKS_MARK) + 1; k < line.size();
                     ++k)
                    line[k] = k + 1 == line.size() ? '1' : ' ';
            }
            text += line + (i + 1 < EXPECTED_REPORT_LINES ? "\n" : "");
        }
        std::string why;
        EXPECT_EQ(report_matches(text, &why, true), c.matches) << c.line << ": " << why;
        EXPECT_EQ(report_matches(text, &why), c.line == expected) << c.line;
    }
}

}  // namespace
