// The figures that explain a replay: the latency pass through
// zolbin_replay and the chart drawn from it (the histogram's buckets and
// percentiles are tests/log_histogram_test.cpp's).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "allocator/counted.h"
#include "allocator/zb_alloc.h"
#include "common/random_source.h"
#include "tests/support/run_command.h"
#include "tests/support/trace_bytes.h"
#include "tests/support/work_dir.h"
#include "trace/trace_format.h"

namespace {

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
                // A request takes at least one step of the counter.
                EXPECT_TRUE(last != 0 || v > 0) << kind << " " << point;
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
    trace_bytes child = with_fork_header("parent.zbt");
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

// One step of the work script: the block it got (null for a release) and
// the random source after it.
struct step_record {
    void* block;
    uint32_t random_state;
};

constexpr int SCRIPT_STEPS = 60000;
constexpr int SCRIPT_LIVE = 4096;

struct script_outcome {
    step_record steps[SCRIPT_STEPS];
    uint64_t allocations;
    uint64_t releases;
};

// A script of requests over every class and above them, and releases of
// random live blocks, through one build of the pool's entry points.
void run_script(void* (*alloc)(uint32_t), void (*release)(void*), script_outcome* out) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    };
    void* live[SCRIPT_LIVE] = {};
    for (int i = 0; i < SCRIPT_STEPS; ++i) {
        const uint64_t r = next();
        const int slot = static_cast<int>(r % SCRIPT_LIVE);
        void* block = nullptr;
        if (live[slot] != nullptr) {
            release(live[slot]);
            live[slot] = nullptr;
            ++out->releases;
        } else {
            // Sizes spread over the powers of two up to 1 MiB.
            const auto size =
                static_cast<uint32_t>(1 + (r >> 20) % (uint64_t{1} << ((r >> 12) % 21)));
            block = alloc(size);
            live[slot] = block;
            ++out->allocations;
        }
        out->steps[i] = step_record{block, zb::random_source};
    }
}

