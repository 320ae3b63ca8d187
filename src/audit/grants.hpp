// Trust grants: signed audit entries of subject kind "trust_grant", their
// projection into federation_trust_grants (one row per grantee, granter,
// purpose and scope), the grant reads, the tenant's tree head, inclusion and
// consistency proofs, grant emission and the conversion of the older trust
// columns of federation_keys into grants.
//
// Store operations throw AuditError; the proof bundle throws
// FederationReadError, the emission FederationEmitError and the backfill
// FederationBackfillError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audit/audit_store.hpp"
#include "audit/entry.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "signing/local_signer.hpp"
#include "transparency/records.hpp"

namespace orvan::audit {

// "technical" | "deferral" | "contribution" | "service", exact bytes.
std::optional<TrustPurpose> trust_purpose_from_text(std::string_view text) noexcept;
// The grant id and the purpose of a stored grant row. A grant id that is not
// a UUID, or a purpose none of the four, was written by another writer (the
// SQLite columns are plain text): no retry mends it, so it fails as the
// internal kind, never as a backend failure.
Uuid stored_grant_id(std::string_view text);
TrustPurpose stored_purpose(const std::string& text);

inline constexpr std::string_view kUnknownPurposeMessage =
    "unknown TrustPurpose (expected technical|deferral|contribution|service)";

struct TrustGrantRow {
    Uuid grant_id;
    std::string grantee_key;
    std::string granter_key;
    TrustPurpose purpose = TrustPurpose::Technical;
    std::string scope;
    Instant granted_at;
    std::optional<Instant> expires_at;
    std::optional<Instant> revoked_at;
    std::optional<std::string> revoked_by;
    std::int64_t chain_event_id = 0;
    Bytes chain_event_hash;
    std::string tenant_id;
};

struct TrustGrantFilter {
    std::optional<std::string> grantee_key;
    std::optional<std::string> granter_key;
    std::optional<TrustPurpose> purpose;
    std::optional<std::string> scope_prefix;
    bool include_revoked = false;
    bool include_expired = false;

    static constexpr std::string_view json_expecting = "struct TrustGrantFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("grantee_key", &TrustGrantFilter::grantee_key),
            opt("granter_key", &TrustGrantFilter::granter_key),
            opt("purpose", &TrustGrantFilter::purpose),
            opt("scope_prefix", &TrustGrantFilter::scope_prefix),
            def("include_revoked", &TrustGrantFilter::include_revoked, [] { return false; }),
            def("include_expired", &TrustGrantFilter::include_expired, [] { return false; }),
        };
    }
};

struct TrustGrantReceipt {
    Uuid grant_id;
    std::int64_t chain_event_id = 0;
    Bytes chain_event_hash;
    std::string tenant_id;
    std::uint64_t tree_size_at_emit = 0;
    transparency::SignedTreeHead sth;
};

// JSON forms (compact; absent optionals left out).
json::Value trust_grant_payload_value(const TrustGrantPayload& p);
std::string trust_grant_row_json(const TrustGrantRow& row);
std::string trust_grant_rows_json(const std::vector<TrustGrantRow>& rows);
std::string trust_grant_receipt_json(const TrustGrantReceipt& receipt);
// Throws json::DecodeError.
TrustGrantFilter decode_trust_grant_filter(std::string_view text);

// Grant scopes of an older directory trust row.
std::vector<std::string> trust_row_scopes(std::string_view relationship,
                                          const std::optional<std::vector<std::string>>& domains);

// Where grant work runs: the PostgreSQL store (its pool), or the SQLite audit
// store (its connection and tree-head signer). Exactly one is set.
struct GrantStore {
    std::shared_ptr<store::PgStore> pg;
    std::shared_ptr<SqliteAuditStore> sqlite;
    // PostgreSQL: a connection the caller holds (outside any transaction);
    // every operation then runs on it and takes none from the pool.
    const store::PgClient* pg_client = nullptr;
};

