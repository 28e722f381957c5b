/* Pooled slot allocator: the two public entry points.
 *
 * Requests of 1 to 524288 bytes are served from five size classes of
 * equally sized slots; larger ones go to the process heap. Blocks carry no
 * header: a map of one status byte per slot says where each block ends.
 *
 * Limits a caller must know:
 * - Single-threaded: no call may run concurrently with another.
 * - Alignment: a block of 1 to 4 bytes is 4-byte aligned and one of 5 to
 *   256 bytes 8-byte aligned (malloc gives 16 on 64-bit systems); larger
 *   blocks are as aligned as the process heap and the chunk layout allow,
 *   which is at least 8 bytes.
 * - Sizes are 32-bit. A size_t above 4294967295 passed here is truncated by
 *   the caller's own conversion, and zb_alloc cannot tell; build callers
 *   with -Wconversion (gcc, clang) to see every such conversion. */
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
