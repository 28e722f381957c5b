// zolbin_replay as a user runs it: bad input refused before anything is
// replayed, every kind of request replayed under --check on both sides, a
// recorded real program replayed, and a heap that hands out one block twice
// caught at the request where it shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bad_traces.h"
#include "tests/support/run_command.h"
#include "tests/support/trace_bytes.h"
#include "tests/support/work_dir.h"
#include "trace/trace_format.h"

namespace {

// One timed run of `replay` (a build of zolbin_replay) over `file`, with the
// check after every request.
command_result checked_at_every_request(const char* replay, const std::string& file) {
    return run_command({replay, "--check", "--check-every", "1", "--runs", "1", file});
}

// The traces every reader refuses, a missing file, and what only the replay
// refuses.
std::vector<bad_input> bad_inputs() {
    std::vector<bad_input> cases = bad_traces();
    cases.push_back({"missing", {}, 0, "cannot open: No such file or directory", true});
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, UINT64_MAX, 0);  // failed in the program: skipped
        const size_t at = t.offset();
        add(&t, TRACE_MALLOC, uint64_t{UINT32_MAX} + 1, 0x1000);
        cases.push_back({"size_above_limit", t.bytes, at, "size above 4294967295"});
    }
    for (const uint64_t alignment : {0, 1, 3, 12, 24}) {
        trace_bytes t = with_header();
        const size_t at = t.offset();
        add(&t, TRACE_POSIX_MEMALIGN, 64, 0x1000, 0, alignment);
        cases.push_back({"impossible_posix_memalign", t.bytes, at,
                         "posix_memalign succeeded with an alignment that is not a power of two "
                         "multiple of the pointer size"});
    }
    return cases;
}

void expect_refused(const command_result& run, const std::string& file, size_t offset,
                    const std::string& what) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "zolbin_replay: " + file + ": byte " + std::to_string(offset) + ": " + what + "\n");
}

TEST(replay, bad_input_is_refused_with_file_and_offset) {
    for (const bad_input& c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        const std::string file = c.missing ? (work_dir() / "absent.zbt").string()
                                           : write_trace(std::string(c.name) + ".zbt", c.bytes);
        expect_refused(run_command({ZB_REPLAY, "--runs", "1", file}), file, c.offset, c.what);
        // A good trace before the bad one is not replayed either.
        trace_bytes good = with_header();
        add(&good, TRACE_MALLOC, 16, 0x1000);
        const std::string first = write_trace("good.zbt", good.bytes);
        expect_refused(run_command({ZB_REPLAY, "--runs", "1", first, file}), file, c.offset,
                       c.what);
    }
}

// One request of every kind the replay knows, through both sides with a
// pattern in every block and the pool's invariants after every request.
TEST(replay, every_kind_of_request_passes_the_check) {
    trace_bytes t = with_header();
    add(&t, TRACE_MALLOC, 0, 0x1000);  // 1 byte on the pool side
    add(&t, TRACE_CALLOC, 300, 0x2000);
    add(&t, TRACE_REALLOC, 5000, 0x3000, 0x1000);  // grows the zero-byte block
    add(&t, TRACE_REALLOC, 64, 0x4000);            // realloc(NULL, 64)
    add(&t, TRACE_REALLOC, 20, 0x4000, 0x4000);    // shrinks in place
    add(&t, TRACE_REALLOC, 0, 0, 0x4000);          // realloc(p, 0) released p
    add(&t, TRACE_POSIX_MEMALIGN, 200, 0x5000, 0, 64);
    add(&t, TRACE_ALIGNED_ALLOC, 512, 0x6000, 0, 256);
    add(&t, TRACE_MEMALIGN, 1000, 0x7000, 0, 128);
    add(&t, TRACE_VALLOC, 3000, 0x8000);
    add(&t, TRACE_MALLOC, UINT64_MAX, 0);   // failed in the program
    add(&t, TRACE_MALLOC, 600000, 0x9000);  // above every class
    add(&t, TRACE_REALLOC, 700000, 0xa000, 0x9000);
    add(&t, TRACE_REALLOC, 100, 0xb000, 0x3000);  // shrinks, moving
    add(&t, TRACE_MALLOC, 16, 0xc000);
    add(&t, TRACE_REALLOC, 0, 0xd000, 0xc000);  // another allocator's block for realloc(p, 0)
    add(&t, TRACE_FREE, 0, 0);
    for (uint64_t block : {0x2000, 0x5000, 0x6000, 0x7000, 0x8000, 0xa000, 0xb000, 0xd000})
        add(&t, TRACE_FREE, 0, block);
    const std::string file = write_trace("every_kind.zbt", t.bytes);

    const command_result run =
        run_command({ZB_REPLAY, "--check", "--check-every", "1", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"requests\": 25,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"failed_in_program\": 1, \"zero_size\": 2, \"aligned\": 4,"),
              std::string::npos)
        << run.out;
}

