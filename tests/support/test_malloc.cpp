#include "tests/support/test_malloc.h"

#include <cstdlib>
#include <unordered_set>

#include "platform/system_malloc.h"

namespace {

struct malloc_state {
    std::unordered_set<void*> live;
    uint32_t fail_above = UINT32_MAX;
    size_t requests = 0;
    size_t null_frees = 0;
    size_t bad_frees = 0;
};

malloc_state& state() {
    static malloc_state s;
    return s;
}

}  // namespace

void* platform_malloc(uint32_t size) {
    malloc_state& s = state();
    ++s.requests;
    if (size > s.fail_above) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) s.live.insert(block);
    return block;
}

void platform_free(void* block) {
    malloc_state& s = state();
    if (block == nullptr) {
        ++s.null_frees;
        return;
    }
    if (s.live.erase(block) == 0) {
        ++s.bad_frees;  // not ours: leak it rather than corrupt malloc
        return;
    }
    std::free(block);
}

void test_malloc_fail_above(uint32_t bytes) {
    state().fail_above = bytes;
}

void test_malloc_reset() {
    malloc_state& s = state();
    s.fail_above = UINT32_MAX;
    s.requests = 0;
    s.null_frees = 0;
    s.bad_frees = 0;
}

size_t test_malloc_live_blocks() {
    return state().live.size();
}
size_t test_malloc_requests() {
    return state().requests;
}
size_t test_malloc_null_frees() {
    return state().null_frees;
}
size_t test_malloc_bad_frees() {
    return state().bad_frees;
}
