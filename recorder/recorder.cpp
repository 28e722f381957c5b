// Preloaded into a program (LD_PRELOAD), records every allocation call into
// $ZB_TRACE_DIR/<program>.<pid>.zbt, one file per process. Without
// ZB_TRACE_DIR each call is one predictable branch and a jump to the next
// allocator in the link order.
//
// Order: a call and its record happen under one lock, so the file's order is
// an order in which the calls could have happened: no block appears twice
// live, even when another thread reuses an address freed an instant before.
//
// Tails: the buffer is written out when full, before fork (the child starts
// an empty buffer and a file of its own), before exec, in _exit and _Exit,
// and at exit by a destructor, after which every record is written at once.
// A crash loses the last buffer.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
using reallocarray_fn = void* (*)(void*, size_t, size_t);
using free_fn = void (*)(void*);
using posix_memalign_fn = int (*)(void**, size_t, size_t);
using aligned_fn = void* (*)(size_t, size_t);
using execve_fn = int (*)(const char*, char* const[], char* const[]);
using execv_fn = int (*)(const char*, char* const[]);

struct next_functions {
    malloc_fn malloc;
    calloc_fn calloc;
    realloc_fn realloc;
    reallocarray_fn reallocarray;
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

next_functions next;
int mode = MODE_START;

alignas(64) unsigned char bootstrap[BOOTSTRAP_BYTES];
size_t bootstrap_used = 0;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int trace_fd = -1;
bool write_through = false;  // set at exit: nothing may stay in the buffer
char trace_dir[PATH_BYTES];
size_t buffer_fill = 0;
alignas(64) uint8_t buffer[BUFFER_BYTES];

// Initial-exec: the general model may allocate on first use, inside malloc.
__thread uint32_t thread_id __attribute__((tls_model("initial-exec"))) = 0;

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

void write_all(const uint8_t* data, size_t size) {
    while (size > 0 && trace_fd >= 0) {
        const ssize_t n = write(trace_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk ends the trace, not the program
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void flush_locked() {
    const int saved = errno;
    write_all(buffer, buffer_fill);
    buffer_fill = 0;
    errno = saved;
}

void append_digits(char* out, size_t* at, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && *at < PATH_BYTES - 1)
        out[(*at)++] = digits[--n];
}

void append_text(char* out, size_t* at, const char* text) {
    for (; *text != '\0' && *at < PATH_BYTES - 1; ++text)
        out[(*at)++] = *text;
}

// A new file for this process: <dir>/<program>.<pid>.zbt, or with a
// counter when an earlier image of the same pid (before an exec) took it.
// Built by hand: nothing here may allocate.
void open_trace() {
    const char* program = program_invocation_short_name;
    const uint64_t pid = static_cast<uint64_t>(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char path[PATH_BYTES];
        size_t at = 0;
        append_text(path, &at, trace_dir);
        append_text(path, &at, "/");
        append_text(path, &at, program);
        append_text(path, &at, ".");
        append_digits(path, &at, pid);
        if (attempt > 0) {
            append_text(path, &at, "-");
            append_digits(path, &at, static_cast<uint64_t>(attempt));
        }
        append_text(path, &at, ".zbt");
        path[at] = '\0';
        trace_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (trace_fd >= 0 || errno != EEXIST) break;
    }
    if (trace_fd < 0) return;
    buffer_fill = trace_put_header(buffer, pid, static_cast<uint64_t>(getppid()), program);
    flush_locked();
}

void before_fork() {
    if (mode != MODE_RECORD) return;
    pthread_mutex_lock(&lock);
    flush_locked();
}

void after_fork_parent() {
    if (mode == MODE_RECORD) pthread_mutex_unlock(&lock);
}

void after_fork_child() {
    if (mode != MODE_RECORD) return;
    // The parent's other threads do not exist here; the lock may be reset.
    pthread_mutex_init(&lock, nullptr);
    thread_id = 0;
    close(trace_fd);
    trace_fd = -1;
    buffer_fill = 0;
    open_trace();
}

void initialise() {
    mode = MODE_RESOLVING;
    resolve(&next.malloc, "malloc");
    resolve(&next.calloc, "calloc");
    resolve(&next.realloc, "realloc");
    resolve(&next.reallocarray, "reallocarray");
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
    if (dir == nullptr || dir[0] == '\0' || strlen(dir) >= PATH_BYTES / 2) return;
    std::memcpy(trace_dir, dir, strlen(dir) + 1);
    open_trace();
    if (trace_fd < 0) return;
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    mode = MODE_RECORD;
}

inline void ensure_ready() {
    if (__builtin_expect(mode == MODE_START, 0)) initialise();
}

inline uint32_t current_thread() {
    if (thread_id == 0) thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return thread_id;
}

void append_locked(const trace_record& record) {
    if (buffer_fill > BUFFER_BYTES - TRACE_RECORD_MAX) flush_locked();
    buffer_fill += trace_put_record(buffer + buffer_fill, record);
    if (write_through) flush_locked();
}

uint64_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Flushes from a path that may be reached with the lock held by this very
// thread (a signal handler calling _exit): gives up rather than deadlock.
void flush_before_leaving() {
    if (mode != MODE_RECORD) return;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (pthread_mutex_trylock(&lock) == 0) {
            flush_locked();
            pthread_mutex_unlock(&lock);
            return;
        }
        sched_yield();
    }
}

__attribute__((destructor)) void finish() {
    if (mode != MODE_RECORD) return;
    pthread_mutex_lock(&lock);
    flush_locked();
    write_through = true;
    pthread_mutex_unlock(&lock);
}

// Records the call just made under the lock, then releases the lock.
void* record_block(uint8_t kind, size_t alignment, size_t size, void* block) {
    trace_record record{};
    record.kind = kind;
    record.thread = current_thread();
    record.alignment = alignment;
    record.size = size;
    record.block = address(block);
    append_locked(record);
    pthread_mutex_unlock(&lock);
    return block;
}

}  // namespace

ZB_EXPORT void* malloc(size_t size) {
    ensure_ready();
    if (mode == MODE_RESOLVING) return bootstrap_alloc(size);
    if (mode != MODE_RECORD) return next.malloc(size);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_MALLOC, 0, size, next.malloc(size));
}

