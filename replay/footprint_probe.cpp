/*
 * Gathers one memory sample of the pool from the allocator's counters per class and the process
 * heap's usage. The caller's requested, large_requested and large_rounding must be set beforehand,
 * since the sample derives rounding, unaccounted and pool_held from them. The other functions give
 * callers class and granule facts as plain integers.
 */
#include "replay/footprint_probe.h"

#include "allocator/testing.h"
#include "platform/heap.h"

namespace {

using zb::default_config;

static_assert(zb::CLASS_COUNT<default_config> == FOOTPRINT_CLASSES,
              "the replay's samples have a row per class");

// `granule` must not be 0. 100 bytes at a granule of 16 give 115 / 16 * 16 = 112.
uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

}  // namespace

void pool_probe_sample(memory_sample* s) {
    const zb::heap_usage heap = zb::platform_heap_usage();
    const uint64_t granule = heap.known && heap.granule != 0 ? heap.granule : 1;
    uint64_t chunk_blocks = 0;  // as the heap holds them
    uint64_t held = 0;
    for (int row = 0; row < FOOTPRINT_CLASSES; ++row) {
        const zb::class_footprint f = zb::class_footprint_of<default_config>(row);
        class_sample& c = s->classes[row];
        // Rounded per chunk, then multiplied, as each chunk is a heap block of its own: 3 chunks
        // of 100 bytes at granule 16 take 336, not the 304 of their sum rounded.
        const uint64_t blocks =
            f.chunks * round_up(default_config::CLASSES[row].chunk_bytes, granule);
        c.chunks = f.chunks;
        // A ledger that overstated the requested bytes would show here as a
        // rounding near 2^64, not hide in a smaller one.
        c.rounding = f.taken_bytes - c.requested;
        c.free_slots = f.free_bytes;
        c.headers = f.header_bytes;
        c.free_bits = f.bits_bytes;
        c.maps = f.map_bytes;
        c.entries = f.entry_bytes;
        c.heap_rounding = blocks - f.chunk_bytes;
        chunk_blocks += blocks;
        held += blocks + f.entry_bytes;
    }
    s->index_bytes = zb::index_footprint_of<default_config>().bytes;
    s->heap_free_bytes = heap.free_bytes;
    s->heap_own_bytes = heap.own_bytes;
    const uint64_t large_blocks = s->large_requested + s->large_rounding;
    // Signed, so that a heap holding less than the parts claim shows as a negative number.
    s->unaccounted = heap.known ? static_cast<int64_t>(heap.block_bytes) -
                                      static_cast<int64_t>(chunk_blocks + large_blocks)
                                : 0;
    // `held` already contains each chunk's heap rounding, so heap_rounding is not added again.
    s->pool_held = held + large_blocks + s->index_bytes + s->heap_free_bytes + s->heap_own_bytes;
}

int pool_probe_class_of(uint32_t size) {
    return zb::class_of<default_config>(size);
}

void pool_probe_class_bounds(int row, uint32_t* min_size, uint32_t* max_size) {
    *min_size = default_config::CLASSES[row].min_size;
    *max_size = default_config::CLASSES[row].max_size;
}

uint32_t pool_probe_heap_granule() {
    const zb::heap_usage heap = zb::platform_heap_usage();
    return heap.known && heap.granule != 0 ? heap.granule : 1;
}
