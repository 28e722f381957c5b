// The live blocks of a replay by class, as the program asked for them and
// as the pool's slots take them: the plan's own bookkeeping, the same on
// both sides, which --check holds against what the pool says it holds and
// the memory passes sample. One table entry per block number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "replay/ops.h"
#include "replay/plan.h"
#include "replay/pool_probe.h"

struct class_ledger {
    uint32_t* sizes;  // by block number: the size the program asked for
    uint64_t live;
    uint64_t requested[POOL_CLASSES + 1];  // the last: above every class
    uint64_t slot_bytes[POOL_CLASSES];     // slot-rounded, a request of 0 bytes as 1
    uint64_t large_blocks;                 // above every class, up to the heap's granule
    uint64_t granule;
    pool_class_info classes[POOL_CLASSES];
};

// A block's size is written when it is made, before it is read, so a table
// left as the last pass wrote it serves the next one.
void ledger_start(class_ledger* l, uint32_t* sizes, uint64_t granule);

void ledger_add(class_ledger* l, uint32_t block, uint32_t size);
void ledger_remove(class_ledger* l, uint32_t block);

// What op i does to the ledger.
inline void ledger_apply(class_ledger* l, const replay_plan& plan, size_t i, op_cursor* cursor) {
    const op_view op = read_op(plan, static_cast<uint32_t>(i), cursor);
    if (op.action == ACT_FREE_NULL) return;
    if (op.action == ACT_RELEASE) {
        ledger_remove(l, op.block);
        return;
    }
    if (op.old_block != NO_BLOCK) ledger_remove(l, op.old_block);
    ledger_add(l, op.block, op.size);
}
