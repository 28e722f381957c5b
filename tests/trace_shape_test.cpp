// zolbin_trace_shape: its figures on crafted traces of known shape (the
// measure in process) and the tool as a user runs it: help, bad usage, bad input, JSON that stays
// valid for a program name that is not UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator/testing.h"
#include "tests/support/bad_traces.h"
#include "tests/support/run_command.h"
#include "tests/support/trace_bytes.h"
#include "tests/support/work_dir.h"
#include "trace/trace_format.h"
#include "trace_shape/shape.h"

namespace {

using zb::default_config;
constexpr int ROWS = zb::CLASS_COUNT<default_config>;

// Gtest's ASSERT macros need a void function, so a refusal is recorded here with its byte and
// reason, and the caller goes on with whatever shape_measure left in the figures.
trace_shape measured(const trace_bytes& t) {
    trace_shape s{};
    shape_error error{};
    EXPECT_TRUE(shape_measure(t.bytes.data(), t.bytes.size(), &s, &error))
        << "byte " << error.offset << ": " << error.what;
    return s;
}

// Each class's smallest and largest size, 0 bytes, and one past the
// largest class: counted where the allocator serves them.
TEST(trace_shape, allocations_fall_in_the_allocators_classes) {
    trace_bytes t = with_header();
    // Addresses need only be distinct and not 0: a block of 0 stands for a failed request, and an
    // allocation at a live address is refused.
    uint64_t address = 0x1000;
    add(&t, TRACE_MALLOC, 0, address++);
    // A class serves sizes above its min_size up to and including its max_size, so min_size + 1
    // and max_size are its two ends.
    for (const zb::pool_geometry& g : default_config::CLASSES) {
        add(&t, TRACE_MALLOC, g.min_size + 1, address++);
        add(&t, TRACE_CALLOC, g.max_size, address++);
    }
    const uint64_t largest = default_config::CLASSES[ROWS - 1].max_size;
    add(&t, TRACE_POSIX_MEMALIGN, largest + 1, address++, 0, 64);
    add(&t, TRACE_MALLOC, 100, 0);  // failed: no class
    const trace_shape s = measured(t);
    ASSERT_EQ(s.class_count, ROWS);
    for (int row = 0; row < ROWS; ++row) {
        SCOPED_TRACE(row);
        const zb::pool_geometry& g = default_config::CLASSES[row];
        EXPECT_EQ(s.classes[row].min_size, g.min_size);
        EXPECT_EQ(s.classes[row].max_size, g.max_size);
        // Row 0 also takes the 0-byte request, which raises its count to 3 but adds nothing to its
        // bytes, so the sum below holds for row 0 too.
        EXPECT_EQ(s.classes[row].requests, row == 0 ? 3u : 2u);
        EXPECT_EQ(s.classes[row].bytes, uint64_t{g.min_size} + 1 + g.max_size);
    }
    EXPECT_EQ(s.above_requests, 1u);
    EXPECT_EQ(s.above_bytes, largest + 1);
    EXPECT_EQ(s.zero_size, 1u);
    EXPECT_EQ(s.failed, 1u);
    // Two blocks a class, the 0-byte block and the one above the largest class; the failed request
    // made no block. Nothing is released, so the peak is also what is left at the end.
    EXPECT_EQ(s.peak_live_blocks, 2u * ROWS + 2);
    EXPECT_EQ(s.live_at_end, 2u * ROWS + 2);
}

// 100 blocks made one after another and freed in the reverse order: block i
// lives 199 - 2i requests, the odd numbers 1 to 199.
TEST(trace_shape, lifetimes_peaks_and_blocks_left_live) {
    trace_bytes t = with_header();
    for (uint64_t i = 0; i < 100; ++i)
        add(&t, TRACE_MALLOC, 10 + i, 0x1000 + 16 * i);
    for (uint64_t i = 100; i-- > 0;)
        add(&t, TRACE_FREE, 0, 0x1000 + 16 * i);
    add(&t, TRACE_FREE, 0, 0);
    // Address 0x1000 may come back because its first block is already released. These 5000 bytes
    // stand alone and stay under the earlier peak of 5950.
    add(&t, TRACE_MALLOC, 5000, 0x1000);  // never released
    const trace_shape s = measured(t);
    EXPECT_EQ(s.events, 202u);
    EXPECT_EQ(s.released, 100u);
    // Percentiles go by rank: the k-th shortest of the 100 lives is 2k - 1, so rank 50 gives 99,
    // rank 90 gives 179 and rank 99 gives 197. Rank 99.9 rounds up to the 100th, 199.
    EXPECT_EQ(s.lifetime_p50, 99u);
    EXPECT_EQ(s.lifetime_p90, 179u);
    EXPECT_EQ(s.lifetime_p99, 197u);
    EXPECT_EQ(s.lifetime_p999, 199u);
    EXPECT_EQ(s.lifetime_max, 199u);
    EXPECT_EQ(s.peak_live_blocks, 100u);
    EXPECT_EQ(s.peak_live_bytes, 100u * 10 + 99 * 100 / 2);  // sizes 10 to 109
    EXPECT_EQ(s.live_at_end, 1u);
    EXPECT_EQ(s.live_bytes_at_end, 5000u);
    EXPECT_EQ(s.free_null, 1u);
}

// The peaks are each at its own moment: many small blocks first, then one
// large block alone.
TEST(trace_shape, peak_blocks_and_peak_bytes_are_apart) {
    trace_bytes t = with_header();
    for (uint64_t i = 0; i < 5; ++i)
        add(&t, TRACE_MALLOC, 8, 0x1000 + 16 * i);
    for (uint64_t i = 0; i < 5; ++i)
        add(&t, TRACE_FREE, 0, 0x1000 + 16 * i);
    add(&t, TRACE_MALLOC, 1000, 0x9000);
    add(&t, TRACE_REALLOC, 3000, 0xa000, 0x9000);  // the old block is gone when the new one counts
    const trace_shape s = measured(t);
    EXPECT_EQ(s.peak_live_blocks, 5u);
    // Counting the new block before dropping the old one would give 4000, and taking the bytes at
    // the moment of the block peak would give 5 * 8 = 40.
    EXPECT_EQ(s.peak_live_bytes, 3000u);
}

struct resize_case {
    const char* name;
    uint64_t old_size;
    uint64_t new_size;
    // Whether the traced realloc returned the old address. It is set independently of pool_fit, so
    // the table shows that the two figures do not follow each other.
    bool same_address;
    // True where the new size stays in the old size's class and needs no more slots than the block
    // already has.
    bool pool_fit;
    bool not_grown;
};

// Sizes are derived from class 1's geometry, so the cases follow a change of the configuration.
// With min_size 4 and slot_size 8, old is 13 and two_slots rounds it up to 16: 16 still fits in
// place, 17 does not.
std::vector<resize_case> resize_cases() {
    const zb::pool_geometry& g = default_config::CLASSES[1];
    const uint64_t slot = static_cast<uint64_t>(g.slot_size);
    const uint64_t old = g.min_size + 1 + slot;  // two slots, the second partly used
    const uint64_t two_slots = (old + slot - 1) / slot * slot;
    const uint64_t above = default_config::CLASSES[ROWS - 1].max_size + 1;
    // Keeps the grows_past_its_last_slot case inside the class, so that it misses the fit for want
    // of a slot and not because it changed class.
    EXPECT_LT(two_slots + 1, g.max_size);
    // A class excludes its min_size, so shrinking to g.min_size lands in the class below. The last
    // case keeps both its size and its address and is still no pool fit, because no class serves
    // it.
    return {
        {"grows_into_its_last_slot", old, two_slots, false, true, false},
        {"grows_past_its_last_slot", old, two_slots + 1, true, false, false},
        {"shrinks_in_its_class", old, old - 1, true, true, true},
        {"same_size", old, old, false, true, true},
        {"shrinks_into_the_class_below", old, g.min_size, false, false, true},
        {"grows_into_the_class_above", old, g.max_size + 1, false, false, false},
        {"zero_bytes_to_one", 0, 1, false, true, false},
        {"above_every_class", above, above, true, false, true},
    };
}

TEST(trace_shape, reallocs_that_could_stay_in_place) {
    for (const resize_case& c : resize_cases()) {
        SCOPED_TRACE(c.name);
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, c.old_size, 0x1000);
        // The address recorded here decides resizes_kept alone; the pool fit and the growth are
        // judged from the two sizes.
        add(&t, TRACE_REALLOC, c.new_size, c.same_address ? 0x1000 : 0x2000, 0x1000);
        const trace_shape s = measured(t);
        EXPECT_EQ(s.resizes, 1u);
        EXPECT_EQ(s.resizes_kept, c.same_address ? 1u : 0u);
        EXPECT_EQ(s.resizes_pool_fit, c.pool_fit ? 1u : 0u);
        EXPECT_EQ(s.resizes_not_grown, c.not_grown ? 1u : 0u);
        EXPECT_EQ(s.released, 1u);  // the old block's life ends at the resize
        // The malloc is request 0 and the realloc request 1, so the old block lived one request.
        EXPECT_EQ(s.lifetime_max, 1u);
        EXPECT_EQ(s.live_at_end, 1u);
        EXPECT_EQ(s.live_bytes_at_end, c.new_size);
    }
}

