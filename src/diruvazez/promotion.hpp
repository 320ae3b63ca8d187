// Canonical promotion: a signed attestation that names rows of one kind and,
// stored, moves every one of them to the canonical tier in the same
// transaction. Either the attestation row is written and every named row is
// canonical, or nothing changes.
//
// Failures throw NodeConsensusError (core/errors.hpp). Checks before any
// database work, in order: non-empty `target_ids`, signature, attestation id,
// each target id in array order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "diruvazez/common.hpp"
#include "signing/records.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

// The row classes that can be promoted (reconsideration requests cannot).
enum class TargetKind : std::uint8_t {
    Contribution,
    Vote,
    ModerationEvent,
    SlashingAttestation,
    ReconsiderationAttestation,
};

// "contribution", "vote", "moderation_event", "slashing_attestation",
// "reconsideration_attestation".
std::string_view target_kind_text(TargetKind k) noexcept;

// Where a kind's rows live. Fixed per kind, never taken from caller text.
struct TargetTable {
    std::string_view pg_table;      // "diruvazez.contributions"
    std::string_view sqlite_table;  // "diruvazez_contributions"
    std::string_view id_column;     // "contribution_id"
};
const TargetTable& target_table(TargetKind k) noexcept;

struct PromotionAttestation {
    std::string attestation_id;           // UUID text as received
    TargetKind target_kind = TargetKind::Contribution;
    std::vector<std::string> target_ids;  // UUID texts as received, duplicates kept
    std::string attested_by;              // signer: base64 Ed25519 public key
    json::Value aggregate_evidence;       // opaque
    NodeSignature signature;
    SignedTime attested_at;                  // UTC

    static constexpr std::string_view json_expecting = "struct PromotionAttestation";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("attestation_id", &PromotionAttestation::attestation_id),
            req("target_kind", &PromotionAttestation::target_kind),
            req("target_ids", &PromotionAttestation::target_ids),
            req("attested_by", &PromotionAttestation::attested_by),
            req("aggregate_evidence", &PromotionAttestation::aggregate_evidence),
            req("signature", &PromotionAttestation::signature),
            req("attested_at", &PromotionAttestation::attested_at, SignedTimeJson{}),
        };
    }
};

// The object the signer signs (its `signature` member is left out of the
// canonical bytes).
json::Value signed_object(const PromotionAttestation& a);
// Throws NodeConsensusError signature / internal.
void verify_promotion_attestation(const PromotionAttestation& a);

// Verifies, inserts the attestation and flips `is_canonical` on every named
// row in one transaction. PostgreSQL updates all rows with one statement over
// the id array (a repeated id therefore counts once and fails the count
// check); SQLite updates once per named id (repeats count each time).
void pg_put_promotion_attestation(const store::PgStore& store, const PromotionAttestation& a);
void sqlite_put_promotion_attestation(const store::SqliteStore& store, const PromotionAttestation& a);
void put_promotion_attestation(const store::StoreBackend& backend, const PromotionAttestation& a);

}  // namespace orvan::diruvazez

namespace orvan::json {
template <>
struct EnumTraits<diruvazez::TargetKind> {
    static constexpr EnumItem<diruvazez::TargetKind> items[] = {
        {"contribution", diruvazez::TargetKind::Contribution},
        {"vote", diruvazez::TargetKind::Vote},
        {"moderation_event", diruvazez::TargetKind::ModerationEvent},
        {"slashing_attestation", diruvazez::TargetKind::SlashingAttestation},
        {"reconsideration_attestation", diruvazez::TargetKind::ReconsiderationAttestation},
    };
};
}  // namespace orvan::json
