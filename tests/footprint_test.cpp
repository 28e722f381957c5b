// zolbin_replay --memory as a user runs it: on a replay of known sizes the
// pool's parts are what the geometry says, class by class, and add up to
// what it holds; the tables and the options; the program's own workload;
// the chart's script and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator/testing.h"
#include "replay/footprint.h"
#include "replay/plan.h"
#include "tests/support/run_command.h"
#include "tests/support/trace_bytes.h"
#include "tests/support/work_dir.h"
#include "trace/trace_format.h"

namespace {

// The largest block asked for while `watching`, in this process.
bool watching = false;
size_t largest_new = 0;

void watch(size_t bytes) {
    if (watching && bytes > largest_new) largest_new = bytes;
}

}  // namespace

// Wrapped at the link (tests/CMakeLists.txt) in every object of this
// program: the replay's calls to malloc and to operator new.
extern "C" void* __real_malloc(size_t bytes);
extern "C" void* __wrap_malloc(size_t bytes) {
    watch(bytes);
    return __real_malloc(bytes);
}

extern "C" void* __real__Znwm(size_t bytes);
extern "C" void* __wrap__Znwm(size_t bytes) {
    watch(bytes);
    return __real__Znwm(bytes);
}

namespace {

using zb::default_config;

constexpr uint64_t HEAP_PAGE = 4096;  // the Linux process heap's granule

// The number after "key": at or after `from` in `json`; `from` moves past it.
uint64_t field(const std::string& json, size_t* from, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ", *from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " after byte " << *from;
        return 0;
    }
    *from = at + key.size() + 4;
    return std::strtoull(json.c_str() + *from, nullptr, 10);
}

// The fraction after "key": at or after `from` in `json`; `from` moves past it.
double fraction(const std::string& json, size_t* from, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ", *from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " after byte " << *from;
        return 0;
    }
    *from = at + key.size() + 4;
    return std::strtod(json.c_str() + *from, nullptr);
}

// The numbers of the series "key": [...] in `json`.
std::vector<uint64_t> series(const std::string& json, const std::string& key) {
    std::vector<uint64_t> values;
    size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no series " << key;
        return values;
    }
    at += key.size() + 5;
    while (json[at] != ']') {
        char* end = nullptr;
        values.push_back(std::strtoull(json.c_str() + at, &end, 10));
        at = static_cast<size_t>(end - json.c_str());
        if (json.compare(at, 2, ", ") == 0) at += 2;
    }
    return values;
}

uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

// One request of each class and one above them, a zero-byte request and a
// second block in class 2; the live bytes peak before the releases of the
// 3 bytes and of the block above the classes, which the heap then keeps.
struct known_request {
    uint32_t size;
    int row;  // CLASS_COUNT for the process heap
};
const known_request KNOWN[] = {
    {3, 0}, {0, 0}, {100, 1}, {200, 1}, {300, 2}, {5000, 3}, {70000, 4}, {600000, 5},
};

