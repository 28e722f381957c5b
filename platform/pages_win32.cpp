#include <windows.h>

#include "platform/pages.h"

void* zb::platform_pages_alloc(size_t bytes) {
    // Committed pages read as zero.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
