/*
 * Converts between Instant and text, and implements Instant's unit conversions and
 * overflow-checked arithmetic. Readers walk the text with a Cursor into Fields, check each field's
 * range as it is read, then to_instant checks the calendar and turns local seconds into UTC, and
 * as_read moves a leap second onto the next second and keeps only years 0000 to 9999. Writers go
 * the other way: format_utc splits seconds into a day and a second of the day, civil_from_days
 * gives the date, and append_year and append_fraction spell it. A leap second is held as subsecond
 * nanoseconds of a full second or more, which to_instant adds and format_utc takes back off.
 * Faults travel as TimeFault values, and TRY returns the first one met.
 */
#include "core/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orvan {

namespace {

// Used by every conversion between a day count and seconds.
constexpr int64_t kSecsPerDay = 86'400;
// Years the readers and writers support.  Wide enough for every text the
// readers can meet in practice while keeping all arithmetic far from int64
// overflow.
constexpr int64_t kMinYear = -262'144;
constexpr int64_t kMaxYear = 262'143;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any int64
// year range used here).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last in the year. Trace of 2000-03-01: y 2000,
    // era 5, yoe 0, doy 0, doe 0, so the result is 730485 - 719468 = 11017.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted first to round its era
    // down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;                                    // [0, 399]
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    // The subtraction is what makes 1970-01-01 day 0: that date gives y 1969, era 4, yoe 369, doy
    // 306, doe 135080, and 584388 + 135080 = 719468.
    return era * 146'097 + doe - 719'468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil: 11017 gives z 730485, era 5, doe 0, yoe 0, mp 0, so 2000-03-01.
constexpr Civil civil_from_days(int64_t z) {
    z += 719'468;
    const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the following civil year in the March-based count.
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(int64_t y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; to_instant checks the month before it asks for the day count.
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// kMinSecs and kMaxSecs bound the UTC seconds that to_instant accepts: the first second of 1
// January of kMinYear up to the last second of 31 December of kMaxYear.
const int64_t kMinSecs = days_from_civil(kMinYear, 1, 1) * kSecsPerDay;
const int64_t kMaxSecs = days_from_civil(kMaxYear, 12, 31) * kSecsPerDay + kSecsPerDay - 1;

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, so the second before the epoch
// falls on 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// ---- writers ----------------------------------------------------------------

enum class Frac { Auto369, Fixed6 };

// Years 0 to 9999 take four digits. Larger years take a '+' and all their digits, so 12345 gives
// "+12345". Negative years take '-' and at least four digits, so -5 gives "-0005".
void append_year(std::string& out, int64_t year) {
    char buf[32];
    if (year >= 0 && year <= 9999) {
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    } else if (year > 9999) {
        std::snprintf(buf, sizeof buf, "+%lld", static_cast<long long>(year));
    } else {
        std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
    }
    out += buf;
}

// Fixed6 always writes six digits and drops anything below a microsecond. Auto369 writes nothing
// for zero, else the fewest of 3, 6 or 9 digits: 500000000 gives ".500", 1000 gives ".000001" and
// 1500 gives ".000001500".
void append_fraction(std::string& out, uint32_t nanos, Frac mode) {
    char buf[16];
    if (mode == Frac::Fixed6) {
        std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
        out += buf;
        return;
    }
    if (nanos == 0) return;
    if (nanos % 1'000'000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
        std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
        std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out += buf;
}

// date, separator, time and fraction; the caller appends the zone.
std::string format_utc(const Instant& t, char sep, Frac mode) {
    const int64_t secs = t.unix_seconds();
    const int64_t days = floor_div(secs, kSecsPerDay);
    // From the remainder, not secs - days * 86400, which overflows for the
    // earliest representable days.
    int64_t sod = secs % kSecsPerDay;
    // Keeps the second of the day in [0, 86400): secs -1 gives day -1 and sod 86399, so 1969-12-31
    // 23:59:59.
    if (sod < 0) sod += kSecsPerDay;
    const Civil c = civil_from_days(days);
    unsigned hour = static_cast<unsigned>(sod / 3600);
    unsigned minute = static_cast<unsigned>(sod / 60 % 60);
    unsigned second = static_cast<unsigned>(sod % 60);
    uint32_t nanos = t.subsec_nanos();
    // The extra second in nanos is shown as second 60 rather than carried into the next minute.
    if (t.is_leap_second()) {
        second += 1;  // ":59" plus a leap second reads ":60"
        nanos -= Instant::kNanosPerSecond;
    }
    std::string out;
    out.reserve(40);
    append_year(out, c.year);
    char buf[32];
    std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02u:%02u:%02u", c.month, c.day, sep, hour, minute,
                  second);
    out += buf;
    append_fraction(out, nanos, mode);
    return out;
}

// ---- readers ----------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The same six characters that C's isspace accepts in the default locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Fields of a date-time as read, before validation of the calendar.
struct Fields {
    // offset_secs is positive east of UTC; to_instant subtracts it from the local time.
    int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t nanos = 0;
    int32_t offset_secs = 0;
};

// peek reads past the end unless at_end was checked first; each caller checks before it peeks.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void advance(size_t n = 1) { i_ += n; }
    std::string_view rest() const { return s_.substr(i_); }
    void skip_space() {
        while (!at_end() && is_space(peek())) ++i_;
    }

    // Exactly `n` digits.
    std::optional<TimeFault> fixed_digits(size_t n, int64_t& out) {
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            if (at_end()) return TimeFault::TooShort;
            if (!is_digit(peek())) return TimeFault::Invalid;
            out = out * 10 + (peek() - '0');
            ++i_;
        }
        return std::nullopt;
    }
    // Between `min` and `max` digits (max == 0: unbounded, saturating).
    std::optional<TimeFault> digits(size_t min, size_t max, int64_t& out, bool& overflow) {
        out = 0;
        overflow = false;
        size_t k = 0;
        while (max == 0 || k < max) {
            if (at_end()) {
                if (k < min) return TimeFault::TooShort;
                break;
            }
            if (!is_digit(peek())) {
                if (k < min) return TimeFault::Invalid;
                break;
            }
            // Above this threshold out * 10 + 9 could exceed INT64_MAX.
            if (out > (INT64_MAX - 9) / 10) overflow = true; else out = out * 10 + (peek() - '0');
            ++i_;
            ++k;
        }
        return std::nullopt;
    }
    std::optional<TimeFault> expect(char c) {
        if (at_end()) return TimeFault::TooShort;
        if (peek() != c) return TimeFault::Invalid;
        ++i_;
        return std::nullopt;
    }
    // Fraction after the point: at least one digit, the first nine count.
    std::optional<TimeFault> fraction(uint32_t& nanos) {
        if (at_end()) return TimeFault::TooShort;
        if (!is_digit(peek())) return TimeFault::Invalid;
        uint32_t v = 0;
        int n = 0;
        while (!at_end() && is_digit(peek())) {
            if (n < 9) {
                v = v * 10 + static_cast<uint32_t>(peek() - '0');
                ++n;
            }
            ++i_;
        }
        for (; n < 9; ++n) v *= 10;
        nanos = v;
        return std::nullopt;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// Works in any function whose return type can be built from a TimeFault, such as
// std::optional<TimeFault> and TimeParseResult.
#define TRY(expr)                                \
    do {                                         \
        if (auto f_ = (expr)) return *f_;        \
    } while (0)

std::optional<TimeFault> check_time_ranges(const Fields& f) {
    // Second 60 is allowed so that a leap second can be read.
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return TimeFault::OutOfRange;
    return std::nullopt;
}

// Calendar check and conversion to UTC.
TimeParseResult to_instant(const Fields& f) {
    // Checks all fields again, because from_civil reaches this with no parser in front. The day
    // check uses the real month length, so 2023-02-29 passes the readers' 1 to 31 test but fails
    // here.
    if (f.year < kMinYear || f.year > kMaxYear) return TimeFault::OutOfRange;
    if (f.month < 1 || f.month > 12) return TimeFault::OutOfRange;
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return TimeFault::OutOfRange;
    if (auto fault = check_time_ranges(f)) return *fault;
    uint32_t nanos = f.nanos;
    unsigned second = f.second;
    // Second 60 becomes second 59 with a whole extra second in nanos, the form format_utc writes
    // back as ":60".
    if (second == 60) {
        second = 59;
        nanos += Instant::kNanosPerSecond;
    }
    const int64_t local = days_from_civil(f.year, f.month, f.day) * kSecsPerDay + f.hour * 3600 +
                          f.minute * 60 + second;
    // For example 10:00+02:00 is local minus 7200 seconds, so 08:00 UTC.
    const int64_t utc = local - f.offset_secs;
    // An offset can carry an instant that is inside the year range locally past either end.
    if (utc < kMinSecs || utc > kMaxSecs) return TimeFault::OutOfRange;
    return Instant::from_unix(utc, nanos);
}

// The instants a reader accepts: 0000-01-01T00:00:00 to 9999-12-31T23:59:59
// (and its fraction) UTC. Instants outside cannot be written back as RFC 3339
// text with a four-digit year, so neither backend could read such a row
// again.
const int64_t kMinReadSecs = days_from_civil(0, 1, 1) * kSecsPerDay;
const int64_t kMaxReadSecs = days_from_civil(9999, 12, 31) * kSecsPerDay + kSecsPerDay - 1;

// What the readers return for the fields they parsed: a leap second is the
// instant that follows it (":59:60.5" reads as the next minute's ":00.5", as
// a binary timestamp would hold it), and an instant before year 0000 or
// after 9999 in UTC is out of range, whatever its offset.
TimeParseResult as_read(const Fields& f) {
    TimeParseResult r = to_instant(f);
    if (!r.ok()) return r;
    Instant t = r.value();
    if (t.is_leap_second()) {
        // A leap second at the very last second of 9999 would move into year 10000.
        if (t.unix_seconds() >= kMaxReadSecs) return TimeFault::OutOfRange;
        // ":59:60.5" has nanos 1500000000, so the second becomes one later and nanos become
        // 500000000.
        t = Instant::from_unix(t.unix_seconds() + 1, t.subsec_nanos() - Instant::kNanosPerSecond);
    }
    // Checked after the offset and the leap shift, so "0000-01-01T00:30:00+01:00" is refused
    // because in UTC it falls in year -1.
    if (t.unix_seconds() < kMinReadSecs || t.unix_seconds() > kMaxReadSecs) return TimeFault::OutOfRange;
    return t;
}

// Strict zone: "Z", "z" or sign, HH, ":", MM.
std::optional<TimeFault> strict_zone(Cursor& c, int32_t& offset) {
    // Offsets run from 00:00 to 23:59 either way; a '-' sign makes the offset negative.
    if (c.at_end()) return TimeFault::TooShort;
    const char ch = c.peek();
    if (ch == 'Z' || ch == 'z') {
        c.advance();
        offset = 0;
        return std::nullopt;
    }
    if (ch != '+' && ch != '-') return TimeFault::Invalid;
    c.advance();
    int64_t hh = 0, mm = 0;
    TRY(c.fixed_digits(2, hh));
    TRY(c.expect(':'));
    TRY(c.fixed_digits(2, mm));
    if (mm > 59 || hh > 23) return TimeFault::OutOfRange;
    offset = static_cast<int32_t>((hh * 3600 + mm * 60) * (ch == '-' ? -1 : 1));
    return std::nullopt;
}

// Needs exactly four year digits, so no sign; the separator may be 'T', 't' or a space; the
// fraction is optional, but the zone must be there.
TimeParseResult parse_strict(std::string_view text) {
    Cursor c(text);
    Fields f;
    int64_t v = 0;
    TRY(c.fixed_digits(4, v));
    f.year = v;
    TRY(c.expect('-'));
    TRY(c.fixed_digits(2, v));
    // Month and day are only roughly bounded here; as_read checks the real month length.
    if (v < 1 || v > 12) return TimeFault::OutOfRange;
    f.month = static_cast<unsigned>(v);
    TRY(c.expect('-'));
    TRY(c.fixed_digits(2, v));
    if (v < 1 || v > 31) return TimeFault::OutOfRange;
    f.day = static_cast<unsigned>(v);
    if (c.at_end()) return TimeFault::TooShort;
    if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return TimeFault::Invalid;
    c.advance();
    TRY(c.fixed_digits(2, v));
    if (v > 23) return TimeFault::OutOfRange;
    f.hour = static_cast<unsigned>(v);
    TRY(c.expect(':'));
    TRY(c.fixed_digits(2, v));
    if (v > 59) return TimeFault::OutOfRange;
    f.minute = static_cast<unsigned>(v);
    TRY(c.expect(':'));
    TRY(c.fixed_digits(2, v));
    if (v > 60) return TimeFault::OutOfRange;
    f.second = static_cast<unsigned>(v);
    if (!c.at_end() && c.peek() == '.') {
        c.advance();
        TRY(c.fraction(f.nanos));
    }
    TRY(strict_zone(c, f.offset_secs));
    // Any character left after the zone makes the whole text fail.
    if (!c.at_end()) return TimeFault::TooLong;
    return as_read(f);
}

// One number of one or two digits after optional white space.
std::optional<TimeFault> relaxed_small(Cursor& c, int64_t& out) {
    c.skip_space();
    bool overflow = false;
    return c.digits(1, 2, out, overflow);
}

std::optional<TimeFault> relaxed_sep(Cursor& c, char sep) {
    c.skip_space();
    return c.expect(sep);
}

// Only s is made upper case, so prefix must already be upper case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != prefix[i]) return false;
    }
    return true;
}

constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";  // U+2212

// Besides the strict forms, this also accepts "UTC" in any case, a Unicode minus sign, and any run
// of ':' and white space between hours and minutes, so "+0530" and "+05 : 30" both read as +05:30.
std::optional<TimeFault> relaxed_zone(Cursor& c, int32_t& offset) {
    c.skip_space();
    if (c.at_end()) return TimeFault::TooShort;
    const char ch = c.peek();
    if (ch == 'Z' || ch == 'z') {
        c.advance();
        offset = 0;
        return std::nullopt;
    }
    if (starts_with_ci(c.rest(), "UTC")) {
        c.advance(3);
        offset = 0;
        return std::nullopt;
    }
    int sign = 0;
    if (ch == '+') {
        sign = 1;
        c.advance();
    } else if (ch == '-') {
        sign = -1;
        c.advance();
    } else if (c.rest().substr(0, kUnicodeMinus.size()) == kUnicodeMinus) {
        sign = -1;
        c.advance(kUnicodeMinus.size());
    } else {
        return TimeFault::Invalid;
    }
    int64_t hh = 0, mm = 0;
    TRY(c.fixed_digits(2, hh));
    while (!c.at_end() && (c.peek() == ':' || is_space(c.peek()))) c.advance();
    TRY(c.fixed_digits(2, mm));
    if (mm > 59 || hh > 23) return TimeFault::OutOfRange;
    offset = static_cast<int32_t>((hh * 3600 + mm * 60) * sign);
    return std::nullopt;
}

// Allows white space at both ends and before each number and separator, one- or two-digit fields,
// and a signed year of any length.
TimeParseResult parse_relaxed(std::string_view text) {
    Cursor c(text);
    Fields f;
    int64_t v = 0;
    bool overflow = false;
    // Year: one to four digits, or a sign and any number of digits.
    c.skip_space();
    if (c.at_end()) return TimeFault::TooShort;
    if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        c.advance();
        // The number of digits is unbounded; an overflowing year is caught on the next line.
        TRY(c.digits(1, 0, v, overflow));
        if (overflow) return TimeFault::OutOfRange;
        f.year = negative ? -v : v;
    } else {
        TRY(c.digits(1, 4, v, overflow));
        f.year = v;
    }
    // Bounding the year early keeps later arithmetic far from overflow.
    if (f.year < kMinYear || f.year > kMaxYear) return TimeFault::OutOfRange;
    TRY(relaxed_sep(c, '-'));
    TRY(relaxed_small(c, v));
    if (v < 1 || v > 12) return TimeFault::OutOfRange;
    f.month = static_cast<unsigned>(v);
    TRY(relaxed_sep(c, '-'));
    TRY(relaxed_small(c, v));
    if (v < 1 || v > 31) return TimeFault::OutOfRange;
    f.day = static_cast<unsigned>(v);
    // No white space is skipped before the date-time separator, since a space is itself a
    // separator; white space before the hour is skipped by relaxed_small.
    if (c.at_end()) return TimeFault::TooShort;
    if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return TimeFault::Invalid;
    c.advance();
    TRY(relaxed_small(c, v));
    if (v > 23) return TimeFault::OutOfRange;
    f.hour = static_cast<unsigned>(v);
    TRY(relaxed_sep(c, ':'));
    TRY(relaxed_small(c, v));
    if (v > 59) return TimeFault::OutOfRange;
    f.minute = static_cast<unsigned>(v);
    TRY(relaxed_sep(c, ':'));
    TRY(relaxed_small(c, v));
    if (v > 60) return TimeFault::OutOfRange;
    f.second = static_cast<unsigned>(v);
    if (!c.at_end() && c.peek() == '.') {
        c.advance();
        TRY(c.fraction(f.nanos));
    }
    TRY(relaxed_zone(c, f.offset_secs));
    c.skip_space();
    if (!c.at_end()) return TimeFault::TooLong;
    return as_read(f);
}