ZB_EXPORT void* calloc(size_t count, size_t size) {
    ensure_ready();
    size_t bytes = 0;
    const bool overflow = __builtin_mul_overflow(count, size, &bytes);
    if (mode == MODE_RESOLVING) return overflow ? nullptr : bootstrap_alloc(bytes);
    if (mode != MODE_RECORD) return next.calloc(count, size);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_CALLOC, 0, overflow ? SIZE_MAX : bytes, next.calloc(count, size));
}

ZB_EXPORT void free(void* block) {
    ensure_ready();
    if (in_bootstrap(block)) return;
    if (mode != MODE_RECORD) {
        next.free(block);
        return;
    }
    pthread_mutex_lock(&lock);
    trace_record record{};
    record.kind = TRACE_FREE;
    record.thread = current_thread();
    record.block = address(block);
    append_locked(record);
    next.free(block);
    pthread_mutex_unlock(&lock);
}

namespace {

void* record_realloc(void* old, size_t size, void* block) {
    trace_record record{};
    record.kind = TRACE_REALLOC;
    record.thread = current_thread();
    record.old_block = address(old);
    record.size = size;
    record.block = address(block);
    append_locked(record);
    pthread_mutex_unlock(&lock);
    return block;
}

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
    pthread_mutex_lock(&lock);
    return record_realloc(old, size, next.realloc(old, size));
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
    pthread_mutex_lock(&lock);
    const int status = next.posix_memalign(out, alignment, size);
    record_block(TRACE_POSIX_MEMALIGN, alignment, size, status == 0 ? *out : nullptr);
    return status;
}

ZB_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.aligned_alloc(alignment, size);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_ALIGNED_ALLOC, alignment, size, next.aligned_alloc(alignment, size));
}

ZB_EXPORT void* memalign(size_t alignment, size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.memalign(alignment, size);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_MEMALIGN, alignment, size, next.memalign(alignment, size));
}

ZB_EXPORT void* valloc(size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.valloc(size);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_VALLOC, 0, size, next.valloc(size));
}

ZB_EXPORT void* pvalloc(size_t size) {
    ensure_ready();
    if (mode != MODE_RECORD) return next.pvalloc(size);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = size > SIZE_MAX - page ? SIZE_MAX : (size + page - 1) & ~(page - 1);
    pthread_mutex_lock(&lock);
    return record_block(TRACE_VALLOC, 0, rounded, next.pvalloc(size));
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
    return next.execve(path, argv, envp);
}

ZB_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    ensure_ready();
    flush_before_leaving();
    return next.execvpe(file, argv, envp);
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
