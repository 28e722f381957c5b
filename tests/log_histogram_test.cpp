// The log-bucket histogram at the two precisions the tools keep: the
// replay's latencies (1/16) and the trace shape's lifetimes (1/128). Its
// buckets tile the values without gaps at the stated precision, and its
// percentiles are by nearest rank on fixed inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/log_histogram.h"

namespace {

template <int SUB_BITS>
void expect_buckets_tile_the_values() {
    SCOPED_TRACE(SUB_BITS);
    using histogram = zb::log_histogram<SUB_BITS>;
    for (uint64_t v = 0; v < 2 * histogram::SUB; ++v) {
        EXPECT_EQ(zb::histogram_bucket<SUB_BITS>(v), static_cast<int>(v));
        EXPECT_EQ(zb::histogram_bucket_high<SUB_BITS>(zb::histogram_bucket<SUB_BITS>(v)), v);
    }
    for (int b = 0; b < histogram::BUCKETS; ++b) {
        SCOPED_TRACE(b);
        const uint64_t low = zb::histogram_bucket_low<SUB_BITS>(b);
        const uint64_t high = zb::histogram_bucket_high<SUB_BITS>(b);
        ASSERT_EQ(zb::histogram_bucket<SUB_BITS>(low), b);
        ASSERT_EQ(zb::histogram_bucket<SUB_BITS>(high), b);
        ASSERT_LE(high - low, low / histogram::SUB);
        if (b + 1 < histogram::BUCKETS) {
            ASSERT_EQ(zb::histogram_bucket_low<SUB_BITS>(b + 1), high + 1);
        }
    }
    EXPECT_EQ(zb::histogram_bucket<SUB_BITS>(0), 0);
    EXPECT_EQ(zb::histogram_bucket_high<SUB_BITS>(histogram::BUCKETS - 1), UINT64_MAX);
    EXPECT_EQ(zb::histogram_bucket<SUB_BITS>(UINT64_MAX), histogram::BUCKETS - 1);
}

TEST(log_histogram, buckets_tile_the_values_exact_below_twice_sub_and_within_one_sub_above) {
    expect_buckets_tile_the_values<4>();
    expect_buckets_tile_the_values<7>();
}

struct percentile_case {
    const char* name;
    std::vector<uint64_t> values;
    unsigned per_mille;
    uint64_t expected;
};

template <int SUB_BITS>
void expect_percentiles(const std::vector<percentile_case>& cases) {
    static zb::log_histogram<SUB_BITS> h;
    for (const percentile_case& c : cases) {
        h = zb::log_histogram<SUB_BITS>{};
        for (uint64_t v : c.values)
            zb::histogram_add(&h, v);
        EXPECT_EQ(zb::histogram_percentile(h, c.per_mille), c.expected)
            << c.name << " at 1/" << (1 << SUB_BITS);
    }
}

TEST(log_histogram, percentiles_by_nearest_rank_at_the_top_of_their_bucket) {
    std::vector<uint64_t> to_200, to_1000, skewed;
    for (uint64_t v = 1; v <= 200; ++v)
        to_200.push_back(v);
    for (uint64_t v = 1; v <= 1000; ++v)
        to_1000.push_back(v);
    std::vector<uint64_t> outlier = to_1000;
    outlier.push_back(1000000);
    for (int i = 0; i < 999; ++i)
        skewed.push_back(3);
    skewed.push_back(100000);  // the one in a thousand
    const std::vector<percentile_case> both = {
        {"none", {}, 500, 0},
        {"small_values_exact", {3, 1, 2, 9, 7}, 500, 3},
        {"small_values_max", {3, 1, 2, 9, 7}, 1000, 9},
        {"max_is_exact", outlier, 1000, 1000000},
        {"one_value_capped_by_max", {1000}, 500, 1000},
        {"one_of_two", {1, 2}, 500, 1},
        {"two_of_two", {1, 2}, 900, 2},
        {"one_in_a_thousand_is_past_p99_9", skewed, 999, 3},
    };
    expect_percentiles<4>(both);
    expect_percentiles<7>(both);
    expect_percentiles<4>({
        {"p50_of_1_to_1000", to_1000, 500, 511},         // rank 500: 500 in [496, 511]
        {"p90_of_1_to_1000", to_1000, 900, 927},         // rank 900: 900 in [896, 927]
        {"p99_9_below_an_outlier", outlier, 999, 1023},  // rank 1000 of 1001: [992, 1023]
    });
    expect_percentiles<7>({
        {"p50_of_1_to_200", to_200, 500, 100},  // exact below 256
        {"p90_of_1_to_200", to_200, 900, 180},
        {"p99_of_1_to_200", to_200, 990, 198},
        {"p99_9_of_1_to_200", to_200, 999, 200},
        {"p50_of_1_to_1000", to_1000, 500, 501},  // rank 500: 500 in [500, 501]
        // Above 256 the bucket's top, capped by the largest value seen.
        {"p50_above_256", {1000, 1000, 1010}, 500, 1003},
        {"p90_above_256", {1000, 1000, 1010}, 900, 1010},
    });
}

}  // namespace
