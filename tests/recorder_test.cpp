// The recorder preloaded into a program of known calls: every call of every
// thread and of a forked child is in the trace, in order, with its
// arguments and result, and nothing is recorded without ZB_TRACE_DIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/recorder/known_calls.h"
#include "tests/support/run_command.h"
#include "trace/trace_format.h"

namespace {

struct traced_call {
    std::string kind;
    uint64_t alignment, old, size, block;
    bool operator==(const traced_call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const traced_call& c) {
    return out << c.kind << " align " << c.alignment << " old " << c.old << " size " << c.size
               << " -> " << c.block;
}

// (pid, thread) -> the calls that thread made.
using calls_by_thread = std::map<std::pair<uint64_t, uint32_t>, std::vector<traced_call>>;

std::filesystem::path fresh_dir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ZB_TEST_WORK) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

calls_by_thread parse_printed(const std::string& text) {
    calls_by_thread calls;
    std::istringstream in(text);
    uint64_t pid = 0;
    uint32_t thread = 0;
    traced_call c;
    while (in >> pid >> thread >> c.kind >> c.alignment >> c.old >> c.size >> c.block)
        calls[{pid, thread}].push_back(c);
    return calls;
}

// The records of each thread between its two marker requests.
calls_by_thread parse_traces(const std::filesystem::path& dir, std::vector<std::string>* faults) {
    calls_by_thread calls;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        trace_reader reader = trace_reader_over(data.data(), data.size());
        trace_header header;
        if (!trace_get_header(&reader, &header)) {
            faults->push_back(entry.path().string() + ": " + reader.error);
            continue;
        }
        std::map<uint32_t, bool> inside;
        trace_event r;
        int read = 0;
        while ((read = trace_get_event(&reader, &r)) == TRACE_READ_EVENT) {
            bool& in_markers = inside[r.thread];
            if (r.kind == TRACE_MALLOC && r.size == KNOWN_CALLS_BEGIN) {
                in_markers = true;
                calls[{header.pid, r.thread}];
                continue;
            }
            if (r.kind == TRACE_MALLOC && r.size == KNOWN_CALLS_END) in_markers = false;
            if (in_markers)
                calls[{header.pid, r.thread}].push_back(traced_call{
                    trace_kind_name(r.kind), r.alignment, r.old_block, r.size, r.block});
        }
        if (read == TRACE_READ_ERROR)
            faults->push_back(entry.path().string() + ": " + reader.error);
    }
    return calls;
}

TEST(recorder, records_every_call_of_every_thread_and_child) {
    const std::filesystem::path dir = fresh_dir("known_calls");
    const command_result run =
        run_command({ZB_KNOWN_CALLS}, {"LD_PRELOAD=" ZB_RECORDER, "ZB_TRACE_DIR=" + dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const calls_by_thread printed = parse_printed(run.out);
    // The main thread, two threads and the child; 19 calls each.
    ASSERT_EQ(printed.size(), 4u) << run.out;
    for (const auto& [who, calls] : printed)
        ASSERT_EQ(calls.size(), 19u);

    std::vector<std::string> faults;
    const calls_by_thread traced = parse_traces(dir, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (const auto& [who, calls] : printed) {
        SCOPED_TRACE("pid " + std::to_string(who.first) + " thread " + std::to_string(who.second));
        const auto it = traced.find(who);
        ASSERT_NE(it, traced.end()) << "no records of this thread";
        EXPECT_EQ(it->second, calls);
    }
    // Two processes, one file each.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);
}

// Without ZB_TRACE_DIR every call only passes through.
TEST(recorder, passes_calls_through_without_a_trace_dir) {
    const command_result run =
        run_command({ZB_KNOWN_CALLS}, {"LD_PRELOAD=" ZB_RECORDER, "ZB_TRACE_DIR="});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(parse_printed(run.out).size(), 4u);
}

}  // namespace
