// Outbound queue arguments: the time texts, status and reason vocabularies,
// and the duration arithmetic (lease end, retry-or-abandon) over the whole
// range of the integer arguments.
#include "fuzz_common.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdexcept>

#include "core/time.hpp"
#include "store/outbound/outbound.hpp"

using namespace orvan;
namespace ob = orvan::outbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::int64_t secs = in.ConsumeIntegral<std::int64_t>();
    const std::uint32_t nanos = in.ConsumeIntegralInRange<std::uint32_t>(0, Instant::kNanosPerSecond - 1);
    const std::int64_t duration = in.ConsumeIntegral<std::int64_t>();
    const std::int32_t attempts = in.ConsumeIntegral<std::int32_t>();
    const std::int32_t max_attempts = in.ConsumeIntegral<std::int32_t>();
    const std::int64_t secs2 = in.ConsumeIntegral<std::int64_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();

    if (auto s = ob::parse_outbound_status(text)) FUZZ_CHECK(ob::status_text(*s) == text);
    if (auto r = ob::parse_abandon_reason(text)) FUZZ_CHECK(ob::reason_text(*r) == text);
    const TimeParseResult t = parse_rfc3339(text);
    // The stores' clock never reads inside a leap second.
    const Instant now = t && !t.value().is_leap_second() ? t.value() : Instant::from_unix(secs, nanos);
    const Instant since = Instant::from_unix(secs2, nanos / 2);
    try {
        const Instant end = ob::lease_end(now, duration);
        // The lease end is a time the stores can write and read back.
        FUZZ_CHECK(is_storable_instant(end));
        const std::string written = end.to_rfc3339_offset();
        TimeParseResult back = parse_sqlite_time_text(written);
        FUZZ_CHECK_MSG(back.ok() && *back == end, written);
    } catch (const std::overflow_error&) {
    } catch (const OutboundError& e) {
        // Refused only where the sum leaves the storable range.
        const auto end = now.plus_seconds(duration);
        FUZZ_CHECK_MSG(!end || !is_storable_instant(*end), e.what());
    }
    const auto decision = ob::decide_failure(attempts, max_attempts, since, duration, now);
    if (decision == ob::FailureDecision::Retry) FUZZ_CHECK(attempts < max_attempts);
    // Against a plain 128-bit reference, for every 64-bit duration.
    const __int128 elapsed = (static_cast<__int128>(now.unix_seconds()) - since.unix_seconds()) * 1'000'000'000 +
                             (static_cast<__int128>(now.subsec_nanos()) - since.subsec_nanos());
    FUZZ_CHECK(ob::elapsed_exceeds(since, now, duration) == (elapsed > static_cast<__int128>(duration) * 1'000'000'000));
    FUZZ_CHECK((decision == ob::FailureDecision::AbandonTtlExpired) == ob::elapsed_exceeds(since, now, duration));
    return 0;
}
