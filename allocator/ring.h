// A class's ring, kept twice: the chunks' own links (next, prev) and the
// class's dense ring entries (pool.h), which a walk reads instead of the
// chunks' headers. This file is the only writer of both, so they change
// together: linking a chunk after another, unlinking one, mirroring a
// chunk's free slots and run bound into its entry, and bringing current's
// entry up to date before a walk. The checker (check.h) holds them to each
// other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "allocator/pool.h"
#include "platform/pages.h"

namespace zb {

// Room for one more entry: the array doubles into new pages when full.
// False when the system has no pages for it. Asked before a chunk is made,
// so that a chunk is never made that the ring could not take.
inline bool ring_reserve(zb_pool& pool) {
    if ((size_t{pool.entry_count} + 1) * sizeof(ring_entry) <= pool.entry_bytes) return true;
    const size_t bytes = pool.entry_bytes == 0 ? ENTRY_FIRST_BYTES : 2 * pool.entry_bytes;
    auto* grown = static_cast<ring_entry*>(platform_pages_alloc(bytes));
    if (grown == nullptr) return false;
    if (pool.entries != nullptr) {
        std::memcpy(grown, pool.entries, pool.entry_count * sizeof(ring_entry));
        platform_pages_free(pool.entries, pool.entry_bytes);
    }
    pool.entries = grown;
    pool.entry_bytes = bytes;
    return true;
}

// Links `chunk`, new and not yet in any ring, after `prev` (null: the class's
// first chunk, which links to nothing), and gives it an entry that mirrors
// its header. Needs the room ring_reserve made.
inline void ring_link_after(zb_pool& pool, const pool_geometry& g, zb_chunk* chunk,
                            zb_chunk* prev) {
    const uint32_t r = pool.entry_count++;
    chunk->entry = r;
    ring_entry& entry = pool.entries[r];
    entry.chunk = chunk;
    entry.free_slots = static_cast<uint16_t>(chunk->free_bytes >> g.slot_shift);
    entry.run_bound = chunk->run_bound;
    if (prev == nullptr) {
        chunk->next = nullptr;
        chunk->prev = nullptr;
        entry.next = r;
    } else {
        // After a lone chunk this closes a ring of two.
        zb_chunk* next = prev->next != nullptr ? prev->next : prev;
        chunk->next = next;
        chunk->prev = prev;
        prev->next = chunk;
        next->prev = chunk;
        entry.next = pool.entries[prev->entry].next;
        pool.entries[prev->entry].next = r;
    }
}

// Drops entry r, already unlinked, keeping the entries dense: the last one
// moves into its place, and its chunk and the entry before it follow.
inline void ring_entry_remove(zb_pool& pool, uint32_t r) {
    const uint32_t last = --pool.entry_count;
    if (r == last) return;
    ring_entry& moved = pool.entries[r];
    moved = pool.entries[last];
    moved.chunk->entry = r;
    if (moved.next == last) {
        moved.next = r;  // alone
    } else {
        pool.entries[moved.chunk->prev->entry].next = r;
    }
}

// Takes `chunk`, one of a ring of two or more, out of the ring and drops
// its entry. The chunk's own next and prev are left as they were, so a
// caller can still step past it. Current is the caller's: it may still
// name the chunk.
inline void ring_unlink(zb_pool& pool, zb_chunk* chunk) {
    zb_chunk* prev = chunk->prev;
    zb_chunk* next = chunk->next;
    if (prev == next) {
        // A ring of two leaves a lone chunk, which links to nothing.
        prev->next = nullptr;
        prev->prev = nullptr;
    } else {
        prev->next = next;
        next->prev = prev;
    }
    pool.entries[prev->entry].next = pool.entries[chunk->entry].next;
    ring_entry_remove(pool, chunk->entry);
}

// A chunk's entry takes the header's free bytes and run bound: after a
// release in a chunk that is not current, and for current when a walk
// starts (the hot paths change only current's header).
template <class C, int CLASS>
[[gnu::always_inline]] inline void ring_mirror(const zb_chunk* c) {
    ring_entry& r = pool_table<C>[CLASS].entries[c->entry];
    r.free_slots = static_cast<uint16_t>(c->free_bytes >> C::CLASSES[CLASS].slot_shift);
    r.run_bound = c->run_bound;
}

// Current's entry brought up to date, as a walk starts: until then the
// entry may be stale, and the walk judges every chunk by its entry.
template <class C, int CLASS>
[[gnu::always_inline]] inline void ring_refresh_current() {
    ring_mirror<C, CLASS>(pool_table<C>[CLASS].current);
}

// A search lowered c's run bound and nothing else: only the bound follows.
inline void ring_mirror_bound(zb_pool& pool, const zb_chunk* c) {
    pool.entries[c->entry].run_bound = c->run_bound;
}

// Entry r, as a walk reads it.
inline const ring_entry& ring_at(const zb_pool& pool, uint32_t r) {
    return pool.entries[r];
}

// The entry after r in ring order: its own when r is alone.
inline uint32_t ring_next(const zb_pool& pool, uint32_t r) {
    return pool.entries[r].next;
}

// Forgets every entry, the chunks having gone back (the test-only reset);
// the array is kept for the next ring.
inline void ring_clear(zb_pool& pool) {
    pool.entry_count = 0;
}

}  // namespace zb
