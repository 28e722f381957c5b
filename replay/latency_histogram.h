// Durations in counter ticks, kept in buckets of a fixed size whatever the
// count: exact below LATENCY_SUB ticks, above it 1/LATENCY_SUB of an octave
// wide, so a percentile read from a bucket's top is at most 1/LATENCY_SUB
// (6.25 %) above the true value.
#pragma once

#include <bit>
#include <cstdint>

inline constexpr int LATENCY_SUB_BITS = 4;
inline constexpr uint64_t LATENCY_SUB = uint64_t{1} << LATENCY_SUB_BITS;
inline constexpr int LATENCY_BUCKETS =
    static_cast<int>(LATENCY_SUB + (64 - LATENCY_SUB_BITS) * LATENCY_SUB);

struct latency_histogram {
    uint64_t counts[LATENCY_BUCKETS];
    uint64_t total;
    uint64_t max;  // the largest duration recorded, exact
};

inline int latency_bucket(uint64_t ticks) {
    if (ticks < LATENCY_SUB) return static_cast<int>(ticks);
    const int octave = 63 - std::countl_zero(ticks);  // LATENCY_SUB_BITS or more
    const uint64_t sub = (ticks >> (octave - LATENCY_SUB_BITS)) - LATENCY_SUB;
    return static_cast<int>(LATENCY_SUB +
                            static_cast<uint64_t>(octave - LATENCY_SUB_BITS) * LATENCY_SUB + sub);
}

// The smallest and the largest duration bucket `b` holds.
inline uint64_t latency_bucket_low(int b) {
    const auto index = static_cast<uint64_t>(b);
    if (index < LATENCY_SUB) return index;
    const uint64_t octave = (index - LATENCY_SUB) / LATENCY_SUB + LATENCY_SUB_BITS;
    const uint64_t sub = (index - LATENCY_SUB) % LATENCY_SUB;
    return (LATENCY_SUB + sub) << (octave - LATENCY_SUB_BITS);
}

inline uint64_t latency_bucket_high(int b) {
    if (b < static_cast<int>(LATENCY_SUB)) return static_cast<uint64_t>(b);
    if (b == LATENCY_BUCKETS - 1) return UINT64_MAX;
    return latency_bucket_low(b + 1) - 1;
}

inline void latency_record(latency_histogram* h, uint64_t ticks) {
    ++h->counts[latency_bucket(ticks)];
    ++h->total;
    if (ticks > h->max) h->max = ticks;
}

// The duration at or below which a share `q` (0 to 1) of those recorded
// lie, by nearest rank: the top of the bucket holding the ceil(q * total)-th,
// never above the largest recorded. 0 when none was recorded.
inline uint64_t latency_percentile(const latency_histogram& h, double q) {
    if (h.total == 0) return 0;
    auto rank = static_cast<uint64_t>(q * static_cast<double>(h.total));
    if (static_cast<double>(rank) < q * static_cast<double>(h.total)) ++rank;
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (int b = 0; b < LATENCY_BUCKETS; ++b) {
        seen += h.counts[b];
        if (seen >= rank) {
            const uint64_t high = latency_bucket_high(b);
            return high < h.max ? high : h.max;
        }
    }
    return h.max;
}
