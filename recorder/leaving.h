// Leaving the image: exit, quick_exit, _exit and exec write out what the
// buffer holds first, and an exec passes on an absolute ZB_TRACE_DIR.
#pragma once

#include <cstddef>

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

// When ZB_TRACE_DIR was relative: what it was, for the environments an
// exec passes on; `dir` is what the process was started with.
void note_relative_trace_dir(const char* dir);

// Writes out from a path the process leaves by (_exit, exec), which may be
// a handler on a thread inside a recorded call.
void flush_before_leaving();

// Writes out at quick_exit as at exit; once, while recording.
void watch_exits();

// The most entries of an environment an exec wrapper copies, on the stack:
// a vfork child runs on its parent's stack and may not map memory.
constexpr size_t EXEC_ENVIRONMENT_MAX = 65536;

// The entries of `envp` when it must go with the relative ZB_TRACE_DIR the
// process started with made absolute, 0 when it goes as it is.
size_t entries_to_rewrite(char* const envp[]);

// `envp`, or `copy` (entries + 1) holding it with ZB_TRACE_DIR absolute.
char* const* with_absolute_trace_dir(char* const envp[], char** copy, size_t entries);

}  // namespace zb::recorder

#pragma GCC visibility pop
