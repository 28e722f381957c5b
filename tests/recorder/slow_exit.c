/* Preloaded behind the recorder: a library whose destructor, run after the
 * recorder's, takes a while, as some do, so that a program's threads go on
 * forking while it exits. */
#define _GNU_SOURCE
#include <unistd.h>

__attribute__((destructor)) static void slow_exit(void) {
    usleep(20000);
}