// Under 10000 requests replayed a trace's ratio is too short to read: the
// table says so of it in a note, the JSON with too_short and the threshold.
// Calls that failed in the program are not replayed, so they do not count.
TEST(replay, a_trace_too_short_to_read_is_marked) {
    struct short_case {
        const char* name;
        int pairs;   // malloc and free of one block
        int failed;  // mallocs that failed in the program
        bool too_short;
    };
    const short_case cases[] = {
        {"short_300", 150, 0, true},
        {"short_9999", 4999, 1, true},
        {"failed_do_not_count", 4999, 2, true},
        {"long_10000", 5000, 0, false},
    };
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        trace_bytes t = with_header();
        for (int i = 0; i < c.pairs; ++i) {
            add(&t, TRACE_MALLOC, 16, 0x1000);
            add(&t, TRACE_FREE, 0, 0x1000);
        }
        for (int i = 0; i < c.failed; ++i)
            add(&t, TRACE_MALLOC, 16, 0);
        if (c.failed == 1) add(&t, TRACE_FREE, 0, 0);  // free(NULL) is replayed
        const std::string name = std::string(c.name) + ".zbt";
        const std::string file = write_trace(name, t.bytes);
        const command_result json = run_command({ZB_REPLAY, "--runs", "1", "--json", file});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.out.rfind("{\"runs\": 1, \"too_short_below\": 10000,", 0), 0u) << json.out;
        EXPECT_NE(json.out.find(std::string("\"too_short\": ") + (c.too_short ? "true" : "false")),
                  std::string::npos)
            << json.out;
        const command_result text = run_command({ZB_REPLAY, "--runs", "1", file});
        ASSERT_EQ(text.status, 0) << text.err;
        const std::string note = name + ": too short to read: ";
        EXPECT_EQ(text.out.find(note) != std::string::npos, c.too_short) << text.out;
    }
}

// A real program recorded and replayed: git reading this repository, or,
// where there is no git or no repository (a build from a source archive),
// CMake printing its manual.
TEST(replay, a_recorded_program_passes_the_check_on_both_sides) {
    const std::string git = ZB_GIT;
    const bool repository =
        !git.empty() &&
        run_command({git, "-C", ZB_SOURCE_DIR, "rev-parse", "--git-dir"}).status == 0;
    std::string name = "cmake";
    std::vector<std::string> program = {ZB_CMAKE, "--help-full"};
    if (repository) {
        name = "git";
        program = {git, "-C", ZB_SOURCE_DIR, "--no-pager", "log", "--stat", "-n", "30"};
    }
    const std::filesystem::path dir = work_dir() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const command_result recorded =
        run_command(program, {"LD_PRELOAD=" ZB_RECORDER, "ZB_TRACE_DIR=" + dir.string()});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    std::vector<std::string> args = {ZB_REPLAY, "--check", "--check-every", "500", "--runs", "1"};
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        args.push_back(entry.path());
    ASSERT_GT(args.size(), 6u) << "no trace recorded";

    const command_result run = run_command(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("| " + name + "."), std::string::npos) << run.out;
}

