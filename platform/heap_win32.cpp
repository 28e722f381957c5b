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

// The process heap is shared with the C runtime and the system, so its
// figures are the whole heap's, not only what the allocator asked for.
heap_usage platform_heap_usage() {
    heap_usage usage{};
    const HANDLE heap = GetProcessHeap();
    if (!HeapLock(heap)) return usage;
    PROCESS_HEAP_ENTRY entry{};
    entry.lpData = nullptr;
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
            usage.mapped_bytes += entry.Region.dwCommittedSize + entry.Region.dwUnCommittedSize;
        } else if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
            usage.block_bytes += entry.cbData;
            usage.own_bytes += entry.cbOverhead;
        } else if ((entry.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE) == 0) {
            usage.free_bytes += entry.cbData;
            usage.own_bytes += entry.cbOverhead;
        }
    }
    usage.known = GetLastError() == ERROR_NO_MORE_ITEMS;
    HeapUnlock(heap);
    // Blocks are multiples of 8 bytes in a 32-bit process, 16 in a 64-bit one.
    usage.granule = 2 * sizeof(void*);
    return usage;
}

}  // namespace zb
