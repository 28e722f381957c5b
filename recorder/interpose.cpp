// Preloaded into a program (LD_PRELOAD), records every allocation call into
// $ZB_TRACE_DIR/<program>.<pid>.zbt, one file per process. Without
// ZB_TRACE_DIR each call is one predictable branch and a jump to the next
// allocator in the link order. What it guarantees is in docs/traces.md.
//
// These are the interposers only: each forwards the call and hands its
// event to the engine (lock.h, trace_file.h). The buffer is written out
// when full, at each fork, before exec, in _exit, _Exit and quick_exit, and
// at exit by a destructor, after which every event is written at once. A
// crash loses the last buffer.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "recorder/leaving.h"
#include "recorder/lock.h"
#include "recorder/start.h"
#include "recorder/symbols.h"
#include "trace/trace_format.h"

#define ZB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace zb::recorder;

uint64_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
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

// The recording halves of the most frequent calls, out of line so that a
// call forwarded unrecorded saves no registers for them.
[[gnu::noinline]] void* record_malloc(size_t size) {
    const bool entered = enter();
    return note_result(TRACE_MALLOC, 0, size, next.malloc(size), entered);
}

[[gnu::noinline]] void record_free(void* block) {
    const bool entered = enter();
    trace_event event{};
    event.kind = TRACE_FREE;
    event.thread = current_thread();
    event.block = address(block);
    note(event, entered);
    next.free(block);
    if (entered) leave();
}

}  // namespace

ZB_EXPORT void* malloc(size_t size) {
    ensure_ready();
    if (mode == MODE_RESOLVING) return bootstrap_alloc(size);
    if (mode != MODE_RECORD) return next.malloc(size);
    return record_malloc(size);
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
    if (mode != MODE_RECORD) return next.free(block);
    record_free(block);
}

ZB_EXPORT void* realloc(void* old, size_t size) {
    ensure_ready();
    if (mode == MODE_RESOLVING) return bootstrap_alloc(size);
    if (in_bootstrap(old)) return move_from_bootstrap(old, size, malloc);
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

// Each exec passes its environment on with ZB_TRACE_DIR made absolute
// (leaving.h); execv and execvp pass on `environ`.
ZB_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    ensure_ready();
    flush_before_leaving();
    const size_t entries = entries_to_rewrite(envp);
    auto** copy = static_cast<char**>(__builtin_alloca((entries + 1) * sizeof(char*)));
    return next.execve(path, argv, with_absolute_trace_dir(envp, copy, entries));
}

ZB_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    ensure_ready();
    flush_before_leaving();
    const size_t entries = entries_to_rewrite(envp);
    auto** copy = static_cast<char**>(__builtin_alloca((entries + 1) * sizeof(char*)));
    return next.execvpe(file, argv, with_absolute_trace_dir(envp, copy, entries));
}

ZB_EXPORT int execv(const char* path, char* const argv[]) {
    return execve(path, argv, environ);
}

ZB_EXPORT int execvp(const char* file, char* const argv[]) {
    return execvpe(file, argv, environ);
}
