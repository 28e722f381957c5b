#include <windows.h>

#include "platform/pages.h"

void* zb::platform_pages_alloc(size_t bytes) {
    // Committed pages read as zero.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void zb::platform_pages_free(void* pages, size_t) {
    // A release gives back the whole reservation, whose size it knows.
    VirtualFree(pages, 0, MEM_RELEASE);
}

void* zb::platform_pages_grow(void* pages, size_t old_bytes, size_t new_bytes) {
    void* grown = platform_pages_alloc(new_bytes);
    if (grown == nullptr) return nullptr;
    CopyMemory(grown, pages, old_bytes);
    platform_pages_free(pages, old_bytes);
    return grown;
}
