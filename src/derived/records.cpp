/*
 * Converts detection events, calibration bundles and event filters to and from JSON. For decoding,
 * EnumTraits name lists and Record field tables feed the generic json::decode, and two local
 * member readers handle UUID text and strict RFC 3339 text, throwing DecodeError on bad input.
 * Encoding is written by hand through json::Writer, in the same member order as the field tables.
 * Severity and conformity names come from two arrays indexed by the enum's numeric value, so their
 * order must match the enum numbering and the EnumTraits lists.
 */
#include "derived/records.hpp"

#include <array>

namespace orvan::json {

// The spellings the decoder accepts for the severity member; they are the same strings as
// kSeverityNames, which the encoder writes, so the two lists must be changed together.
template <>
struct EnumTraits<derived::DetectionSeverity> {
    static constexpr EnumItem<derived::DetectionSeverity> items[] = {
        {"info", derived::DetectionSeverity::Info},
        {"warning", derived::DetectionSeverity::Warning},
        {"critical", derived::DetectionSeverity::Critical},
    };
};

template <>
struct EnumTraits<derived::ConformityVariant> {
    static constexpr EnumItem<derived::ConformityVariant> items[] = {
        {"numeric", derived::ConformityVariant::Numeric},
        {"indeterminate", derived::ConformityVariant::Indeterminate},
        {"unavailable", derived::ConformityVariant::Unavailable},
    };
};

namespace {

// A UUID member in any of its textual forms.
struct UuidDec {
    Uuid read(Source& s) const {
        // Only a JSON string is taken as a UUID; when Uuid::parse refuses the text, its error text
        // is appended to the DecodeError message.
        if (s.peek() != Type::String) s.fail_invalid_type("a string");
        auto r = Uuid::parse(s.read_string());
        if (!r.ok()) throw DecodeError("UUID parsing failed: " + r.error());
        return r.value();
    }
};

// An RFC 3339 timestamp with an offset, held in UTC.
struct InstantDec {
    Instant read(Source& s) const {
        if (s.peek() != Type::String) s.fail_invalid_type("a string");
        // Uses the strict reader, so an offset is required and relaxed forms such as a "UTC" zone
        // or an offset without a colon are refused. The reader's fixed fault text becomes the
        // DecodeError message.
        auto r = parse_rfc3339(s.read_string());
        if (!r.ok()) throw DecodeError(r.message());
        return r.value();
    }
};

}  // namespace

template <>
struct Record<derived::DetectionEvent> {
    using E = derived::DetectionEvent;
    static constexpr std::string_view expecting = "struct DetectionEvent";
    // All fifteen members are required. Their order here is the same as write_event's, so encoded
    // events list members in this order.
    static constexpr auto fields() {
        using namespace fields;
        return std::tuple{
            req("detection_id", &E::detection_id, UuidDec{}),
            req("trace_id", &E::trace_id),
            req("body_sha256", &E::body_sha256),
            req("detector", &E::detector),
            req("severity", &E::severity),
            req("cohort_cell", &E::cohort_cell),
            req("conformity_variant", &E::conformity_variant),
            req("conformity_payload", &E::conformity_payload),
            req("zive_core_version", &E::zive_core_version),
            req("vorlith_calibration_version", &E::vorlith_calibration_version),
            req("canonical_bytes", &E::canonical_bytes),
            req("ed25519_sig", &E::ed25519_sig),
            req("ml_dsa_65_sig", &E::ml_dsa_65_sig),
            req("signing_key_id", &E::signing_key_id),
            req("ts", &E::ts, InstantDec{}),
        };
    }
};

// All fifteen members are required, in the same order that encode_calibration_bundle writes them;
// both timestamps are read strictly and held in UTC.
template <>
struct Record<derived::CalibrationBundle> {
    using B = derived::CalibrationBundle;
    static constexpr std::string_view expecting = "struct CalibrationBundle";
    static constexpr auto fields() {
        using namespace fields;
        return std::tuple{
            req("vorlith_calibration_version", &B::vorlith_calibration_version),
            req("projection_version", &B::projection_version),
            req("calibrated_at", &B::calibrated_at, InstantDec{}),
            req("calibration_corpus_sha256", &B::calibration_corpus_sha256),
            req("calibration_corpus_n", &B::calibration_corpus_n),
            req("sample_size_gate", &B::sample_size_gate),
            req("manifold_threshold_global", &B::manifold_threshold_global),
            req("projection_metadata", &B::projection_metadata),
            req("cohort_centroids", &B::cohort_centroids),
            req("is_current", &B::is_current),
            req("canonical_bytes", &B::canonical_bytes),
            req("ed25519_sig", &B::ed25519_sig),
            req("ml_dsa_65_sig", &B::ml_dsa_65_sig),
            req("signing_key_id", &B::signing_key_id),
            req("inserted_at", &B::inserted_at, InstantDec{}),
        };
    }
};

template <>
struct Record<derived::EventFilter> {
    using F = derived::EventFilter;
    static constexpr std::string_view expecting = "struct EventFilterJson";
    static constexpr auto fields() {
        using namespace fields;
        // Every member is optional, and an absent member leaves its optional empty, so it sets no
        // condition. "since" is read by the same strict reader as event timestamps.
        return std::tuple{
            opt("trace_id", &F::trace_id),
            opt("detector", &F::detector),
            opt("since", &F::since, InstantDec{}),
        };
    }
};

}  // namespace orvan::json

