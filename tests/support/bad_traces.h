// Traces that every tool reading traces refuses, with the byte it refuses
// at and its words: the reader's refusals and the releases of blocks that
// are not live. Each tool's test adds the cases only it refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/trace_bytes.h"
#include "trace/trace_format.h"

struct bad_input {
    const char* name;
    std::vector<uint8_t> bytes;  // the trace; ignored for `missing`
    size_t offset;
    const char* what;
    bool missing = false;  // a path that does not exist, for a tool that opens files
};

inline std::vector<bad_input> bad_traces() {
    std::vector<bad_input> cases;
    cases.push_back({"empty", {}, 0, "empty file"});
    cases.push_back(
        {"wrong_magic", {'Z', 'B', 'T', 'X', 1, 0, 0, 0, 0}, 0, "not a trace (wrong magic)"});
    cases.push_back(
        {"wrong_version", {'Z', 'B', 'T', 'R', 3, 0, 0, 0, 0}, 4, "unsupported trace version"});
    cases.push_back({"truncated_header", {'Z', 'B', 'T', 'R', 1, 0, 42}, 6, "truncated header"});
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 16, 0x1000);
        const size_t at = t.offset();
        add(&t, TRACE_MALLOC, 16, 0x2000);
        t.bytes.pop_back();
        cases.push_back({"truncated_record", t.bytes, at, "truncated record"});
    }
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 16, 0x1000);
        const size_t at = t.offset();
        t.bytes.push_back(TRACE_KIND_LAST + 1);
        t.bytes.push_back(1);
        cases.push_back({"unknown_kind", t.bytes, at, "unknown event kind"});
    }
    {
        trace_bytes t = with_header();
        add(&t, TRACE_MALLOC, 16, 0x1000);
        add(&t, TRACE_FREE, 0, 0x1000);
        const size_t at = t.offset();
        add(&t, TRACE_FREE, 0, 0x1000);  // a second time
        cases.push_back(
            {"release_never_allocated", t.bytes, at, "release of a block never allocated"});
    }
    {
        trace_bytes t = with_header();
        const size_t at = t.offset();
        add(&t, TRACE_REALLOC, 32, 0x3000, 0x2000);
        cases.push_back(
            {"realloc_of_unknown_block", t.bytes, at, "release of a block never allocated"});
    }
    return cases;
}
