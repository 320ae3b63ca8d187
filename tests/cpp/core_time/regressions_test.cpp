// Inputs found by fuzzing, kept as regression cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/time.hpp"

using orvan::Instant;

// The ends of the int64 range (PostgreSQL stores -infinity / infinity as
// INT64_MIN / INT64_MAX microseconds): floor division without overflow.
TEST(TimeRegressions, MicrosAndMillisAtTheEndsOfInt64) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(Instant::from_unix_micros(lo), Instant::from_unix(-9'223'372'036'855, 224'192'000));
    EXPECT_EQ(Instant::from_unix_micros(hi), Instant::from_unix(9'223'372'036'854, 775'807'000));
    EXPECT_EQ(Instant::from_unix_millis(lo), Instant::from_unix(-9'223'372'036'854'776, 192'000'000));
    EXPECT_EQ(Instant::from_unix_millis(hi), Instant::from_unix(9'223'372'036'854'775, 807'000'000));
    EXPECT_EQ(Instant::from_unix_micros(lo + 1), Instant::from_unix(-9'223'372'036'855, 224'193'000));
    EXPECT_EQ(Instant::from_unix_micros(-1'000'000), Instant::from_unix(-1, 0));
}

// The writers at the ends of the seconds range: no overflow on the way to
// the civil date (years far outside the four-digit range are written signed).
TEST(TimeRegressions, WritersAtTheEndsOfTheSecondsRange) {
    const Instant lo = Instant::from_unix(std::numeric_limits<std::int64_t>::min(), 0);
    const Instant hi = Instant::from_unix(std::numeric_limits<std::int64_t>::max(), 999'999'999);
    EXPECT_EQ(lo.to_rfc3339().substr(lo.to_rfc3339().size() - 10), "T08:29:52Z");
    EXPECT_EQ(hi.to_rfc3339().substr(hi.to_rfc3339().size() - 20), "T15:30:07.999999999Z");
    EXPECT_EQ(lo.to_rfc3339()[0], '-');
    EXPECT_EQ(hi.to_rfc3339()[0], '+');
}

TEST(TimeRegressions, PlusNanosAtTheEndsOfInt64) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const auto shifted = Instant::from_unix(0, 0).plus_nanos(lo);
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(*shifted, Instant::from_unix(-9'223'372'037, 145'224'192));
    EXPECT_EQ(Instant::from_unix(lo, 0).plus_nanos(lo), std::nullopt);
    EXPECT_EQ(Instant::from_unix(1, 0).plus_nanos(std::numeric_limits<std::int64_t>::max()),
              Instant::from_unix(9'223'372'037, 854'775'807));
}

