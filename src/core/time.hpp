// Instants in UTC and their text forms.
//
// An Instant counts seconds since 1970-01-01T00:00:00Z (int64) plus a
// nanosecond part.  A leap second ("23:59:60") is kept representable the
// usual way: it is stored as the preceding second (":59") with a nanosecond
// part of 1'000'000'000 or more, so ordering and arithmetic on the seconds
// stay plain while the writers can still print ":60".
//
// Readers:
//   parse_rfc3339            strict RFC 3339 (four-digit year, two-digit
//                            fields, "T"/"t"/blank separator, optional
//                            fraction, "Z"/"z" or "+HH:MM"/"-HH:MM",
//                            nothing after the zone).
//   parse_rfc3339_relaxed    the lenient argument/record reader: one- or
//                            two-digit fields, white space before numbers and
//                            separators, signed/short years, "UTC" as zone,
//                            offsets with or without colon, trailing blanks.
//   parse_sqlite_time_text   SQLite column text: RFC 3339, or SQLite's own
//                            offset-less clock text ("YYYY-MM-DD HH:MM:SS[.fff]")
//                            read as UTC.
//   parse_sqlite_timestamp   the same as an optional.
//
// Every reader refuses an instant before 0000-01-01T00:00:00Z or after
// 9999-12-31T23:59:59.999999999Z (whatever offset the text carries): no
// instant is accepted that could not be written back with a four-digit year.
//
// Every reader failure carries one of the fixed fault texts of
// time_fault_text().
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan {

class Instant {
public:
    static constexpr uint32_t kNanosPerSecond = 1'000'000'000u;

    constexpr Instant() = default;

    // Current time of the system clock (UTC, nanosecond resolution).
    static Instant now();

    // From seconds since the epoch and a nanosecond part (< 2e9; values of
    // 1e9 and above denote a leap second).  No normalisation is done.
    static constexpr Instant from_unix(int64_t secs, uint32_t nanos = 0) {
        Instant i;
        i.secs_ = secs;
        i.nanos_ = nanos;
        return i;
    }
    // Microseconds / milliseconds since the epoch (floor division for
    // negative values, as PostgreSQL timestamps are read).
    static Instant from_unix_micros(int64_t micros);
    static Instant from_unix_millis(int64_t millis);

    // Civil UTC date and time.  second may be 60 (leap second); nanos < 1e9.
    // nullopt when the date does not exist or a field is out of range.
    static std::optional<Instant> from_civil(int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute, unsigned second,
                                             uint32_t nanos = 0);

    // Seconds since the epoch; during a leap second this is the second
    // before it (":59").
    constexpr int64_t unix_seconds() const { return secs_; }
    // Nanosecond part, 0..1'999'999'999 (>= 1e9 only within a leap second).
    constexpr uint32_t subsec_nanos() const { return nanos_; }
    constexpr bool is_leap_second() const { return nanos_ >= kNanosPerSecond; }

    // Whole microseconds / milliseconds since the epoch (a leap second
    // counts as the following second's start plus its fraction).  nullopt
    // when the value does not fit in int64.
    std::optional<int64_t> unix_micros() const;
    std::optional<int64_t> unix_millis() const;

    // Drops the digits below one microsecond.  Always representable.
    Instant truncate_to_micros() const;
    // Rounds up to the next whole microsecond (unchanged when already whole).
    // nullopt on int64 overflow.
    std::optional<Instant> ceil_to_micros() const;

    // Shifted instants (a leap second's extra second is kept in the
    // nanosecond part).  nullopt on int64 overflow.
    std::optional<Instant> plus_seconds(int64_t seconds) const;
    std::optional<Instant> plus_nanos(int64_t nanos) const;
    // this - earlier, in nanoseconds (negative when `earlier` is later);
    // nullopt when the difference does not fit.
    std::optional<std::chrono::nanoseconds> nanos_since(const Instant& earlier) const;

    // Writers, all in UTC.
    // "2024-01-01T10:00:00Z", fraction of 3, 6 or 9 digits only when the
    // sub-second part is not zero (fewest digits that hold it exactly).
    std::string to_rfc3339() const;
    // Same with "+00:00" instead of "Z" (the SQLite text form of several
    // tables).
    std::string to_rfc3339_offset() const;
    // Fixed width: always "." and exactly six digits (truncated), then "Z".
    // Byte order of these texts equals time order.
    std::string to_rfc3339_micros() const;
    // Human form used in messages: "2024-01-01 10:00:00 UTC", fraction
    // by the same 3/6/9 rule as to_rfc3339().
    std::string to_display_utc() const;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
    friend constexpr bool operator==(const Instant&, const Instant&) = default;

private:
    int64_t secs_ = 0;
    uint32_t nanos_ = 0;
};

// The instants a store keeps and reads back: 0000-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z, the range the readers accept. An instant
// the engine computes (a caller's time plus a duration, the clock plus a
// caller's duration) must lie inside before it is written.
Instant earliest_storable_instant();
Instant latest_storable_instant();
bool is_storable_instant(const Instant& t);

// A caller's bound compared with stored instants, which hold whole
// microseconds.
enum class BoundCmp { Less, LessEqual, Greater, GreaterEqual };

// The same comparison on whole microseconds: `stored <cmp> at` selects
// exactly the stored instants that `stored <original cmp> bound` selects for
// the exact bound. `at` is the bound with the digits below the microsecond
// dropped (so it never leaves the storable range); where they were not zero,
// ">=" becomes ">" and "<" becomes "<=".
struct MicrosBound {
    BoundCmp cmp;
    Instant at;
    // Whether the bound had digits below the microsecond.
    bool finer = false;
    // "<", "<=", ">" or ">=".
    const char* sql_operator() const;
};
MicrosBound micros_bound(BoundCmp cmp, const Instant& bound);

// Faults of the timestamp readers.
enum class TimeFault {
    OutOfRange,   // "input is out of range"
    Impossible,   // "no possible date and time matching input"
    NotEnough,    // "input is not enough for unique date and time"
    Invalid,      // "input contains invalid characters"
    TooShort,     // "premature end of input"
    TooLong,      // "trailing input"
    BadFormat,    // "bad or unsupported format string"
};

const char* time_fault_text(TimeFault fault);

// Result of a timestamp reader: an instant or a fault.
class TimeParseResult {
public:
    TimeParseResult(Instant value) : value_(value) {}  // NOLINT: implicit on purpose
    TimeParseResult(TimeFault fault) : fault_(fault) {}  // NOLINT

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Instant& value() const { return *value_; }
    const Instant& operator*() const { return *value_; }
    TimeFault fault() const { return fault_; }
    // Fault text; empty when ok().
    std::string message() const { return ok() ? std::string() : time_fault_text(fault_); }
    std::optional<Instant> to_optional() const { return value_; }

private:
    std::optional<Instant> value_;
    TimeFault fault_ = TimeFault::Invalid;
};

// Strict RFC 3339 date-time with a required offset, converted to UTC.
TimeParseResult parse_rfc3339(std::string_view text);

// Lenient RFC 3339 reader for arguments and record members (see top of file).
TimeParseResult parse_rfc3339_relaxed(std::string_view text);

// Reader of SQLite text timestamps (see parse_sqlite_time_text); nullopt when
// the text does not parse. A stored text that does not parse is the row's
// fault: callers report it, never substitute another instant.
std::optional<Instant> parse_sqlite_timestamp(std::string_view text);

// SQLite column text: RFC 3339 with an offset, or SQLite's own clock text
// without one (CURRENT_TIMESTAMP, strftime('%Y-%m-%d %H:%M:%f','now')), which
// is UTC. On failure the fault is that of the text as given.
TimeParseResult parse_sqlite_time_text(std::string_view text);

}  // namespace orvan