// The same traces pass over the real heap and fail over the one that hands
// out its first block twice, at the request where the overlap shows.
TEST(replay, a_heap_that_hands_out_a_block_twice_is_caught) {
    struct overlap_case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string fault;
    };
    std::vector<overlap_case> cases;
    {
        // Two large blocks in one: the first block's pattern is gone when
        // it is released.
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 600000, 0x1000);
        add(&t, TRACE_MALLOC, 600000, 0x2000);
        const size_t third = t.offset();
        add(&t, TRACE_FREE, 0, 0x1000);
        add(&t, TRACE_FREE, 0, 0x2000);
        cases.push_back({"large_blocks", t.bytes,
                         "zb_alloc side: request 3 (byte " + std::to_string(third) +
                             "): the block of request 1 changed at byte 0 before its release"});
    }
    {
        // The chunks of rows 1 and 2 in one: the invariant checker sees it
        // right after the second chunk is made.
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 3, 0x1000);
        const size_t second = t.offset();
        add(&t, TRACE_MALLOC, 100, 0x2000);
        add(&t, TRACE_MALLOC, 3, 0x3000);
        cases.push_back({"chunks", t.bytes,
                         "zb_alloc side: request 2 (byte " + std::to_string(second) +
                             "): the pool's invariants fail"});
    }
    {
        // Two large blocks in one that are never released: only the check
        // of the blocks still live at the end sees it.
        trace_bytes t = with_header();
        const size_t first = t.offset();
        add(&t, TRACE_MALLOC, 600000, 0x1000);
        add(&t, TRACE_MALLOC, 600000, 0x2000);
        cases.push_back(
            {"never_released", t.bytes,
             "zb_alloc side: request 1 (byte " + std::to_string(first) +
                 "): the block of request 1, still live at the end, changed at byte 0"});
    }
    for (const overlap_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write_trace(std::string(c.name) + ".zbt", c.bytes);
        const command_result good = checked_at_every_request(ZB_REPLAY, file);
        EXPECT_EQ(good.status, 0) << good.err;

        const command_result bad = checked_at_every_request(ZB_REPLAY_OVERLAP, file);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("zolbin_replay: " + file + ": " + c.fault), std::string::npos)
            << bad.err;
    }
}

// An allocator that silently drops every third release: only the pool's
// accounting against the live blocks sees it, at the first checkpoint
// after the drop.
TEST(replay, an_allocator_that_drops_releases_is_caught) {
    trace_bytes t = with_header();
    for (uint64_t b = 1; b <= 6; ++b)
        add(&t, TRACE_MALLOC, 16, b << 12);
    add(&t, TRACE_FREE, 0, 1 << 12);
    add(&t, TRACE_FREE, 0, 2 << 12);
    const size_t third = t.offset();
    add(&t, TRACE_FREE, 0, 3 << 12);
    for (uint64_t b = 4; b <= 6; ++b)
        add(&t, TRACE_FREE, 0, b << 12);
    const std::string file = write_trace("drops.zbt", t.bytes);
    const command_result good = checked_at_every_request(ZB_REPLAY, file);
    EXPECT_EQ(good.status, 0) << good.err;

    const command_result bad = checked_at_every_request(ZB_REPLAY_DROPPING, file);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "zolbin_replay: " + file + ": zb_alloc side: request 9 (byte " +
                           std::to_string(third) +
                           "): the pool holds 64 bytes as used in its class of blocks up to 256 "
                           "bytes, but the live blocks take 48\n");
}

// Anything but a regular file is refused at once, a FIFO too (opening
// one would wait for a writer).
TEST(replay, a_fifo_or_a_folder_is_refused_at_once) {
    const std::filesystem::path fifo = work_dir() / "fifo.zbt";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& file : {fifo.string(), work_dir().string()}) {
        SCOPED_TRACE(file);
        const command_result run = run_command({ZB_REPLAY, "--runs", "1", file}, {}, 10000);
        EXPECT_EQ(run.status, 2) << (run.status == -1 ? "hung" : run.err);
        EXPECT_EQ(run.err, "zolbin_replay: " + file + ": byte 0: not a regular file\n");
    }
}