// The counting build places every block where the plain build does, with
// the same draws: each runs the same script in a fork of one state, so the
// heap hands both the same addresses.
TEST(pool_work, the_counting_build_places_and_draws_as_the_plain_build) {
    auto* outcomes = static_cast<script_outcome*>(mmap(nullptr, 2 * sizeof(script_outcome),
                                                       PROT_READ | PROT_WRITE,
                                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(outcomes, MAP_FAILED);
    for (int build = 0; build < 2; ++build) {
        const pid_t child = fork();
        if (child == 0) {
            if (build == 0) {
                run_script(zb_alloc, zb_free, &outcomes[0]);
            } else {
                pool_work::counted_reset();
                run_script(pool_work::counted_alloc, pool_work::counted_free, &outcomes[1]);
                uint64_t allocations = 0, releases = 0;
                for (int cls = 0; cls < pool_work::counted_classes() - 1; ++cls) {
                    allocations += pool_work::table[cls].allocations;
                    releases += pool_work::table[cls].releases;
                }
                // The classes' counts, beside the script's own (the rest
                // went to the heap).
                outcomes[1].allocations -= allocations;
                outcomes[1].releases -= releases;
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < SCRIPT_STEPS; ++i) {
        ASSERT_EQ(outcomes[0].steps[i].block, outcomes[1].steps[i].block) << "step " << i;
        ASSERT_EQ(outcomes[0].steps[i].random_state, outcomes[1].steps[i].random_state)
            << "step " << i;
    }
    // What the script asked of the heap above the classes, both ways.
    const uint64_t above = outcomes[1].allocations;
    EXPECT_GT(above, 0u);
    EXPECT_LT(above, outcomes[0].allocations / 4);
    EXPECT_LT(outcomes[1].releases, outcomes[0].releases / 4);
    munmap(outcomes, 2 * sizeof(script_outcome));
}

// The work pass through zolbin_replay, on a trace whose counts are known:
// 100 blocks of 16 bytes in a fresh chunk of their class, one above the
// classes, all given back.
TEST(pool_work, the_work_pass_counts_a_known_trace) {
    trace_bytes t = with_header();
    for (uint64_t b = 0; b < 100; ++b)
        add(&t, TRACE_MALLOC, 16, 0x10000 + 0x100 * b);
    add(&t, TRACE_MALLOC, 1u << 20, 0x900000);
    for (uint64_t b = 0; b < 100; ++b)
        add(&t, TRACE_FREE, 0, 0x10000 + 0x100 * b);
    add(&t, TRACE_FREE, 0, 0x900000);
    const std::string file = write_trace("work.zbt", t.bytes);
    const command_result run = run_command({ZB_REPLAY, "--work", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    size_t at = run.out.find("\"work\": {\"classes\": [");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The first class (up to 4 bytes) saw nothing; the second took them all.
    EXPECT_EQ(number_after(run.out, "\"allocations\": ", &at), 0);
    const size_t second = run.out.find("\"min_size\": 5,", at);
    ASSERT_NE(second, std::string::npos) << run.out;
    at = second;
    for (const auto& [key, value] :
         {std::pair{"allocations", 100}, std::pair{"chunks_made", 1},
          std::pair{"chunks_given_back", 0}, std::pair{"releases", 100},
          std::pair{"releases_elsewhere", 0}, std::pair{"heap_requests", 1}}) {
        EXPECT_EQ(number_after(run.out, std::string("\"") + key + "\": ", &at), value) << key;
    }
    at = run.out.find("\"larger\": ", at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(number_after(run.out, "\"heap_requests\": ", &at), 2);
    // Probes and searches account for every allocation of a fresh chunk:
    // each lands at its first probe or in the window above it.
    size_t again = second;
    const double first = number_after(run.out, "\"first_probe_hits\": ", &again);
    const double window = number_after(run.out, "\"window_hits\": ", &again);
    EXPECT_EQ(first + window, 100) << run.out;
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

// The work chart: shares on a fixed class, a PNG, and its refusals.
TEST(work_chart, draws_each_trace_and_refuses_bad_input_in_one_line) {
    const std::string tool = std::string(ZB_SOURCE_DIR) + "/tools/work_chart.py";
    const command_result shares = run_command(
        {ZB_PYTHON, "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import work_chart as w; "
         "print(sorted(w.shares({'allocations': 200, 'first_probe_hits': 100, 'window_hits': 50, "
         "'releases': 40, 'releases_elsewhere': 10, 'bound_measures': 4}).items()))",
         std::string(ZB_SOURCE_DIR) + "/tools"});
    EXPECT_EQ(shares.out,
              "[('elsewhere', 25.0), ('first_probe', 50.0), ('further', 25.0), ('measured', 10.0), "
              "('window', 25.0)]\n")
        << shares.err;

    const std::filesystem::path dir = work_dir();
    const std::string file = latency_trace();
    const command_result run = run_command({ZB_REPLAY, "--work", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string json = (dir / "work.json").string();
    std::ofstream(json) << run.out;
    const command_result drawn = run_command({tool, json, dir.string()});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "latency-work.png")) << drawn.out;

    const std::string none = (dir / "none.json").string();
    std::ofstream(none) << "{\"traces\": [{\"file\": \"x\"}]}";
    const std::string absent = (dir / "absent").string();
    for (const auto& [argv, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{ZB_PYTHON, tool, json, absent}, "work_chart: " + absent + ": no such folder\n"},
             {{ZB_PYTHON, tool, absent, dir.string()},
              "work_chart: " + absent + ": No such file or directory\n"},
             {{ZB_PYTHON, tool, none, dir.string()},
              "work_chart: " + none + ": no work pass in it (run zolbin_replay --work --json)\n"},
         }) {
        const command_result refused = run_command(argv);
        EXPECT_EQ(refused.status, 2) << line;
        EXPECT_EQ(refused.err, line);
    }
}

}  // namespace
