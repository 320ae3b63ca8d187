// The SQLite arm of derived evidence: the signature is checked against the
// SQLite directory, then the write is refused; evidence is kept in the
// PostgreSQL store only.
#include "derived/check.hpp"

namespace orvan::derived {

PutResult sqlite_put_detection_event(const store::SqliteStore&, const verify::DirectoryKeyLookup& lookup,
                                     const DetectionEvent& event) {
    if (auto refused = check_signature("put_detection_event", lookup, verify_inputs(event))) return *refused;
    throw DerivedError::not_implemented(
        "put_detection_event (sqlite backend; use postgres for federation evidence)");
}

PutResult sqlite_put_calibration_bundle(const store::SqliteStore&, const verify::DirectoryKeyLookup& lookup,
                                        const CalibrationBundle& bundle) {
    if (auto refused = check_signature("put_calibration_bundle", lookup, verify_inputs(bundle))) return *refused;
    throw DerivedError::not_implemented(
        "put_calibration_bundle (sqlite backend; use postgres for federation evidence)");
}

}  // namespace orvan::derived
