// Fork handling: the fork event, and the child's file of its own.
#pragma once

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

// Installs the fork handlers; once, while recording.
void watch_forks();

}  // namespace zb::recorder

#pragma GCC visibility pop