#undef TRY

}  // namespace

// ---- Instant ----------------------------------------------------------------

Instant Instant::now() {
    // tv_nsec from the clock is always in [0, 1e9), so it fits the nanos field.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return from_unix(static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

// Floor division with the remainder taken from `%`, so that no product can
// overflow near the ends of the int64 range (PostgreSQL's -infinity is
// INT64_MIN microseconds).
Instant Instant::from_unix_micros(int64_t micros) {
    // For negative input the truncated quotient is moved down one second: -1 gives secs -1 and rem
    // 999999, that is 999999000 nanos. Neither '/' nor '%' overflows at INT64_MIN.
    int64_t secs = micros / 1'000'000;
    int64_t rem = micros % 1'000'000;
    if (rem < 0) {
        secs -= 1;
        rem += 1'000'000;
    }
    return from_unix(secs, static_cast<uint32_t>(rem * 1000));
}

// Same scheme as from_unix_micros: -1 gives secs -1 and 999000000 nanos.
Instant Instant::from_unix_millis(int64_t millis) {
    int64_t secs = millis / 1000;
    int64_t rem = millis % 1000;
    if (rem < 0) {
        secs -= 1;
        rem += 1000;
    }
    return from_unix(secs, static_cast<uint32_t>(rem * 1'000'000));
}

std::optional<Instant> Instant::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, uint32_t nanos) {
    // A leap second can only be given as second 60, never as a nanosecond count beyond a second.
    if (nanos >= kNanosPerSecond) return std::nullopt;
    Fields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.nanos = nanos;
    // Goes through to_instant, not as_read, so the years from kMinYear to kMaxYear are accepted,
    // not only 0 to 9999.
    return to_instant(f).to_optional();
}

