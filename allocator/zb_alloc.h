/* Pooled slot allocator: the two public entry points.
 *
 * Requests of 1 to 524288 bytes are served from five size classes of
 * equally sized slots; larger ones go to the process heap. Single-threaded:
 * no call may run concurrently with another. */
#ifndef ZB_ALLOC_H
#define ZB_ALLOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns at least `size` bytes of uninitialised memory, or null for a size
 * of 0 and when no memory can be obtained. */
void* zb_alloc(uint32_t size);

/* Gives back a block that zb_alloc returned. Null does nothing. An address
 * inside the allocator's slots at which no live block starts is ignored. */
void zb_free(void* block);

#ifdef __cplusplus
}
#endif

#endif
