#include <algorithm>
#include <cstddef>
#include <vector>

#include "allocator/chunk_index.h"
#include "allocator/pool.h"

namespace {

// Longest ring any test or run can build; a longer walk means a cycle that
// does not pass through `current`.
constexpr int RING_LIMIT = 4096;

const char* chunk_check(const zb_pool* pool, const zb_chunk* c) {
    const auto slot_count = static_cast<uint32_t>(pool->slot_count);
    const auto* block = reinterpret_cast<const uint8_t*>(c);
    if (c->status != block + sizeof(zb_chunk)) return "status map does not follow the header";
    if (c->slots != c->status + slot_count) return "slot area does not follow the status map";

    uint32_t free_slots = 0;
    for (uint32_t i = 0; i < slot_count; ++i) {
        const uint8_t s = c->status[i];
        if (s != SLOT_FREE && s != SLOT_LAST && s != SLOT_MORE) return "unknown status byte";
        if (s == SLOT_FREE) ++free_slots;
    }
    if (c->status[slot_count - 1] == SLOT_MORE) return "a block runs past the end of the map";
    if (c->free_bytes != free_slots * static_cast<uint32_t>(pool->slot_size)) {
        return "free_bytes does not match the map";
    }

    // The bound may overstate the longest run, never understate it.
    const uint32_t longest_request = pool_longest_run(pool);
    uint32_t longest = 0;
    for (uint32_t i = 0; i < slot_count;) {
        if (c->status[i] != SLOT_FREE) {
            ++i;
            continue;
        }
        uint32_t run = 0;
        while (i + run < slot_count && c->status[i + run] == SLOT_FREE)
            ++run;
        const uint32_t counted = std::min(run, longest_request);
        if (c->group_bounds[i >> GROUP_SHIFT] < counted) return "group bound below a free run";
        longest = std::max(longest, counted);
        i += run;
    }
    if (c->run_bound > longest_request) return "run bound above the longest request";
    if (c->run_bound < longest) return "run bound below a free run";
    for (uint32_t g = 0; g << GROUP_SHIFT < slot_count; ++g) {
        if (c->group_bounds[g] > longest_request) return "group bound above the longest request";
    }

    // A chunk of pool_table is found through the index from every byte of
    // its block; any other chunk is not recorded.
    const int8_t row = row_of_pool(pool);
    if (row >= 0) {
        const auto begin = reinterpret_cast<uintptr_t>(c);
        const uint32_t bytes = chunk_bytes(pool);
        for (const uintptr_t a : {begin, begin + bytes / 2, begin + bytes - 1}) {
            const uintptr_t entry = chunk_index_find(a);
            if ((entry & ~INDEX_ROW_MASK) != begin) return "the index does not find the chunk";
            if ((entry & INDEX_ROW_MASK) != static_cast<uintptr_t>(row)) {
                return "the index names another row";
            }
        }
    }
    return nullptr;
}

}  // namespace

const char* pool_check(const zb_pool* pool) {
    const zb_chunk* first = pool->current;
    if (first == nullptr) return nullptr;  // a class before its first request

    const zb_chunk* c = first;
    int length = 0;
    do {
        if (const char* fault = chunk_check(pool, c)) return fault;
        if (c->next == c) return "a chunk links to itself";
        if (++length > RING_LIMIT) return "ring does not come back to current";
        c = c->next;
    } while (c != nullptr && c != first);

    // Either a lone chunk ending in null, or a ring that closed on current.
    if (c == nullptr && length != 1) return "ring of several chunks ends in null";
    return nullptr;
}

const char* pool_table_check() {
    struct span {
        uintptr_t begin;
        uintptr_t end;
    };
    std::vector<span> spans;

    for (const zb_pool& pool : pool_table) {
        if (const char* fault = pool_check(&pool)) return fault;
        const zb_chunk* c = pool.current;
        if (c == nullptr) continue;
        do {
            const auto begin = reinterpret_cast<uintptr_t>(c);
            spans.push_back({begin, begin + chunk_bytes(&pool)});
            c = c->next;
        } while (c != nullptr && c != pool.current);
    }

    // Every entry of the index belongs to a chunk of some ring: none is
    // left of a chunk that went back.
    size_t entries = 0;
    for (const span& s : spans)
        entries += chunk_index_span(reinterpret_cast<const zb_chunk*>(s.begin),
                                    static_cast<uint32_t>(s.end - s.begin));
    if (entries != chunk_index_entries()) return "the index records a chunk that is in no ring";

    std::sort(spans.begin(), spans.end(), [](span a, span b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) return "two chunks overlap";
    }
    return nullptr;
}
