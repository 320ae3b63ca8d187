// Signed derived evidence: detection events and calibration bundles, the
// detection-event filter, and their JSON forms.
//
// Both records carry the producer's own signature payload (canonical bytes,
// an Ed25519 signature, an ML-DSA-65 signature and the signer's key id).
// The engine never recomputes the canonical bytes from the other members;
// it verifies the signatures over the bytes it was given and stores the
// other members as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace orvan::derived {

using Bytes = std::vector<std::uint8_t>;

// Federation-stable triage bucket of a detector flag.
enum class DetectionSeverity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

// Which manifold-conformity result an event carries. The payload that goes
// with it is opaque JSON defined by the producer.
enum class ConformityVariant : std::uint8_t { Numeric = 0, Indeterminate = 1, Unavailable = 2 };

// "info", "warning", "critical".
std::string_view severity_text(DetectionSeverity s) noexcept;
// Exact, lower-case match; nullopt for anything else.
std::optional<DetectionSeverity> parse_severity(std::string_view text) noexcept;
// "numeric", "indeterminate", "unavailable".
std::string_view conformity_text(ConformityVariant c) noexcept;
std::optional<ConformityVariant> parse_conformity(std::string_view text) noexcept;

// One detector flag on one trace.
struct DetectionEvent {
    Uuid detection_id;
    std::string trace_id;
    Bytes body_sha256;  // 32 bytes once stored
    std::string detector;
    DetectionSeverity severity = DetectionSeverity::Info;
    json::Value cohort_cell;
    ConformityVariant conformity_variant = ConformityVariant::Numeric;
    json::Value conformity_payload;
    std::string zive_core_version;
    std::int32_t vorlith_calibration_version = 0;
    Bytes canonical_bytes;
    Bytes ed25519_sig;    // 64 bytes
    Bytes ml_dsa_65_sig;  // 3309 bytes
    std::string signing_key_id;
    Instant ts;  // nanoseconds in memory, microseconds once stored
};

// One calibration of the scoring side.
struct CalibrationBundle {
    std::int32_t vorlith_calibration_version = 0;
    std::string projection_version;
    Instant calibrated_at;
    std::string calibration_corpus_sha256;
    std::int32_t calibration_corpus_n = 0;
    std::int32_t sample_size_gate = 0;
    float manifold_threshold_global = 0.0f;
    json::Value projection_metadata;
    json::Value cohort_centroids;
    bool is_current = false;
    Bytes canonical_bytes;
    Bytes ed25519_sig;
    Bytes ml_dsa_65_sig;
    std::string signing_key_id;
    Instant inserted_at;
};

// Conditions of the detection-event query; an empty member sets none.
struct EventFilter {
    std::optional<std::string> trace_id;
    std::optional<std::string> detector;
    std::optional<Instant> since;
};

// Strict decoders (object or positional-array form). Throw json::DecodeError
// with the reader's message and position.
DetectionEvent decode_detection_event(std::string_view text);
CalibrationBundle decode_calibration_bundle(std::string_view text);
EventFilter decode_event_filter(std::string_view text);

// Compact JSON, members in declaration order, byte strings as arrays of
// integers, timestamps as RFC 3339 UTC text.
std::string encode_detection_events(const std::vector<DetectionEvent>& events);
std::string encode_detection_event(const DetectionEvent& event);
std::string encode_calibration_bundle(const CalibrationBundle& bundle);

}  // namespace orvan::derived
