/*
 * Serves page requests with private anonymous mappings, leaving sizes to the caller.
 */
#include <sys/mman.h>

#include "platform/pages.h"

void* zb::platform_pages_alloc(size_t bytes) {
    // Anonymous pages read as zero and cost nothing until written.
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is (void*)-1, which a caller's null check would miss.
    return pages == MAP_FAILED ? nullptr : pages;
}

void zb::platform_pages_free(void* pages, size_t bytes) {
    munmap(pages, bytes);
}

void* zb::platform_pages_grow(void* pages, size_t old_bytes, size_t new_bytes) {
    // Without MREMAP_MAYMOVE this would fail whenever the addresses just past the old pages are
    // taken.
    void* grown = mremap(pages, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return grown == MAP_FAILED ? nullptr : grown;
}
