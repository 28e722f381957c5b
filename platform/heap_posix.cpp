#include <cstdlib>

#include "platform/heap.h"

namespace zb {

void* platform_heap_alloc(uint32_t size) {
    return std::malloc(size);
}

void platform_heap_free(void* block) {
    std::free(block);
}

}  // namespace zb