// Nanoseconds below a microsecond are dropped. Returns nullopt when the seconds times 1e6 or the
// sum leaves int64.
std::optional<int64_t> Instant::unix_micros() const {
    int64_t r = 0;
    if (__builtin_mul_overflow(secs_, int64_t{1'000'000}, &r)) return std::nullopt;
    if (__builtin_add_overflow(r, int64_t{nanos_ / 1000}, &r)) return std::nullopt;
    return r;
}

std::optional<int64_t> Instant::unix_millis() const {
    int64_t r = 0;
    if (__builtin_mul_overflow(secs_, int64_t{1000}, &r)) return std::nullopt;
    if (__builtin_add_overflow(r, int64_t{nanos_ / 1'000'000}, &r)) return std::nullopt;
    return r;
}

// nanos_ is never negative, so removing the remainder always rounds toward the past.
Instant Instant::truncate_to_micros() const { return from_unix(secs_, nanos_ - nanos_ % 1000); }

std::optional<Instant> Instant::ceil_to_micros() const {
    const uint32_t rest = nanos_ % 1000;
    // An instant already on a whole microsecond is returned as it is. Otherwise it moves up, so
    // 500 nanos past a microsecond becomes the next microsecond.
    if (rest == 0) return *this;
    return plus_nanos(1000 - rest);
}

