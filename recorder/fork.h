// Fork handling: the fork event, and the child's file of its own.
#pragma once

namespace zb::recorder {

// Installs the fork handlers; once, while recording.
void watch_forks();

}  // namespace zb::recorder
