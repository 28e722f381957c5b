// Traces built in memory for the trace tools' tests, event by event, and
// written into the test's own folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/work_dir.h"
#include "trace/trace_format.h"

// A trace in memory; offset() is where the next event will start.
struct trace_bytes {
    std::vector<uint8_t> bytes;
    size_t offset() const { return bytes.size(); }
};

// The header of a process as the recorder writes it: by default one that
// no fork made.
inline trace_bytes with_header(const char* program = "test", const char* fork_parent = "",
                               uint64_t fork_number = 0) {
    trace_bytes t;
    t.bytes.resize(TRACE_HEADER_MAX);
    trace_header h{};
    h.pid = 42;
    h.parent_pid = 1;
    std::snprintf(h.program, sizeof h.program, "%s", program);
    std::snprintf(h.fork_parent, sizeof h.fork_parent, "%s", fork_parent);
    h.fork_number = fork_number;
    t.bytes.resize(trace_put_header(t.bytes.data(), h));
    return t;
}

// The header of the process that the first fork of the process traced in
// `parent` (a file of the same folder) made.
inline trace_bytes with_fork_header(const char* parent) {
    trace_bytes t;
    t.bytes.resize(TRACE_HEADER_MAX);
    trace_header h{};
    h.pid = 43;
    h.parent_pid = 42;
    h.fork_number = 1;
    std::snprintf(h.program, sizeof h.program, "test");
    std::snprintf(h.fork_parent, sizeof h.fork_parent, "%s", parent);
    t.bytes.resize(trace_put_header(t.bytes.data(), h));
    return t;
}

inline void add_event(trace_bytes* t, const trace_event& e) {
    uint8_t bytes[TRACE_EVENT_MAX];
    const size_t n = trace_put_event(bytes, e);
    t->bytes.insert(t->bytes.end(), bytes, bytes + n);
}

// A request made by thread `thread`.
inline void add_on(trace_bytes* t, uint32_t thread, uint8_t kind, uint64_t size, uint64_t block,
                   uint64_t old = 0, uint64_t alignment = 0) {
    add_event(t, trace_event{kind, thread, size, alignment, old, block, 0});
}

// A request made by thread 1.
inline void add(trace_bytes* t, uint8_t kind, uint64_t size, uint64_t block, uint64_t old = 0,
                uint64_t alignment = 0) {
    add_on(t, 1, kind, size, block, old, alignment);
}

// The process's fork number `number`, by thread 1.
inline void add_fork(trace_bytes* t, uint64_t number) {
    add_event(t, trace_event{TRACE_FORK, 1, 0, 0, 0, 0, number});
}

inline std::string write_trace(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = work_dir() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}
