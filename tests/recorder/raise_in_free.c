/* Preloaded behind the recorder: free raises SIGALRM when the block starts
 * with HOSTILE_RAISE, so that the program's handler runs inside the
 * recorder's free, with its lock held, every time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

#include "tests/recorder/hostile.h"

static void (*next_free)(void*);

__attribute__((constructor)) static void find_next(void) {
    void* found = dlsym(RTLD_NEXT, "free");
    memcpy(&next_free, &found, sizeof next_free);
}

void free(void* p) {
    if (next_free == NULL) find_next();
    if (p != NULL && memcmp(p, HOSTILE_RAISE, sizeof HOSTILE_RAISE) == 0) {
        memset(p, 0, sizeof HOSTILE_RAISE);
        raise(SIGALRM);
    }
    next_free(p);
}
