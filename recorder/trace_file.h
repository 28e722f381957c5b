// The trace file, its descriptor and the buffer of events on their way to
// it. Every function here runs with the recorder's lock held.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "recorder/symbols.h"
#include "recorder/text.h"
#include "trace/trace_format.h"

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

constexpr size_t BUFFER_BYTES = 256 * 1024;

extern char trace_dir[PATH_BYTES];  // absolute, resolved once at start
extern char trace_path[PATH_BYTES];
extern size_t trace_name_at;  // where the file name starts in trace_path
extern pid_t trace_owner;     // the process whose trace this is; a vfork child is not
extern uint64_t forks_made;   // fork events so far in this file
// The header's origin for the next file opened: a fork child's parent trace.
extern char fork_parent[TRACE_NAME_MAX + 1];
extern uint64_t fork_parent_number;
extern bool write_through;  // set at exit: nothing may stay in the buffer
extern size_t buffer_fill;
extern uint8_t buffer[BUFFER_BYTES];

// A new file for this process, its header written; false, said once, when
// it cannot be made.
bool open_trace();

// Writes the buffer out. A failure (a full disk, the file-size limit) ends
// the trace, cut back to its last whole event and marked cut, said once,
// not the program: no signal of the recorder's making reaches it.
void flush_locked();

void stop_recording();

inline void append_locked(const trace_event& event) {
    if (buffer_fill > BUFFER_BYTES - TRACE_EVENT_MAX) flush_locked();
    if (buffer_fill > BUFFER_BYTES - TRACE_EVENT_MAX) return;  // the trace has ended
    buffer_fill += trace_put_event(buffer + buffer_fill, event);
    if (write_through) flush_locked();
}

}  // namespace zb::recorder

#pragma GCC visibility pop
