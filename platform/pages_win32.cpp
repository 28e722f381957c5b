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
