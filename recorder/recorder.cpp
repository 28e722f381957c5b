// Preloaded into a program (LD_PRELOAD), records every allocation call into
// $ZB_TRACE_DIR/<program>.<pid>.zbt, one file per process. Without
// ZB_TRACE_DIR each call is one predictable branch and a jump to the next
// allocator in the link order. What it guarantees is in docs/traces.md.
//
// The program's descriptors are never touched: the trace's own descriptor
// sits high, and before every write it is checked to still be the trace
// file (device and inode); when the program has closed or replaced that
// number, the file is opened again by its absolute path, and the number the
// program now owns is left alone.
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
//
// Tails: the buffer is written out when full, at each fork (after the fork
// event; the child starts an empty buffer and a file of its own, whose
// header names the parent's file and that fork), before exec, in _exit and
// _Exit, and at exit by a destructor, after which every event is written at
// once. A failed write keeps what it could not write. A crash loses the
// last buffer.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trace/trace_format.h"

#define ZB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using free_fn = void (*)(void*);
using posix_memalign_fn = int (*)(void**, size_t, size_t);
using aligned_fn = void* (*)(size_t, size_t);
using execve_fn = int (*)(const char*, char* const[], char* const[]);
using execv_fn = int (*)(const char*, char* const[]);

struct next_functions {
    malloc_fn malloc;
    calloc_fn calloc;
    realloc_fn realloc;
    free_fn free;
    posix_memalign_fn posix_memalign;
    aligned_fn aligned_alloc;
    aligned_fn memalign;
    malloc_fn valloc;
    malloc_fn pvalloc;
    execve_fn execve;
    execve_fn execvpe;
    execv_fn execv;
    execv_fn execvp;
};

// MODE_START: nothing resolved yet. MODE_RESOLVING: dlsym is running and may
// itself allocate; those requests come from `bootstrap`. MODE_PASS: forward
// only. MODE_RECORD: forward and record.
constexpr int MODE_START = 0;
constexpr int MODE_RESOLVING = 1;
constexpr int MODE_PASS = 2;
constexpr int MODE_RECORD = 3;

constexpr size_t BOOTSTRAP_BYTES = 64 * 1024;
constexpr size_t BUFFER_BYTES = 256 * 1024;
constexpr size_t PATH_BYTES = 4096;
// The program's part of a file name: room is left for ".<pid>-<n>.zbt"
// within the file system's 255 bytes. The header keeps the whole name.
constexpr size_t NAME_PROGRAM_MAX = 200;
// The trace's descriptor is moved this far below the soft limit, away from
// the low numbers a program opens, dup2s onto and expects free.
// Not above select's limit, and never so high that the kernel grows the
// process's descriptor table for it.
constexpr int DESCRIPTOR_HEADROOM = 64;
constexpr rlim_t DESCRIPTOR_CEILING = 1024;
// Calls made by signal handlers on a thread that holds the lock.
constexpr uint32_t QUEUE_EVENTS = 16;
constexpr int LOCK_ATTEMPTS = 1000;

next_functions next;
int mode = MODE_START;

alignas(64) unsigned char bootstrap[BOOTSTRAP_BYTES];
size_t bootstrap_used = 0;

// The lock: its holder's thread id, 0 when free, with LOCK_SLEEPERS set
// once a thread may sleep on it. A handler can tell at any instant whether
// its own thread holds it, since one instruction puts the id there and one
// takes it away; a library mutex and a note of our own beside it would
// leave instants between the two.
constexpr uint32_t LOCK_SLEEPERS = 0x80000000u;
uint32_t lock_word = 0;
char trace_dir[PATH_BYTES];  // absolute, resolved once at start
// When ZB_TRACE_DIR was relative: "ZB_TRACE_DIR=<what it was>" and
// "ZB_TRACE_DIR=<trace_dir>", for the environments an exec passes on.
constexpr char TRACE_DIR_ENTRY[] = "ZB_TRACE_DIR=";
char relative_entry[PATH_BYTES];
char absolute_entry[PATH_BYTES];
char trace_path[PATH_BYTES];
size_t trace_name_at = 0;  // where the file name starts in trace_path
int trace_fd = -1;
dev_t trace_dev = 0;
ino_t trace_ino = 0;
pid_t trace_owner = 0;    // the process whose trace this is; a vfork child is not
uint64_t forks_made = 0;  // fork events so far in this file
char fork_parent[TRACE_NAME_MAX + 1];
uint64_t fork_parent_number = 0;
bool write_through = false;  // set at exit: nothing may stay in the buffer
bool said = false;           // the one line on standard error, once per process
uint64_t lost_events = 0;    // queue overflows
size_t buffer_fill = 0;
alignas(64) uint8_t buffer[BUFFER_BYTES];