namespace orvan::derived {

namespace {

// The position of each name equals the enum value: Info=0 is "info", Warning=1 is "warning" and
// Critical=2 is "critical".
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warning", "critical"};
constexpr std::array<std::string_view, 3> kConformityNames = {"numeric", "indeterminate", "unavailable"};

// A linear, exact and case-sensitive search that returns the matching index cast to E. For
// example, "warning" gives index 1 (Warning), while "Warning" or " info" gives nullopt.
template <class E, std::size_t N>
std::optional<E> match_name(const std::array<std::string_view, N>& names, std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The UUID is written in its to_string form, and severity and conformity are written as their
// lower-case names, which are the forms UuidDec and the EnumTraits lists read back.
void write_event(json::Writer& w, const DetectionEvent& e) {
    w.begin_object();
    w.member("detection_id", e.detection_id.to_string());
    w.member("trace_id", e.trace_id);
    w.member("body_sha256", e.body_sha256);
    w.member("detector", e.detector);
    w.member("severity", severity_text(e.severity));
    w.member("cohort_cell", e.cohort_cell);
    w.member("conformity_variant", conformity_text(e.conformity_variant));
    w.member("conformity_payload", e.conformity_payload);
    w.member("zive_core_version", e.zive_core_version);
    w.member("vorlith_calibration_version", e.vorlith_calibration_version);
    w.member("canonical_bytes", e.canonical_bytes);
    w.member("ed25519_sig", e.ed25519_sig);
    w.member("ml_dsa_65_sig", e.ml_dsa_65_sig);
    w.member("signing_key_id", e.signing_key_id);
    // to_rfc3339 writes UTC with a "Z" and adds a fraction of 3, 6 or 9 digits only when the
    // sub-second part is non-zero. For example, half a second past 10:00:00 is written as
    // "10:00:00.500Z".
    w.member("ts", e.ts.to_rfc3339());
    w.end_object();
}

}  // namespace

// Indexes kSeverityNames directly by the enum's numeric value.
std::string_view severity_text(DetectionSeverity s) noexcept { return kSeverityNames[static_cast<std::size_t>(s)]; }

std::optional<DetectionSeverity> parse_severity(std::string_view text) noexcept {
    return match_name<DetectionSeverity>(kSeverityNames, text);
}

std::string_view conformity_text(ConformityVariant c) noexcept {
    return kConformityNames[static_cast<std::size_t>(c)];
}

std::optional<ConformityVariant> parse_conformity(std::string_view text) noexcept {
    return match_name<ConformityVariant>(kConformityNames, text);
}

DetectionEvent decode_detection_event(std::string_view text) { return json::decode<DetectionEvent>(text); }

CalibrationBundle decode_calibration_bundle(std::string_view text) { return json::decode<CalibrationBundle>(text); }

EventFilter decode_event_filter(std::string_view text) { return json::decode<EventFilter>(text); }

std::string encode_detection_event(const DetectionEvent& event) {
    std::string out;
    json::Writer w(out);
    write_event(w, event);
    return out;
}

// Reserves 4096 bytes per event plus 2 for the brackets; for example, 3 events reserve 12290
// bytes. An empty vector encodes as "[]".
std::string encode_detection_events(const std::vector<DetectionEvent>& events) {
    std::string out;
    out.reserve(events.size() * 4096 + 2);
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : events) write_event(w, e);
    w.end_array();
    return out;
}

// Writes the members in the same order as the Record<CalibrationBundle> field table, with
// calibrated_at and inserted_at in the "Z" form of to_rfc3339, which parse_rfc3339 accepts.
std::string encode_calibration_bundle(const CalibrationBundle& b) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("vorlith_calibration_version", b.vorlith_calibration_version);
    w.member("projection_version", b.projection_version);
    w.member("calibrated_at", b.calibrated_at.to_rfc3339());
    w.member("calibration_corpus_sha256", b.calibration_corpus_sha256);
    w.member("calibration_corpus_n", b.calibration_corpus_n);
    w.member("sample_size_gate", b.sample_size_gate);
    w.member("manifold_threshold_global", b.manifold_threshold_global);
    w.member("projection_metadata", b.projection_metadata);
    w.member("cohort_centroids", b.cohort_centroids);
    w.member("is_current", b.is_current);
    w.member("canonical_bytes", b.canonical_bytes);
    w.member("ed25519_sig", b.ed25519_sig);
    w.member("ml_dsa_65_sig", b.ml_dsa_65_sig);
    w.member("signing_key_id", b.signing_key_id);
    w.member("inserted_at", b.inserted_at.to_rfc3339());
    w.end_object();
    return out;
}

}  // namespace orvan::derived
