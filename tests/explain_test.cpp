// The figures that explain a replay: the latency histogram's buckets and
// percentiles on fixed inputs, the latency pass through zolbin_replay, and
// the chart drawn from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "replay/latency_histogram.h"
#include "tests/support/run_command.h"
#include "tests/support/trace_bytes.h"
#include "tests/support/work_dir.h"
#include "trace/trace_format.h"

namespace {

latency_histogram* fresh_histogram() {
    static latency_histogram h;
    h = latency_histogram{};
    return &h;
}

TEST(latency_histogram, buckets_tile_the_durations_at_most_a_sixteenth_wide) {
    for (int b = 0; b < LATENCY_BUCKETS; ++b) {
        const uint64_t low = latency_bucket_low(b), high = latency_bucket_high(b);
        ASSERT_EQ(latency_bucket(low), b);
        ASSERT_EQ(latency_bucket(high), b);
        if (b + 1 == LATENCY_BUCKETS) break;
        ASSERT_EQ(latency_bucket_low(b + 1), high + 1);
        ASSERT_LE(high - low, low / LATENCY_SUB) << b;
    }
    EXPECT_EQ(latency_bucket(0), 0);
    EXPECT_EQ(latency_bucket(UINT64_MAX), LATENCY_BUCKETS - 1);
}

struct percentile_case {
    const char* name;
    std::vector<uint64_t> values;
    double q;
    uint64_t expected;
};

TEST(latency_histogram, percentiles_by_nearest_rank_at_the_top_of_their_bucket) {
    std::vector<uint64_t> to_1000;
    for (uint64_t v = 1; v <= 1000; ++v)
        to_1000.push_back(v);
    std::vector<uint64_t> outlier = to_1000;
    outlier.push_back(1000000);
    const std::vector<percentile_case> cases = {
        {"none", {}, 0.5, 0},
        {"small_values_exact", {3, 1, 2, 9, 7}, 0.5, 3},
        {"small_values_max", {3, 1, 2, 9, 7}, 1.0, 9},
        {"p50_of_1_to_1000", to_1000, 0.5, 511},           // rank 500: 500 in [496, 511]
        {"p90_of_1_to_1000", to_1000, 0.9, 927},           // rank 900: 900 in [896, 927]
        {"p99_9_below_an_outlier", outlier, 0.999, 1023},  // rank 1000 of 1001: [992, 1023]
        {"max_is_exact", outlier, 1.0, 1000000},
        {"one_value_capped_by_max", {1000}, 0.5, 1000},
    };
    for (const percentile_case& c : cases) {
        latency_histogram* h = fresh_histogram();
        for (uint64_t v : c.values)
            latency_record(h, v);
        const uint64_t got = latency_percentile(*h, c.q);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The number after `key` from `from` on in `text`; -1 when absent.
double number_after(const std::string& text, const std::string& key, size_t* from) {
    const size_t at = text.find(key, *from);
    if (at == std::string::npos) return -1;
    *from = at + key.size();
    return std::stod(text.substr(*from));
}

// A trace of 100 allocations, 50 of them moved by realloc, 100 releases
// and one free(NULL).
std::string latency_trace() {
    trace_bytes t = with_header();
    for (uint64_t b = 0; b < 100; ++b)
        add(&t, TRACE_MALLOC, 16 + b, 0x10000 + 0x100 * b);
    for (uint64_t b = 0; b < 50; ++b)
        add(&t, TRACE_REALLOC, 4000, 0x100000 + 0x1000 * b, 0x10000 + 0x100 * b);
    for (uint64_t b = 0; b < 100; ++b)
        add(&t, TRACE_FREE, 0, b < 50 ? 0x100000 + 0x1000 * b : 0x10000 + 0x100 * b);
    add(&t, TRACE_FREE, 0, 0);
    return write_trace("latency.zbt", t.bytes);
}

TEST(latency_pass, every_request_is_timed_once_in_its_kind_and_the_clock_is_stated) {
    const std::string file = latency_trace();
    const command_result run = run_command({ZB_REPLAY, "--latency", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    size_t at = run.out.find("\"latency\": ");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_GT(number_after(run.out, "\"ns_per_tick\": ", &at), 0.0);
    EXPECT_GT(number_after(run.out, "\"clock_cost_ns\": {\"count\": ", &at), 0.0);
    for (const char* side : {"malloc", "zb_alloc"}) {
        SCOPED_TRACE(side);
        ASSERT_NE(run.out.find(std::string("\"") + side + "\": {\"allocations\"", at),
                  std::string::npos);
        at = run.out.find(std::string("\"") + side + "\": {\"allocations\"", at);
        for (const auto& [kind, count] :
             {std::pair{"allocations", 100}, std::pair{"reallocations", 50},
              std::pair{"releases", 101}}) {
            EXPECT_EQ(number_after(run.out, std::string("\"") + kind + "\": {\"count\": ", &at),
                      count)
                << kind;
            double last = 0;
            for (const char* point : {"p50_ns", "p90_ns", "p99_ns", "p99_9_ns", "max_ns"}) {
                const double v = number_after(run.out, std::string("\"") + point + "\": ", &at);
                EXPECT_GE(v, last) << kind << " " << point;
                last = v;
            }
        }
    }
    // The table says the counter, its cost, and the buckets' width.
    const command_result table = run_command({ZB_REPLAY, "--latency", "--runs", "1", file});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("one reading of it costs"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("| releases | zb_alloc | 101 |"), std::string::npos) << table.out;
}

// A fork child's inherited blocks are made before the first request, and
// are not timed.
TEST(latency_pass, a_fork_childs_inherited_blocks_are_not_timed) {
    trace_bytes parent = with_header();
    for (uint64_t b = 0; b < 10; ++b)
        add(&parent, TRACE_MALLOC, 32, 0x1000 + 0x100 * b);
    uint8_t fork[TRACE_EVENT_MAX];
    const size_t n = trace_put_event(fork, trace_event{TRACE_FORK, 1, 0, 0, 0, 0, 1});
    parent.bytes.insert(parent.bytes.end(), fork, fork + n);
    write_trace("parent.zbt", parent.bytes);
    trace_bytes child;
    child.bytes.resize(TRACE_HEADER_MAX);
    trace_header h{};
    h.pid = 43;
    h.parent_pid = 42;
    h.fork_number = 1;
    std::snprintf(h.program, sizeof h.program, "test");
    std::snprintf(h.fork_parent, sizeof h.fork_parent, "parent.zbt");
    child.bytes.resize(trace_put_header(child.bytes.data(), h));
    add(&child, TRACE_MALLOC, 64, 0x9000);
    add(&child, TRACE_FREE, 0, 0x1000);
    const std::string child_file = write_trace("child.zbt", child.bytes);
    const command_result run =
        run_command({ZB_REPLAY, "--latency", "--runs", "1", "--json", child_file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"inherited\": 10"), std::string::npos) << run.out;
    size_t at = run.out.find("\"zb_alloc\": {\"allocations\"");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(number_after(run.out, "\"count\": ", &at), 1);
}

// The chart: tail shares on fixed buckets, a PNG per trace, and one line
// with status 2 for a missing folder or a file that is not the replay's.
TEST(latency_chart, draws_each_trace_and_refuses_bad_input_in_one_line) {
    const std::string tool = std::string(ZB_SOURCE_DIR) + "/tools/latency_chart.py";
    const command_result shares =
        run_command({ZB_PYTHON, "-c",
                     "import sys; sys.path.insert(0, sys.argv[1]); import latency_chart as c; "
                     "print(c.tail_shares([[10, 11, 2], [12, 13, 1], [100, 120, 1]]))",
                     std::string(ZB_SOURCE_DIR) + "/tools"});
    EXPECT_EQ(shares.out, "[(11, 0.5), (13, 0.25), (120, 0.0)]\n") << shares.err;

    const std::filesystem::path dir = work_dir();
    const std::string file = latency_trace();
    const command_result run = run_command({ZB_REPLAY, "--latency", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string json = (dir / "latency.json").string();
    std::ofstream(json) << run.out;
    const command_result drawn = run_command({tool, json, dir.string()});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "latency-latency.png")) << drawn.out;

    const std::string bad = (dir / "bad.json").string();
    std::ofstream(bad) << "{\"traces\": [";
    const std::string none = (dir / "none.json").string();
    std::ofstream(none) << "{\"traces\": []}";
    const std::string absent = (dir / "absent").string();
    struct refusal {
        std::vector<std::string> argv;
        std::string line;
    };
    for (const refusal& r : std::vector<refusal>{
             {{ZB_PYTHON, tool, json, absent}, "latency_chart: " + absent + ": no such folder\n"},
             {{ZB_PYTHON, tool, bad, dir.string()},
              "latency_chart: " + bad + ": not the JSON of zolbin_replay --json\n"},
             {{ZB_PYTHON, tool, none, dir.string()},
              "latency_chart: " + none +
                  ": no latency pass in it (run zolbin_replay --latency --json)\n"},
         }) {
        const command_result refused = run_command(r.argv);
        EXPECT_EQ(refused.status, 2) << r.line;
        EXPECT_EQ(refused.err, r.line);
    }
}

}  // namespace