// Initial-exec: the general model may allocate on first use, inside malloc.
#define ZB_TLS __thread __attribute__((tls_model("initial-exec")))
ZB_TLS uint32_t thread_id = 0;
ZB_TLS int inside = 0;      // this thread is in a recorded call: from before it locks
ZB_TLS int exit_owner = 0;  // exit ran on this thread with the lock held: never released
ZB_TLS uint32_t queue_head = 0;
ZB_TLS uint32_t queue_tail = 0;
ZB_TLS trace_event queue[QUEUE_EVENTS];

bool in_bootstrap(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= bootstrap && b < bootstrap + BOOTSTRAP_BYTES;
}

void* bootstrap_alloc(size_t size) {
    const size_t start = (bootstrap_used + 15) & ~size_t{15};
    if (size > BOOTSTRAP_BYTES - start) return nullptr;
    bootstrap_used = start + size;
    return bootstrap + start;
}

template <typename F>
void resolve(F* slot, const char* name) {
    *slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Text assembly by hand: nothing here may allocate.
struct text {
    char* out;
    size_t at;
    size_t room;
};

void append_text(text* t, const char* s, size_t max = SIZE_MAX) {
    for (size_t n = 0; s[n] != '\0' && n < max && t->at < t->room - 1; ++n)
        t->out[t->at++] = s[n];
    t->out[t->at] = '\0';
}

void append_digits(text* t, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && t->at < t->room - 1)
        t->out[t->at++] = digits[--n];
    t->out[t->at] = '\0';
}

const char* error_text(int error) {
    const char* d = strerrordesc_np(error);
    return d != nullptr ? d : "unknown error";
}

// The one line on standard error, once per process: what went wrong and
// what it means for the trace.
void say(const char* what, const char* detail, const char* outcome) {
    if (said) return;
    said = true;
    char line[PATH_BYTES + 512];
    text t{line, 0, sizeof line};
    append_text(&t, "zb_recorder: ");
    append_text(&t, program_invocation_short_name);
    append_text(&t, " (pid ");
    append_digits(&t, static_cast<uint64_t>(getpid()));
    append_text(&t, "): ");
    append_text(&t, what);
    if (detail != nullptr) {
        append_text(&t, ": ");
        append_text(&t, detail);
    }
    append_text(&t, "; ");
    append_text(&t, outcome);
    append_text(&t, "\n");
    const int saved = errno;
    const ssize_t written = write(STDERR_FILENO, line, t.at);
    static_cast<void>(written);
    errno = saved;
}

// Our own descriptor, moved high; the low one it came as is closed.
int move_high(int fd) {
    rlimit limit{};
    int floor = DESCRIPTOR_CEILING - DESCRIPTOR_HEADROOM;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < DESCRIPTOR_CEILING)
        floor = limit.rlim_cur > DESCRIPTOR_HEADROOM + 3
                    ? static_cast<int>(limit.rlim_cur) - DESCRIPTOR_HEADROOM
                    : 3;
    if (fd >= floor) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high < 0) return fd;
    close(fd);
    return high;
}

bool is_trace(int fd) {
    struct stat info {};
    return fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == trace_dev && info.st_ino == trace_ino;
}