std::optional<Instant> Instant::plus_seconds(int64_t seconds) const {
    int64_t s = 0;
    if (__builtin_add_overflow(secs_, seconds, &s)) return std::nullopt;
    return from_unix(s, nanos_);
}

std::optional<Instant> Instant::plus_nanos(int64_t nanos) const {
    // Example: nanos -1 with nanos_ 0 gives whole -1, rest 999999999, so one nanosecond before the
    // original second.
    const int64_t whole = floor_div(nanos, kNanosPerSecond);
    int64_t rest = nanos % kNanosPerSecond;  // not nanos - whole * 1e9: that overflows near INT64_MIN
    if (rest < 0) rest += kNanosPerSecond;
    // nanos_ can reach just under 2e9 for a leap second, so rest stays below 3e9.
    rest += nanos_;  // [0, 3e9)
    int64_t s = 0;
    if (__builtin_add_overflow(secs_, whole, &s)) return std::nullopt;
    // A leap second's extra second is only kept when no shift happens.
    if (nanos != 0) {
        // Runs at most twice, carrying whole seconds out of rest.
        while (rest >= kNanosPerSecond) {
            if (__builtin_add_overflow(s, int64_t{1}, &s)) return std::nullopt;
            rest -= kNanosPerSecond;
        }
    }
    return from_unix(s, static_cast<uint32_t>(rest));
}

