// Engine methods of signed derived evidence: detection events and
// calibration bundles. Writes verify the record's hybrid signature against
// the signer's federation-directory row before anything is stored; store
// failures leave through the derived family's own mapping (token as the
// message of ValueError / RuntimeError, detail in a warning event).
#include "ffi/method.hpp"

#include "derived/store.hpp"
#include "federation/directory.hpp"

namespace {

namespace derived = orvan::derived;
using orvan::ffi::raise;

// Shared write path for signed derived records. The caller's decode turns the text into Record,
// and any DecodeError becomes ValueError "<name> JSON decode: <display>". The caller's put then
// gets the backend plus a directory key lookup. The method returns None only when the PutResult
// kind is Stored; any other kind raises ValueError carrying the result's host_message.
template <class Record, class Decode, class Put>
PyObject* put_signed(orvan::ffi::Call& call, const char* arg, std::string_view record_name, Decode decode, Put put) {
    std::string_view text = call.args().text_view(arg);
    // Record is default-constructed and then assigned, so each Record type used here must be
    // default-constructible.
    Record rec;
    try {
        rec = decode(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(PyExc_ValueError, std::string(record_name) + " JSON decode: " + e.display());
    }
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The key lookup is built from the same backend the record is written to, so signature
    // verification reads the federation directory of that store.
    derived::PutResult r =
        call.blocking([&] { return put(backend, orvan::federation::directory_key_lookup(backend), rec); });
    if (r.kind != derived::PutResult::Kind::Stored) raise(PyExc_ValueError, r.host_message());
    return orvan::ffi::none();
}

// An empty optional maps to None. A present bundle is encoded to JSON text, and an encoder
// exception becomes RuntimeError with the exception's what() text.
PyObject* bundle_or_none(const std::optional<derived::CalibrationBundle>& b) {
    if (!b) return orvan::ffi::none();
    std::string text;
    try {
        text = derived::encode_calibration_bundle(*b);
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, std::string("CalibrationBundle JSON encode: ") + e.what());
    }
    return orvan::ffi::to_py(text);
}

}  // namespace

ORVAN_METHOD(put_detection_event) {
    return put_signed<derived::DetectionEvent>(
        call, "event_json", "DetectionEvent", derived::decode_detection_event,
        [](const auto& backend, const auto& lookup, const auto& rec) {
            return derived::put_detection_event(backend, lookup, rec);
        });
}
ORVAN_METHOD_DOC(put_detection_event,
                 "Zive-derived: write a detection event.\n\n"
                 "`event_json` is the JSON of one `DetectionEvent`. The hybrid signature on\n"
                 "`canonical_bytes` (Ed25519 and ML-DSA-65) is verified against `signing_key_id`\n"
                 "in `federation_keys` under the Strict policy; a verification failure raises\n"
                 "ValueError with the verification token (\"verify_unknown_key\",\n"
                 "\"verify_hybrid_crypto\", ..., or \"hybrid_verify_strict_required\"). The insert\n"
                 "is idempotent on `detection_id`: the same `canonical_bytes` again is a no-op,\n"
                 "different ones raise ValueError(\"derived_conflict\"). Detection events are\n"
                 "kept in the PostgreSQL store only: on SQLite a verified event raises\n"
                 "RuntimeError(\"derived_not_implemented\"). Returns None.");

// When filter_json is None the default EventFilter is used unchanged. Only a given text is
// decoded, and a failure there raises ValueError naming EventFilter.
ORVAN_METHOD(get_detection_events) {
    std::optional<std::string> text = call.args().opt_text("filter_json");
    derived::EventFilter filter;
    if (text) {
        try {
            filter = derived::decode_event_filter(*text);
        } catch (const orvan::json::DecodeError& e) {
            raise(PyExc_ValueError, "EventFilter JSON decode: " + e.display());
        }
    }
    const orvan::store::StoreBackend backend = call.engine().backend;
    std::vector<derived::DetectionEvent> events =
        call.blocking([&] { return derived::get_detection_events(backend, filter); });
    // Encoding runs after the blocking call returns. Any std::exception thrown by the encoder
    // becomes RuntimeError, while an empty vector simply encodes as the encoder's empty array.
    std::string out;
    try {
        out = derived::encode_detection_events(events);
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, std::string("DetectionEvent JSON encode: ") + e.what());
    }
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(get_detection_events,
                 "Zive-derived: query detection events.\n\n"
                 "`filter_json` is None or the JSON of an `EventFilter` with the fields\n"
                 "`trace_id`, `detector` and `since` (RFC 3339), any of them null or absent;\n"
                 "conditions combine with AND and `since` is inclusive. Returns a JSON array of\n"
                 "at most 1000 `DetectionEvent` objects ordered by `ts` descending (\"[]\" when\n"
                 "nothing matches, and always on SQLite).");

// Same path as put_detection_event: decode the bundle, verify and store it through put_signed, and
// return None only on Stored.
ORVAN_METHOD(put_calibration_bundle) {
    return put_signed<derived::CalibrationBundle>(
        call, "bundle_json", "CalibrationBundle", derived::decode_calibration_bundle,
        [](const auto& backend, const auto& lookup, const auto& rec) {
            return derived::put_calibration_bundle(backend, lookup, rec);
        });
}
ORVAN_METHOD_DOC(put_calibration_bundle,
                 "Zive-derived: write a calibration bundle.\n\n"
                 "`bundle_json` is the JSON of one `CalibrationBundle`. The hybrid signature is\n"
                 "verified as for put_detection_event. A bundle with `is_current` true becomes\n"
                 "the one current bundle, in the same transaction that stores it. The same\n"
                 "bundle again is a no-op; other `canonical_bytes` under a stored version raise\n"
                 "ValueError(\"derived_conflict\"). PostgreSQL only: on SQLite a verified bundle\n"
                 "raises RuntimeError(\"derived_not_implemented\"). Returns None.");

// Takes no arguments. The read runs inside blocking, and the optional result goes through
// bundle_or_none, so no current bundle gives None.
ORVAN_METHOD(get_current_calibration_bundle) {
    const orvan::store::StoreBackend backend = call.engine().backend;
    auto b = call.blocking([&] { return derived::get_current_calibration_bundle(backend); });
    return bundle_or_none(b);
}
ORVAN_METHOD_DOC(get_current_calibration_bundle,
                 "Zive-derived: the current calibration bundle as JSON, or None when no bundle\n"
                 "is current (always None on SQLite).");

// The version is read as a 32-bit integer and passed as-is. A missing version gives None through
// bundle_or_none.
ORVAN_METHOD(get_calibration_bundle_by_version) {
    const std::int32_t version = call.args().i32("version");
    const orvan::store::StoreBackend backend = call.engine().backend;
    auto b = call.blocking([&] { return derived::get_calibration_bundle_by_version(backend, version); });
    return bundle_or_none(b);
}
ORVAN_METHOD_DOC(get_calibration_bundle_by_version,
                 "Zive-derived: the calibration bundle of one `vorlith_calibration_version` as\n"
                 "JSON, or None when no such bundle is stored (always None on SQLite).");
