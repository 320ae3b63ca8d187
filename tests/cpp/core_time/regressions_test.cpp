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
