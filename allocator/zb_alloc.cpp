/*
 * Forwards both C entry points to one configuration, so they share its pools.
 */
#include "allocator/zb_alloc.h"

#include "allocator/alloc.h"
#include "allocator/release.h"

void* zb_alloc(uint32_t size) {
    return zb::pool_alloc<zb::default_config>(size);
}

void zb_free(void* block) {
    zb::pool_free<zb::default_config>(block);
}
