/*
 * Allocates, writes and frees one block from C.
 */
#include <string.h>

#include <zolbin/zb_alloc.h>

int main(void) {
    char* block = zb_alloc(300);
    if (block == NULL) return 1;
    /* Six letters and the terminating zero. */
    memcpy(block, "zolbin", 7);
    zb_free(block);
    return 0;
}
