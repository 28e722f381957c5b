#include "common/random_source.h"

#include <gtest/gtest.h>

namespace {

// The golden sequence pins the multiplier, the increment, the start state
// and which bits a draw keeps; its last value needs the state's top bit.
TEST(random_source, first_draws_from_the_initial_state) {
    zb::random_source = zb::RANDOM_START;
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int32_t value : expected)
        EXPECT_EQ(zb::next_random(), value);
}

}  // namespace
