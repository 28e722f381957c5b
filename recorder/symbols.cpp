/*
 * Looks up the next allocator's functions and, for requests made while a lookup runs, hands out
 * blocks from a static arena that only grows, with the mode telling callers which of the two
 * applies.
 */
#include "recorder/symbols.h"

#include <dlfcn.h>

#include <cstring>

namespace zb::recorder {

next_functions next;
int mode = MODE_START;
alignas(64) unsigned char bootstrap[BOOTSTRAP_BYTES];

namespace {

size_t bootstrap_used = 0;

template <typename F>
void resolve(F* slot, const char* name) {
    *slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void resolve_next() {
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
    mode = MODE_PASS;
}

void* bootstrap_alloc(size_t size) {
    // Rounds up to 16, so after 20 used bytes the next block starts at 32; start never passes the
    // arena's end, so the subtraction below cannot wrap.
    const size_t start = (bootstrap_used + 15) & ~size_t{15};
    if (size > BOOTSTRAP_BYTES - start) return nullptr;
    bootstrap_used = start + size;
    return bootstrap + start;
}

void* move_from_bootstrap(void* old, size_t size, void* (*allocate)(size_t)) {
    void* block = allocate(size);
    // The old block's size is not stored, so the copy may take in bytes of later blocks but stops
    // at the arena's end.
    const size_t room =
        static_cast<size_t>(bootstrap + BOOTSTRAP_BYTES - static_cast<unsigned char*>(old));
    if (block != nullptr) std::memcpy(block, old, size < room ? size : room);
    return block;
}

}  // namespace zb::recorder
