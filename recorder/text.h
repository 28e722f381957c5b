// Text assembled by hand, and the recorder's one line on standard error:
// nothing here may allocate.
#pragma once

#include <cstddef>
#include <cstdint>

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

// Room for a path, and the most a path held by the recorder may take.
constexpr size_t PATH_BYTES = 4096;

struct text {
    char* out;
    size_t at;
    size_t room;
};

void append_text(text* t, const char* s, size_t max = SIZE_MAX);
void append_digits(text* t, uint64_t value);
const char* error_text(int error);

// The one line on standard error, once per process: what went wrong and
// what it means for the trace.
void say(const char* what, const char* detail, const char* outcome);

}  // namespace zb::recorder

#pragma GCC visibility pop