TEST(trace_shape, reallocs_that_allocate_release_or_fail) {
    trace_bytes t = with_header();
    add(&t, TRACE_REALLOC, 64, 0x1000);          // realloc(NULL, 64)
    add(&t, TRACE_REALLOC, 1 << 30, 0, 0x1000);  // failed: 0x1000 kept
    add(&t, TRACE_REALLOC, 0, 0, 0x1000);        // realloc(p, 0): released
    add(&t, TRACE_REALLOC, 0, 0);                // realloc(NULL, 0) that returned null: failed
    add(&t, TRACE_MALLOC, 8, 0x2000);
    const trace_shape s = measured(t);
    EXPECT_EQ(s.by_kind[TRACE_REALLOC], 4u);
    EXPECT_EQ(s.realloc_from_null, 1u);
    // The 1 << 30 request and the realloc(NULL, 0) that returned null. The realloc(p, 0) also
    // returned null, but it had a block to release and counts as realloc_to_zero instead.
    EXPECT_EQ(s.realloc_failed, 2u);
    EXPECT_EQ(s.realloc_to_zero, 1u);
    // A resize needs both a live old block and a new one, and none of the four reallocs has both.
    EXPECT_EQ(s.resizes, 0u);
    EXPECT_EQ(s.failed, 2u);
    EXPECT_EQ(s.released, 1u);
    // 0x1000 is made at request 0 and released at request 2. The failed realloc between them does
    // not end its life, but still takes a number.
    EXPECT_EQ(s.lifetime_max, 2u);
    EXPECT_EQ(s.classes[1].requests, 2u);  // 64 and 8 bytes
    EXPECT_EQ(s.live_at_end, 1u);
}

