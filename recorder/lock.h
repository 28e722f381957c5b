// The recorder's lock, and the queue of a thread whose signal handler
// records while that thread is inside a recorded call.
//
// Order: a call and its event happen under one lock, so the file's order is
// an order in which the calls could have happened: no block appears twice
// live, even when another thread reuses an address freed an instant before.
//
// Reentry: a signal handler that runs while its thread holds the lock (and
// allocates, frees, forks or exits) never waits for that lock. Its calls go
// to a small per-thread queue that the interrupted call appends when it
// resumes; an exit or _exit from such a handler writes out under the lock
// its thread already holds, since the interrupted call never resumes.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "recorder/trace_file.h"
#include "trace/trace_format.h"

// Initial-exec: the general model may allocate on first use, inside malloc.
#define ZB_TLS __thread __attribute__((tls_model("initial-exec")))

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

// Calls made by signal handlers on a thread that holds the lock.
constexpr uint32_t QUEUE_EVENTS = 16;

// The lock: its holder's thread id, 0 when free, with LOCK_SLEEPERS set
// once a thread may sleep on it. A handler can tell at any instant whether
// its own thread holds it, since one instruction puts the id there and one
// takes it away; a library mutex and a note of our own beside it would
// leave instants between the two.
constexpr uint32_t LOCK_SLEEPERS = 0x80000000u;
extern uint32_t lock_word;
extern uint64_t lost_events;  // queue overflows

extern ZB_TLS uint32_t thread_id;
extern ZB_TLS int inside;      // this thread is in a recorded call: from before it locks
extern ZB_TLS int exit_owner;  // exit ran on this thread with the lock held: never released
extern ZB_TLS uint32_t queue_head;
extern ZB_TLS uint32_t queue_tail;
extern ZB_TLS trace_event queue[QUEUE_EVENTS];

inline uint32_t current_thread() {
    if (thread_id == 0) thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return thread_id;
}

inline bool lock_try(uint32_t me) {
    uint32_t seen = 0;
    return __atomic_compare_exchange_n(&lock_word, &seen, me, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Sleeps in the kernel while another thread holds it. False, at once, in
// a process that is not the trace's owner: in a copy no fork handler
// prepared (a raw clone) the holder is a thread that does not exist.
bool lock_wait(uint32_t me, uint32_t seen);

inline bool lock_take(uint32_t me) {
    uint32_t seen = 0;
    if (__atomic_compare_exchange_n(&lock_word, &seen, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return true;
    return lock_wait(me, seen);
}

void lock_wake();

inline void lock_give() {
    if ((__atomic_exchange_n(&lock_word, 0, __ATOMIC_RELEASE) & LOCK_SLEEPERS) != 0) lock_wake();
}

inline bool lock_is_mine() {
    return (__atomic_load_n(&lock_word, __ATOMIC_RELAXED) & ~LOCK_SLEEPERS) == current_thread();
}

// The queue's events, in the order the handlers made them. A handler that
// lands while this runs adds behind the tail this loop is heading for.
inline void drain_queue() {
    while (queue_tail != queue_head) {
        append_locked(queue[queue_tail % QUEUE_EVENTS]);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        ++queue_tail;
    }
}

// True with the lock taken; false when this thread is already inside a
// recorded call (a signal handler interrupted it), whose lock it must not
// wait for, or when the call goes unrecorded (lock_wait). `inside` is set
// first: a handler landing while the lock is being taken must not take it
// too.
inline bool enter() {
    if (inside) return false;
    inside = 1;
    if (!lock_take(current_thread())) {
        inside = 0;
        return false;
    }
    drain_queue();
    return true;
}

inline void leave() {
    drain_queue();
    lock_give();
    inside = 0;
}

// An event of a call made inside another recorded call of this thread;
// dropped for a call that goes unrecorded.
void queue_event(const trace_event& event);

inline void note(const trace_event& event, bool entered) {
    if (entered)
        append_locked(event);
    else
        queue_event(event);
}

// How a path that may run in a handler came to hold the lock.
constexpr int ENTRY_FAILED = -1;  // another thread kept it the whole while
constexpr int ENTRY_HELD = 0;     // this thread already held it
constexpr int ENTRY_TAKEN = 1;    // taken as every call takes it
constexpr int ENTRY_TRIED = 2;    // taken without waiting, above a call that does not hold it

// A handler above a call that is waiting for another thread's lock must
// not sleep: it tries for a while.
int enter_from_anywhere();
void leave_from_anywhere(int entry);

}  // namespace zb::recorder

#pragma GCC visibility pop
