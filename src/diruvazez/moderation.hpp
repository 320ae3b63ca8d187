// The accusation chain of the contributor network: moderation events,
// slashing attestations, reconsideration requests and reconsideration
// attestations.
//
// Each record is signed by its author (the signer member holds the base64
// Ed25519 public key) and each put verifies the signature, parses the ids and
// inserts exactly one row. Every child names its parent by id; the chain is
// enforced by the tables' foreign keys alone. The engine never reads these
// rows back; only canonical promotion touches them later.
//
// Failures throw NodeConsensusError (core/errors.hpp). Checks run in this
// order: signature, own id, parent id, pool / payload serialization, statement.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/time.hpp"
#include "diruvazez/common.hpp"
#include "signing/records.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

// An accusation against `target_contributor`, filed by `accuser_id`.
struct ModerationEvent {
    std::string moderation_id;       // UUID text as received
    std::string target_contributor;  // free text
    std::string accuser_id;          // signer: base64 Ed25519 public key
    json::Value payload;             // opaque, JSON null is a value
    SignedTime filed_at;                // UTC
    NodeSignature signature;

    static constexpr std::string_view json_expecting = "struct ModerationEvent";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("moderation_id", &ModerationEvent::moderation_id),
            req("target_contributor", &ModerationEvent::target_contributor),
            req("accuser_id", &ModerationEvent::accuser_id),
            req("payload", &ModerationEvent::payload),
            req("filed_at", &ModerationEvent::filed_at, SignedTimeJson{}),
            req("signature", &ModerationEvent::signature),
        };
    }
};

// An adjudicator's outcome for one moderation event.
struct SlashingAttestation {
    std::string slashing_id;
    std::string moderation_id;  // parent
    std::string adjudicator_id;  // signer
    json::Value payload;
    SignedTime attested_at;
    NodeSignature signature;

    static constexpr std::string_view json_expecting = "struct SlashingAttestation";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("slashing_id", &SlashingAttestation::slashing_id),
            req("moderation_id", &SlashingAttestation::moderation_id),
            req("adjudicator_id", &SlashingAttestation::adjudicator_id),
            req("payload", &SlashingAttestation::payload),
            req("attested_at", &SlashingAttestation::attested_at, SignedTimeJson{}),
            req("signature", &SlashingAttestation::signature),
        };
    }
};

// A request that one slashing attestation be reversed.
struct ReconsiderationRequest {
    std::string request_id;
    std::string slashing_id;   // parent
    std::string requester_id;  // signer
    json::Value payload;
    SignedTime requested_at;
    NodeSignature signature;

    static constexpr std::string_view json_expecting = "struct ReconsiderationRequest";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("request_id", &ReconsiderationRequest::request_id),
            req("slashing_id", &ReconsiderationRequest::slashing_id),
            req("requester_id", &ReconsiderationRequest::requester_id),
            req("payload", &ReconsiderationRequest::payload),
            req("requested_at", &ReconsiderationRequest::requested_at, SignedTimeJson{}),
            req("signature", &ReconsiderationRequest::signature),
        };
    }
};

// An adjudicator's outcome for one reconsideration request.
struct ReconsiderationAttestation {
    std::string reconsideration_id;
    std::string request_id;      // parent
    std::string adjudicator_id;  // signer
    json::Value payload;
    SignedTime attested_at;
    NodeSignature signature;

    static constexpr std::string_view json_expecting = "struct ReconsiderationAttestation";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("reconsideration_id", &ReconsiderationAttestation::reconsideration_id),
            req("request_id", &ReconsiderationAttestation::request_id),
            req("adjudicator_id", &ReconsiderationAttestation::adjudicator_id),
            req("payload", &ReconsiderationAttestation::payload),
            req("attested_at", &ReconsiderationAttestation::attested_at, SignedTimeJson{}),
            req("signature", &ReconsiderationAttestation::signature),
        };
    }
};

// The object each signer signs (the `signature` member is left out of the
// canonical bytes): members as received, the timestamp in the 0/3/6/9-digit
// UTC form.
json::Value signed_object(const ModerationEvent& r);
json::Value signed_object(const SlashingAttestation& r);
json::Value signed_object(const ReconsiderationRequest& r);
json::Value signed_object(const ReconsiderationAttestation& r);

// Signature checks: throw NodeConsensusError signature / internal.
void verify_moderation_event(const ModerationEvent& r);
void verify_slashing_attestation(const SlashingAttestation& r);
void verify_reconsideration_request(const ReconsiderationRequest& r);
void verify_reconsideration_attestation(const ReconsiderationAttestation& r);

// ---- puts -------------------------------------------------------------------

void pg_put_moderation_event(const store::PgStore& store, const ModerationEvent& r);
void sqlite_put_moderation_event(const store::SqliteStore& store, const ModerationEvent& r);
void put_moderation_event(const store::StoreBackend& backend, const ModerationEvent& r);

void pg_put_slashing_attestation(const store::PgStore& store, const SlashingAttestation& r);
void sqlite_put_slashing_attestation(const store::SqliteStore& store, const SlashingAttestation& r);
void put_slashing_attestation(const store::StoreBackend& backend, const SlashingAttestation& r);

void pg_put_reconsideration_request(const store::PgStore& store, const ReconsiderationRequest& r);
void sqlite_put_reconsideration_request(const store::SqliteStore& store, const ReconsiderationRequest& r);
void put_reconsideration_request(const store::StoreBackend& backend, const ReconsiderationRequest& r);

void pg_put_reconsideration_attestation(const store::PgStore& store, const ReconsiderationAttestation& r);
void sqlite_put_reconsideration_attestation(const store::SqliteStore& store, const ReconsiderationAttestation& r);
void put_reconsideration_attestation(const store::StoreBackend& backend, const ReconsiderationAttestation& r);

}  // namespace orvan::diruvazez
