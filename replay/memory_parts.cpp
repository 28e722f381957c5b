/*
 * Divides a memory sample's bytes in two ways that cover the same fields: rows for a breakdown,
 * and groups that a chart stacks. The rows are data, read through member pointers by part_total,
 * while groups_of adds the fields up by hand. A field added to one division must go into the other
 * too, or their totals no longer agree.
 */
#include "replay/memory_parts.h"

#include <cinttypes>
#include <cstdio>

namespace {

const part_row PART_ROWS[] = {
    {"requested", "requested", &class_sample::requested, &memory_sample::large_requested},
    {"rounding", "rounding", &class_sample::rounding, nullptr},
    {"free slots", "free_slots", &class_sample::free_slots, nullptr},
    {"chunk headers", "headers", &class_sample::headers, nullptr},
    {"free-slot bits", "free_bits", &class_sample::free_bits, nullptr},
    {"status maps", "maps", &class_sample::maps, nullptr},
    {"ring entries", "entries", &class_sample::entries, nullptr},
    {"heap rounding", "heap_rounding", &class_sample::heap_rounding,
     &memory_sample::large_rounding},
    {"ownership index", "index", nullptr, &memory_sample::index_bytes},
    {"heap keeps free", "heap_free", nullptr, &memory_sample::heap_free_bytes},
    {"heap's own records", "heap_own", nullptr, &memory_sample::heap_own_bytes},
};

// Not const, because group_series_list writes the empty label, and it does so by position:
// pool_large has to stay at index 1.
group_series GROUP_SERIES[] = {
    {"pool_requested", &pool_groups::requested, "zb_alloc: requested, in the classes"},
    {"pool_large", &pool_groups::large, ""},
    {"pool_rounding", &pool_groups::rounding, "zb_alloc: slot rounding"},
    {"pool_free_slots", &pool_groups::free_slots, "zb_alloc: free slots in held chunks"},
    {"pool_bookkeeping", &pool_groups::bookkeeping,
     "zb_alloc: bookkeeping (headers, free-slot bits, maps, ring, index, heap records)"},
    {"pool_heap", &pool_groups::heap, "zb_alloc: process heap's rounding and free memory it keeps"},
};

}  // namespace

std::span<const part_row> part_rows() {
    return PART_ROWS;
}

// A null member pointer leaves out that half of the sum. With 100 and 50 requested bytes in two
// classes and 30 in large blocks, the first row gives 30 + 100 + 50 = 180.
uint64_t part_total(const part_row& row, const memory_sample& s) {
    uint64_t total = row.beyond != nullptr ? s.*row.beyond : 0;
    if (row.field != nullptr)
        for (const class_sample& c : s.classes)
            total += c.*row.field;
    return total;
}

pool_groups groups_of(const memory_sample& s) {
    pool_groups g{};
    for (const class_sample& c : s.classes) {
        g.requested += c.requested;
        g.rounding += c.rounding;
        g.free_slots += c.free_slots;
        g.bookkeeping += c.headers + c.free_bits + c.maps + c.entries;
        // The heap's rounding of chunks counts as heap, not as slot rounding, and joins the large
        // blocks' rounding below.
        g.heap += c.heap_rounding;
    }
    g.bookkeeping += s.index_bytes + s.heap_own_bytes;
    g.large = s.large_requested;
    g.heap += s.large_rounding + s.heap_free_bytes;
    return g;
}

std::span<const group_series> group_series_list() {
    // The large blocks' label names the largest class, from the pool itself.
    std::snprintf(GROUP_SERIES[1].label, sizeof GROUP_SERIES[1].label,
                  "zb_alloc: requested, above %" PRIu32 " B (process heap)",
                  pool_probe_largest_class());
    return GROUP_SERIES;
}

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}
