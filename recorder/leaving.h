// Leaving the image: exit, _exit and exec write out what the buffer holds
// first, and an exec passes on an absolute ZB_TRACE_DIR.
#pragma once

#include <cstddef>

namespace zb::recorder {

// When ZB_TRACE_DIR was relative: what it was, for the environments an
// exec passes on; `dir` is what the process was started with.
void note_relative_trace_dir(const char* dir);

// Writes out from a path the process leaves by (_exit, exec), which may be
// a handler on a thread inside a recorded call.
void flush_before_leaving();

// The most entries of an environment the exec wrappers copy, on the stack:
// a vfork child runs on its parent's stack and may not map memory.
constexpr size_t EXEC_ENVIRONMENT_MAX = 1024;

// `envp`, or `copy` (EXEC_ENVIRONMENT_MAX + 1 entries) holding it with the
// relative ZB_TRACE_DIR the process started with made absolute.
char* const* with_absolute_trace_dir(char* const envp[], char** copy);

}  // namespace zb::recorder
