#include <windows.h>

#include "platform/heap.h"

namespace zb {

void* platform_heap_alloc(uint32_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void platform_heap_free(void* block) {
    // HeapFree of null is harmless, but the layer promises it without asking.
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace zb