// calloc on the pool side zeroes what may hold old data and no more: two
// large callocs leave the pool side's resident set small, and a calloc
// over a block just released still reads zero under --check.
TEST(replay, calloc_on_the_pool_side_touches_only_pages_that_may_hold_old_data) {
    constexpr uint64_t LARGE = 64u << 20;
    trace_bytes t = with_header();
    add(&t, TRACE_MALLOC, 1u << 20, 0x1000);
    add(&t, TRACE_FREE, 0, 0x1000);
    add(&t, TRACE_CALLOC, 1u << 20, 0x2000);
    add(&t, TRACE_CALLOC, LARGE, 0x10000000);
    add(&t, TRACE_CALLOC, LARGE, 0x20000000);
    const std::string file = write_trace("calloc.zbt", t.bytes);
    const command_result run = run_command({ZB_REPLAY, "--check", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string field = "\"zb_alloc_peak_rss_bytes\": ";
    const size_t at = run.out.find(field);
    ASSERT_NE(at, std::string::npos) << run.out;
    const uint64_t rss = std::stoull(run.out.substr(at + field.size()));
    EXPECT_LT(rss, LARGE / 4) << "the pool side touched the callocs' pages";
    EXPECT_NE(run.out.find("\"calloc\": \"calloc on the zb_alloc side is zb_alloc and zeroing"),
              std::string::npos);
}

// The plan costs 9 bytes a request: ten million releases of null fit in
// an address space the old plan (24 bytes a request) could not have, and a
// limit the plan does not fit in ends in one line and status 2.
// gcc says it builds with the address sanitizer by a macro, clang by a
// feature; the replay is built as the tests are.
#if defined(__SANITIZE_ADDRESS__)
#define ZB_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZB_ADDRESS_SANITIZED 1
#endif
#endif

TEST(replay, a_large_trace_fits_and_no_memory_is_one_line) {
#if defined(ZB_ADDRESS_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
#else
    constexpr size_t EVENTS = 10000000;
    trace_bytes t = with_header();
    const uint8_t free_null[] = {TRACE_FREE, 1, 0};
    t.bytes.reserve(t.bytes.size() + EVENTS * sizeof free_null);
    for (size_t i = 0; i < EVENTS; ++i)
        t.bytes.insert(t.bytes.end(), free_null, free_null + sizeof free_null);
    const std::string file = write_trace("free_null.zbt", t.bytes);
    const std::string run_under = "ulimit -v \"$0\" && exec \"$1\" --runs 1 --json \"$2\"";
    const command_result fits =
        run_command({"/bin/sh", "-c", run_under, "200000", ZB_REPLAY, file});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_NE(fits.out.find("\"replayed\": 10000000,"), std::string::npos);
    const command_result short_of_memory =
        run_command({"/bin/sh", "-c", run_under, "60000", ZB_REPLAY, file});
    EXPECT_EQ(short_of_memory.status, 2);
    EXPECT_EQ(short_of_memory.out, "");
    EXPECT_EQ(short_of_memory.err,
              "zolbin_replay: " + file + ": byte 0: out of memory while reading the trace\n");
#endif
}

}  // namespace

// Help on standard output naming every option; an unknown option named in
// its one line.
TEST(replay, help_names_every_option_and_an_unknown_option_names_itself) {
    for (const char* flag : {"--help", "-h"}) {
        const command_result run = run_command({ZB_REPLAY, flag});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        for (const char* option :
             {"--check", "--check-every", "--runs", "--json", "--keep-going", "--memory",
              "--memory-every", "--program", "--latency", "--help"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    const command_result run = run_command({ZB_REPLAY, "--bogus", "x.zbt"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "zolbin_replay: unknown option: --bogus");
}

// A parent's block the replay cannot make (above 4294967295 bytes) is not
// inherited cut to a size it can: the parent's trace is refused for the
// child as it is on its own, and the child's releases of what it inherited
// are counted and skipped.
TEST(replay, a_fork_child_inherits_no_block_its_parent_could_not_replay) {
    trace_bytes parent = with_header();
    add(&parent, TRACE_MALLOC, 16, 0x2000);
    const size_t huge_at = parent.offset();
    add(&parent, TRACE_MALLOC, uint64_t{1} << 40, 0x1000);
    uint8_t bytes[TRACE_EVENT_MAX];
    const size_t n = trace_put_event(bytes, trace_event{TRACE_FORK, 1, 0, 0, 0, 0, 1});
    parent.bytes.insert(parent.bytes.end(), bytes, bytes + n);
    const std::string parent_file = write_trace("huge_parent.zbt", parent.bytes);

    trace_bytes child = with_header("test", "huge_parent.zbt", 1);
    add(&child, TRACE_FREE, 0, 0x2000);
    add(&child, TRACE_FREE, 0, 0x1000);
    add(&child, TRACE_MALLOC, 32, 0x3000);
    const std::string child_file = write_trace("huge_child.zbt", child.bytes);

    const command_result run =
        run_command({ZB_REPLAY, "--check", "--runs", "1", "--json", child_file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zolbin_replay: " + child_file + ": its parent's trace " + parent_file +
                           ": byte " + std::to_string(huge_at) +
                           ": size above 4294967295: releases of the blocks it inherited are "
                           "counted and skipped\n");
    EXPECT_NE(run.out.find("\"inherited\": 0, \"inherited_skipped\": 2"), std::string::npos)
        << run.out;
}

// The planner's memory is bounded per request whatever the thread ids: a
// trace whose every event names a thread of its own fits where a trace of
// one thread does.
TEST(replay, distinct_thread_ids_cost_the_planner_a_bounded_few_bytes) {
#if defined(ZB_ADDRESS_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
#else
    constexpr uint32_t EVENTS = 4000000;
    trace_bytes t = with_header();
    uint8_t bytes[TRACE_EVENT_MAX];
    for (uint32_t i = 0; i < EVENTS; ++i) {
        const size_t n = trace_put_event(bytes, trace_event{TRACE_FREE, i + 1, 0, 0, 0, 0, 0});
        t.bytes.insert(t.bytes.end(), bytes, bytes + n);
    }
    const std::string file = write_trace("threads.zbt", t.bytes);
    const std::string run_under = "ulimit -v \"$0\" && exec \"$1\" --runs 1 --json \"$2\"";
    const command_result run = run_command({"/bin/sh", "-c", run_under, "200000", ZB_REPLAY, file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"threads\": 4000000,"), std::string::npos);
#endif
}

// Names are the program's bytes: the JSON stays valid for any of them, and
// a name holding a newline never splits a one-line message. A refused
// parent and its child are one line each.
TEST(replay, names_are_escaped_in_json_and_in_messages) {
    trace_bytes t = with_header("caf\xe9 n\xc3\xa9 \xed\xa0\x80");
    add(&t, TRACE_MALLOC, 16, 0x1000);
    const std::string named = write_trace("na\xffme\n.zbt", t.bytes);
    const command_result run = run_command({ZB_REPLAY, "--runs", "1", "--json", named});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"program\": \"caf\\udce9 n\xc3\xa9 \\udced\\udca0\\udc80\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("na\\udcffme\\u000a.zbt\""), std::string::npos) << run.out;

    const std::string parent = write_trace("par\nent.zbt", {});
    trace_bytes child = with_header("test", "par\nent.zbt", 1);
    add(&child, TRACE_FREE, 0, 0x1000);
    const std::string child_file = write_trace("child.zbt", child.bytes);
    const command_result both =
        run_command({ZB_REPLAY, "--keep-going", "--runs", "1", parent, child_file});
    EXPECT_EQ(both.status, 3);
    const std::string shown = (work_dir() / "par\\x0aent.zbt").string();
    EXPECT_EQ(both.err, "zolbin_replay: " + shown + ": byte 0: empty file\n" +
                            "zolbin_replay: " + child_file + ": its parent's trace " + shown +
                            ": byte 0: empty file: releases of the blocks it inherited are "
                            "counted and skipped\n");
    // And a refused child is one line too, its own refusal.
    const size_t cut_at = child.offset();
    add(&child, TRACE_MALLOC, 16, 0x2000);
    child.bytes.pop_back();
    const std::string cut_child = write_trace("cut_child.zbt", child.bytes);
    const command_result cut =
        run_command({ZB_REPLAY, "--keep-going", "--runs", "1", parent, cut_child, child_file});
    EXPECT_EQ(cut.status, 3);
    EXPECT_EQ(cut.err, "zolbin_replay: " + shown + ": byte 0: empty file\n" + "zolbin_replay: " +
                           cut_child + ": byte " + std::to_string(cut_at) + ": truncated record\n" +
                           "zolbin_replay: " + child_file + ": its parent's trace " + shown +
                           ": byte 0: empty file: releases of the blocks it inherited are "
                           "counted and skipped\n");
}

namespace {

// The number after "key": in the replay's JSON, or -1.
double json_number(const std::string& json, const std::string& key) {
    const std::string field = "\"" + key + "\": ";
    const size_t at = json.find(field);
    return at == std::string::npos ? -1.0 : std::stod(json.substr(at + field.size()));
}

// The numbers of the array "key": [...] in the replay's JSON.
std::vector<double> json_numbers(const std::string& json, const std::string& key) {
    const std::string field = "\"" + key + "\": [";
    std::vector<double> values;
    size_t at = json.find(field);
    if (at == std::string::npos) return values;
    at += field.size();
    while (json[at] != ']') {
        size_t used = 0;
        values.push_back(std::stod(json.substr(at), &used));
        at += used;
        if (json[at] == ',') at += 2;
    }
    return values;
}

}  // namespace

// Each touched page of a fresh mapping is a minor fault of the timed loop;
// blocks that reuse one small slot fault almost never (the pool's first
// chunk aside).
TEST(replay, page_faults_of_the_timed_loop_per_thousand_requests) {
    constexpr int BLOCKS = 400;
    trace_bytes fresh = with_header();
    for (int b = 0; b < BLOCKS; ++b)
        add(&fresh, TRACE_MALLOC, 1u << 20, 0x100000 + uint64_t{0x1000} * b);
    trace_bytes reused = with_header();
    for (int b = 0; b < 5000; ++b) {
        add(&reused, TRACE_MALLOC, 16, 0x1000);
        add(&reused, TRACE_FREE, 0, 0x1000);
    }
    for (const char* side : {"malloc", "zb_alloc"}) {
        const std::string key = std::string(side) + "_minor_faults_per_1000";
        const command_result big = run_command(
            {ZB_REPLAY, "--runs", "3", "--json", write_trace("faults_fresh.zbt", fresh.bytes)});
        ASSERT_EQ(big.status, 0) << big.err;
        EXPECT_GE(json_number(big.out, key), 1000.0) << side << big.out;
        // The rate is the median run's faults over the requests replayed.
        std::vector<double> runs = json_numbers(big.out, std::string(side) + "_minor_faults");
        ASSERT_EQ(runs.size(), 3u);
        std::sort(runs.begin(), runs.end());
        EXPECT_NEAR(json_number(big.out, key), runs[1] * 1000.0 / BLOCKS, 1e-3);
        const command_result small = run_command(
            {ZB_REPLAY, "--runs", "3", "--json", write_trace("faults_reused.zbt", reused.bytes)});
        ASSERT_EQ(small.status, 0) << small.err;
#if !defined(ZB_ADDRESS_SANITIZED)
        // A sanitizer's shadow faults in pages of its own as the loop runs.
        EXPECT_LT(json_number(small.out, key), 25.0) << side << small.out;
#endif
        EXPECT_EQ(json_number(small.out, std::string(side) + "_major_faults_per_1000"), 0.0);
    }
}
