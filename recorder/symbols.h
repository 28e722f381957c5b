// The next allocator's functions, found once by dlsym, and the recorder's
// mode. dlsym may itself allocate: those requests come from a static
// arena and never reach the next allocator.
#pragma once

#include <cstddef>
#include <cstdint>

// Hidden: reached directly, never through the global offset table.
#pragma GCC visibility push(hidden)

namespace zb::recorder {

using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using free_fn = void (*)(void*);
using posix_memalign_fn = int (*)(void**, size_t, size_t);
using aligned_fn = void* (*)(size_t, size_t);
using execve_fn = int (*)(const char*, char* const[], char* const[]);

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
};

// MODE_START: nothing resolved yet. MODE_RESOLVING: dlsym is running and may
// itself allocate; those requests come from the bootstrap arena. MODE_PASS:
// forward only. MODE_RECORD: forward and record.
constexpr int MODE_START = 0;
constexpr int MODE_RESOLVING = 1;
constexpr int MODE_PASS = 2;
constexpr int MODE_RECORD = 3;

constexpr size_t BOOTSTRAP_BYTES = 64 * 1024;

extern next_functions next;
extern int mode;
extern unsigned char bootstrap[BOOTSTRAP_BYTES];

// Fills `next`, in MODE_RESOLVING while it runs; leaves the mode as it found
// it otherwise.
void resolve_next();

inline bool in_bootstrap(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= bootstrap && b < bootstrap + BOOTSTRAP_BYTES;
}

void* bootstrap_alloc(size_t size);

// A bootstrap block never reaches the next allocator: it moves out, into a
// block from `allocate`.
void* move_from_bootstrap(void* old, size_t size, void* (*allocate)(size_t));

}  // namespace zb::recorder

#pragma GCC visibility pop