TEST(footprint, parts_add_up_to_what_the_pool_holds_class_by_class) {
    trace_bytes t = with_header();
    uint64_t address = 0x10000;
    for (const known_request& r : KNOWN)
        add(&t, TRACE_MALLOC, r.size, address += 0x10000);
    add(&t, TRACE_FREE, 0, 0x20000);  // the 3 bytes, after the peak
    add(&t, TRACE_FREE, 0, address);  // the 600000 bytes
    const std::string file = write_trace("known.zbt", t.bytes);
    const command_result run =
        run_command({ZB_REPLAY, "--memory", "--memory-every", "1", "--runs", "1", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& json = run.out;

    size_t at = json.find("\"peak\": {");
    ASSERT_NE(at, std::string::npos) << json;
    EXPECT_EQ(field(json, &at, "request"), std::size(KNOWN));
    uint64_t live = 0;
    for (const known_request& r : KNOWN)
        live += r.size;
    EXPECT_EQ(field(json, &at, "live_bytes"), live);
    // glibc's heap has every live block in use, with its headers; a
    // sanitizer's malloc in its place leaves glibc's figures, which are
    // then shown as unknown.
    const size_t in_use = json.find("\"heap_in_use_bytes\": ", at);
    if (json.compare(in_use, 25, "\"heap_in_use_bytes\": null") != 0) {
        EXPECT_GE(field(json, &at, "heap_in_use_bytes"), live);
    }
    const uint64_t held = field(json, &at, "pool_held_bytes");

    uint64_t parts = 0;
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
        SCOPED_TRACE("class " + std::to_string(row + 1));
        const zb::pool_geometry& g = default_config::CLASSES[row];
        uint64_t requested = 0, taken = 0;
        for (const known_request& r : KNOWN) {
            if (r.row != row) continue;
            requested += r.size;
            // A zero-byte request takes one slot, like a one-byte one.
            taken += round_up(r.size == 0 ? 1 : r.size, static_cast<uint64_t>(g.slot_size));
        }
        const uint64_t area = uint64_t{g.area_bytes};
        const uint64_t map = static_cast<uint64_t>(g.slot_count);  // a byte per slot
        const uint64_t block = sizeof(zb::zb_chunk) + map + area;
        EXPECT_EQ(field(json, &at, "min_size"), g.min_size + 1);
        EXPECT_EQ(field(json, &at, "max_size"), g.max_size);
        EXPECT_EQ(field(json, &at, "chunks"), 1u);
        const uint64_t got_requested = field(json, &at, "requested");
        const uint64_t rounding = field(json, &at, "rounding");
        const uint64_t free_slots = field(json, &at, "free_slots");
        const uint64_t headers = field(json, &at, "headers");
        const uint64_t bits = field(json, &at, "free_bits");
        const uint64_t maps = field(json, &at, "maps");
        const uint64_t entries = field(json, &at, "entries");
        const uint64_t heap_rounding = field(json, &at, "heap_rounding");
        EXPECT_EQ(got_requested, requested);
        EXPECT_EQ(rounding, taken - requested);
        EXPECT_EQ(free_slots, area - taken);
        // The bits are sized for the largest map, whatever the class's.
        EXPECT_EQ(bits, uint64_t{zb::FREE_BITS_WORDS} * sizeof(uint64_t));
        EXPECT_EQ(headers, sizeof(zb::zb_chunk) - bits);
        EXPECT_EQ(maps, map);
        EXPECT_EQ(entries, zb::ENTRY_FIRST_BYTES);
        EXPECT_EQ(heap_rounding, round_up(block, HEAP_PAGE) - block);
        const uint64_t sum =
            got_requested + rounding + free_slots + headers + bits + maps + entries + heap_rounding;
        EXPECT_EQ(sum, round_up(block, HEAP_PAGE) + zb::ENTRY_FIRST_BYTES);
        parts += sum;
    }
    const uint64_t large_requested = field(json, &at, "large_requested");
    const uint64_t large_rounding = field(json, &at, "large_rounding");
    EXPECT_EQ(large_requested, 600000u);
    EXPECT_EQ(large_requested + large_rounding, round_up(600000, HEAP_PAGE));
    parts += large_requested + large_rounding;
    // The index's top level and a leaf or two: every chunk lies in one
    // segment of the heap, which may straddle a leaf's end.
    using index = zb::chunk_index<default_config>;
    const uint64_t index_bytes = field(json, &at, "index");
    const uint64_t leaf = index::LEAF_CELLS * sizeof(index::cell);
    EXPECT_EQ((index_bytes - sizeof index::top) % leaf, 0u) << index_bytes;
    EXPECT_GE(index_bytes, sizeof index::top + leaf);
    EXPECT_LE(index_bytes, sizeof index::top + 2 * leaf);
    parts += index_bytes;
    const uint64_t heap_free = field(json, &at, "heap_free");
    parts += heap_free;
    parts += field(json, &at, "heap_own");
    EXPECT_EQ(field(json, &at, "unaccounted"), 0u);
    EXPECT_EQ(parts, held);
    // The table's ratio and shares, to their four decimals.
    const double per_live = static_cast<double>(held) / static_cast<double>(live);
    EXPECT_NEAR(fraction(json, &at, "pool_held"), per_live, 0.00005);
    double shares = 0;
    for (const char* part : {"requested", "rounding", "free_slots", "headers", "free_bits", "maps",
                             "entries", "heap_rounding", "index", "heap_free", "heap_own"}) {
        const double share = fraction(json, &at, part);
        if (std::string(part) == "requested") {
            EXPECT_NEAR(share, static_cast<double>(live) / static_cast<double>(held), 0.00005);
        }
        shares += share;
    }
    EXPECT_NEAR(shares, 1.0, 11 * 0.00005);

    // At the end the 3 bytes are gone from class 1 and the large block from
    // the heap's live blocks to what it keeps free; nothing else moved.
    at = json.find("\"end\": {");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(field(json, &at, "live_bytes"), live - 3 - 600000);
    EXPECT_EQ(field(json, &at, "requested"), 0u);
    EXPECT_EQ(field(json, &at, "rounding"), 4u);  // the zero-byte request's slot
    EXPECT_EQ(field(json, &at, "large_requested"), 0u);
    EXPECT_EQ(field(json, &at, "large_rounding"), 0u);
    EXPECT_EQ(field(json, &at, "index"), index_bytes);
    EXPECT_EQ(field(json, &at, "heap_free"), heap_free + round_up(600000, HEAP_PAGE));
    EXPECT_EQ(field(json, &at, "unaccounted"), 0u);

    // The chart's stack reaches what the pool holds at every sample: one
    // before the first request and one after each.
    const std::vector<uint64_t> held_series = series(json, "pool_held_bytes");
    ASSERT_EQ(held_series.size(), std::size(KNOWN) + 3);
    std::vector<uint64_t> stacked(held_series.size(), 0);
    for (const char* group : {"pool_requested", "pool_rounding", "pool_free_slots",
                              "pool_bookkeeping", "pool_large", "pool_heap"}) {
        const std::vector<uint64_t> part = series(json, group);
        ASSERT_EQ(part.size(), stacked.size()) << group;
        for (size_t i = 0; i < part.size(); ++i)
            stacked[i] += part[i];
    }
    EXPECT_EQ(stacked, held_series);

    // Growth counts from the first sample: what the first readings
    // themselves fault in after the fork (some 20 pages here) is not a
    // side's memory. A sanitizer's shadow of the readings' stack may add a
    // page or three.
    constexpr uint64_t FEW_PAGES = 4 * 4096;
    EXPECT_LE(series(json, "malloc_resident_bytes")[0], FEW_PAGES);
    EXPECT_LE(series(json, "zb_alloc_resident_bytes")[0], FEW_PAGES);
}

TEST(footprint, the_text_tables_show_both_points_and_every_part) {
    trace_bytes t = with_header();
    for (uint64_t i = 1; i <= 2000; ++i)
        add(&t, TRACE_MALLOC, 16 + i % 3000, i << 16);
    for (uint64_t i = 1; i <= 1000; ++i)
        add(&t, TRACE_FREE, 0, i << 16);
    const std::string file = write_trace("small.zbt", t.bytes);
    const command_result run = run_command({ZB_REPLAY, "--memory", "--runs", "1", file});
    ASSERT_EQ(run.status, 0) << run.err;
    // About a thousand samples whatever the length: every third request.
    EXPECT_NE(run.out.find("sampled every 3 requests (1002 samples)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("| peak of live bytes | 2000 |"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("| end | 3000 |"), std::string::npos) << run.out;
    for (const char* part :
         {"| requested |", "| rounding |", "| free slots |", "| chunk headers |", "| status maps |",
          "| free-slot bits |", "| ring entries |", "| heap rounding |", "| ownership index |",
          "| heap keeps free |", "| heap's own records |", "| held |"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(run.out.find("neither chunks nor large blocks"), std::string::npos) << run.out;

    // Off unless asked for.
    const command_result plain = run_command({ZB_REPLAY, "--runs", "1", file});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("Memory of"), std::string::npos);
    const command_result json = run_command({ZB_REPLAY, "--runs", "1", "--json", file});
    EXPECT_EQ(json.out.find("\"memory\""), std::string::npos);
}

TEST(footprint, bad_options_are_one_line_and_exit_2) {
    struct bad_case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<bad_case> cases = {
        {{"--memory-every", "0", "--program"}, "--memory-every needs a count of at least 1"},
        {{"--memory-every"}, "--memory-every needs a count of at least 1"},
        {{"--memory"}, "no trace given"},
    };
    for (const bad_case& c : cases) {
        std::vector<std::string> argv = {ZB_REPLAY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const command_result run = run_command(argv);
        EXPECT_EQ(run.status, 2) << c.line;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "zolbin_replay: " + c.line);
    }
}

// The timed malloc side starts from the replay's heap at its fork, so the
// memory passes take nothing large from it: a block freed there, such as a
// table of the blocks' sizes, would raise glibc's mmap threshold for the
// timed runs.
TEST(footprint, the_memory_passes_take_nothing_large_from_the_replays_heap) {
    trace_bytes t = with_header();
    for (uint64_t i = 1; i <= 150000; ++i)
        add(&t, TRACE_MALLOC, 16, i << 8);
    replay_plan plan{};
    plan_error error{};
    ASSERT_TRUE(
        plan_trace(t.bytes.data(), t.bytes.size(), plan_origin{nullptr, false}, &plan, &error))
        << error.what;
    ASSERT_GE(plan.block_slots, 150000u);

    trace_memory memory{};
    side_result fault{};
    side_kind fault_side = SIDE_POOL;
    const replay_options options{false, 1, false, false, "footprint_tests", nullptr};
    largest_new = 0;
    watching = true;
    const bool done = footprint_replay(plan, 0, options, &memory, &fault, &fault_side);
    watching = false;
    ASSERT_TRUE(done) << fault.fault;
    ASSERT_TRUE(memory.measured);
    EXPECT_EQ(memory.pool_side.back().live_bytes, 150000u * 16);
    EXPECT_LE(largest_new, 4096u);
}

// The benchmark's six passes: 10000 requests and as many releases each, and
// at the end every class holds one chunk again, as the program ends.
TEST(footprint, the_program_is_a_workload_of_the_replay) {
    const command_result run =
        run_command({ZB_REPLAY, "--program", "--memory", "--runs", "1", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& json = run.out;
    EXPECT_NE(json.find("\"file\": \"program\", \"program\": \"zolbin_bench\""), std::string::npos);
    EXPECT_NE(json.find("\"requests\": 120000,"), std::string::npos);
    EXPECT_NE(json.find("\"malloc\": 60000, "), std::string::npos);
    EXPECT_NE(json.find("\"free\": 60000, "), std::string::npos);
    size_t at = json.find("\"end\": {");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(field(json, &at, "live_bytes"), 0u);
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row)
        EXPECT_EQ(field(json, &at, "chunks"), 1u) << "class " << row + 1;
}

TEST(footprint, the_chart_is_drawn_and_its_refusals_are_one_line) {
    const std::string script = std::string(ZB_SOURCE_DIR) + "/tools/memory_chart.py";
    const std::string png = (work_dir() / "program.png").string();
    const command_result drawn =
        run_command({script, "--replay", ZB_REPLAY, "--program", "--out", png});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.out, png + "\n");
    std::ifstream image(png, std::ios::binary);
    char magic[8] = {};
    image.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    // Every refusal is one line and exit 2: without site packages the script
    // finds no matplotlib; bad options; the replay's own refusal.
    struct refusal {
        std::vector<std::string> argv;
        std::string line;
    };
    const std::string absent = (work_dir() / "absent.zbt").string();
    trace_bytes t = with_header();
    add(&t, TRACE_MALLOC, 100, 0x10000);
    const std::string tiny = write_trace("tiny.zbt", t.bytes);
    const std::string not_png = (work_dir() / "chart").string();
    const std::string under_a_file = png + "/chart.png";
    const std::vector<refusal> refusals = {
        {{ZB_PYTHON, "-S", script, "--replay", ZB_REPLAY, "--program", "--out", png},
         "memory_chart: matplotlib is missing: apt-get install python3-matplotlib"},
        {{script, "--program"}, "memory_chart: the following arguments are required: --out"},
        {{script, "--out", png}, "memory_chart: no trace given (and no --program)"},
        {{script, "--out", png, "--every", "0", "--program"},
         "memory_chart: --every needs a count of at least 1"},
        {{script, "--replay", ZB_REPLAY, "--out", not_png, tiny},
         "memory_chart: --out needs a file name ending in .png, not " + not_png},
        {{script, "--replay", ZB_REPLAY, "--out", under_a_file, tiny},
         "memory_chart: cannot write " + under_a_file + ": File exists"},
        {{script, "--replay", ZB_REPLAY, "--out", png, absent},
         "zolbin_replay: " + absent + ": byte 0: cannot open: No such file or directory"},
    };
    for (const refusal& r : refusals) {
        const command_result run = run_command(r.argv);
        EXPECT_EQ(run.status, 2) << r.line;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.line + "\n");
    }
}

}  // namespace
