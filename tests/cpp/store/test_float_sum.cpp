// Split sums of doubles: the joined sum and mean against hand values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/float_sum.hpp"

using orvan::store::join_split_sum;
using orvan::store::split_sum_mean;

namespace {

const double kMax = std::numeric_limits<double>::max();
const double k2p64 = 18446744073709551616.0;

TEST(FloatSum, MeanIsTheSumOverTheCountWhereTheSumFits) {
    EXPECT_EQ(split_sum_mean(std::nullopt, std::nullopt, 0), std::nullopt);
    EXPECT_EQ(split_sum_mean(0.6000000000000001, std::nullopt, 3), 0.6000000000000001 / 3);
    // AVG's running sum starts from 0.0: a lone -0.0 averages to +0.0.
    const auto z = split_sum_mean(-0.0, std::nullopt, 1);
    ASSERT_TRUE(z.has_value());
    EXPECT_FALSE(std::signbit(*z));
    EXPECT_EQ(split_sum_mean(4.0, 1e300 / k2p64, 2), (4.0 + 1e300) / 2);
}

TEST(FloatSum, MeanOfValuesWhoseSumOverflows) {
    // 1.5e308 + 1.7e308 overflows; their mean does not.
    const auto m = split_sum_mean(std::nullopt, 1.5e308 / k2p64 + 1.7e308 / k2p64, 2);
    ASSERT_TRUE(m.has_value());
    EXPECT_DOUBLE_EQ(*m, 1.6e308);
    EXPECT_EQ(split_sum_mean(1.0, 2 * (kMax / k2p64), 2), kMax);
    // Beyond a double: infinite (written as null).
    EXPECT_TRUE(std::isinf(*split_sum_mean(std::nullopt, 3 * (kMax / k2p64), 2)));
    EXPECT_TRUE(std::isinf(join_split_sum(std::nullopt, 2 * (kMax / k2p64))));
    EXPECT_EQ(join_split_sum(0.5, kMax / k2p64 - kMax / k2p64), 0.5);
}

}  // namespace
