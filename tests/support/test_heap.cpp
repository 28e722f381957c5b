#include "tests/support/test_heap.h"

#include <cstdlib>
#include <unordered_map>

#include "platform/heap.h"

namespace {

struct heap_state {
    std::unordered_map<void*, uint32_t> live;  // block -> size
    int fail_next = 0;
    uint32_t fail_above = UINT32_MAX;
    size_t requests = 0;
    size_t bad_frees = 0;
};

heap_state& heap() {
    static heap_state state;
    return state;
}

}  // namespace

void* platform_heap_alloc(uint32_t size) {
    heap_state& h = heap();
    ++h.requests;
    if (h.fail_next > 0) {
        --h.fail_next;
        return nullptr;
    }
    if (size > h.fail_above) return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr) h.live.emplace(block, size);
    return block;
}

void platform_heap_free(void* block) {
    if (block == nullptr) return;
    heap_state& h = heap();
    if (h.live.erase(block) == 0) {
        ++h.bad_frees;  // not ours: leak it rather than corrupt malloc
        return;
    }
    std::free(block);
}

void test_heap_fail_next(int count) {
    heap().fail_next = count;
}
void test_heap_fail_above(uint32_t bytes) {
    heap().fail_above = bytes;
}

void test_heap_reset() {
    heap().fail_next = 0;
    heap().fail_above = UINT32_MAX;
    heap().bad_frees = 0;
}

size_t test_heap_live_blocks() {
    return heap().live.size();
}
size_t test_heap_requests() {
    return heap().requests;
}
size_t test_heap_bad_frees() {
    return heap().bad_frees;
}

uint32_t test_heap_block_size(const void* block) {
    const auto it = heap().live.find(const_cast<void*>(block));
    return it == heap().live.end() ? 0 : it->second;
}
