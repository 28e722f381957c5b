// Leaks one block of the process heap on purpose, for memcheck to find: the
// heap's span descriptors must not make a block that nobody points to look
// reachable.
#include <cstdio>

#include "platform/heap.h"

int main() {
    void* volatile block = zb::platform_heap_alloc(600000);
    std::printf("%s\n", block != nullptr ? "leaked" : "no block");
    block = nullptr;
    return 0;
}
