// Values kept in buckets of a fixed number whatever the count: exact below
// 2 * 2^SUB_BITS, above that each power of two cut into 2^SUB_BITS buckets,
// so a bucket's top lies at most 1/2^SUB_BITS above its bottom. Percentiles
// are by nearest rank. The replay's latencies and the trace shape's
// lifetimes both keep theirs here, each at its own precision.
#pragma once

#include <bit>
#include <cstdint>

namespace zb {

template <int SUB_BITS>
struct log_histogram {
    static_assert(SUB_BITS >= 1 && SUB_BITS < 32, "a bucket index fits an int");
    static constexpr uint64_t SUB = uint64_t{1} << SUB_BITS;
    static constexpr int BUCKETS = static_cast<int>((65 - SUB_BITS) * SUB);

    uint64_t counts[BUCKETS];
    uint64_t total;
    uint64_t max;  // the largest value recorded, exact
};

template <int SUB_BITS>
int histogram_bucket(uint64_t value) {
    constexpr uint64_t SUB = log_histogram<SUB_BITS>::SUB;
    if (value < SUB) return static_cast<int>(value);
    const int shift = 63 - std::countl_zero(value) - SUB_BITS;
    return static_cast<int>((static_cast<uint64_t>(shift) << SUB_BITS) + (value >> shift));
}

// The smallest and the largest value bucket `b` holds.
template <int SUB_BITS>
uint64_t histogram_bucket_low(int b) {
    constexpr uint64_t SUB = log_histogram<SUB_BITS>::SUB;
    const auto index = static_cast<uint64_t>(b);
    if (index < 2 * SUB) return index;
    const uint64_t shift = (index >> SUB_BITS) - 1;
    return ((index & (SUB - 1)) | SUB) << shift;
}

template <int SUB_BITS>
uint64_t histogram_bucket_high(int b) {
    if (b < static_cast<int>(2 * log_histogram<SUB_BITS>::SUB)) return static_cast<uint64_t>(b);
    const uint64_t width = uint64_t{1} << ((static_cast<uint64_t>(b) >> SUB_BITS) - 1);
    return histogram_bucket_low<SUB_BITS>(b) + (width - 1);
}

template <int SUB_BITS>
void histogram_add(log_histogram<SUB_BITS>* h, uint64_t value) {
    ++h->counts[histogram_bucket<SUB_BITS>(value)];
    ++h->total;
    if (value > h->max) h->max = value;
}

// The nearest-rank percentile `per_mille` / 10 (500 for p50, 999 for
// p99.9): the top of the bucket holding the ceil(total * per_mille / 1000)th
// smallest value, never above the largest recorded; 0 when empty.
template <int SUB_BITS>
uint64_t histogram_percentile(const log_histogram<SUB_BITS>& h, unsigned per_mille) {
    if (h.total == 0) return 0;
    // ceil(total * per_mille / 1000) without the product's overflow.
    const uint64_t whole = h.total / 1000 * per_mille;
    const uint64_t part = (h.total % 1000 * per_mille + 999) / 1000;
    const uint64_t rank = whole + part == 0 ? 1 : whole + part;
    uint64_t seen = 0;
    for (int b = 0; b < log_histogram<SUB_BITS>::BUCKETS; ++b) {
        seen += h.counts[b];
        if (seen >= rank) {
            const uint64_t high = histogram_bucket_high<SUB_BITS>(b);
            return high < h.max ? high : h.max;
        }
    }
    return h.max;
}

}  // namespace zb
