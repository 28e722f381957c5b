/*
 * Forwards straight to the C library's malloc and free, keeping no state.
 */
#include <cstdlib>

#include "platform/system_malloc.h"

void* zb::platform_malloc(uint32_t size) {
    return std::malloc(size);
}

void zb::platform_free(void* block) {
    std::free(block);
}
