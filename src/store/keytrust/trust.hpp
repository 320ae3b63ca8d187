// Trust columns of directory keys: the grant record, the trust view of a key
// row, the listing filter, their JSON forms and the four store operations
// (grant, revoke, lookup, list), each with a PostgreSQL and an SQLite arm.
//
// Every operation fails with a FederationError (invalid argument or
// backend); the method layer maps it in the federation family's style.
//
//   keytrust::grant_trust(backend, json::decode<TrustGrant>(text));
//   std::optional<std::string> row = keytrust::lookup_trust(backend, "k1");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/backend.hpp"

namespace orvan::keytrust {

enum class TrustType : uint8_t { Temporary, Partnered, Anonymous };
enum class TrustRelationship : uint8_t { Direct, Registry };

// "temporary" / "partnered" / "anonymous"; "direct" / "registry".
std::string_view trust_type_text(TrustType t) noexcept;
std::string_view trust_relationship_text(TrustRelationship r) noexcept;
// Exact, case-sensitive matches of the texts above.
std::optional<TrustType> trust_type_from_text(std::string_view text) noexcept;
std::optional<TrustRelationship> trust_relationship_from_text(std::string_view text) noexcept;

// A grant of trust to one key row.
struct TrustGrant {
    std::string key;
    TrustType trust_type = TrustType::Temporary;
    TrustRelationship trust_relationship = TrustRelationship::Direct;
    std::optional<std::vector<std::string>> trust_domains;
    std::string trusted_by;
    std::optional<Instant> expires_at;

    // Object form (unknown members skipped, repeats refused, missing
    // members reported in the order key, trust_type, trust_relationship,
    // trusted_by) or array form of the six members in order.
    static TrustGrant json_decode(json::Source& s);
};

// The trust view of one key row (only rows with a granter).
struct TrustRow {
    std::string key_id;
    TrustType trust_type = TrustType::Temporary;
    TrustRelationship trust_relationship = TrustRelationship::Direct;
    std::optional<std::vector<std::string>> trust_domains;
    std::string trusted_by;
    Instant trusted_at;
    std::optional<Instant> expires_at;

    bool operator==(const TrustRow&) const = default;
};

// The checked listing filter.
struct TrustFilter {
    std::optional<TrustType> trust_type;
    std::optional<TrustRelationship> trust_relationship;
    std::optional<std::string> domain;
    bool include_expired = false;
};

// The filter as it arrives: every member optional, include_expired false
// when missing (null refused).
struct TrustFilterWire {
    std::optional<std::string> trust_type;
    std::optional<std::string> trust_relationship;
    std::optional<std::string> domain;
    bool include_expired = false;

    static constexpr std::string_view json_expecting = "struct TrustFilterWire";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            optd("trust_type", &TrustFilterWire::trust_type),
            optd("trust_relationship", &TrustFilterWire::trust_relationship),
            optd("domain", &TrustFilterWire::domain),
            def("include_expired", &TrustFilterWire::include_expired, [] { return false; }),
        };
    }
};

// Checks the vocabulary of a decoded filter. Throws FilterTextError
// "unknown trust_type: {}" (checked first) or "unknown trust_relationship: {}".
class FilterTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
TrustFilter check_trust_filter(const TrustFilterWire& wire);

// The grant rules, in order; throws FederationError invalid argument.
void validate_trust_grant(const TrustGrant& grant);

// Compact JSON: {"key","trust_type","trust_relationship",["trust_domains"],
// "trusted_by","trusted_at",["expires_at"]}, times as RFC 3339 "Z" text.
void trust_row_to_json(const TrustRow& row, std::string& out);
std::string trust_row_to_json(const TrustRow& row);
std::string trust_rows_to_json(const std::vector<TrustRow>& rows);

// Row decoders over the seven trust columns (selected by name).
// PostgreSQL: FederationError backend on any failure.
TrustRow pg_row_to_trust_row(const store::PgRow& row);
// SQLite: store::SqliteError (conversion errors on columns 1, 2 and 3 for
// unknown texts and unreadable domains).
TrustRow sqlite_row_to_trust_row(const store::SqliteRow& row);

// ------------------------------------------------------------- operations

void pg_federation_grant_trust(const store::PgStore& store, const TrustGrant& grant);
void sqlite_federation_grant_trust(const store::SqliteStore& store, const TrustGrant& grant);
void grant_trust(const store::StoreBackend& backend, const TrustGrant& grant);

void pg_federation_revoke_trust(const store::PgStore& store, std::string_view key, std::string_view revoked_by);
void sqlite_federation_revoke_trust(const store::SqliteStore& store, std::string_view key,
                                    std::string_view revoked_by);
void revoke_trust(const store::StoreBackend& backend, std::string_view key, std::string_view revoked_by);

// The key's TrustRow JSON, or nothing when the key has no row or no grant.
std::optional<std::string> pg_federation_lookup_trust(const store::PgStore& store, std::string_view key);
std::optional<std::string> sqlite_federation_lookup_trust(const store::SqliteStore& store, std::string_view key);
std::optional<std::string> lookup_trust(const store::StoreBackend& backend, std::string_view key);

// JSON array of the matching rows, newest grant first ("[]" when none).
std::string pg_federation_list_trusted_keys(const store::PgStore& store, const TrustFilter& filter);
std::string sqlite_federation_list_trusted_keys(const store::SqliteStore& store, const TrustFilter& filter);
std::string list_trusted_keys(const store::StoreBackend& backend, const TrustFilter& filter);

// The WHERE conditions of a listing and the text values bound to them, in
// placeholder order (exposed for tests).
struct TrustListQuery {
    std::string sql;
    std::vector<std::string> params;
};
TrustListQuery pg_trust_list_query(const TrustFilter& filter);
TrustListQuery sqlite_trust_list_query(const TrustFilter& filter, std::string_view now_text);

}  // namespace orvan::keytrust