// A grant store whose PostgreSQL work all runs on one connection, taken from
// the pool here (unless the given store already holds one) and kept until the
// session ends. AuditError backend "pool: {}" when none can be taken.
class GrantSession {
public:
    explicit GrantSession(const GrantStore& s);
    GrantSession(const GrantSession&) = delete;
    GrantSession& operator=(const GrantSession&) = delete;
    const GrantStore& store() const { return store_; }

private:
    std::optional<store::PgClient> own_;
    GrantStore store_;
};

// The directory key id standing for `key`: `key` itself when a row has that
// key id, else the smallest key id of the rows whose Ed25519 public key
// (base64) is `key`. AuditError backend on failure.
std::optional<std::string> directory_key_id(const GrantStore& s, const std::string& key);
bool directory_has_key_id(const GrantStore& s, const std::string& key_id);

// The projection step run by record_entry after a grant entry's commit.
void project_trust_grant(const AuditBackendRef& backend, const AuditEntry& entry, const TrustGrantPayload& payload);
// Installs project_trust_grant as the audit store's projector (idempotent).
void install_trust_grant_projector();

// Reads (AuditError backend on failure).
std::vector<TrustGrantRow> lookup_trust_grant(const GrantStore& s, const std::string& grantee_key,
                                              TrustPurpose purpose, const std::string& scope);
std::vector<TrustGrantRow> list_trust_grants(const GrantStore& s, const TrustGrantFilter& filter);
std::optional<TrustGrantRow> get_trust_grant(const GrantStore& s, const Uuid& grant_id);

// Newest signed tree head of the tenant (AuditError invalid_argument/merkle).
std::optional<transparency::SignedTreeHead> current_sth(const GrantStore& s, const std::string& tenant_id);

// Proof store operations (AuditError).
// Proof of the entry's leaf in the tree of the first `tree_size` leaves (the
// whole log when absent); a leaf beyond it is the merkle kind.
transparency::InclusionProof inclusion_proof(const GrantStore& s, const std::string& tenant_id,
                                             std::int64_t chain_event_id,
                                             std::optional<std::uint64_t> tree_size = std::nullopt);
std::optional<Bytes> leaf_canonical_bytes(const GrantStore& s, const std::string& tenant_id,
                                          std::int64_t chain_event_id);
transparency::ConsistencyProof consistency_proof(const GrantStore& s, const std::string& tenant_id,
                                                 std::uint64_t old_size, std::uint64_t new_size);

// The inclusion bundle of one grant as JSON (sorted members at every level).
// Throws FederationReadError.
std::string trust_grant_inclusion_proof(const GrantStore& s, const Uuid& grant_id);
std::string trust_grant_inclusion_proof_json(const transparency::SignedTreeHead& sth,
                                             const transparency::InclusionProof& proof, const Bytes& leaf_bytes);

// Emits one grant event from the local identity. Throws FederationEmitError.
TrustGrantReceipt emit_grant_trust(const GrantStore& s, const LocalSigner& signer, const std::string& tenant_id,
                                   const std::string& grantee_key, TrustPurpose purpose, const std::string& scope,
                                   std::optional<Instant> expires_at, const std::string& rationale);

// ---------------------------------------------------------------- backfill

struct V020TrustRow {
    std::string key_id;
    std::string pubkey_ed25519_base64;
    std::string trust_type;
    std::string trust_relationship;
    std::optional<std::vector<std::string>> trust_domains;
    Instant trusted_at;
    std::optional<Instant> expires_at;
};

struct BackfillReport {
    std::uint64_t rows_scanned = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t already_present = 0;
};
std::string backfill_report_json(const BackfillReport& r);

// Rows of federation_keys whose trusted_by is the granter (AuditError).
std::vector<V020TrustRow> read_v020_trust_rows(const GrantStore& s, const std::string& granter);
// Throws FederationBackfillError.
BackfillReport backfill_v020_trust_rows(const GrantStore& s, const LocalSigner& signer, const std::string& tenant_id);

}  // namespace orvan::audit
