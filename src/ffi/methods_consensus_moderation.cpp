// Engine methods of the accusation chain (moderation events, slashing
// attestations, reconsideration requests and their attestations) and of
// canonical promotion. Each takes one JSON text, decodes it with the
// interpreter lock held (a failure is a ValueError naming the record), runs
// the put on the engine's backend with the lock released and returns None.
// Store failures are NodeConsensusError values, raised as Transient /
// Conflict / NotFound / Permanent with the display text as message.
#include "ffi/method.hpp"

#include "diruvazez/moderation.hpp"
#include "diruvazez/promotion.hpp"

namespace {

namespace dz = orvan::diruvazez;

template <class Record>
Record decode_record(std::string_view text, std::string_view record_name) {
    try {
        return orvan::json::decode<Record>(text);
    } catch (const orvan::json::DecodeError& e) {
        orvan::ExceptionPlan plan;
        plan.exc = orvan::ExcClass::ValueError;
        plan.argument = std::string(record_name) + " decode: " + e.display();
        throw orvan::ffi::PlannedError(std::move(plan));
    }
}

template <class Record, class Put>
PyObject* put_record(orvan::ffi::Call& call, const char* arg, std::string_view record_name, Put put) {
    std::string_view text = call.args().text_view(arg);
    Record record = decode_record<Record>(text, record_name);
    const orvan::store::StoreBackend backend = call.engine().backend;
    call.blocking(orvan::MapStyle::B, [&] { put(backend, record); });
    return orvan::ffi::none();
}

}  // namespace

ORVAN_METHOD(diruvazez_put_moderation_event) {
    return put_record<dz::ModerationEvent>(call, "event_json", "ModerationEvent",
                                           [](const auto& b, const auto& r) { dz::put_moderation_event(b, r); });
}
ORVAN_METHOD_DOC(diruvazez_put_moderation_event, "v0.7.0 \u2014 Verify-and-insert a ModerationEvent.");

ORVAN_METHOD(diruvazez_put_slashing_attestation) {
    return put_record<dz::SlashingAttestation>(call, "att_json", "SlashingAttestation",
                                               [](const auto& b, const auto& r) { dz::put_slashing_attestation(b, r); });
}
ORVAN_METHOD_DOC(diruvazez_put_slashing_attestation, "v0.7.0 \u2014 Verify-and-insert a SlashingAttestation.");

ORVAN_METHOD(diruvazez_put_reconsideration_request) {
    return put_record<dz::ReconsiderationRequest>(
        call, "req_json", "ReconsiderationRequest",
        [](const auto& b, const auto& r) { dz::put_reconsideration_request(b, r); });
}
ORVAN_METHOD_DOC(diruvazez_put_reconsideration_request, "v0.7.0 \u2014 Verify-and-insert a ReconsiderationRequest.");

ORVAN_METHOD(diruvazez_put_reconsideration_attestation) {
    return put_record<dz::ReconsiderationAttestation>(
        call, "att_json", "ReconsiderationAttestation",
        [](const auto& b, const auto& r) { dz::put_reconsideration_attestation(b, r); });
}
ORVAN_METHOD_DOC(diruvazez_put_reconsideration_attestation,
                 "v0.7.0 \u2014 Verify-and-insert a ReconsiderationAttestation.");

ORVAN_METHOD(diruvazez_put_promotion_attestation) {
    return put_record<dz::PromotionAttestation>(
        call, "att_json", "PromotionAttestation",
        [](const auto& b, const auto& r) { dz::put_promotion_attestation(b, r); });
}
ORVAN_METHOD_DOC(diruvazez_put_promotion_attestation,
                 "v0.7.0 \u2014 Verify-and-insert a PromotionAttestation and, in the same\n"
                 "transaction, set `is_canonical` = TRUE on every row it names.\n\n"
                 "`att_json` is the signed attestation as JSON. On success the named\n"
                 "targets are canonical-tier and the attestation row has been written to\n"
                 "`diruvazez.promotion_attestations`. Returns None.");
