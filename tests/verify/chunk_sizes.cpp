// Prints the heap bytes of one chunk of each class, one per line: what the
// memcheck check expects to find still allocated at exit.
#include <cstdio>

#include "allocator/testing.h"

int main() {
    for (const zb::pool_geometry& g : zb::default_config::CLASSES)
        std::printf("%u\n", g.chunk_bytes);
    return 0;
}
