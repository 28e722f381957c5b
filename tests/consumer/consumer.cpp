#include <cstring>

#include <zolbin/zb_alloc.h>

// One block of every size class and one past them, written and given back.
int main() {
    const uint32_t sizes[] = {4, 200, 300, 5000, 100000, 600000};
    void* blocks[6];
    for (int i = 0; i < 6; ++i) {
        blocks[i] = zb_alloc(sizes[i]);
        if (blocks[i] == nullptr) return 1;
        std::memset(blocks[i], 0xA5, sizes[i]);
    }
    for (void* block : blocks)
        zb_free(block);
    return zb_alloc(0) == nullptr ? 0 : 2;
}
