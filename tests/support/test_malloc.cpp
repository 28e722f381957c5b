/*
 * Serves zb::platform_malloc and zb::platform_free from a block_ledger of its own, so failures and
 * counts set here leave the one in test_heap.cpp alone.
 */
#include "tests/support/test_malloc.h"

#include "platform/system_malloc.h"
#include "tests/support/block_ledger.h"

namespace {

block_ledger& state() {
    static block_ledger ledger;
    return ledger;
}

}  // namespace

void* zb::platform_malloc(uint32_t size) {
    return ledger_alloc(&state(), size);
}
void zb::platform_free(void* block) {
    ledger_free(&state(), block);
}

void test_malloc_fail_above(uint32_t bytes) {
    state().fail_above = bytes;
}

// Blocks handed out earlier still count in test_malloc_live_blocks, so a leak shows across a
// reset.
void test_malloc_reset() {
    block_ledger& s = state();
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
