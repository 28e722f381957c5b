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
// figures are the whole heap's, not only what the allocator asked for. A
// block counts as the bytes asked for (granule 1); the heap's rounding and
// headers are its own bytes. Blocks too large for a region are mapped on
// their own and count as mapped too.
heap_usage platform_heap_usage() {
    heap_usage usage{};
    usage.granule = 1;
    const HANDLE heap = GetProcessHeap();
    if (!HeapLock(heap)) return usage;
    PROCESS_HEAP_ENTRY entry{};
    const char* region_begin = nullptr;
    const char* region_end = nullptr;
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
            usage.mapped_bytes += entry.Region.dwCommittedSize + entry.Region.dwUnCommittedSize;
            region_begin = static_cast<const char*>(entry.Region.lpFirstBlock);
            region_end = static_cast<const char*>(entry.Region.lpLastBlock);
            continue;
        }
        if ((entry.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE) != 0) continue;
        const auto* data = static_cast<const char*>(entry.lpData);
        if (data < region_begin || data >= region_end) {
            usage.mapped_bytes += entry.cbData + entry.cbOverhead;
        }
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
            usage.block_bytes += entry.cbData;
        } else {
            usage.free_bytes += entry.cbData;
        }
        usage.own_bytes += entry.cbOverhead;
    }
    usage.known = GetLastError() == ERROR_NO_MORE_ITEMS;
    HeapUnlock(heap);
    return usage;
}

}  // namespace zb
