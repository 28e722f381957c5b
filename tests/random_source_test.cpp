#include "common/random_source.h"

#include <gtest/gtest.h>

TEST(random_source, first_draws_from_the_initial_state) {
    random_source = 1;
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int32_t value : expected)
        EXPECT_EQ(next_random(), value);
}

TEST(random_source, state_wraps_modulo_two_to_the_32) {
    random_source = 0xFFFFFFFFu;
    next_random();
    EXPECT_EQ(random_source, 0xFFFFFFFFu * 214013u + 2531011u);
}

TEST(random_source, draws_stay_in_fifteen_bits) {
    random_source = 12345;
    for (int i = 0; i < 100000; ++i) {
        const int32_t v = next_random();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}
