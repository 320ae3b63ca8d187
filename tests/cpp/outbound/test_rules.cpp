// The pure parts of the queue: state texts, the retry-or-abandon rule, the
// lease arithmetic and the SQLite identity.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "store/outbound/outbound.hpp"

namespace orvan::outbound {
namespace {

TEST(OutboundRules, StatusTextsAreExact) {
    for (auto s : {OutboundStatus::Pending, OutboundStatus::Sending, OutboundStatus::AwaitingAck,
                   OutboundStatus::Delivered, OutboundStatus::Abandoned})
        EXPECT_EQ(parse_outbound_status(status_text(s)), s);
    for (const char* bad : {"Pending", "", " pending", "pending ", "awaiting-ack"})
        EXPECT_FALSE(parse_outbound_status(bad).has_value()) << bad;
    EXPECT_EQ(parse_abandon_reason("operator_cancel"), AbandonReason::OperatorCancel);
    EXPECT_FALSE(parse_abandon_reason("TTL_EXPIRED").has_value());
}

TEST(OutboundRules, FailureDecision) {
    const Instant enq = Instant::from_unix(1'700'000'000, 250'000'000);
    const Instant at_ttl = Instant::from_unix(1'700'000'100, 250'000'000);  // exactly 100 s later
    const Instant past_ttl = Instant::from_unix(1'700'000'100, 250'000'001);
    struct Case {
        std::int32_t attempts, max;
        Instant now;
        FailureDecision want;
    };
    const Case cases[] = {
        {1, 3, at_ttl, FailureDecision::Retry},
        {2, 3, enq, FailureDecision::Retry},
        {3, 3, enq, FailureDecision::AbandonMaxAttempts},
        {4, 3, enq, FailureDecision::AbandonMaxAttempts},
        {3, 3, at_ttl, FailureDecision::AbandonMaxAttempts},
        {1, 3, past_ttl, FailureDecision::AbandonTtlExpired},
        {5, 3, past_ttl, FailureDecision::AbandonTtlExpired},  // lifetime wins over attempts
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_failure(c.attempts, c.max, enq, 100, c.now), c.want)
            << c.attempts << "/" << c.max << " at " << c.now.to_rfc3339();
    // A clock reading earlier than the enqueue time is never expired.
    EXPECT_EQ(decide_failure(0, 1, enq, 1, Instant::from_unix(1'600'000'000)), FailureDecision::Retry);
    // Every lifetime the queue accepts is decided, the longest ones included:
    // from the first storable instant to the last is far inside them.
    const Instant first = Instant::from_unix(-62'167'219'200);
    const Instant last = Instant::from_unix(253'402'300'799, 999'999'999);
    for (const std::int64_t ttl : {kMaxDurationSeconds, kMaxDurationSeconds + 1, std::int64_t{1} << 62, INT64_MAX}) {
        EXPECT_EQ(decide_failure(1, 3, first, ttl, last), FailureDecision::Retry) << ttl;
        EXPECT_EQ(decide_failure(3, 3, first, ttl, last), FailureDecision::AbandonMaxAttempts) << ttl;
    }
    // The exact comparison holds at the far ends of the 64-bit range too.
    EXPECT_FALSE(elapsed_exceeds(first, last, 315'569'520'000));
    EXPECT_TRUE(elapsed_exceeds(first, last, 315'569'519'999));
    EXPECT_TRUE(elapsed_exceeds(last, first, INT64_MIN));
    EXPECT_EQ(decide_failure(1, 3, enq, INT64_MIN, enq), FailureDecision::AbandonTtlExpired);
}

TEST(OutboundRules, LeaseEnd) {
    const Instant now = Instant::from_unix(1'700'000'000, 5);
    EXPECT_EQ(lease_end(now, 30), Instant::from_unix(1'700'000'030, 5));
    EXPECT_EQ(lease_end(now, -30), Instant::from_unix(1'699'999'970, 5));
    EXPECT_EQ(lease_end(now, 0), now);
    EXPECT_THROW(lease_end(now, kMaxDurationSeconds + 1), std::overflow_error);
    EXPECT_THROW(lease_end(now, INT64_MIN), std::overflow_error);
    // A lease end outside the years 0000 to 9999 could not be read back.
    EXPECT_THROW(lease_end(now, kMaxDurationSeconds), OutboundError);
    const Instant last = Instant::from_unix(253'402'300'799, 999'999'999);  // 9999-12-31T23:59:59.999999999Z
    EXPECT_EQ(lease_end(Instant::from_unix(253'402'300'789, 999'999'999), 10), last);
    EXPECT_THROW(lease_end(last, 1), OutboundError);
    EXPECT_EQ(lease_end(Instant::from_unix(-62'167'219'190), -10), Instant::from_unix(-62'167'219'200));
    EXPECT_THROW(lease_end(Instant::from_unix(-62'167'219'190), -11), OutboundError);
}

TEST(OutboundRules, SqliteIdentityIsUniqueAndShaped) {
    const Instant t = Instant::from_unix(1'700'000'000, 42);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(sqlite_queue_identity(t));  // the same clock reading
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(std::regex_match(*seen.begin(), std::regex("[0-9]+-[0-9]+")));
    EXPECT_TRUE(std::regex_match(sqlite_queue_identity(Instant::now()), std::regex("[0-9]{19}-[0-9]+")));
}

}  // namespace
}  // namespace orvan::outbound
