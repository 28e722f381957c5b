// The recorder's start, on the first call into it: the next allocator
// found, ZB_TRACE_DIR read and the process's trace opened.
#pragma once

#include "recorder/symbols.h"

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

void initialise();

inline void ensure_ready() {
    if (__builtin_expect(mode == MODE_START, 0)) initialise();
}

}  // namespace zb::recorder

#pragma GCC visibility pop
