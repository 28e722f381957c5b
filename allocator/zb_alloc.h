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

/* Gives back a block that zb_alloc returned. Null does nothing.
 *
 * Bad addresses, what is caught and what is not:
 * - An address inside a live chunk (its header, its status map or its
 *   slots) at which no live block starts is ignored: a block given back
 *   twice while its chunk lives, an address past a block's first slot or
 *   off a slot boundary.
 * - A block given back twice after its chunk went back to the process heap
 *   (an emptied chunk of the classes of 257 bytes and up, not the last of
 *   its class) is not recognised: the allocator has forgotten the chunk, so
 *   the address goes to the process heap's free, like any address no chunk
 *   holds. Whether that is harmless is the heap's affair: the Linux heap of
 *   this project ignores an address where none of its blocks starts;
 *   HeapFree is not made for it. If the heap has since handed the same
 *   memory out again as a new chunk, the address is indistinguishable from
 *   a live one and may release another caller's block.
 * - Any other address (never returned by zb_alloc) reaches the heap's free
 *   and is undefined, as with free. */
void zb_free(void* block);

#ifdef __cplusplus
}
#endif

#endif
