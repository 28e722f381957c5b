#include "recorder/lock.h"

#include <linux/futex.h>
#include <sched.h>

namespace zb::recorder {

uint32_t lock_word = 0;
uint64_t lost_events = 0;

ZB_TLS uint32_t thread_id = 0;
ZB_TLS int inside = 0;
ZB_TLS int exit_owner = 0;
ZB_TLS uint32_t queue_head = 0;
ZB_TLS uint32_t queue_tail = 0;
ZB_TLS trace_event queue[QUEUE_EVENTS];

namespace {

constexpr int LOCK_ATTEMPTS = 1000;

}  // namespace

// A thread woken takes it with LOCK_SLEEPERS kept, since others may still
// sleep.
// Any process but the trace's owner (a vfork child, a raw clone) writes
// nothing of its own, so a call of its that finds the lock taken goes
// unrecorded rather than wait for a holder that may not exist there.
bool lock_wait(uint32_t me, uint32_t seen) {
    if (getpid() != trace_owner) return false;
    for (;;) {
        if (seen == 0) {
            if (__atomic_compare_exchange_n(&lock_word, &seen, me | LOCK_SLEEPERS, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return true;
            continue;
        }
        if ((seen & LOCK_SLEEPERS) == 0) {
            if (!__atomic_compare_exchange_n(&lock_word, &seen, seen | LOCK_SLEEPERS, false,
                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                continue;
            seen |= LOCK_SLEEPERS;
        }
        syscall(SYS_futex, &lock_word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        seen = __atomic_load_n(&lock_word, __ATOMIC_RELAXED);
    }
}

void lock_wake() {
    syscall(SYS_futex, &lock_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void queue_event(const trace_event& event) {
    if (exit_owner) {
        // exit() is running on this thread with the lock held: nothing
        // else will ever append, so this thread appends directly.
        append_locked(event);
        return;
    }
    if (!inside) return;
    if (queue_head - queue_tail == QUEUE_EVENTS) {
        ++lost_events;
        return;
    }
    queue[queue_head % QUEUE_EVENTS] = event;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ++queue_head;
}

int enter_from_anywhere() {
    if (lock_is_mine()) return ENTRY_HELD;
    if (!inside) return enter() ? ENTRY_TAKEN : ENTRY_FAILED;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (lock_try(current_thread())) return ENTRY_TRIED;
        sched_yield();
    }
    return ENTRY_FAILED;
}

void leave_from_anywhere(int entry) {
    if (entry == ENTRY_TAKEN) {
        leave();
    } else if (entry == ENTRY_TRIED) {
        drain_queue();
        lock_give();
    }
}

}  // namespace zb::recorder
