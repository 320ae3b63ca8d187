/*
 * Checks the time layer end to end: Instant's writers, its truncation, ceiling, unit conversions
 * and arithmetic, the strict and relaxed RFC 3339 readers with their fault texts, the SQLite
 * readers, the storable range and micros_bound. Reader tests are tables of input text paired with
 * the expected result written back by to_rfc3339, so every offset, leap second and dropped digit
 * is checked as canonical UTC text ending in Z. The utc helper builds instants from civil fields,
 * and several tests chain writer output into the readers to show the two agree.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvan::Instant;
using orvan::TimeParseResult;

namespace {

// Builds an instant from civil fields, leap second 60 included. When from_civil refuses them, the
// EXPECT records a failure and the epoch Instant{} comes back, so the calling test keeps running
// and fails on its comparison rather than crashing.
Instant utc(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns = 0) {
    auto t = Instant::from_civil(y, mo, d, h, mi, s, ns);
    EXPECT_TRUE(t.has_value());
    return t.value_or(Instant{});
}

// The expected text is always the to_rfc3339 form, so an input with an offset or a leap second is
// compared after conversion to UTC.
struct Accepted {
    const char* text;
    const char* utc_rfc3339;  // expected instant, written back in UTC
};

// The fault is the exact message() text, which lets the refused tables pin down which of the fault
// kinds each input raises.
struct Refused {
    const char* text;
    const char* fault;
};

}  // namespace

// ---- writers ----------------------------------------------------------------

TEST(InstantWriters, FractionDigitsFollowTheValue) {
    // The z column shows that to_rfc3339 writes 3, 6 or 9 fraction digits by value (250'000'000
    // gives .250, 1 gives .000000001, 0 gives none). The micros column always has six digits and
    // cuts rather than rounds (123'456'789 gives .123456).
    struct Case {
        uint32_t nanos;
        const char* z;
        const char* micros;
    } cases[] = {
        {0, "2026-03-01T08:15:00Z", "2026-03-01T08:15:00.000000Z"},
        {250'000'000, "2026-03-01T08:15:00.250Z", "2026-03-01T08:15:00.250000Z"},
        {123'456'000, "2026-03-01T08:15:00.123456Z", "2026-03-01T08:15:00.123456Z"},
        {1, "2026-03-01T08:15:00.000000001Z", "2026-03-01T08:15:00.000000Z"},
        {123'456'789, "2026-03-01T08:15:00.123456789Z", "2026-03-01T08:15:00.123456Z"},
    };
    for (const auto& c : cases) {
        const Instant t = utc(2026, 3, 1, 8, 15, 0, c.nanos);
        EXPECT_EQ(t.to_rfc3339(), c.z) << c.nanos;
        EXPECT_EQ(t.to_rfc3339_micros(), c.micros) << c.nanos;
        std::string offset = c.z;
        // The offset writer is expected to differ from the Z form only in its suffix, so the
        // trailing Z is swapped for +00:00.
        offset.replace(offset.size() - 1, 1, "+00:00");
        EXPECT_EQ(t.to_rfc3339_offset(), offset) << c.nanos;
    }
    // The display form uses a space in place of T and a trailing " UTC", and trims its fraction
    // the same way: half a second gives .500, and a whole second gives no fraction.
    EXPECT_EQ(utc(2024, 1, 1, 10, 0, 0, 500'000'000).to_display_utc(), "2024-01-01 10:00:00.500 UTC");
    EXPECT_EQ(utc(2024, 1, 1, 10, 0, 0).to_display_utc(), "2024-01-01 10:00:00 UTC");
}

TEST(InstantWriters, EpochNegativeAndExtendedYears) {
    // Instant{} is the Unix epoch.
    EXPECT_EQ(Instant{}.to_rfc3339(), "1970-01-01T00:00:00Z");
    // Seconds floor and nanoseconds stay non-negative, so half a second before the epoch is (-1,
    // 500'000'000).
    EXPECT_EQ(Instant::from_unix(-1, 500'000'000).to_rfc3339(), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(utc(0, 1, 1, 0, 0, 0).to_rfc3339(), "0000-01-01T00:00:00Z");
    // Years outside 0000..9999 carry a sign and at least four digits: -1 becomes "-0001" and 10000
    // becomes "+10000".
    EXPECT_EQ(utc(-1, 12, 31, 23, 59, 59).to_rfc3339(), "-0001-12-31T23:59:59Z");
    EXPECT_EQ(utc(10000, 1, 1, 0, 0, 0).to_rfc3339(), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(utc(2000, 2, 29, 12, 0, 0).to_rfc3339(), "2000-02-29T12:00:00Z");
    // 2000 is a leap year but 1900 is not (century rule), so from_civil refuses 1900-02-29.
    EXPECT_FALSE(Instant::from_civil(1900, 2, 29, 0, 0, 0).has_value());
}

TEST(InstantWriters, LeapSecondIsWrittenAsSixty) {
    // A civil second of 60 is kept rather than rolled into the next minute, and the writers give
    // it back as :60.
    const Instant leap = utc(2016, 12, 31, 23, 59, 60, 500'000'000);
    EXPECT_TRUE(leap.is_leap_second());
    EXPECT_EQ(leap.to_rfc3339(), "2016-12-31T23:59:60.500Z");
    EXPECT_EQ(leap.to_rfc3339_micros(), "2016-12-31T23:59:60.500000Z");
    // Orders after :59 and before the next minute.
    EXPECT_LT(utc(2016, 12, 31, 23, 59, 59, 999'999'999), leap);
    EXPECT_LT(leap, utc(2017, 1, 1, 0, 0, 0));
}

TEST(InstantTruncation, DropsDigitsBelowAMicrosecond) {
    const Instant t = Instant::from_unix(1'700'000'000, 123'456'789);
    EXPECT_EQ(t.truncate_to_micros(), Instant::from_unix(1'700'000'000, 123'456'000));
    // Nanoseconds are never negative, so truncation always moves to the earlier microsecond: (-5,
    // 999) becomes (-5, 0), a later instant's fraction is cut the same way.
    EXPECT_EQ(Instant::from_unix(-5, 999).truncate_to_micros(), Instant::from_unix(-5, 0));
    const Instant leap = utc(2016, 12, 31, 23, 59, 60, 999'999'999).truncate_to_micros();
    // Truncation keeps the leap second: 999'999'999 ns inside :60 stays at :60 with .999999.
    EXPECT_EQ(leap.to_rfc3339(), "2016-12-31T23:59:60.999999Z");
    // Range ends stay representable.
    const Instant far = utc(262143, 12, 31, 23, 59, 59, 999'999'999);
    EXPECT_EQ(far.truncate_to_micros().to_rfc3339(), "+262143-12-31T23:59:59.999999Z");
    const Instant early = utc(-262144, 1, 1, 0, 0, 0, 1);
    EXPECT_EQ(early.truncate_to_micros().to_rfc3339(), "-262144-01-01T00:00:00Z");
}

TEST(InstantTruncation, CeilRoundsUpToTheNextMicrosecond) {
    // 1'900 ns rounds up to 2'000. A value already on a whole microsecond is left as it is.
    EXPECT_EQ(Instant::from_unix(10, 1'900).ceil_to_micros(), Instant::from_unix(10, 2'000));
    EXPECT_EQ(Instant::from_unix(10, 2'000).ceil_to_micros(), Instant::from_unix(10, 2'000));
    // The round-up carries into the seconds: 999'999'001 ns becomes (11, 0).
    EXPECT_EQ(Instant::from_unix(10, 999'999'001).ceil_to_micros(), Instant::from_unix(11, 0));
    EXPECT_EQ(Instant::from_unix(-1, 1).ceil_to_micros(), Instant::from_unix(-1, 1'000));
    // The ceiling is not held to the storable range: half a microsecond before year 10000 rounds
    // into it.
    EXPECT_EQ(utc(9999, 12, 31, 23, 59, 59, 999'999'500).ceil_to_micros()->to_rfc3339(), "+10000-01-01T00:00:00Z");
    // At INT64_MAX seconds the carry cannot be stored, so the optional comes back empty.
    EXPECT_FALSE(Instant::from_unix(INT64_MAX, 999'999'001).ceil_to_micros().has_value());
}

TEST(InstantConversions, MicrosAndMillisRoundTrip) {
    // from_unix_micros floors: -1 µs is one second back plus 999'999'000 ns, and -1500 ms is (-2,
    // 500'000'000).
    EXPECT_EQ(Instant::from_unix_micros(-1), Instant::from_unix(-1, 999'999'000));
    EXPECT_EQ(Instant::from_unix_micros(1'500'000), Instant::from_unix(1, 500'000'000));
    EXPECT_EQ(Instant::from_unix_millis(-1500), Instant::from_unix(-2, 500'000'000));
    EXPECT_EQ(Instant::from_unix(-2, 500'000'000).unix_micros(), -1'500'000);
    // unix_millis drops the fraction: 1.999999999 s gives 1999.
    EXPECT_EQ(Instant::from_unix(1, 999'999'999).unix_millis(), 1999);
    // INT64_MAX / 1000 seconds times 1'000'000 does not fit in int64, so unix_micros reports
    // failure instead of wrapping.
    EXPECT_FALSE(Instant::from_unix(INT64_MAX / 1000, 0).unix_micros().has_value());
}

TEST(InstantNow, IsCloseToTheSystemClock) {
    const Instant a = Instant::now();
    const Instant b = Instant::now();
    EXPECT_LE(a, b);
    // These bounds only check that now() reads a current wall clock and that its nanoseconds stay
    // below one second.
    EXPECT_GT(a.unix_seconds(), 1'600'000'000);
    EXPECT_LT(a.subsec_nanos(), Instant::kNanosPerSecond);
}

// ---- strict reader ----------------------------------------------------------

TEST(StrictReader, AcceptedTexts) {
    // The strict reader accepts T, t or a space between date and time, Z or z, and any number of
    // fraction digits, dropping digits past the ninth. The offset is subtracted to reach UTC:
    // 00:30 at -01:30 gives 02:00Z, and 23:59:59 at +23:59 gives 00:00:59 on the same day. The UTC
    // result may lie anywhere from year 0000 through 9999. For example, 22:58:60.5 at -01:00
    // becomes local 22:59:00.5, which is 23:59:00.500Z.
    const Accepted cases[] = {
        {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z"},
        {"2024-01-01 10:00:00Z", "2024-01-01T10:00:00Z"},
        {"2024-01-01t10:00:00z", "2024-01-01T10:00:00Z"},
        {"2024-01-01T10:00:00.5+02:00", "2024-01-01T08:00:00.500Z"},
        {"2024-01-01 10:00:00.123456+02:00", "2024-01-01T08:00:00.123456Z"},
        {"2024-01-01T00:30:00-01:30", "2024-01-01T02:00:00Z"},
        {"2024-01-01T10:00:00.123456789123Z", "2024-01-01T10:00:00.123456789Z"},
        {"2024-02-29T23:59:59+23:59", "2024-02-29T00:00:59Z"},
        // A leap second reads as the instant that follows it.
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2017-01-01T01:59:60.25+02:00", "2017-01-01T00:00:00.250Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00-01:00", "0000-01-01T01:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z"},
        {"9999-12-31T22:58:60.5-01:00", "9999-12-31T23:59:00.500Z"},
    };
    for (const auto& c : cases) {
        const TimeParseResult r = orvan::parse_rfc3339(c.text);
        // ASSERT ends the test at the first refused text and prints its fault message.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
        EXPECT_EQ(r.value().to_rfc3339(), c.utc_rfc3339) << c.text;
    }
}

TEST(StrictReader, RefusedTextsCarryTheFaultText) {
    // Faults: input that stops inside a field is too short; a wrong shape is invalid (two-digit
    // year, one-digit month, +0100 with no colon, a signed year); a field past its limit or an
    // impossible date is out of range; text after a complete timestamp is trailing. Out of range
    // also covers results outside 0000..9999 in UTC: 9999-12-31T23:59:59 at -01:00 is in year
    // 10000.
    const Refused cases[] = {
        {"", "premature end of input"},
        {"2024-01-01", "premature end of input"},
        {"2024-01-01T10:00:00", "premature end of input"},
        {"2024-01-01T10:00:00.", "premature end of input"},
        {"2024-01-01T10:00:00+01", "premature end of input"},
        {"2024-01-01T10:00:00+0100", "input contains invalid characters"},
        {"2024-01-01T10:00:00.Z", "input contains invalid characters"},
        {"24-01-01T10:00:00Z", "input contains invalid characters"},
        {"2024-1-01T10:00:00Z", "input contains invalid characters"},
        {"2024-01-01X10:00:00Z", "input contains invalid characters"},
        {"2024-01-01T10:00:00 Z", "input contains invalid characters"},
        {"2024-01-01T10:00:00UTC", "input contains invalid characters"},
        {"+2024-01-01T10:00:00Z", "input contains invalid characters"},
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-00-01T00:00:00Z", "input is out of range"},
        {"2024-01-32T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T10:60:00Z", "input is out of range"},
        {"2024-01-01T10:00:61Z", "input is out of range"},
        {"2024-01-01T10:00:00+24:00", "input is out of range"},
        {"2024-01-01T10:00:00+01:60", "input is out of range"},
        {"9999-12-31T23:59:59-01:00", "input is out of range"},
        // Nor anything before year 0000 in UTC, whatever the written year.
        {"0000-01-01T00:30:00+01:00", "input is out of range"},
        {"0000-01-01T00:00:00.000000001+00:01", "input is out of range"},
        {"2024-01-01T10:00:00Z ", "trailing input"},
        {"2024-01-01T10:00:00+01:00x", "trailing input"},
        // Trailing text is reported before the calendar is checked.
        {"2024-02-30T00:00:00Z!", "trailing input"},
    };
    for (const auto& c : cases) {
        const TimeParseResult r = orvan::parse_rfc3339(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.message(), c.fault) << c.text;
    }
}

TEST(StrictReader, AllSevenFaultTexts) {
    using orvan::TimeFault;
    // Each of the seven listed TimeFault values maps to one fixed text. The readers' message()
    // strings in the tables above come from this set.
    const std::pair<TimeFault, const char*> texts[] = {
        {TimeFault::OutOfRange, "input is out of range"},
        {TimeFault::Impossible, "no possible date and time matching input"},
        {TimeFault::NotEnough, "input is not enough for unique date and time"},
        {TimeFault::Invalid, "input contains invalid characters"},
        {TimeFault::TooShort, "premature end of input"},
        {TimeFault::TooLong, "trailing input"},
        {TimeFault::BadFormat, "bad or unsupported format string"},
    };
    // EXPECT_STREQ compares the characters that time_fault_text returns, not the pointers.
    for (const auto& [fault, text] : texts) EXPECT_STREQ(orvan::time_fault_text(fault), text);
}

// ---- relaxed reader ---------------------------------------------------------

TEST(RelaxedReader, AcceptedTexts) {
    // On top of the strict forms, the relaxed reader takes one-digit fields, "utc" in any case for
    // Z, spaces around separators, and offsets with no colon, two colons or a space. It also takes
    // the three escaped bytes as a minus sign: 10:00 followed by them and 01:00 gives 11:00Z. A
    // two-digit year is read as its value, so "24" is year 0024. A leap second at
    // -0001-12-31T23:59:60Z reads as the next instant, the first of year 0000, which is in range.
    const Accepted cases[] = {
        {"2030-01-01T02:00:00+02:00", "2030-01-01T00:00:00Z"},
        {"2024-01-15 17:01:13+02:00", "2024-01-15T15:01:13Z"},
        {"2024-1-5t7:3:9z", "2024-01-05T07:03:09Z"},
        {"2024-01-01T10:00:00utc", "2024-01-01T10:00:00Z"},
        {"2024-01-01T10:00:00 UtC", "2024-01-01T10:00:00Z"},
        {" 2024 - 01 - 01T 10 : 00 : 00 Z  ", "2024-01-01T10:00:00Z"},
        {"2024-01-01 10:00:00.120Z", "2024-01-01T10:00:00.120Z"},
        {"2024-01-01T10:00:00+0130", "2024-01-01T08:30:00Z"},
        {"2024-01-01T10:00:00+01::30", "2024-01-01T08:30:00Z"},
        {"2024-01-01T10:00:00+01 30", "2024-01-01T08:30:00Z"},
        {"2024-01-01T10:00:00\xE2\x88\x92" "01:00", "2024-01-01T11:00:00Z"},
        {"24-01-01T00:00:00Z", "0024-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        // A leap second just before year 0000 reads as its first instant.
        {"-0001-12-31T23:59:60Z", "0000-01-01T00:00:00Z"},
        {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
        {"2024-01-01T10:00:00.1234567891Z", "2024-01-01T10:00:00.123456789Z"},
    };
    for (const auto& c : cases) {
        // Each accepted text must give the same UTC text as in the table. The first refusal stops
        // the loop with its message.
        const TimeParseResult r = orvan::parse_rfc3339_relaxed(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
        EXPECT_EQ(r.value().to_rfc3339(), c.utc_rfc3339) << c.text;
    }
}

TEST(RelaxedReader, RefusedTexts) {
    // A three-digit month "011" is invalid, but "001" passes the shape check and fails on its
    // value 1? No: it is refused as out of range, so zero-padded width is checked separately from
    // the value. An unsigned five-digit year is invalid. A signed year past the representable
    // years, even one with 23 digits, is out of range rather than an overflow. A leap second at
    // 9999-12-31T23:59:60Z is refused because it reads as the first instant of year 10000.
    const Refused cases[] = {
        {"", "premature end of input"},
        {"   ", "premature end of input"},
        {"2024-01-01", "premature end of input"},
        {"2024-01-01T10:00:00", "premature end of input"},
        {"2024-01-01T10:00:00.", "premature end of input"},
        {"2024-01-01T10:00:00+01", "premature end of input"},
        {"20245-01-01T00:00:00Z", "input contains invalid characters"},
        {"2024-011-01T00:00:00Z", "input contains invalid characters"},
        {"2024-001-01T00:00:00Z", "input is out of range"},
        {"2024-01-01X10:00:00Z", "input contains invalid characters"},
        {"2024-01-01T10:00:00+1:00", "input contains invalid characters"},
        {"2024-01-01T10:00:00 GMT", "input contains invalid characters"},
        {"2024-01-01T10:00:00.x", "input contains invalid characters"},
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-01-01T10:00:61Z", "input is out of range"},
        {"2024-01-01T10:00:00+24:00", "input is out of range"},
        {"2024-01-01T10:00:00+01:60", "input is out of range"},
        {"+262144-01-01T00:00:00Z", "input is out of range"},
        {"+99999999999999999999999-01-01T00:00:00Z", "input is out of range"},
        {"+262143-12-31T23:59:59-01:00", "input is out of range"},
        // Nothing after 9999-12-31T23:59:59.999999999Z in UTC is read.
        {"+12024-01-01T00:00:00Z", "input is out of range"},
        {"9999-12-31T23:59:59-01:00", "input is out of range"},
        {"9999-12-31T23:59:60Z", "input is out of range"},
        // Nor anything before 0000-01-01T00:00:00Z.
        {"-0044-03-15T12:00:00Z", "input is out of range"},
        {"-0001-12-31T23:59:59.999999999Z", "input is out of range"},
        {"0000-01-01 00:30:00 +01:00", "input is out of range"},
        {"2024-01-01T10:00:00Z x", "trailing input"},
    };
    for (const auto& c : cases) {
        const TimeParseResult r = orvan::parse_rfc3339_relaxed(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.message(), c.fault) << c.text;
    }
}

// ---- SQLite readers ---------------------------------------------------------

TEST(SqliteReader, ParsesRfc3339AndNothingElse) {
    // parse_sqlite_timestamp returns an optional Instant and takes the strict RFC 3339 forms,
    // including lower-case t and z.
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01T08:15:00Z"), utc(2026, 3, 1, 8, 15, 0));
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01 10:15:00.123456+02:00"),
              utc(2026, 3, 1, 8, 15, 0, 123'456'000));
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01t08:15:00z"), utc(2026, 3, 1, 8, 15, 0));
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01T08:15:00.250+00:00"),
              utc(2026, 3, 1, 8, 15, 0, 250'000'000));

    // SQLite's own offset-less clock text is UTC: a stored default reads back as itself.
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01 08:15:00"), utc(2026, 3, 1, 8, 15, 0));
    // The offset-less "date space time" form, with or without a fraction, is read as UTC.
    EXPECT_EQ(orvan::parse_sqlite_timestamp("2026-03-01 08:15:00.500"), utc(2026, 3, 1, 8, 15, 0, 500'000'000));

    // What an older release wrote for an instant before year 0000 does not read either.
    for (const char* bad : {"2026-03-01", "", "2026-02-30T00:00:00Z", "2026-02-30 00:00:00", "garbage",
                            "-0001-12-31T23:30:00+00:00", "0000-01-01T00:30:00+01:00"}) {
        // Refused inputs: a bare date, empty text, impossible dates in both forms, and instants
        // before year 0000 in UTC, whatever their offset.
        EXPECT_FALSE(orvan::parse_sqlite_timestamp(bad).has_value()) << bad;
    }
}

// parse_sqlite_time_text returns a TimeParseResult. It also takes the offset-less form with T, and
// a fraction of all zeros, which comes back as no fraction because the writer trims by value.
TEST(SqliteReader, NormalisesSqliteOwnForm) {
    struct Case {
        const char* text;
        const char* utc_rfc3339;
    } ok[] = {
        {"2024-01-15 10:00:00", "2024-01-15T10:00:00Z"},
        {"2024-01-15 10:00:00.123", "2024-01-15T10:00:00.123Z"},
        {"2024-01-15T10:00:00.000000Z", "2024-01-15T10:00:00Z"},
        {"2024-01-15T12:00:00+02:00", "2024-01-15T10:00:00Z"},
        {"2024-01-15 12:00:00+02:00", "2024-01-15T10:00:00Z"},
        {"2024-01-15T10:00:00", "2024-01-15T10:00:00Z"},
        {"2024-01-15 10:00:00Z", "2024-01-15T10:00:00Z"},
    };
    for (const auto& c : ok) {
        // Each accepted text is compared in its UTC to_rfc3339 form.
        const TimeParseResult r = orvan::parse_sqlite_time_text(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
        EXPECT_EQ(r.value().to_rfc3339(), c.utc_rfc3339);
    }
    // A failure reports the fault of the text as given.
    EXPECT_EQ(orvan::parse_sqlite_time_text("garbage").message(), "input contains invalid characters");
    EXPECT_EQ(orvan::parse_sqlite_time_text("2024-01-15").message(), "premature end of input");
    // Text after a complete offset is reported as trailing input, not as a bad character.
    EXPECT_EQ(orvan::parse_sqlite_time_text("2024-01-15 10:00:00+02:00x").message(), "trailing input");
}

TEST(Readers, WriterOutputReadsBack) {
    // The samples cover the epoch, one nanosecond of fraction, an instant far before 1970 and the
    // last storable nanosecond.
    const std::vector<Instant> samples = {
        Instant{},
        Instant::from_unix(1'700'000'000, 1),
        Instant::from_unix(-12'345'678'901, 120'000'000),
        utc(9999, 12, 31, 23, 59, 59, 999'999'999),
    };
    for (const Instant& t : samples) {
        // The Z and +00:00 forms keep all nine digits, so both strict and relaxed readers give
        // back the exact instant.
        EXPECT_EQ(orvan::parse_rfc3339(t.to_rfc3339()).value(), t) << t.to_rfc3339();
        EXPECT_EQ(orvan::parse_rfc3339(t.to_rfc3339_offset()).value(), t) << t.to_rfc3339();
        EXPECT_EQ(orvan::parse_rfc3339_relaxed(t.to_rfc3339()).value(), t) << t.to_rfc3339();
        // The micros form drops digits below a microsecond, so it reads back as the truncated
        // instant.
        EXPECT_EQ(orvan::parse_rfc3339(t.to_rfc3339_micros()).value(), t.truncate_to_micros());
    }
    // A leap second written as ":60" reads back as the instant after it.
    const Instant leap = utc(2016, 12, 31, 23, 59, 60, 7);
    // Reading back loses the leap second: the :60 text comes back as unix_seconds() + 1 with the
    // same 7 ns.
    EXPECT_EQ(orvan::parse_rfc3339(leap.to_rfc3339()).value(), Instant::from_unix(leap.unix_seconds() + 1, 7));
    // Fixed-width texts sort like their instants.
    EXPECT_LT(utc(2024, 1, 1, 0, 0, 0, 999'999'000).to_rfc3339_micros(),
              utc(2024, 1, 1, 0, 0, 1).to_rfc3339_micros());
}

TEST(InstantArithmetic, ShiftsAndDifferences) {
    const Instant t = utc(2024, 1, 15, 10, 0, 0, 500'000'000);
    // plus_seconds and plus_nanos return optionals. A negative or large shift borrows or carries
    // across whole seconds: 10:00:00.5 minus 0.6 s gives 09:59:59.9, and plus 1.7 s gives
    // 10:00:02.2.
    EXPECT_EQ(t.plus_seconds(86'400)->to_rfc3339(), "2024-01-16T10:00:00.500Z");
    EXPECT_EQ(t.plus_nanos(-600'000'000)->to_rfc3339(), "2024-01-15T09:59:59.900Z");
    EXPECT_EQ(t.plus_nanos(1'700'000'000)->to_rfc3339(), "2024-01-15T10:00:02.200Z");
    // from_unix with one argument sets no fraction. A further second past INT64_MAX cannot be
    // stored, so the shift gives an empty optional.
    EXPECT_FALSE(Instant::from_unix(INT64_MAX).plus_seconds(1).has_value());
    // nanos_since returns an optional signed duration, so swapping its two instants flips the
    // sign.
    EXPECT_EQ(t.nanos_since(utc(2024, 1, 15, 9, 59, 59))->count(), 1'500'000'000);
    EXPECT_EQ(utc(2024, 1, 15, 9, 59, 59).nanos_since(t)->count(), -1'500'000'000);
    // A leap second lies one second after :59 and before the next minute.
    const Instant leap = utc(2016, 12, 31, 23, 59, 60);
    EXPECT_EQ(leap.nanos_since(utc(2016, 12, 31, 23, 59, 59))->count(), 1'000'000'000);
    // One nanosecond after the leap second leaves it: the result is a normal instant in the next
    // minute.
    EXPECT_EQ(leap.plus_nanos(1)->to_rfc3339(), "2017-01-01T00:00:00.000000001Z");
}

// ---- storable range and bounds on whole microseconds ---------------------------

TEST(StorableRange, EndsAtTheYearsTheReadersTake) {
    // The storable range runs from 0000-01-01T00:00:00Z through the last nanosecond of 9999, the
    // same limits the readers keep in UTC.
    EXPECT_EQ(orvan::earliest_storable_instant().to_rfc3339(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(orvan::latest_storable_instant().to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
    EXPECT_TRUE(orvan::is_storable_instant(utc(9999, 12, 31, 23, 59, 59, 999'999'999)));
    EXPECT_FALSE(orvan::is_storable_instant(utc(10000, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(orvan::is_storable_instant(utc(0, 1, 1, 0, 0, 0)));
    EXPECT_FALSE(orvan::is_storable_instant(utc(-1, 12, 31, 23, 59, 59, 999'999'999)));
    // A leap second held in the last second of the range lies past it.
    EXPECT_FALSE(orvan::is_storable_instant(Instant::from_unix(253402300799, 1'500'000'000)));
}

// For every comparison and for bounds on and just off whole microseconds, micros_bound must give a
// whole-microsecond bound and an operator that select exactly the stored values the exact
// nanosecond bound selects. For example, with Less at base + 500 ns, stored offset 0 must still be
// selected and stored offset 1000 must not.
TEST(MicrosBound, SelectsTheStoredInstantsTheExactBoundSelects) {
    using orvan::BoundCmp;
    const BoundCmp cmps[] = {BoundCmp::Less, BoundCmp::LessEqual, BoundCmp::Greater, BoundCmp::GreaterEqual};
    // Evaluates a comparison on two offsets in nanoseconds. The final false is reached only for a
    // value outside the four handled cases.
    auto holds = [](BoundCmp c, int64_t a, int64_t b) {
        switch (c) {
            case BoundCmp::Less: return a < b;
            case BoundCmp::LessEqual: return a <= b;
            case BoundCmp::Greater: return a > b;
            case BoundCmp::GreaterEqual: return a >= b;
        }
        return false;
    };
    // Bounds in nanoseconds around a whole second, also at both ends of the range.
    const int64_t bases[] = {1'714'564'800, -62'167'219'200, 253'402'300'798};
    // The offsets reach 1.5 µs either side, landing on, next to and between whole microseconds. A
    // negative offset also sets finer: -1500 % 1000 is -500, which is nonzero.
    const int64_t offsets[] = {-1500, -1000, -999, -500, -1, 0, 1, 500, 999, 1000, 1001, 1500};
    for (int64_t base : bases) {
        for (int64_t off : offsets) {
            // Every offset is at most 1.5 µs from a base second, so the shift is taken as always
            // present.
            const Instant bound = *Instant::from_unix(base).plus_nanos(off);
            for (BoundCmp c : cmps) {
                const orvan::MicrosBound b = orvan::micros_bound(c, bound);
                // The adjusted bound always sits on a whole microsecond, and finer reports whether
                // the exact bound had digits below one.
                EXPECT_EQ(b.at.subsec_nanos() % 1000, 0u);
                EXPECT_EQ(b.finer, off % 1000 != 0);
                // When the exact bound is storable, the adjusted one must be storable too,
                // including next to both ends of the range.
                EXPECT_TRUE(orvan::is_storable_instant(b.at) || !orvan::is_storable_instant(bound));
                // Every stored instant (whole microseconds) near the bound.
                for (int64_t us = -3; us <= 3; ++us) {
                    const Instant stored = *Instant::from_unix(base).plus_nanos(us * 1000);
                    const int64_t s_ns = us * 1000;
                    // at_ns is the adjusted bound as a signed offset from base, read as an integer
                    // count by dividing by one nanosecond.
                    const int64_t at_ns = *b.at.nanos_since(Instant::from_unix(base)) / std::chrono::nanoseconds(1);
                    // Both sides compare offsets from the same base, so the check needs no
                    // absolute nanosecond counts that could overflow.
                    EXPECT_EQ(holds(b.cmp, s_ns, at_ns), holds(c, s_ns, off))
                        << stored.to_rfc3339() << " " << b.sql_operator() << " " << bound.to_rfc3339();
                }
            }
        }
    }
}
