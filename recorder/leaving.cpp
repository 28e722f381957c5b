#include "recorder/leaving.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "recorder/lock.h"
#include "recorder/text.h"
#include "recorder/trace_file.h"

namespace zb::recorder {

namespace {

// "ZB_TRACE_DIR=<what it was>" and "ZB_TRACE_DIR=<trace_dir>".
constexpr char TRACE_DIR_ENTRY[] = "ZB_TRACE_DIR=";
char relative_entry[PATH_BYTES];
char absolute_entry[PATH_BYTES];

// A handler that leaves the process while another thread keeps the lock
// through all its attempts leaves without the buffer, and says so.
void say_tail_lost() {
    say("the program left while another thread held the recorder's lock", nullptr,
        "the trace's last events are lost");
}

// At exit and quick_exit, after which every event is written at once.
void write_out_at_exit() {
    if (mode != MODE_RECORD || getpid() != trace_owner) return;
    const int entry = enter_from_anywhere();
    if (entry == ENTRY_FAILED) return say_tail_lost();
    // exit() from a handler that interrupted a recorded call of this
    // thread: that call never resumes, and the lock stays with this thread.
    if (entry == ENTRY_HELD) exit_owner = 1;
    drain_queue();
    flush_locked();
    write_through = true;
    if (lost_events != 0)
        say("calls made in signal handlers were not recorded", nullptr, "the trace is incomplete");
    leave_from_anywhere(entry);
}

__attribute__((destructor)) void finish() {
    write_out_at_exit();
}

}  // namespace

void note_relative_trace_dir(const char* dir) {
    text given{relative_entry, 0, sizeof relative_entry};
    append_text(&given, TRACE_DIR_ENTRY);
    append_text(&given, dir);
    text resolved_entry{absolute_entry, 0, sizeof absolute_entry};
    append_text(&resolved_entry, TRACE_DIR_ENTRY);
    append_text(&resolved_entry, trace_dir);
}

// A vfork child shares the parent's memory and must leave the parent's
// buffer alone.
void flush_before_leaving() {
    if (mode != MODE_RECORD || getpid() != trace_owner) return;
    const int entry = enter_from_anywhere();
    if (entry == ENTRY_FAILED) return say_tail_lost();
    drain_queue();
    flush_locked();
    leave_from_anywhere(entry);
}

void watch_exits() {
    at_quick_exit(write_out_at_exit);
}

// A shell builds its children's environment from a table of its own, which
// the setenv at start never reached: an exec that passes on the relative
// ZB_TRACE_DIR the process started with passes on the absolute one
// instead. Any other environment goes as it is.
size_t entries_to_rewrite(char* const envp[]) {
    if (relative_entry[0] == '\0' || envp == nullptr) return 0;
    bool found = false;
    size_t n = 0;
    for (; envp[n] != nullptr; ++n)
        found = found || std::strcmp(envp[n], relative_entry) == 0;
    return found && n <= EXEC_ENVIRONMENT_MAX ? n : 0;
}

char* const* with_absolute_trace_dir(char* const envp[], char** copy, size_t entries) {
    if (entries == 0) return envp;
    for (size_t i = 0; i < entries; ++i)
        copy[i] = std::strcmp(envp[i], relative_entry) == 0 ? absolute_entry : envp[i];
    copy[entries] = nullptr;
    return copy;
}

}  // namespace zb::recorder
