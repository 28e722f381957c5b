#include <cstdio>

#include "bench/run.h"
#include "platform/console.h"

// Takes no arguments and reads none. A report written whole ends with 0
// after the key press. A report that could not be written (standard output
// full or closed) is said on standard error and ends with 1 at once: its
// prompt was never seen, so no key is awaited.
int main() {
    zb::platform_console_open();
    if (!bench_run(stdout)) {
        std::fputs("zolbin_bench: the report could not be written to standard output\n", stderr);
        return 1;
    }
    zb::platform_console_wait_key();
    return 0;
}
