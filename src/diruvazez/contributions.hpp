// Signed contributions: the ContributionEnvelope record with its witness
// set, verification, the insert of one envelope and the newest-first keyset
// listing, on each backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "diruvazez/common.hpp"
#include "signing/records.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

// Stored as text, never as its number. The names live in the EnumTraits table below, which the
// JSON reader and writer and both lookups use.
enum class ContributionType : std::uint8_t {
    DeferralRequest,
    DeferralResponse,
    Proposal,
    WaCandidacy,
    ExpertiseAttestation,
    ModerationEvent,
    ReconsiderationRequest,
};

}  // namespace orvan::diruvazez

namespace orvan::json {
template <>
struct EnumTraits<orvan::diruvazez::ContributionType> {
    using T = orvan::diruvazez::ContributionType;
    // Name and value pairs, one per enumerator. The names are the text in the contribution_type
    // column and in filters.
    static constexpr EnumItem<T> items[] = {
        {"deferral_request", T::DeferralRequest},
        {"deferral_response", T::DeferralResponse},
        {"proposal", T::Proposal},
        {"wa_candidacy", T::WaCandidacy},
        {"expertise_attestation", T::ExpertiseAttestation},
        {"moderation_event", T::ModerationEvent},
        {"reconsideration_request", T::ReconsiderationRequest},
    };
};
}  // namespace orvan::json

namespace orvan::diruvazez {

// "deferral_request", ... (the stored column text).
std::string_view contribution_type_name(ContributionType t) noexcept;
// Inverse of contribution_type_name; nullopt for any name not in the table.
std::optional<ContributionType> contribution_type_from_name(std::string_view name) noexcept;

// One witness entry of a witness set; every JSON member is required.
struct Witness {
    std::string witness_id;
    std::string jurisdiction;
    std::string operator_;  // JSON member "operator"
    std::string software_stack;
    // Read and written as a double with no range check in the shown code.
    double cell_expertise = 0;
    NodeSignature signature;  // carried, never verified
    bool operator==(const Witness&) const = default;

    static constexpr std::string_view json_expecting = "struct Witness";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("witness_id", &Witness::witness_id),
            req("jurisdiction", &Witness::jurisdiction),
            req("operator", &Witness::operator_),
            req("software_stack", &Witness::software_stack),
            req("cell_expertise", &Witness::cell_expertise),
            req("signature", &Witness::signature),
        };
    }
    void write_json(json::Writer& w) const;
};

// Summary counts carried as received; nothing shown computes them or checks them against the
// witnesses.
struct DiversityProof {
    std::vector<std::string> jurisdictions;
    std::uint32_t operators_distinct = 0;
    std::uint32_t software_stacks_distinct = 0;
    bool cell_expertise_floor_met = false;
    bool operator==(const DiversityProof&) const = default;

    static constexpr std::string_view json_expecting = "struct DiversityProof";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("jurisdictions", &DiversityProof::jurisdictions),
            req("operators_distinct", &DiversityProof::operators_distinct),
            req("software_stacks_distinct", &DiversityProof::software_stacks_distinct),
            req("cell_expertise_floor_met", &DiversityProof::cell_expertise_floor_met),
        };
    }
    void write_json(json::Writer& w) const;
};

// Both members are required when decoding; an absent witness set is expressed by the envelope's
// optional.
struct WitnessSet {
    std::vector<Witness> witnesses;
    DiversityProof diversity_proof;
    bool operator==(const WitnessSet&) const = default;

    static constexpr std::string_view json_expecting = "struct WitnessSet";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("witnesses", &WitnessSet::witnesses),
            req("diversity_proof", &WitnessSet::diversity_proof),
        };
    }
    void write_json(json::Writer& w) const;
};

// Compact text with members in declaration order (the stored SQLite form).
std::string witness_set_text(const WitnessSet& ws);
// Parsed from witness_set_text, so it matches the serialized text.
json::Value to_json_value(const WitnessSet& ws);

// A signed contribution. Every member except signature is covered by the signature, and
// submitted_at keeps its signed text through SignedTimeJson.
struct ContributionEnvelope {
    std::string contribution_id;
    // The default applies only to envelopes built in code; JSON input must name the type.
    ContributionType contribution_type = ContributionType::Proposal;
    std::string author_id;  // base64 Ed25519 public key of the author (signer)
    Cell subject;
    json::Value payload;  // any JSON value, numbers kept as received
    std::optional<WitnessSet> witness_set;
    NodeSignature signature;
    // Must hold whole microseconds to be stored (check_signed_time).
    SignedTime submitted_at;

    static constexpr std::string_view json_expecting = "struct ContributionEnvelope";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("contribution_id", &ContributionEnvelope::contribution_id),
            req("contribution_type", &ContributionEnvelope::contribution_type),
            req("author_id", &ContributionEnvelope::author_id),
            req("subject", &ContributionEnvelope::subject),
            req("payload", &ContributionEnvelope::payload),
            opt("witness_set", &ContributionEnvelope::witness_set),
            req("signature", &ContributionEnvelope::signature),
            req("submitted_at", &ContributionEnvelope::submitted_at, SignedTimeJson{}),
        };
    }
    // The listing's item form: members in declaration order.
    void write_json(json::Writer& w) const;
};

json::Value contribution_signed_form(const ContributionEnvelope& c);
// Throws a signature error when the signature is empty or does not verify against author_id.
void verify_contribution(const ContributionEnvelope& c);

void pg_put_contribution(const store::PgStore& pg, const ContributionEnvelope& c);
void sqlite_put_contribution(const store::SqliteStore& db, const ContributionEnvelope& c);
// Checks domain and language lengths, then stores through the backend held by the variant.
void put_contribution(const store::StoreBackend& backend, const ContributionEnvelope& c);

// Each set member adds one equality condition and all are ANDed; an empty filter matches every
// row.
struct ContributionsFilter {
    std::optional<ContributionType> contribution_type;
    std::optional<std::string> domain;
    std::optional<std::string> author_id;
    std::optional<std::string> language;
    std::optional<std::string> subject_kind;
    // Compares against a stored is_canonical column; the insert in this module never writes that
    // column.
    std::optional<bool> is_canonical;

    static constexpr std::string_view json_expecting = "struct ContributionsFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("contribution_type", &ContributionsFilter::contribution_type),
            opt("domain", &ContributionsFilter::domain),
            opt("author_id", &ContributionsFilter::author_id),
            opt("language", &ContributionsFilter::language),
            opt("subject_kind", &ContributionsFilter::subject_kind),
            opt("is_canonical", &ContributionsFilter::is_canonical),
        };
    }
};

// next_cursor is set only when items holds exactly the requested limit.
struct ContributionListPage {
    std::vector<ContributionEnvelope> items;
    std::optional<ListCursor> next_cursor;
    // {"items":[...],"next_cursor":...}
    std::string to_json() const;
};

// Throws invalid_argument for a limit outside 1..10000, a cursor version other than "v1" or an
// unparsable cursor id.
ContributionListPage pg_list_contributions(const store::PgStore& pg, const ContributionsFilter& filter,
                                           const std::optional<ListCursor>& cursor, std::int64_t limit);
ContributionListPage sqlite_list_contributions(const store::SqliteStore& db, const ContributionsFilter& filter,
                                               const std::optional<ListCursor>& cursor, std::int64_t limit);
// Dispatches to the backend held by the variant.
ContributionListPage list_contributions(const store::StoreBackend& backend, const ContributionsFilter& filter,
                                        const std::optional<ListCursor>& cursor, std::int64_t limit);

}  // namespace orvan::diruvazez

