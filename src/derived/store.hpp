// Storage of signed derived evidence (detection events, calibration
// bundles). The evidence lives in the PostgreSQL store only: on SQLite a
// write still verifies its signature and is then refused as not
// implemented, and every read answers as if the store were empty.
//
// Writes verify first: the hybrid Ed25519 + ML-DSA-65 signature over the
// record's own canonical bytes is checked against the signer's row in the
// federation directory under the strict policy, before any connection is
// taken. The directory lookup is passed in by the caller (it reads the
// `federation_keys` table of the same store).
//
// Store failures throw DerivedError. Verification results come back as a
// PutResult so the caller can raise them in its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "derived/records.hpp"
#include "store/backend.hpp"
#include "verify/hybrid.hpp"

namespace orvan::derived {

// What the signature check of a write receives: the canonical bytes exactly
// as sent, the signer's key id and both signatures as padded standard base64.
struct VerifyInputs {
    Bytes canonical_bytes;
    std::string signing_key_id;
    std::string ed25519_sig_b64;
    std::string ml_dsa_65_sig_b64;
};
VerifyInputs verify_inputs(const DetectionEvent& e);
VerifyInputs verify_inputs(const CalibrationBundle& b);

// The directory-backed check under the strict policy, no row age.
verify::HybridResult verify_with_directory(const verify::DirectoryKeyLookup& lookup, const VerifyInputs& in);

// Outcome of a write that did not fail in the store.
struct PutResult {
    enum class Kind : std::uint8_t {
        Stored,          // stored now, or already stored with the same canonical bytes
        VerifyRejected,  // the check failed: `error` holds why
        StrictRequired,  // the check passed without both halves verified
    };
    Kind kind = Kind::Stored;
    std::optional<verify::HybridVerifyError> error;

    // The message a host raises as a value error for a refused check:
    // "verify_unknown_key", the check's token, or
    // "hybrid_verify_strict_required". Empty for Stored.
    std::string host_message() const;
};

// ---- detection events -------------------------------------------------------

// Verifies, then stores idempotently on `detection_id` (same canonical
// bytes: no-op; different: conflict). A refused check emits the warning
// event "put_detection_event: hybrid verify rejected".
PutResult pg_put_detection_event(const store::PgStore& store, const verify::DirectoryKeyLookup& lookup,
                                 const DetectionEvent& event);
// Verifies, then throws DerivedError not implemented.
PutResult sqlite_put_detection_event(const store::SqliteStore& store, const verify::DirectoryKeyLookup& lookup,
                                     const DetectionEvent& event);
PutResult put_detection_event(const store::StoreBackend& backend, const verify::DirectoryKeyLookup& lookup,
                              const DetectionEvent& event);

// At most 1000 matching events, newest `ts` first.
std::vector<DetectionEvent> pg_get_detection_events(const store::PgStore& store, const EventFilter& filter);
// SQLite holds no evidence: always empty.
std::vector<DetectionEvent> get_detection_events(const store::StoreBackend& backend, const EventFilter& filter);

// ---- calibration bundles ----------------------------------------------------

// Verifies, then stores in one transaction; a bundle marked current takes the
// designation from the previous current bundle. A repeat of a stored bundle
// leaves the store exactly as it was.
PutResult pg_put_calibration_bundle(const store::PgStore& store, const verify::DirectoryKeyLookup& lookup,
                                    const CalibrationBundle& bundle);
PutResult sqlite_put_calibration_bundle(const store::SqliteStore& store, const verify::DirectoryKeyLookup& lookup,
                                        const CalibrationBundle& bundle);
PutResult put_calibration_bundle(const store::StoreBackend& backend, const verify::DirectoryKeyLookup& lookup,
                                 const CalibrationBundle& bundle);

std::optional<CalibrationBundle> pg_get_current_calibration_bundle(const store::PgStore& store);
std::optional<CalibrationBundle> pg_get_calibration_bundle_by_version(const store::PgStore& store,
                                                                      std::int32_t version);
// On SQLite: nullopt without reading anything.
std::optional<CalibrationBundle> get_current_calibration_bundle(const store::StoreBackend& backend);
std::optional<CalibrationBundle> get_calibration_bundle_by_version(const store::StoreBackend& backend,
                                                                   std::int32_t version);

// ---- row decoding -------------------------------------------------------------

// The fifteen columns in table order. Unknown severity or conformity texts
// throw DerivedError backend; a column that cannot be read as its type
// throws std::runtime_error "error retrieving column {}: {}" (an internal
// fault, the schema having been changed by hand).
DetectionEvent pg_row_to_detection_event(const store::PgRow& row);
std::optional<CalibrationBundle> pg_row_to_calibration_bundle(const std::optional<store::PgRow>& row);

}  // namespace orvan::derived
