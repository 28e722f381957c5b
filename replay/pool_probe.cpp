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
    for (int row = 0; row < zb::ROWS_OF<default_config>; ++row) {
        const zb::zb_pool& pool = zb::pool_table<default_config>[row];
        for (const zb::zb_chunk* c = pool.current; c != nullptr; c = zb::ring_after(pool, c))
            bytes += default_config::CLASSES[row].chunk_bytes;
    }
    return bytes;
}

uint32_t pool_probe_largest_class() {
    return default_config::CLASSES[zb::ROWS_OF<default_config> - 1].max_size;
}
