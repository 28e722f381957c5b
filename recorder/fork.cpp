// At each fork the buffer is written out after the fork event; the child
// starts an empty buffer and a file of its own, whose header names the
// parent's file and that fork.
#include "recorder/fork.h"

#include <unistd.h>

#include "recorder/lock.h"
#include "recorder/trace_file.h"

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* library);

namespace zb::recorder {

namespace {

// Per thread, since two threads may fork at once; decided before the fork,
// since writing the fork event out may end the recording in between.
ZB_TLS bool fork_prepared = false;
ZB_TLS int fork_entry = ENTRY_FAILED;

// The event marks the moment the child's memory is a copy of this
// process's: no other event can come between it and the copy.
void before_fork() {
    fork_prepared = mode == MODE_RECORD;
    if (!fork_prepared) return;
    fork_entry = enter_from_anywhere();
    if (fork_entry == ENTRY_FAILED) return;
    trace_event event{};
    event.kind = TRACE_FORK;
    event.thread = current_thread();
    event.fork_number = ++forks_made;
    append_locked(event);
    flush_locked();
}

void after_fork_parent() {
    if (fork_prepared) leave_from_anywhere(fork_entry);
}

void after_fork_child() {
    if (!fork_prepared) return;
    const bool marked = fork_entry != ENTRY_FAILED;
    // The parent's other threads do not exist here; the lock may be reset,
    // to this thread's new id when a handler that forked returns into a
    // call that will give it back.
    thread_id = 0;
    lock_word = fork_entry == ENTRY_HELD ? current_thread() : 0;
    queue_head = queue_tail = 0;
    buffer_fill = 0;
    if (mode != MODE_RECORD) {  // writing the fork event out ended the trace
        if (fork_entry == ENTRY_TAKEN) inside = 0;
        return;
    }
    text t{fork_parent, 0, sizeof fork_parent};
    append_text(&t, marked ? trace_path + trace_name_at : "");
    fork_parent_number = marked ? forks_made : 0;
    if (!open_trace()) stop_recording();
    if (fork_entry == ENTRY_TAKEN) inside = 0;
}

}  // namespace

void watch_forks() {
    // Registered for no library: pthread_atfork's handlers are dropped as
    // the library's destructors run at exit, while other threads still
    // fork, and a child copied then would find the lock held for ever.
    __register_atfork(before_fork, after_fork_parent, after_fork_child, nullptr);
}

}  // namespace zb::recorder