TEST(trace_shape, threads_and_forks) {
    trace_bytes t = with_header();
    add_on(&t, 0, TRACE_MALLOC, 8, 0x1000);
    add_on(&t, 5, TRACE_MALLOC, 8, 0x2000);
    add_on(&t, 5, TRACE_FREE, 0, 0x2000);
    add_on(&t, 5, TRACE_FREE, 0, 0);
    // Freed by another thread than the one that made it: the life is matched by address, whatever
    // the thread. The ids 0 and UINT32_MAX are the ends of the range.
    add_on(&t, UINT32_MAX, TRACE_FREE, 0, 0x1000);
    add_fork(&t, 1);
    add_fork(&t, 2);
    const trace_shape s = measured(t);
    EXPECT_EQ(s.threads, 4u);  // the forks are thread 1's
    // Thread 5's malloc and its two frees; the free of null counts as a request too.
    EXPECT_EQ(s.busiest_thread_requests, 3u);
    EXPECT_EQ(s.by_kind[TRACE_FORK], 2u);
    EXPECT_EQ(s.events, 7u);
    // A fork event is a request of the numbering: the free at 4 ends a life of 4.
    EXPECT_EQ(s.lifetime_max, 4u);
}

// A fork child frees blocks its parent made: counted, not refused.
TEST(trace_shape, a_fork_child_releases_what_it_inherited) {
    // The fork number and parent name in the header mark this as a fork child's trace.
    trace_bytes t = with_header("make", "make.6.zbt", 2);
    add(&t, TRACE_FREE, 0, 0x5000);
    add(&t, TRACE_REALLOC, 32, 0x6000, 0x7000);
    add(&t, TRACE_REALLOC, 0, 0, 0x8000);
    add(&t, TRACE_FREE, 0, 0x6000);
    const trace_shape s = measured(t);
    EXPECT_EQ(s.inherited_releases, 3u);
    // The new block at 0x6000 counts as live, but the realloc is no resize: nothing in this trace
    // gives the size of 0x7000 to compare with 32.
    EXPECT_EQ(s.resizes, 0u);
    // Only 0x6000 was both made and released here, so it alone has a lifetime.
    EXPECT_EQ(s.released, 1u);
    EXPECT_EQ(s.live_at_end, 0u);
    EXPECT_EQ(s.header.fork_number, 2u);
}

