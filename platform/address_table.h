// A set of entries keyed by a nonzero address, for the code that must not
// take its bookkeeping from malloc: open addressing with linear probing, at
// most half full so that a lookup ends after a probe or two, and
// backward-shift deletion so that no tombstones build up. The slots are
// pages from platform_pages_alloc. Not a seam: the same code on every
// platform.
//
// `traits` gives the entry type (`entry`: all zero bytes, as fresh pages
// hold, and its value-initialised form are an empty slot), `empty(e)` and
// `key(e)` (the address of a non-empty entry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pages.h"

namespace zb {

template <typename traits>
struct address_table {
    typename traits::entry* slots;
    unsigned bits;  // 1 << bits slots once there are any
    size_t count;
};

template <typename traits>
size_t table_home(const address_table<traits>& t, uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - t.bits));
}

template <typename traits>
size_t table_mask(const address_table<traits>& t) {
    return (size_t{1} << t.bits) - 1;
}

// The slot holding the entry of `key`, or null.
template <typename traits>
typename traits::entry* table_find(const address_table<traits>& t, uint64_t key) {
    if (t.slots == nullptr) return nullptr;
    for (size_t i = table_home(t, key); !traits::empty(t.slots[i]); i = (i + 1) & table_mask(t)) {
        if (traits::key(t.slots[i]) == key) return &t.slots[i];
    }
    return nullptr;
}

// Needs: room for it (table_reserve) and no entry of the same key.
template <typename traits>
void table_insert(address_table<traits>* t, const typename traits::entry& e) {
    size_t i = table_home(*t, traits::key(e));
    while (!traits::empty(t->slots[i]))
        i = (i + 1) & table_mask(*t);
    t->slots[i] = e;
    ++t->count;
}

// Room for one more entry: the table doubles, starting at 1 << min_bits
// slots. False when the system refuses the pages; the table is unchanged.
template <typename traits>
bool table_reserve(address_table<traits>* t, unsigned min_bits) {
    using entry = typename traits::entry;
    const size_t capacity = t->slots == nullptr ? 0 : size_t{1} << t->bits;
    if ((t->count + 1) * 2 <= capacity) return true;
    const unsigned bits = t->slots == nullptr ? min_bits : t->bits + 1;
    if (bits >= sizeof(size_t) * 8 - 1 || (size_t{1} << bits) > SIZE_MAX / sizeof(entry)) {
        return false;
    }
    auto* slots = static_cast<entry*>(platform_pages_alloc(sizeof(entry) << bits));
    if (slots == nullptr) return false;
    address_table<traits> grown{slots, bits, 0};
    for (size_t i = 0; i < capacity; ++i) {
        if (!traits::empty(t->slots[i])) table_insert(&grown, t->slots[i]);
    }
    if (t->slots != nullptr) platform_pages_free(t->slots, capacity * sizeof(entry));
    *t = grown;
    return true;
}

// Empties `slot` and moves later entries of the same probe run back into
// the gap, so that every entry stays reachable from its home.
template <typename traits>
void table_erase(address_table<traits>* t, typename traits::entry* slot) {
    const size_t mask = table_mask(*t);
    auto hole = static_cast<size_t>(slot - t->slots);
    for (size_t i = (hole + 1) & mask; !traits::empty(t->slots[i]); i = (i + 1) & mask) {
        const size_t home = table_home(*t, traits::key(t->slots[i]));
        // Moves unless its home lies in the cyclic range (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            t->slots[hole] = t->slots[i];
            hole = i;
        }
    }
    t->slots[hole] = typename traits::entry{};
    --t->count;
}

// Gives the slots back; the table is empty and may be used again.
template <typename traits>
void table_release(address_table<traits>* t) {
    if (t->slots != nullptr) {
        platform_pages_free(t->slots, (size_t{1} << t->bits) * sizeof(typename traits::entry));
    }
    *t = address_table<traits>{};
}

}  // namespace zb
