#include <cstdlib>

#include "platform/system_malloc.h"

void* platform_malloc(uint32_t size) {
    return std::malloc(size);
}

void platform_free(void* block) {
    std::free(block);
}