// The traces every reader refuses, then what only the shape refuses.
std::vector<bad_input> bad_inputs() {
    std::vector<bad_input> cases = bad_traces();
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 16, 0x1000);
        // Taken before the bad event is added, so it is that event's first byte, where the error
        // must point.
        const size_t at = t.offset();
        add(&t, TRACE_CALLOC, 16, 0x1000);
        cases.push_back(
            {"allocation_at_a_live_address", t.bytes, at, "allocation at a live block's address"});
    }
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 16, 0x1000);
        add(&t, TRACE_MALLOC, 32, 0x2000);
        const size_t at = t.offset();
        add(&t, TRACE_REALLOC, 8, 0x2000, 0x1000);  // onto the other live block
        cases.push_back(
            {"resize_onto_a_live_block", t.bytes, at, "allocation at a live block's address"});
    }
    {
        trace_bytes t = with_header();
        // UINT64_MAX / 2 + 1 is 2^63, so two such requests total 2^64, one more than 64 bits hold.
        // The free between them leaves the address and the live bytes clear, so the running total
        // of bytes requested is what overflows.
        add(&t, TRACE_MALLOC, UINT64_MAX / 2 + 1, 0x1000);
        add(&t, TRACE_FREE, 0, 0x1000);
        const size_t at = t.offset();
        add(&t, TRACE_MALLOC, UINT64_MAX / 2 + 1, 0x1000);
        cases.push_back({"bytes_past_64_bits", t.bytes, at, "bytes requested past 2^64"});
    }
    return cases;
}

TEST(trace_shape, bad_input_is_refused_at_its_byte) {
    for (const bad_input& c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        trace_shape s{};
        shape_error error{};
        EXPECT_FALSE(shape_measure(c.bytes.data(), c.bytes.size(), &s, &error));
        EXPECT_EQ(error.offset, c.offset);
        EXPECT_STREQ(error.what, c.what);
    }
}

// --- The tool as a user runs it -------------------------------------------

