#include "replay/pool_probe.h"

#include "allocator/testing.h"

namespace {

using zb::default_config;

}  // namespace

const char* pool_probe_check() {
    return zb::pool_table_check<default_config>();
}

uint64_t pool_probe_chunk_bytes() {
    uint64_t bytes = 0;
    for (int row = 0; row < zb::CLASS_COUNT<default_config>; ++row) {
        const zb::zb_pool& pool = zb::pool_table<default_config>[row];
        for (const zb::zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c))
            bytes += default_config::CLASSES[row].chunk_bytes;
    }
    return bytes;
}

uint32_t pool_probe_largest_class() {
    return default_config::CLASSES[zb::CLASS_COUNT<default_config> - 1].max_size;
}

int pool_probe_usage(pool_class_usage* out) {
    constexpr int ROWS = zb::CLASS_COUNT<default_config>;
    static_assert(ROWS <= POOL_PROBE_CLASSES_MAX, "every class fits the probe's table");
    for (int row = 0; row < ROWS; ++row) {
        const zb::pool_geometry& g = default_config::CLASSES[row];
        const zb::zb_pool& pool = zb::pool_table<default_config>[row];
        uint64_t used = 0;
        for (const zb::zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c))
            used += g.area_bytes - c->free_bytes;
        out[row] = pool_class_usage{g.max_size, static_cast<uint32_t>(g.slot_size), used};
    }
    return ROWS;
}
