// The two sides with every request timed on its own, for the latency pass
// (replay/latency.h): the counter is read right before and right after the
// side's call, and the difference goes to the request's histogram.
#pragma once

#include "platform/counter.h"
#include "replay/latency_state.h"
#include "replay/side.h"

// A reading taken on another CPU may be behind the first: such a request
// counts as taking no time rather than nearly 2^64 ticks.
inline uint64_t ticks_between(int64_t start, int64_t end) {
    return end > start ? static_cast<uint64_t>(end - start) : 0;
}

template <const side_ops& SIDE>
void* timed_allocate(uint8_t kind, uint32_t size, uint32_t alignment) {
    latency_pass_state* state = latency_state;
    if (state->untimed != 0) {
        --state->untimed;
        return SIDE.allocate(kind, size, alignment);
    }
    const int64_t start = zb::platform_fine_ticks();
    void* p = SIDE.allocate(kind, size, alignment);
    const int64_t end = zb::platform_fine_ticks();
    zb::histogram_add(&state->kinds[LAT_ALLOCATIONS], ticks_between(start, end));
    return p;
}

template <const side_ops& SIDE>
void* timed_reallocate(void* old, uint32_t old_size, uint32_t size) {
    const int64_t start = zb::platform_fine_ticks();
    void* p = SIDE.reallocate(old, old_size, size);
    const int64_t end = zb::platform_fine_ticks();
    zb::histogram_add(&latency_state->kinds[LAT_REALLOCATIONS], ticks_between(start, end));
    return p;
}

template <const side_ops& SIDE>
void timed_release(void* p) {
    const int64_t start = zb::platform_fine_ticks();
    SIDE.release(p);
    const int64_t end = zb::platform_fine_ticks();
    zb::histogram_add(&latency_state->kinds[LAT_RELEASES], ticks_between(start, end));
}

inline constexpr side_ops LATENCY_MALLOC_SIDE{SIDE_MALLOC,
                                              MALLOC_SIDE.name,
                                              timed_allocate<MALLOC_SIDE>,
                                              timed_reallocate<MALLOC_SIDE>,
                                              timed_release<MALLOC_SIDE>,
                                              MALLOC_SIDE.zero_as_one};
inline constexpr side_ops LATENCY_POOL_SIDE{SIDE_POOL,
                                            POOL_SIDE.name,
                                            timed_allocate<POOL_SIDE>,
                                            timed_reallocate<POOL_SIDE>,
                                            timed_release<POOL_SIDE>,
                                            POOL_SIDE.zero_as_one};