TEST(trace_shape_tool, help_describes_every_option_on_standard_output) {
    for (const char* option : {"-h", "--help"}) {
        const command_result run = run_command({ZB_TRACE_SHAPE, option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // The trailing characters matter: "--  " matches the entry for a bare "--" and not the
        // start of "--json", and "-h," matches the short option and not part of "--help".
        for (const char* described : {"--json", "--keep-going", "--help", "-h,", "--  "})
            EXPECT_NE(run.out.find(described), std::string::npos) << described;
    }
}

TEST(trace_shape_tool, bad_usage_is_one_line_and_a_usage) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {ZB_TRACE_SHAPE}, {ZB_TRACE_SHAPE, "--bogus", "t.zbt"}}) {
        const command_result run = run_command(argv);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // rfind from position 0 can match only at the very start, so this checks a prefix.
        EXPECT_EQ(run.err.rfind("zolbin_trace_shape: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("usage: "), std::string::npos);
    }
}

TEST(trace_shape_tool, bad_input_is_one_line_naming_the_file) {
    trace_bytes good = with_header();
    add(&good, TRACE_MALLOC, 16, 0x1000);
    const std::string first = write_trace("good.zbt", good.bytes);
    for (const bad_input& c : bad_inputs()) {
        SCOPED_TRACE(c.name);
        const std::string file = write_trace(std::string(c.name) + ".zbt", c.bytes);
        const command_result run = run_command({ZB_TRACE_SHAPE, first, file});
        EXPECT_EQ(run.status, 2);
        // The good trace comes first on the command line, yet its figures are not printed either:
        // without --keep-going one bad file leaves standard output empty.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zolbin_trace_shape: " + file + ": byte " + std::to_string(c.offset) +
                               ": " + c.what + "\n");
    }
    const std::string missing = (work_dir() / "absent.zbt").string();
    const command_result absent = run_command({ZB_TRACE_SHAPE, missing});
    EXPECT_EQ(absent.status, 2);
    EXPECT_EQ(absent.err,
              "zolbin_trace_shape: " + missing + ": cannot open: No such file or directory\n");
    const std::string folder = work_dir().string();
    const command_result dir = run_command({ZB_TRACE_SHAPE, folder});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.err, "zolbin_trace_shape: " + folder + ": not a regular file\n");
}

TEST(trace_shape_tool, keep_going_reports_the_others) {
    trace_bytes good = with_header();
    add(&good, TRACE_MALLOC, 16, 0x1000);
    const std::string first = write_trace("good.zbt", good.bytes);
    // The fourth byte differs from the magic "ZBTR"; the error still points at byte 0, where the
    // magic starts.
    const std::string bad = write_trace("bad.zbt", {'Z', 'B', 'T', 'X', 2, 0});
    // The bad file goes first, so the good one is reported only if the run really carries on past
    // a refusal.
    const command_result run = run_command({ZB_TRACE_SHAPE, "--json", "--keep-going", bad, first});
    // Status 3 means that some traces were refused and others reported. When the only trace is
    // refused, as in the last check of this test, the status is 2 even with --keep-going.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "zolbin_trace_shape: " + bad + ": byte 0: not a trace (wrong magic)\n");
    EXPECT_NE(run.out.find("\"requests\": 1,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"why\": \"byte 0: not a trace (wrong magic)\""), std::string::npos)
        << run.out;
    EXPECT_EQ(run_command({ZB_TRACE_SHAPE, "--keep-going", bad}).status, 2);
}

