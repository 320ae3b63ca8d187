// Envelope verification of the signed consensus records.
//
// A record is self-certifying: its signer member holds the standard base64
// text of the signer's Ed25519 public key, and the signature covers the
// canonical bytes of the record's signed form (the JSON object rebuilt from
// the decoded record, without its `signature` member). Post-quantum
// signatures are not accepted here: a record carrying `ml_dsa_65` is refused
// because no ML-DSA-65 key travels with it.
//
// Each record type has its own verify_* function that builds its signed
// form and calls verify_signed_form:
//
//   json::Object o;
//   o.set("moderation_id", ev.moderation_id);     // texts exactly as received
//   o.set("payload", ev.payload);                 // JSON values as received
//   o.set("filed_at", json_timestamp(ev.filed_at));
//   ...
//   verify_signed_form(json::Value(std::move(o)), ev.signature, ev.accuser_id);
#pragma once

#include <string_view>

#include "core/json.hpp"
#include "diruvazez/common.hpp"
#include "signing/records.hpp"

namespace orvan::diruvazez {

// Checks `signature` over the signed form `object` (the record's members,
// with or without a `signature` member: it is left out of the signed bytes
// either way) against the Ed25519 public key `signer_b64`.
// Throws Error::signature with:
//   "ed25519 signature missing" for an empty ed25519 text,
//   the verifier's display text otherwise (PQC present, base64, length,
//   "crypto: ed25519: ..." for an unusable key, "crypto: ed25519 signature
//   mismatch").
void verify_signed_form(const json::Value& object, const NodeSignature& signature,
                        std::string_view signer_b64);

// verify_signed_form over a record's signed form whose time member `field`
// is written as the engine writes it. When the signature fails there but
// covers the form with the time as it arrived (another spelling of the
// instant), the record was signed over a time the stores cannot give back:
// Error::invalid_argument naming the member (refuse_signed_time_spelling;
// `whole_micros` where the record is listed, its time kept to whole
// microseconds). Otherwise the signature error stands.
void verify_signed_form(const json::Value& object, const NodeSignature& signature, std::string_view signer_b64,
                        std::string_view field, const SignedTime& time, bool whole_micros);

// The `signature` member value: {"ed25519","ml_dsa_65" (or null),"signed_at"}.
json::Value signature_json_value(const NodeSignature& signature);

// Canonical bytes over which a record is signed (its signed form without the
// top-level `signature`); signers in tests use this to produce signatures.
std::string signed_bytes(const json::Value& object);

}  // namespace orvan::diruvazez
