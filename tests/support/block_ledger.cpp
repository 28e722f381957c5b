/*
 * Keeps a table of live malloc blocks. Due failures are settled before malloc is reached, and only
 * a pointer still in the table goes on to free, so freeing a block twice just raises a counter.
 */
#include "tests/support/block_ledger.h"

#include <cstdlib>

void* ledger_alloc(block_ledger* ledger, uint32_t size) {
    ++ledger->requests;
    if (ledger->fail_next > 0) {
        --ledger->fail_next;
        return nullptr;
    }
    if (size > ledger->fail_above) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ledger->live.emplace(block, size);
    return block;
}

void ledger_free(block_ledger* ledger, void* block) {
    if (block == nullptr) {
        ++ledger->null_frees;
        return;
    }
    if (ledger->live.erase(block) == 0) {
        ++ledger->bad_frees;
        return;
    }
    std::free(block);
}
