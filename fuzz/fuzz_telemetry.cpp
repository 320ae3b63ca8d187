// Telemetry records: metric observations (one or a list), listing filters
// and cursors, consolidation requests, and the labels codec.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "telemetry/telemetry.hpp"

using namespace orvan;
namespace tel = orvan::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // An observation that decodes faces two separate checks: the labels round trip, and the expiry
    // computation.
    if (auto obs = fuzz::decode_and_check<tel::MetricObservation>(text)) {
        try {
            tel::check_tenant_and_name(*obs);
            const std::string labels = tel::encode_metric_labels(obs->labels);
            // The encoded labels must parse back as JSON equal to the observation's labels, and
            // the encoded text is reported when they differ. A TelemetryError from the tenant and
            // name check or from encoding skips this comparison.
            FUZZ_CHECK_MSG(json::parse(labels) == obs->labels, labels);
        } catch (const TelemetryError&) {
        }
        // A default expiry past the storable range is refused, never computed.
        fuzz::refused_only_as<TelemetryError>([&] {
            const Instant expiry = tel::effective_expiry(*obs);
            // When the observation carries no expires_at of its own, the computed default expiry
            // must fall in the storable range.
            FUZZ_CHECK(obs->expires_at || is_storable_instant(expiry));
        });
    }
    // A list of observations is only decoded and checked; no further rules are applied to its
    // members.
    fuzz::decode_and_check<std::vector<tel::MetricObservation>>(text);
    if (auto f = fuzz::decode_and_check<tel::MetricFilter>(text)) {
        // The filter is checked against a fixed limit argument of 10.
        fuzz::refused_only_as<TelemetryError>([&] { tel::check_list_arguments(*f, 10); });
    }
    if (auto c = fuzz::decode_and_check<tel::MetricCursor>(text)) {
        fuzz::refused_only_as<TelemetryError>([&] { tel::check_cursor_version(*c); });
    }
    if (auto r = fuzz::decode_and_check<tel::ConsolidationRequest>(text)) {
        fuzz::refused_only_as<TelemetryError>([&] { tel::check_consolidation_request(*r); });
    }
    // The result is discarded: the only requirement is that raw text fails, if at all, as a
    // TelemetryError.
    fuzz::refused_only_as<TelemetryError>([&] { (void)tel::parse_sqlite_timestamp(text); });
    return 0;
}
