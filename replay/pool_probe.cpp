/*
 * Answers the replay's questions about the pool by reading the allocator's class table and
 * footprints for default_config, along with the process heap's usage. It keeps no state, so each
 * call reads the figures afresh. The chunk figures come from class_footprint_of, and the heap's
 * granule turns them into what the heap really takes.
 */
#include "replay/pool_probe.h"

#include "allocator/testing.h"
#include "platform/heap.h"

namespace {

using zb::default_config;

// Any granule but 0 will do, power of two or not: 100 bytes at granule 16 give 115 / 16 * 16 =
// 112.
uint64_t round_up(uint64_t bytes, uint64_t granule) {
    return (bytes + granule - 1) / granule * granule;
}

}  // namespace

pool_class_info pool_probe_class(int row) {
    const zb::pool_geometry& g = default_config::CLASSES[row];
    return pool_class_info{g.min_size, g.max_size, static_cast<uint32_t>(g.slot_size)};
}

int pool_probe_class_of(uint32_t size) {
    return zb::class_of<default_config>(size);
}

uint32_t pool_probe_largest_class() {
    return default_config::CLASSES[POOL_CLASSES - 1].max_size;
}

const char* pool_probe_check() {
    return zb::pool_table_check<default_config>();
}

uint64_t pool_probe_chunk_bytes() {
    uint64_t bytes = 0;
    for (int row = 0; row < POOL_CLASSES; ++row)
        bytes += zb::class_footprint_of<default_config>(row).chunk_bytes;
    return bytes;
}

void pool_probe_parts(pool_parts* out) {
    const zb::heap_usage heap = zb::platform_heap_usage();
    // A granule of 1 leaves sizes unrounded and keeps round_up from dividing by 0.
    const uint64_t granule = heap.known && heap.granule != 0 ? heap.granule : 1;
    for (int row = 0; row < POOL_CLASSES; ++row) {
        const zb::class_footprint f = zb::class_footprint_of<default_config>(row);
        // Rounds each chunk before multiplying: 3 chunks of 100 bytes at granule 16 take 336, not
        // the 304 of a rounded total.
        out->classes[row] =
            pool_class_parts{f.chunks,
                             f.chunk_bytes,
                             f.chunks * round_up(default_config::CLASSES[row].chunk_bytes, granule),
                             f.taken_bytes,
                             f.free_bytes,
                             f.header_bytes,
                             f.bits_bytes,
                             f.map_bytes,
                             f.entry_bytes};
    }
    out->index_bytes = zb::index_footprint_of<default_config>().bytes;
    out->heap_known = heap.known;
    out->heap_block_bytes = heap.block_bytes;
    out->heap_free_bytes = heap.free_bytes;
    out->heap_own_bytes = heap.own_bytes;
}

uint32_t pool_probe_heap_granule() {
    const zb::heap_usage heap = zb::platform_heap_usage();
    return heap.known && heap.granule != 0 ? heap.granule : 1;
}