// The trace file again, by its path, when the program took its number.
bool reopen_trace() {
    const int fd = open(trace_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        say("cannot reopen the trace", error_text(errno), "the rest of the trace is lost");
        return false;
    }
    const int high = move_high(fd);
    if (!is_trace(high)) {
        close(high);
        say("the trace file was replaced", trace_path, "the rest of the trace is lost");
        return false;
    }
    trace_fd = high;
    return true;
}

void stop_recording() {
    mode = MODE_PASS;
    buffer_fill = 0;
    trace_fd = -1;
}

// Writes the buffer out, keeping what could not be written. A lasting
// failure (a full disk) ends the trace, said once, not the program.
// Signals wait until the buffer and the count agree again: a handler that
// landed as a write returned, and exited, forked or wrote out, would see
// the bytes just written still counted as unwritten and write them twice.
void flush_locked() {
    // A child made without fork() (vfork shares this memory; a raw clone
    // copies it) must neither write the parent's events nor empty its
    // buffer: the parent writes them.
    if (getpid() != trace_owner) return;
    const int saved = errno;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    size_t done = 0;
    bool reopened = false;
    while (done < buffer_fill && mode == MODE_RECORD) {
        if (!is_trace(trace_fd)) {
            // Closed or replaced by the program: that number is theirs now.
            trace_fd = -1;
            if (reopened || !reopen_trace()) {
                stop_recording();
                break;
            }
            reopened = true;
        }
        const ssize_t n = write(trace_fd, buffer + done, buffer_fill - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EBADF && !reopened) continue;
        if (n <= 0) {
            say("cannot write the trace", n < 0 ? error_text(errno) : "nothing written",
                "the rest of the trace is lost");
            stop_recording();
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == buffer_fill) {
        buffer_fill = 0;
    } else if (done > 0) {
        std::memmove(buffer, buffer + done, buffer_fill - done);
        buffer_fill -= done;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

// A new file for this process: <dir>/<program>.<pid>.zbt, or with a
// counter when an earlier image of the same pid (before an exec) took it.
bool open_trace() {
    const char* program = program_invocation_short_name;
    const uint64_t pid = static_cast<uint64_t>(getpid());
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        text t{trace_path, 0, sizeof trace_path};
        append_text(&t, trace_dir);
        append_text(&t, "/");
        trace_name_at = t.at;
        append_text(&t, program, NAME_PROGRAM_MAX);
        append_text(&t, ".");
        append_digits(&t, pid);
        if (attempt > 0) {
            append_text(&t, "-");
            append_digits(&t, static_cast<uint64_t>(attempt));
        }
        append_text(&t, ".zbt");
        fd = open(trace_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        say("cannot create a trace in ZB_TRACE_DIR", error_text(errno),
            "the program runs unrecorded");
        return false;
    }
    fd = move_high(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        close(fd);
        say("cannot create a trace in ZB_TRACE_DIR", error_text(errno),
            "the program runs unrecorded");
        return false;
    }
    trace_fd = fd;
    trace_dev = info.st_dev;
    trace_ino = info.st_ino;
    trace_owner = getpid();
    forks_made = 0;
    trace_header header{};
    header.pid = pid;
    header.parent_pid = static_cast<uint64_t>(getppid());
    text name{header.program, 0, sizeof header.program};
    append_text(&name, program);
    text parent{header.fork_parent, 0, sizeof header.fork_parent};
    append_text(&parent, fork_parent);
    header.fork_number = fork_parent_number;
    buffer_fill = trace_put_header(buffer, header);
    mode = MODE_RECORD;
    flush_locked();
    return mode == MODE_RECORD;
}

inline uint32_t current_thread() {
    if (thread_id == 0) thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return thread_id;
}

void append_locked(const trace_event& event) {
    if (buffer_fill > BUFFER_BYTES - TRACE_EVENT_MAX) flush_locked();
    if (buffer_fill > BUFFER_BYTES - TRACE_EVENT_MAX) return;  // the trace has ended
    buffer_fill += trace_put_event(buffer + buffer_fill, event);
    if (write_through) flush_locked();
}

// The queue's events, in the order the handlers made them. A handler that
// lands while this runs adds behind the tail this loop is heading for.
void drain_queue() {
    while (queue_tail != queue_head) {
        append_locked(queue[queue_tail % QUEUE_EVENTS]);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        ++queue_tail;
    }
}

bool lock_try(uint32_t me) {
    uint32_t seen = 0;
    return __atomic_compare_exchange_n(&lock_word, &seen, me, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Sleeps in the kernel while another thread holds it. A thread woken takes
// it with LOCK_SLEEPERS kept, since others may still sleep.
void lock_take(uint32_t me) {
    uint32_t seen = 0;
    if (__atomic_compare_exchange_n(&lock_word, &seen, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return;
    for (;;) {
        if (seen == 0) {
            if (__atomic_compare_exchange_n(&lock_word, &seen, me | LOCK_SLEEPERS, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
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

void lock_give() {
    if ((__atomic_exchange_n(&lock_word, 0, __ATOMIC_RELEASE) & LOCK_SLEEPERS) != 0)
        syscall(SYS_futex, &lock_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool lock_is_mine() {
    return (__atomic_load_n(&lock_word, __ATOMIC_RELAXED) & ~LOCK_SLEEPERS) == current_thread();
}

// True with the lock taken; false when this thread is already inside a
// recorded call (a signal handler interrupted it), whose lock it must not
// wait for. `inside` is set first: a handler landing while the lock is
// being taken must not take it too.
inline bool enter() {
    if (inside) return false;
    inside = 1;
    lock_take(current_thread());
    drain_queue();
    return true;
}

inline void leave() {
    drain_queue();
    lock_give();
    inside = 0;
}

// An event of a call made inside another recorded call of this thread.
void queue_event(const trace_event& event) {
    if (exit_owner) {
        // exit() is running on this thread with the lock held: nothing
        // else will ever append, so this thread appends directly.
        append_locked(event);
        return;
    }
    if (queue_head - queue_tail == QUEUE_EVENTS) {
        ++lost_events;
        return;
    }
    queue[queue_head % QUEUE_EVENTS] = event;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ++queue_head;
}

void note(const trace_event& event, bool entered) {
    if (entered)
        append_locked(event);
    else
        queue_event(event);
}

uint64_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// How a path that may run in a handler came to hold the lock.
constexpr int ENTRY_FAILED = -1;  // another thread kept it the whole while
constexpr int ENTRY_HELD = 0;     // this thread already held it
constexpr int ENTRY_TAKEN = 1;    // taken as every call takes it
constexpr int ENTRY_TRIED = 2;    // taken without waiting, above a call that does not hold it

// A handler above a call that is waiting for another thread's lock must
// not sleep: it tries for a while.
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

int fork_entry = ENTRY_FAILED;

// The event marks the moment the child's memory is a copy of this
// process's: no other event can come between it and the copy.
void before_fork() {
    if (mode != MODE_RECORD) return;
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
    if (mode == MODE_RECORD) leave_from_anywhere(fork_entry);
}

void after_fork_child() {
    if (mode != MODE_RECORD) return;
    const bool marked = fork_entry != ENTRY_FAILED;
    // The parent's other threads do not exist here; the lock may be reset,
    // to this thread's new id when a handler that forked returns into a
    // call that will give it back.
    thread_id = 0;
    lock_word = fork_entry == ENTRY_HELD ? current_thread() : 0;
    queue_head = queue_tail = 0;
    if (is_trace(trace_fd)) close(trace_fd);
    trace_fd = -1;
    buffer_fill = 0;
    text t{fork_parent, 0, sizeof fork_parent};
    append_text(&t, marked ? trace_path + trace_name_at : "");
    fork_parent_number = marked ? forks_made : 0;
    if (!open_trace()) stop_recording();
    if (fork_entry == ENTRY_TAKEN) inside = 0;
}

void initialise() {
    mode = MODE_RESOLVING;
    resolve(&next.malloc, "malloc");
    resolve(&next.calloc, "calloc");
    resolve(&next.realloc, "realloc");
    resolve(&next.free, "free");
    resolve(&next.posix_memalign, "posix_memalign");
    resolve(&next.aligned_alloc, "aligned_alloc");
    resolve(&next.memalign, "memalign");
    resolve(&next.valloc, "valloc");
    resolve(&next.pvalloc, "pvalloc");
    resolve(&next.execve, "execve");
    resolve(&next.execvpe, "execvpe");
    resolve(&next.execv, "execv");
    resolve(&next.execvp, "execvp");
    mode = MODE_PASS;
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
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    // Children that start in another directory find the same folder. Set
    // while recording, so that the blocks it takes are in the trace.
    if (dir[0] != '/') {
        text given{relative_entry, 0, sizeof relative_entry};
        append_text(&given, TRACE_DIR_ENTRY);
        append_text(&given, dir);
        text resolved_entry{absolute_entry, 0, sizeof absolute_entry};
        append_text(&resolved_entry, TRACE_DIR_ENTRY);
        append_text(&resolved_entry, trace_dir);
        setenv("ZB_TRACE_DIR", trace_dir, 1);
    }
}

inline void ensure_ready() {
    if (__builtin_expect(mode == MODE_START, 0)) initialise();
}

// A handler that leaves the process while another thread keeps the lock
// through all its attempts leaves without the buffer, and says so.
void say_tail_lost() {
    say("the program left while another thread held the recorder's lock", nullptr,
        "the trace's last events are lost");
}

// Writes out from a path the process leaves by (_exit, exec), which may be
// a handler on a thread inside a recorded call. A vfork child shares the
// parent's memory and must leave the parent's buffer alone.
void flush_before_leaving() {
    if (mode != MODE_RECORD || getpid() != trace_owner) return;
    const int entry = enter_from_anywhere();
    if (entry == ENTRY_FAILED) return say_tail_lost();
    drain_queue();
    flush_locked();
    leave_from_anywhere(entry);
}

// The most entries of an environment the exec wrappers copy, on the stack:
// a vfork child runs on its parent's stack and may not map memory.
constexpr size_t EXEC_ENVIRONMENT_MAX = 1024;

// A shell builds its children's environment from a table of its own, which
// the setenv at start never reached: an exec that passes on the relative
// ZB_TRACE_DIR the process started with passes on the absolute one
// instead, in `copy` (EXEC_ENVIRONMENT_MAX + 1 entries). Any other
// environment goes as it is.
char* const* with_absolute_trace_dir(char* const envp[], char** copy) {
    if (relative_entry[0] == '\0' || envp == nullptr) return envp;
    size_t found = SIZE_MAX;
    size_t n = 0;
    for (; envp[n] != nullptr; ++n) {
        if (n == EXEC_ENVIRONMENT_MAX) return envp;
        if (std::strcmp(envp[n], relative_entry) == 0) found = n;
    }
    if (found == SIZE_MAX) return envp;
    for (size_t i = 0; i <= n; ++i)
        copy[i] = envp[i];
    copy[found] = absolute_entry;
    return copy;
}

__attribute__((destructor)) void finish() {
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

// Records the call just made, then leaves the lock if it took it.
void* note_result(uint8_t kind, size_t alignment, size_t size, void* block, bool entered) {
    trace_event event{};
    event.kind = kind;
    event.thread = current_thread();
    event.alignment = alignment;
    event.size = size;
    event.block = address(block);
    note(event, entered);
    if (entered) leave();
    return block;
}

}  // namespace

ZB_EXPORT void* malloc(size_t size) {
    ensure_ready();
    if (mode == MODE_RESOLVING) return bootstrap_alloc(size);
    if (mode != MODE_RECORD) return next.malloc(size);
    const bool entered = enter();
    return note_result(TRACE_MALLOC, 0, size, next.malloc(size), entered);
}

ZB_EXPORT void* calloc(size_t count, size_t size) {
    ensure_ready();
    size_t bytes = 0;
    const bool overflow = __builtin_mul_overflow(count, size, &bytes);
    if (mode == MODE_RESOLVING) return overflow ? nullptr : bootstrap_alloc(bytes);
    if (mode != MODE_RECORD) return next.calloc(count, size);
    const bool entered = enter();
    return note_result(TRACE_CALLOC, 0, overflow ? SIZE_MAX : bytes, next.calloc(count, size),
                       entered);
}

ZB_EXPORT void free(void* block) {
    ensure_ready();
    if (in_bootstrap(block)) return;
    if (mode != MODE_RECORD) {
        next.free(block);
        return;
    }
    const bool entered = enter();
    trace_event event{};
    event.kind = TRACE_FREE;
    event.thread = current_thread();
    event.block = address(block);
    note(event, entered);
    next.free(block);
    if (entered) leave();
}

namespace {

// A bootstrap block never reaches the next allocator: it moves out.
void* move_from_bootstrap(void* old, size_t size) {
    void* block = malloc(size);
    const size_t room =
        static_cast<size_t>(bootstrap + BOOTSTRAP_BYTES - static_cast<unsigned char*>(old));
    if (block != nullptr) std::memcpy(block, old, size < room ? size : room);
    return block;
}

}  // namespace

ZB_EXPORT void* realloc(void* old, size_t size) {
    ensure_ready();
    if (mode == MODE_RESOLVING) return bootstrap_alloc(size);
    if (in_bootstrap(old)) return move_from_bootstrap(old, size);
    if (mode != MODE_RECORD) return next.realloc(old, size);
    const bool entered = enter();
    void* block = next.realloc(old, size);
    trace_event event{};
    event.kind = TRACE_REALLOC;
    event.thread = current_thread();
    event.old_block = address(old);
    event.size = size;
    event.block = address(block);
    note(event, entered);
    if (entered) leave();
    return block;
}

ZB_EXPORT void* reallocarray(void* old, size_t count, size_t size) {
    ensure_ready();
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(old, bytes);
}

ZB_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.posix_memalign(out, alignment, size);
    const bool entered = enter();
    const int status = next.posix_memalign(out, alignment, size);
    note_result(TRACE_POSIX_MEMALIGN, alignment, size, status == 0 ? *out : nullptr, entered);
    return status;
}

ZB_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.aligned_alloc(alignment, size);
    const bool entered = enter();
    return note_result(TRACE_ALIGNED_ALLOC, alignment, size, next.aligned_alloc(alignment, size),
                       entered);
}

ZB_EXPORT void* memalign(size_t alignment, size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.memalign(alignment, size);
    const bool entered = enter();
    return note_result(TRACE_MEMALIGN, alignment, size, next.memalign(alignment, size), entered);
}

ZB_EXPORT void* valloc(size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.valloc(size);
    const bool entered = enter();
    return note_result(TRACE_VALLOC, 0, size, next.valloc(size), entered);
}

ZB_EXPORT void* pvalloc(size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.pvalloc(size);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = size > SIZE_MAX - page ? SIZE_MAX : (size + page - 1) & ~(page - 1);
    const bool entered = enter();
    return note_result(TRACE_VALLOC, 0, rounded, next.pvalloc(size), entered);
}

// Leaving without exit's destructors, or replacing the image: write out
// what the buffer holds first.
ZB_EXPORT void _exit(int status) {
    flush_before_leaving();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

ZB_EXPORT void _Exit(int status) {
    _exit(status);
}

ZB_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    ensure_ready();
    flush_before_leaving();
    char* copy[EXEC_ENVIRONMENT_MAX + 1];
    return next.execve(path, argv, with_absolute_trace_dir(envp, copy));
}

ZB_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    ensure_ready();
    flush_before_leaving();
    char* copy[EXEC_ENVIRONMENT_MAX + 1];
    return next.execvpe(file, argv, with_absolute_trace_dir(envp, copy));
}

ZB_EXPORT int execv(const char* path, char* const argv[]) {
    ensure_ready();
    flush_before_leaving();
    return next.execv(path, argv);
}

ZB_EXPORT int execvp(const char* file, char* const argv[]) {
    ensure_ready();
    flush_before_leaving();
    return next.execvp(file, argv);
}