// A program name with a byte that is not UTF-8, a quote, a control byte and
// a real multibyte character: valid JSON that keeps what it can, and text
// that shows every byte.
TEST(trace_shape_tool, a_name_that_is_not_utf8_stays_valid_json) {
    trace_bytes t = with_header("a\xff\"b\x01\xc3\xa9\xc0\xaf");
    add(&t, TRACE_MALLOC, 16, 0x1000);
    // From 16 to 12 bytes at the same address: one resize that is both kept in place and a pool
    // fit, the "1 1" that the Python script prints below.
    add(&t, TRACE_REALLOC, 12, 0x1000, 0x1000);
    const std::string file = write_trace("odd.zbt", t.bytes);
    const command_result run = run_command({ZB_TRACE_SHAPE, "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"program\": \"a\\udcff\\\"b\\u0001\xc3\xa9\\udcc0\\udcaf\""),
              std::string::npos)
        << run.out;
    const std::filesystem::path json = work_dir() / "odd.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(json, std::ios::binary) << run.out;
    // An independent parser checks the output: strict decoding fails on any byte that is not
    // UTF-8, and json.load on bad syntax. ascii() keeps the printed name plain ASCII, since a lone
    // surrogate could not be encoded as UTF-8.
    const command_result parsed = run_command(
        {ZB_PYTHON, "-c",
         "import json, sys; d = json.load(open(sys.argv[1], encoding='utf-8', errors='strict'));"
         " t = d['traces'][0]; print(ascii(t['program']), t['reallocs']['kept_in_place'], "
         "t['reallocs']['pool_fit'],"
         " t['classes'][-1]['max_size'])",
         json.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // The final None is a JSON null: the last row of classes has no max_size.
    EXPECT_EQ(parsed.out, "'a\\udcff\"b\\x01\\xe9\\udcc0\\udcaf' 1 1 None\n");

    const command_result text = run_command({ZB_TRACE_SHAPE, file});
    ASSERT_EQ(text.status, 0) << text.err;
    // The text form shows each stray or control byte as \x and two digits, and leaves the quote
    // and the valid multibyte character as they are.
    EXPECT_NE(text.out.find("program a\\xff\"b\\x01\xc3\xa9\\xc0\\xaf, pid 42"), std::string::npos)
        << text.out;
}

// Nothing is kept per request: four million blocks made and released one
// after another fit in the file's mapping and a few MiB more, where 4 bytes
// a lifetime would take 16 MiB more; a limit below the mapping is one line.
#if defined(__SANITIZE_ADDRESS__)
#define ZB_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The check is nested
// because a compiler without __has_feature could not parse the call in the same condition.
#define ZB_ADDRESS_SANITIZED 1
#endif
#endif

TEST(trace_shape_tool, memory_does_not_grow_with_the_requests) {
#if defined(ZB_ADDRESS_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
#else
    constexpr size_t PAIRS = 4000000;
    trace_bytes t = with_header();
    // Encoded once and then copied. The same address can serve every pair because each free comes
    // before the next malloc.
    trace_bytes pair;
    add(&pair, TRACE_MALLOC, 16, 0x1000);
    add(&pair, TRACE_FREE, 0, 0x1000);
    t.bytes.reserve(t.bytes.size() + PAIRS * pair.bytes.size());
    for (size_t i = 0; i < PAIRS; ++i)
        t.bytes.insert(t.bytes.end(), pair.bytes.begin(), pair.bytes.end());
    const std::string file = write_trace("pairs.zbt", t.bytes);
    // ulimit -v counts in KiB.
    const size_t file_kib = t.bytes.size() / 1024;
    // After -c and the script, sh hands the remaining arguments over from $0 on: the limit, the
    // tool, the file. exec puts the tool in the shell's place, under the limit just set.
    const std::string run_under = "ulimit -v \"$0\" && exec \"$1\" --json \"$2\"";
    // The 12 MiB over the file's size must cover the program itself and its working memory. That
    // is less than the 16,000,000 bytes that 4 bytes for each of the 4,000,000 lifetimes would
    // need, so storing them would break the limit.
    const command_result fits = run_command(
        {"/bin/sh", "-c", run_under, std::to_string(file_kib + 12 * 1024), ZB_TRACE_SHAPE, file});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_NE(fits.out.find("\"lifetimes\": {\"released\": 4000000, \"p50\": 1,"),
              std::string::npos);
    // Half the file's size leaves the tool room to start but not to map the file, so the failure
    // is reported as a read error and not as a crash.
    const command_result short_of_memory = run_command(
        {"/bin/sh", "-c", run_under, std::to_string(file_kib / 2), ZB_TRACE_SHAPE, file});
    EXPECT_EQ(short_of_memory.status, 2);
    EXPECT_EQ(short_of_memory.out, "");
    EXPECT_EQ(short_of_memory.err,
              "zolbin_trace_shape: " + file + ": cannot read: Cannot allocate memory\n");
#endif
}

}  // namespace
