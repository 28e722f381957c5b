#include "recorder/start.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "recorder/fork.h"
#include "recorder/leaving.h"
#include "recorder/text.h"
#include "recorder/trace_file.h"

namespace zb::recorder {

void initialise() {
    resolve_next();
    const char* dir = getenv("ZB_TRACE_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    // Resolved once: the program may change its directory later.
    if (strlen(dir) >= PATH_BYTES / 2) {
        say("ZB_TRACE_DIR is too long", nullptr, "the program runs unrecorded");
        return;
    }
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr || strlen(resolved) >= PATH_BYTES / 2) {
        say("ZB_TRACE_DIR cannot be used", error_text(errno), "the program runs unrecorded");
        return;
    }
    std::memcpy(trace_dir, resolved, strlen(resolved) + 1);
    if (!open_trace()) return;
    watch_forks();
    watch_exits();
    // Children that start in another directory find the same folder. Set
    // while recording, so that the blocks it takes are in the trace.
    if (dir[0] != '/') {
        note_relative_trace_dir(dir);
        setenv("ZB_TRACE_DIR", trace_dir, 1);
    }
}

namespace {

// Started before the program's code runs, so that the fork and quick_exit
// handlers are registered before any of the program's: its prepare
// handlers then run before the fork event, its child handlers after the
// child's trace is open, its quick_exit handlers before the buffer goes
// out.
__attribute__((constructor)) void start_early() {
    ensure_ready();
}

}  // namespace

}  // namespace zb::recorder
