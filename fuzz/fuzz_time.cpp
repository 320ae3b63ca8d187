// Timestamp readers in all their forms: every failure carries one of the
// fixed fault texts, and an accepted instant written back reads back the same.
#include "fuzz_common.hpp"

#include <cstring>

#include "core/time.hpp"
#include "ingest/wire.hpp"

using namespace orvan;

namespace {

// Any message that is not the text of one of these seven faults counts as a failure.
bool known_fault_text(const std::string& m) {
    static const TimeFault all[] = {TimeFault::OutOfRange, TimeFault::Impossible, TimeFault::NotEnough,
                                    TimeFault::Invalid,    TimeFault::TooShort,   TimeFault::TooLong,
                                    TimeFault::BadFormat};
    for (TimeFault f : all)
        if (m == time_fault_text(f)) return true;
    return false;
}

// Years 0..9999 have a four-digit RFC 3339 text the strict reader takes back.
bool writable_year(const Instant& t) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z
    return t.unix_seconds() >= -62167219200LL && t.unix_seconds() <= 253402300799LL;
}

void check_instant(const Instant& t) {
    // The bound checked is two seconds' worth of nanoseconds, not one.
    FUZZ_CHECK(t.subsec_nanos() < 2 * Instant::kNanosPerSecond);
    (void)t.unix_micros();
    (void)t.unix_millis();
    (void)t.to_display_utc();
    const Instant micros = t.truncate_to_micros();
    // Truncating to microseconds may only lower the instant or leave it unchanged.
    FUZZ_CHECK(micros <= t);
    // Outside years 0000 to 9999 there is no four-digit text to read back, so the round trips are
    // skipped.
    if (!writable_year(t)) return;
    // Both the UTC form and the offset form must read back to exactly t through the strict,
    // relaxed and SQLite readers. The text is reported on failure.
    for (const std::string& text : {t.to_rfc3339(), t.to_rfc3339_offset()}) {
        TimeParseResult back = parse_rfc3339(text);
        FUZZ_CHECK_MSG(back.ok(), text);
        FUZZ_CHECK_MSG(*back == t, text);
        TimeParseResult relaxed = parse_rfc3339_relaxed(text);
        FUZZ_CHECK_MSG(relaxed.ok() && *relaxed == t, text);
        TimeParseResult sqlite = parse_sqlite_time_text(text);
        FUZZ_CHECK_MSG(sqlite.ok() && *sqlite == t, text);
    }
    // The microsecond text keeps only six fractional digits, so it reads back as the truncated
    // instant. For example, .123456789 reads back as .123456.
    const std::string fixed = t.to_rfc3339_micros();
    TimeParseResult back = parse_rfc3339(fixed);
    FUZZ_CHECK_MSG(back.ok() && *back == micros, fixed);
}

void check(const TimeParseResult& r) {
    if (r.ok())
        check_instant(*r);
    else
        FUZZ_CHECK_MSG(known_fault_text(r.message()), r.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check(parse_rfc3339(text));
    check(parse_rfc3339_relaxed(text));
    check(parse_sqlite_time_text(text));
    std::optional<Instant> sq = parse_sqlite_timestamp(text);
    // Both SQLite readers must agree on whether the text is accepted.
    FUZZ_CHECK(sq.has_value() == parse_sqlite_time_text(text).ok());
    try {
        ingest::WireTimestamp w = ingest::parse_wire_timestamp(text);
        // An accepted wire timestamp keeps the input text verbatim; refusal may come only as a
        // DecodeError.
        FUZZ_CHECK(w.text == text);
        check_instant(w.instant);
    } catch (const json::DecodeError&) {
    }
    // Arithmetic on instants built from raw fields.
    if (size >= 16) {
        std::int64_t secs;
        std::int64_t delta;
        // The first eight bytes become the seconds and the next eight the delta, in native byte
        // order.
        std::memcpy(&secs, data, 8);
        std::memcpy(&delta, data + 8, 8);
        // The 30-bit mask keeps the value non-negative, and the modulo brings it under a second.
        // For example, delta = -1 masks to 1073741823, leaving 73741823 ns.
        const Instant t = Instant::from_unix(secs, static_cast<std::uint32_t>(delta & 0x3fffffff) % Instant::kNanosPerSecond);
        (void)t.plus_seconds(delta);
        (void)t.plus_nanos(delta);
        (void)t.nanos_since(Instant::from_unix(delta, 0));
        (void)Instant::from_unix_micros(secs);
        (void)Instant::from_unix_millis(delta);
        // The arithmetic results above are discarded; only the built instant itself goes through
        // the full checks.
        check_instant(t);
    }
    return 0;
}
