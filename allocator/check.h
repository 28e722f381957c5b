// The invariant checker: every field the allocator keeps, read back and
// compared with what the maps and the links say. Returns null when sound,
// else a description of the first fault. Slow (it reads every status byte);
// for tests, the fuzzer and ZB_ASSERT_LEVEL 2.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "allocator/chunk_index.h"
#include "allocator/free_bitmap.h"
#include "allocator/pool.h"

namespace zb {

// Longest ring any test or run can build; a longer walk means a cycle that
// does not pass through `current`.
inline constexpr uint32_t CHECK_RING_LIMIT = 1 << 16;

// One chunk: the layout it was made with, every status byte known, no block
// running past the map or longer than the class's largest request (a class
// of one-slot blocks releases without looking for a block's end),
// free_bytes matching the map.
inline const char* chunk_check(const pool_geometry& g, const zb_chunk* c) {
    const auto slot_count = static_cast<uint32_t>(g.slot_count);
    const auto* block = reinterpret_cast<const uint8_t*>(c);
    if (c->status != block + sizeof(zb_chunk)) return "status map does not follow the header";
    if (c->slots != c->status + slot_count) return "slot area does not follow the status map";

    uint32_t free_slots = 0;
    uint32_t length = 0;  // slots of the block being read so far
    for (uint32_t i = 0; i < slot_count; ++i) {
        const uint8_t s = c->status[i];
        if (s != SLOT_FREE && s != SLOT_LAST && s != SLOT_MORE) return "unknown status byte";
        if (s == SLOT_FREE) ++free_slots;
        length = s == SLOT_FREE ? 0 : length + 1;
        if (length > g.longest_run) return "a block longer than the largest request";
        if (s == SLOT_LAST) length = 0;
    }
    if (c->status[slot_count - 1] == SLOT_MORE) return "a block runs past the end of the map";
    if (c->free_bytes != free_slots << g.slot_shift) return "free_bytes does not match the map";

    // The free-slot bits say what the map says, and "taken" past its end.
    for (uint32_t w = 0; w < free_bits_words(slot_count); ++w) {
        uint64_t free = 0;
        for (uint32_t k = 0; k < 64 && 64 * w + k < slot_count; ++k)
            free |= uint64_t{c->status[64 * w + k] == SLOT_FREE} << k;
        if (c->free_bits[w] != free) return "free bits differ from the map";
    }

    // The bounds may overstate a free run, never understate one: a group's
    // bound holds every run's count from its first slot in the group (the
    // run's start, or the group's first slot), the chunk's every run.
    uint32_t longest = 0;
    for (uint32_t i = 0; i < slot_count; ++i) {
        if (c->status[i] != SLOT_FREE) continue;
        const bool first_in_group = i == 0 || c->status[i - 1] != SLOT_FREE || i % GROUP_SLOTS == 0;
        if (!first_in_group) continue;
        uint32_t counted = 0;
        while (counted < g.longest_run && i + counted < slot_count &&
               c->status[i + counted] == SLOT_FREE)
            ++counted;
        if (c->group_bounds[i >> GROUP_SHIFT] < counted) return "group bound below a free run";
        longest = std::max(longest, counted);
    }
    if (c->run_bound > g.longest_run) return "run bound above the largest request";
    if (c->run_bound < longest) return "run bound below a free run";
    uint32_t lowered = 0;
    for (uint32_t group = 0; group << GROUP_SHIFT < slot_count; ++group) {
        if (c->group_bounds[group] > g.longest_run) return "group bound above the largest request";
        if (c->group_bounds[group] < g.longest_run) ++lowered;
    }
    if (c->lowered_groups != lowered) return "lowered groups miscounted";
    return nullptr;
}

// The index finds chunk c of `cls` from every part of its block, under its class.
template <class C>
const char* chunk_index_check(int cls, const zb_chunk* c) {
    const auto begin = reinterpret_cast<uintptr_t>(c);
    const uint32_t bytes = C::CLASSES[cls].chunk_bytes;
    for (const uintptr_t a : {begin, begin + bytes / 2, begin + bytes - 1}) {
        const uintptr_t tag = index_find<C>(a);
        if ((tag & ~INDEX_CLASS_MASK) != begin) return "the index does not find the chunk";
        if ((tag & INDEX_CLASS_MASK) != static_cast<uintptr_t>(cls)) {
            return "the index names another class";
        }
    }
    return nullptr;
}

// One chunk of `cls` of C: as chunk_check, and the index finds it.
template <class C>
const char* chunk_sound(int cls, const zb_chunk* c) {
    if (const char* fault = chunk_check(C::CLASSES[cls], c)) return fault;
    return chunk_index_check<C>(cls, c);
}

// A chunk's entry in the ring entries of `pool`: it names the chunk, links
// as the chunk does, and, but for current, holds its free slots and run
// bound.
inline const char* entry_check(const pool_geometry& g, const zb_pool& pool, const zb_chunk* c) {
    if (c->entry >= pool.entry_count) return "a chunk's entry is past the entries";
    const ring_entry& r = pool.entries[c->entry];
    if (r.chunk != c) return "a chunk's entry names another chunk";
    if (r.next != (c->next != nullptr ? c->next->entry : c->entry)) {
        return "an entry's next is not its chunk's next";
    }
    if (c == pool.current) return nullptr;
    if (r.free_slots != c->free_bytes >> g.slot_shift) {
        return "an entry's free slots differ from its chunk's";
    }
    if (r.run_bound != c->run_bound) return "an entry's run bound differs from its chunk's";
    return nullptr;
}

// One class of C: every chunk sound, the ring well formed (a lone chunk links
// to nothing, more close a ring through current, each chunk's prev the one
// whose next it is), and one entry per chunk.
template <class C>
const char* pool_check(int cls) {
    const pool_geometry& g = C::CLASSES[cls];
    const zb_pool& pool = pool_table<C>[cls];
    if (size_t{pool.entry_count} * sizeof(ring_entry) > pool.entry_bytes) {
        return "more entries than their array holds";
    }
    const zb_chunk* first = pool.current;
    if (first == nullptr) {  // a class before its first request
        return pool.entry_count == 0 ? nullptr : "entries of a class without chunks";
    }

    const zb_chunk* c = first;
    uint32_t length = 0;
    do {
        if (const char* fault = chunk_check(g, c)) return fault;
        if (const char* fault = chunk_index_check<C>(cls, c)) return fault;
        if (c->next == c) return "a chunk links to itself";
        if (c->next == nullptr && c->prev != nullptr) return "a lone chunk has a prev";
        if (c->next != nullptr && c->next->prev != c) return "a chunk's next does not link back";
        if (const char* fault = entry_check(g, pool, c)) return fault;
        if (++length > CHECK_RING_LIMIT) return "ring does not come back to current";
        c = c->next;
    } while (c != nullptr && c != first);

    if (c == nullptr && length != 1) return "ring of several chunks ends in null";
    // Each chunk's entry names it back, so the chunks have distinct entries.
    if (pool.entry_count != length) return "more entries than chunks";
    return nullptr;
}

// Every class of C, and no two chunks of any classes overlap.
template <class C>
const char* pool_table_check() {
    struct span {
        uintptr_t begin;
        uintptr_t end;
    };
    std::vector<span> spans;

    for (int cls = 0; cls < CLASS_COUNT<C>; ++cls) {
        if (const char* fault = pool_check<C>(cls)) return fault;
        const zb_pool& pool = pool_table<C>[cls];
        for (const zb_chunk* c = pool.current; c != nullptr; c = ring_after(pool, c)) {
            const auto begin = reinterpret_cast<uintptr_t>(c);
            spans.push_back({begin, begin + C::CLASSES[cls].chunk_bytes});
        }
    }

    // Every tag in the index belongs to a chunk of some ring: none is left
    // of a chunk that went back.
    size_t tags = 0;
    for (const span& s : spans)
        tags += index_span<C>(s.begin, static_cast<uint32_t>(s.end - s.begin));
    if (tags != chunk_index<C>::tags) return "the index records a chunk that is in no ring";

    std::sort(spans.begin(), spans.end(), [](span a, span b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) return "two chunks overlap";
    }
    return nullptr;
}

}  // namespace zb
