/* Preloaded behind the recorder, so that the program's SIGALRM handler runs
 * at the recorder's worst moments, every time: free raises it when the
 * block starts with HOSTILE_RAISE (inside the recorder's free, its lock
 * held), and the first write of HOSTILE_RAISE_WRITE bytes or more (only the
 * recorder writes that much at once: a full buffer) raises it as the write
 * returns, before the recorder has seen what was written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "tests/recorder/hostile.h"

static void (*next_free)(void*);

static ssize_t (*next_write)(int, const void*, size_t);
static int raised_in_write = 0;

__attribute__((constructor)) static void find_next(void) {
    void* found = dlsym(RTLD_NEXT, "free");
    memcpy(&next_free, &found, sizeof next_free);
    found = dlsym(RTLD_NEXT, "write");
    memcpy(&next_write, &found, sizeof next_write);
}

void free(void* p) {
    if (next_free == NULL) find_next();
    if (p != NULL && memcmp(p, HOSTILE_RAISE, sizeof HOSTILE_RAISE) == 0) {
        memset(p, 0, sizeof HOSTILE_RAISE);
        raise(SIGALRM);
    }
    next_free(p);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (next_write == NULL) find_next();
    const ssize_t written = next_write(fd, data, size);
    if (size >= HOSTILE_RAISE_WRITE && !raised_in_write) {
        raised_in_write = 1;
        raise(SIGALRM);
    }
    return written;
}
