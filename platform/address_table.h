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
    unsigned bits;  // 1 << bits slots once made
    size_t count;
};

inline constexpr size_t TABLE_NOT_FOUND = SIZE_MAX;

template <typename traits>
size_t table_home(const address_table<traits>& t, uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - t.bits));
}

template <typename traits>
size_t table_mask(const address_table<traits>& t) {
    return (size_t{1} << t.bits) - 1;
}

// Needs: `slots` a power of two of at least 2. False when the system
// refuses the pages.
template <typename traits>
bool table_make(address_table<traits>* t, size_t slots) {
    unsigned bits = 0;
    while ((size_t{1} << bits) < slots)
        ++bits;
    if (slots > SIZE_MAX / sizeof(typename traits::entry)) return false;
    auto* memory = platform_pages_alloc(slots * sizeof(typename traits::entry));
    *t = address_table<traits>{static_cast<typename traits::entry*>(memory), bits, 0};
    return memory != nullptr;
}

// Gives the slots back; the table may be made again.
template <typename traits>
void table_free(address_table<traits>* t) {
    if (t->slots != nullptr) {
        platform_pages_free(t->slots, (size_t{1} << t->bits) * sizeof(typename traits::entry));
    }
    *t = address_table<traits>{};
}

// The slot of the entry of `key`, or TABLE_NOT_FOUND. Needs: a made table.
template <typename traits>
size_t table_find(const address_table<traits>& t, uint64_t key) {
    for (size_t i = table_home(t, key); !traits::empty(t.slots[i]); i = (i + 1) & table_mask(t)) {
        if (traits::key(t.slots[i]) == key) return i;
    }
    return TABLE_NOT_FOUND;
}

// Needs: room for it (table_reserve) and no entry of the same key.
template <typename traits>
void table_place(address_table<traits>* t, const typename traits::entry& e) {
    size_t i = table_home(*t, traits::key(e));
    while (!traits::empty(t->slots[i]))
        i = (i + 1) & table_mask(*t);
    t->slots[i] = e;
    ++t->count;
}

// Room for one more entry in a made table, which doubles when it must.
// False when the system refuses the pages; the table is unchanged.
template <typename traits>
bool table_reserve(address_table<traits>* t) {
    const size_t slots = size_t{1} << t->bits;
    if ((t->count + 1) * 2 <= slots) return true;
    address_table<traits> grown{};
    if (slots > SIZE_MAX / 2 || !table_make(&grown, 2 * slots)) return false;
    for (size_t i = 0; i < slots; ++i) {
        if (!traits::empty(t->slots[i])) table_place(&grown, t->slots[i]);
    }
    table_free(t);
    *t = grown;
    return true;
}

// Needs: no entry of the same key. False when the table must grow and the
// system refuses the pages.
template <typename traits>
bool table_insert(address_table<traits>* t, const typename traits::entry& e) {
    if (!table_reserve(t)) return false;
    table_place(t, e);
    return true;
}

// Empties slot `hole` and moves later entries of the same probe run back
// into the gap, so that every entry stays reachable from its home.
template <typename traits>
void table_erase(address_table<traits>* t, size_t hole) {
    const size_t mask = table_mask(*t);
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

}  // namespace zb