std::optional<std::chrono::nanoseconds> Instant::nanos_since(const Instant& earlier) const {
    int64_t ds = 0, r = 0;
    if (__builtin_sub_overflow(secs_, earlier.secs_, &ds)) return std::nullopt;
    if (__builtin_mul_overflow(ds, int64_t{kNanosPerSecond}, &r)) return std::nullopt;
    // Can be negative; the seconds product absorbs it.
    const int64_t dn = int64_t{nanos_} - int64_t{earlier.nanos_};
    if (__builtin_add_overflow(r, dn, &r)) return std::nullopt;
    return std::chrono::nanoseconds(r);
}

std::string Instant::to_rfc3339() const { return format_utc(*this, 'T', Frac::Auto369) + "Z"; }

std::string Instant::to_rfc3339_offset() const {
    return format_utc(*this, 'T', Frac::Auto369) + "+00:00";
}

std::string Instant::to_rfc3339_micros() const { return format_utc(*this, 'T', Frac::Fixed6) + "Z"; }

std::string Instant::to_display_utc() const { return format_utc(*this, ' ', Frac::Auto369) + " UTC"; }

// ---- storable range and bounds -----------------------------------------------

Instant earliest_storable_instant() { return Instant::from_unix(kMinReadSecs, 0); }

// The last nanosecond of 9999-12-31 UTC.
Instant latest_storable_instant() { return Instant::from_unix(kMaxReadSecs, Instant::kNanosPerSecond - 1); }

