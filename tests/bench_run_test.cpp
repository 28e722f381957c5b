// A whole run in process, over the counting heap and the counting malloc:
// what it prints, and what it leaves behind.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "allocator/pool.h"
#include "bench/run.h"
#include "tests/support/allocator_state.h"
#include "tests/support/test_heap.h"
#include "tests/support/test_malloc.h"

namespace {

const char* const PROMPT = "Finished ... Press any key ...";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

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
    static std::vector<std::string> run() {
        testing::internal::CaptureStdout();
        bench_run();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out.ends_with(std::string("\n") + PROMPT));
        std::vector<std::string> lines = lines_of(out);
        EXPECT_EQ(lines.size(), 44u);  // the prompt has no line break
        return lines;
    }
};

TEST_F(bench_run_test, leaves_one_empty_chunk_per_class_and_nothing_else) {
    const std::vector<std::string> lines = run();
    ASSERT_EQ(lines.size(), 44u);
    EXPECT_EQ(lines[1], "Ultra-Random Test - generating ...  289mb from 1b to 1024kb ... Ok!");
    EXPECT_EQ(lines[36], "Small Blocks Test - generating ...  83kb from 1b to 16b ... Ok!");

    for (int row = 0; row < zb::ROWS_OF<zb::default_config>; ++row) {
        SCOPED_TRACE(row);
        const zb_pool& pool = zb::pool_table<zb::default_config>[row];
        const std::vector<zb_chunk*> ring = ring_of(pool);
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_EQ(ring[0]->next, nullptr);
        EXPECT_EQ(ring[0]->free_bytes, zb::default_config::CLASSES[row].area_bytes);
    }
    EXPECT_EQ(zb::pool_table_check<zb::default_config>(), nullptr);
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
    const std::vector<std::string> lines = run();
    ASSERT_EQ(lines.size(), 44u);
    EXPECT_EQ(lines[43], PROMPT);

    EXPECT_EQ(ring_of(zb::pool_table<zb::default_config>[0]).size(), 1u);
    EXPECT_EQ(ring_of(zb::pool_table<zb::default_config>[1]).size(), 1u);
    for (int row = 2; row < zb::ROWS_OF<zb::default_config>; ++row)
        EXPECT_EQ(zb::pool_table<zb::default_config>[row].current, nullptr);
    EXPECT_EQ(zb::pool_table_check<zb::default_config>(), nullptr);
    EXPECT_EQ(test_heap_live_blocks(), 2u);
    EXPECT_EQ(test_heap_bad_frees(), 0u);
    EXPECT_EQ(test_malloc_live_blocks(), 0u);
    EXPECT_EQ(test_malloc_bad_frees(), 0u);
    EXPECT_GT(test_malloc_null_frees(), 0u);
}

}  // namespace
