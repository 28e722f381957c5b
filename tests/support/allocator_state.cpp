#include "tests/support/allocator_state.h"

#include "tests/support/test_heap.h"

void allocator_reset() {
    zb::pool_reset_for_tests<zb::default_config>();
    zb::random_source = zb::RANDOM_START;
    test_heap_reset();
}

std::vector<zb_chunk*> ring_of(const zb_pool& pool) {
    std::vector<zb_chunk*> ring;
    zb_chunk* c = pool.current;
    while (c != nullptr && (ring.empty() || c != pool.current)) {
        ring.push_back(c);
        c = c->next;
    }
    return ring;
}

int draws_since(uint32_t before, int limit) {
    uint32_t state = before;
    for (int n = 0; n <= limit; ++n) {
        if (state == zb::random_source) return n;
        state = zb::random_step(state);
    }
    return -1;
}