bool is_storable_instant(const Instant& t) {
    return earliest_storable_instant() <= t && t <= latest_storable_instant();
}

MicrosBound micros_bound(BoundCmp cmp, const Instant& bound) {
    MicrosBound b{cmp, bound.truncate_to_micros(), false};
    // finer is set when the bound had digits below a microsecond that truncation dropped.
    b.finer = !(b.at == bound);
    if (b.finer) {
        // stored >= x.5 holds exactly when stored > x; stored < x.5 exactly
        // when stored <= x. The strict lower and the inclusive upper bound
        // already select the same instants with the digits dropped.
        if (cmp == BoundCmp::GreaterEqual) b.cmp = BoundCmp::Greater;
        if (cmp == BoundCmp::Less) b.cmp = BoundCmp::LessEqual;
    }
    return b;
}

const char* MicrosBound::sql_operator() const {
    switch (cmp) {
        case BoundCmp::Less: return "<";
        case BoundCmp::LessEqual: return "<=";
        case BoundCmp::Greater: return ">";
        case BoundCmp::GreaterEqual: return ">=";
    }
    // Reached only for a value outside the enumerators.
    return "<";
}

// ---- readers ----------------------------------------------------------------

const char* time_fault_text(TimeFault fault) {
    switch (fault) {
        case TimeFault::OutOfRange: return "input is out of range";
        case TimeFault::Impossible: return "no possible date and time matching input";
        case TimeFault::NotEnough: return "input is not enough for unique date and time";
        case TimeFault::Invalid: return "input contains invalid characters";
        case TimeFault::TooShort: return "premature end of input";
        case TimeFault::TooLong: return "trailing input";
        case TimeFault::BadFormat: return "bad or unsupported format string";
    }
    // Reached only for a value outside the enumerators.
    return "input contains invalid characters";
}

TimeParseResult parse_rfc3339(std::string_view text) { return parse_strict(text); }

TimeParseResult parse_rfc3339_relaxed(std::string_view text) { return parse_relaxed(text); }

// SQLite's own clock functions (CURRENT_TIMESTAMP, strftime('%Y-%m-%d %H:%M:%f','now'))
// write UTC without an offset. Such text is read as UTC so that a stored default
// reads back as itself; anything else that is not RFC 3339 fails.
TimeParseResult parse_sqlite_time_text(std::string_view text) {
    // "2024-01-05 10:00:00" fails the strict reader for lack of a zone; with 'Z' added it reads as
    // 10:00 UTC. When both fail, the first fault is returned, so it describes the text as given.
    TimeParseResult strict = parse_strict(text);
    if (strict.ok()) return strict;
    std::string with_zone(text);
    with_zone += 'Z';
    TimeParseResult utc = parse_strict(with_zone);
    return utc.ok() ? utc : strict;
}

std::optional<Instant> parse_sqlite_timestamp(std::string_view text) {
    return parse_sqlite_time_text(text).to_optional();
}

}  // namespace orvan
