// What the tests' heap and malloc share: malloc underneath, every live block
// tracked with its size, and failures on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct block_ledger {
    std::unordered_map<void*, uint32_t> live;  // block -> size
    int fail_next = 0;                         // the next this many requests fail
    uint32_t fail_above = UINT32_MAX;          // requests above this fail
    size_t requests = 0;                       // every call, failed ones included
    size_t null_frees = 0;
    size_t bad_frees = 0;  // frees of blocks the ledger never handed out
};

// A block of `size` bytes (a unique one for 0), or null when a failure is due.
void* ledger_alloc(block_ledger* ledger, uint32_t size);

// Gives a tracked block back. Null is counted; an untracked block is counted
// and leaked rather than handed to free, where it could corrupt the heap.
void ledger_free(block_ledger* ledger, void* block);
