// A process heap with one planted fault: its second block is its first
// block again, so two live blocks (or two chunks) share memory. The first
// block is made large enough to hold any second one. Every other request is
// served by malloc.
#include <cstdlib>

#include "platform/heap.h"

namespace {

constexpr uint32_t FIRST_BLOCK_BYTES = 16u << 20;

void* first = nullptr;
int requests = 0;
int first_holders = 0;  // the first block goes back when both have let go

}  // namespace

namespace zb {

void* platform_heap_alloc(uint32_t size) {
    ++requests;
    if (requests == 1) {
        first = std::malloc(size > FIRST_BLOCK_BYTES ? size : FIRST_BLOCK_BYTES);
        first_holders = first != nullptr ? 1 : 0;
        return first;
    }
    if (requests == 2 && first != nullptr && size <= FIRST_BLOCK_BYTES) {
        ++first_holders;
        return first;
    }
    return std::malloc(size);
}

void platform_heap_free(void* block) {
    if (block != nullptr && block == first) {
        if (--first_holders == 0) {
            std::free(first);
            first = nullptr;
        }
        return;
    }
    std::free(block);
}

// Its blocks are malloc's, which it cannot count.
heap_usage platform_heap_usage() {
    return {};
}

}  // namespace zb
