/*
 * Serves the platform heap's calls from one ledger, which also holds the failure settings and
 * counters that the test_heap_ functions set and read. A failure set by a test therefore acts on
 * the allocator's next matching request.
 */
#include "tests/support/test_heap.h"

#include "platform/heap.h"
#include "tests/support/block_ledger.h"

namespace {

// Built on the first call, so a request made while other files' statics are being initialised
// still finds it ready.
block_ledger& heap() {
    static block_ledger ledger;
    return ledger;
}

}  // namespace

namespace zb {

void* platform_heap_alloc(uint32_t size) {
    return ledger_alloc(&heap(), size);
}
void platform_heap_free(void* block) {
    ledger_free(&heap(), block);
}

}  // namespace zb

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
    heap().null_frees = 0;
    test_pages_fail_next(0);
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
size_t test_heap_null_frees() {
    return heap().null_frees;
}

uint32_t test_heap_block_size(const void* block) {
    const auto it = heap().live.find(const_cast<void*>(block));
    return it == heap().live.end() ? 0 : it->second;
}
