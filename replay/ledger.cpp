/*
 * Keeps running totals of live blocks by adding a block's share when it is made and subtracting
 * the same share when it goes. The size stored under the block's number makes the two match.
 */
#include "replay/ledger.h"

namespace {

uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

// The pool side replays a request of 0 bytes as 1, in the smallest class.
int class_of(uint32_t size) {
    return pool_probe_class_of(size == 0 ? 1 : size);
}

void account(class_ledger* l, uint32_t size, bool add) {
    const int c = class_of(size);
    const uint64_t large = c == POOL_CLASSES ? round_up(size, l->granule) : 0;
    uint64_t slots = 0;
    // A 40-byte request in a 48-byte slot counts 48 here and 40 in `requested`; one of 0 bytes
    // takes a slot but adds nothing to `live`.
    if (c < POOL_CLASSES) slots = round_up(size == 0 ? 1 : size, l->classes[c].slot_size);
    if (add) {
        l->live += size;
        l->requested[c] += size;
        l->large_blocks += large;
        if (c < POOL_CLASSES) l->slot_bytes[c] += slots;
    } else {
        l->live -= size;
        l->requested[c] -= size;
        l->large_blocks -= large;
        if (c < POOL_CLASSES) l->slot_bytes[c] -= slots;
    }
}

}  // namespace

void ledger_start(class_ledger* l, uint32_t* sizes, uint64_t granule) {
    *l = class_ledger{};
    l->sizes = sizes;
    l->granule = granule;
    for (int c = 0; c < POOL_CLASSES; ++c)
        l->classes[c] = pool_probe_class(c);
}

void ledger_add(class_ledger* l, uint32_t block, uint32_t size) {
    l->sizes[block] = size;
    account(l, size, true);
}

void ledger_remove(class_ledger* l, uint32_t block) {
    // The block must have been added before, or the unsigned totals would wrap.
    account(l, l->sizes[block], false);
}
