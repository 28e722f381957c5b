#include "bench/run.h"
#include "platform/console.h"

// Takes no arguments and reads none; always ends with 0 after the key press.
int main() {
    platform_console_open();
    bench_run();
    platform_console_wait_key();
    return 0;
}
