// Verification shared by both store arms, and the dispatch on the backend.
#include "derived/check.hpp"

#include "core/events.hpp"
#include "core/json_numbers.hpp"
#include "core/key_text.hpp"

namespace orvan::derived {

namespace {

// Target name under which check_signature emits its warning event, so rejected writes from either
// arm are logged under one name.
constexpr std::string_view kTarget = "orvan_persist::derived";

// Both signatures are turned into base64 text here because the directory check takes them in that
// form. The canonical bytes and key id are passed through unchanged.
VerifyInputs make_inputs(const Bytes& canonical, const std::string& key_id, const Bytes& ed, const Bytes& pq) {
    return VerifyInputs{canonical, key_id, base64_encode(std::span<const std::uint8_t>(ed)),
                        base64_encode(std::span<const std::uint8_t>(pq))};
}

}  // namespace

// One overload per record type, so the checks in both arms build identical inputs from a record
// without knowing its type.
VerifyInputs verify_inputs(const DetectionEvent& e) {
    return make_inputs(e.canonical_bytes, e.signing_key_id, e.ed25519_sig, e.ml_dsa_65_sig);
}

VerifyInputs verify_inputs(const CalibrationBundle& b) {
    return make_inputs(b.canonical_bytes, b.signing_key_id, b.ed25519_sig, b.ml_dsa_65_sig);
}

// Policy is fixed to strict and the last argument is nullopt, so no row age enters the check;
// every write path goes through here.
verify::HybridResult verify_with_directory(const verify::DirectoryKeyLookup& lookup, const VerifyInputs& in) {
    return verify::verify_hybrid_via_directory(lookup, in.canonical_bytes, in.signing_key_id, in.ed25519_sig_b64,
                                               in.ml_dsa_65_sig_b64, verify::HybridPolicy::strict(), std::nullopt);
}

// A VerifyRejected result must carry `error`, since that case dereferences it; check_signature
// always fills it for that kind.
std::string PutResult::host_message() const {
    switch (kind) {
        case Kind::Stored: return {};
        case Kind::VerifyRejected: return std::string(verify::host_token_for(*error));
        case Kind::StrictRequired: return "hybrid_verify_strict_required";
    }
    // Reached only for a `kind` value outside the enum, which yields an empty message like Stored.
    return {};
}

// Runs the check for the write named `method`; nullopt when the store step
// may proceed.
std::optional<PutResult> check_signature(std::string_view method, const verify::DirectoryKeyLookup& lookup,
                                         const VerifyInputs& in) {
    verify::HybridResult r = verify_with_directory(lookup, in);
    if (auto* err = std::get_if<verify::HybridVerifyError>(&r)) {
        events::warn(kTarget, std::string(method) + ": hybrid verify rejected",
                     {{"error", err->to_string()}, {"kind", err->token()}});
        return PutResult{PutResult::Kind::VerifyRejected, *err};
    }
    // The check passed but did not report HybridVerified, for example when only one half verified.
    // Strict writes refuse this as StrictRequired, with no error attached.
    if (std::get<verify::HybridOutcome>(r).kind != verify::HybridOutcome::Kind::HybridVerified)
        return PutResult{PutResult::Kind::StrictRequired, std::nullopt};
    return std::nullopt;
}

PutResult put_detection_event(const store::StoreBackend& backend, const verify::DirectoryKeyLookup& lookup,
                              const DetectionEvent& event) {
    // Key texts and stored JSON numbers are checked before the backend dispatch. Bad input
    // therefore throws DerivedError the same way on both arms, and before any signature check or
    // connection.
    check_key_text<DerivedError>("trace_id", event.trace_id);
    check_key_text<DerivedError>("detector", event.detector);
    json::check_stored_numbers<DerivedError>("cohort_cell", event.cohort_cell);
    json::check_stored_numbers<DerivedError>("conformity_payload", event.conformity_payload);
    // Variant index 0 is the PostgreSQL store and index 1 is SQLite; the alternative is
    // dereferenced again to reach the store itself.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_put_detection_event(**pg, lookup, event);
    return sqlite_put_detection_event(*std::get<1>(backend), lookup, event);
}

std::vector<DetectionEvent> get_detection_events(const store::StoreBackend& backend, const EventFilter& filter) {
    // Only PostgreSQL holds evidence, so on SQLite the filter is ignored and the list is empty.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_get_detection_events(**pg, filter);
    return {};
}

PutResult put_calibration_bundle(const store::StoreBackend& backend, const verify::DirectoryKeyLookup& lookup,
                                 const CalibrationBundle& bundle) {
    // Same pre-dispatch validation as for events: bad text or numbers throw before verification on
    // either arm.
    check_key_text<DerivedError>("projection_version", bundle.projection_version);
    json::check_stored_numbers<DerivedError>("projection_metadata", bundle.projection_metadata);
    json::check_stored_numbers<DerivedError>("cohort_centroids", bundle.cohort_centroids);
    if (const auto* pg = std::get_if<0>(&backend)) return pg_put_calibration_bundle(**pg, lookup, bundle);
    return sqlite_put_calibration_bundle(*std::get<1>(backend), lookup, bundle);
}

std::optional<CalibrationBundle> get_current_calibration_bundle(const store::StoreBackend& backend) {
    // Without PostgreSQL there is no current bundle; nothing is read.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_get_current_calibration_bundle(**pg);
    return std::nullopt;
}

std::optional<CalibrationBundle> get_calibration_bundle_by_version(const store::StoreBackend& backend,
                                                                   std::int32_t version) {
    // As above, `version` is not looked up on SQLite.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_get_calibration_bundle_by_version(**pg, version);
    return std::nullopt;
}

}  // namespace orvan::derived
