// The audit log store: appending signed entries to a tenant's hash chain
// (with the Merkle leaf and signed tree head of each entry), the chain tail
// probe, row decoding and the mapping of database errors, on both backends.
// Every operation throws AuditError.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "audit/entry.hpp"
#include "store/backend.hpp"
#include "store/sqlite_row.hpp"
#include "transparency/log.hpp"

namespace orvan::audit {

// The SQLite receiver of audit operations: the engine's connection and the
// local signer that signs tree heads (empty: no Merkle leaf, no head).
struct SqliteAuditStore {
    std::shared_ptr<store::SqliteConnection> connection;
    store::LocalSignerSlot merkle_signer;
    explicit SqliteAuditStore(std::shared_ptr<store::SqliteConnection> c) : connection(std::move(c)) {}
};

// Validation shared by both backends (sequence, tenant, hash lengths, entry
// hash, signature, a lower-case hyphenated UUID entry_id, a recorded_at of
// whole microseconds, payload numbers free-form JSON may hold).
void validate_entry(const AuditEntry& entry);

struct AuditBackendRef;

// Work run inside the chain transaction once the entry, its leaf and head and
// its projection are all written, on the append's connection or guard, with
// the head stored with the leaf (none without a tree-head signer). What it
// throws rolls the whole append back and leaves unchanged.
using BeforeCommit = std::function<void(const AuditBackendRef& backend,
                                        const std::optional<transparency::SignedTreeHead>& head)>;

// Verifies and appends one entry with the Merkle hook (when the store's
// signer slot holds a signer) and, for subject_kind "trust_grant", the
// trust-grant projection, all in the chain transaction: a crash stores all or
// nothing, and so does a failure a retry may mend (retryable_failure: the
// backend kind). Any other failed hook or projection is undone alone; the
// entry is still committed and the failure raised after the commit (the
// merkle or trust_grant kind). A signer without its post-quantum key is
// refused before anything is stored (the invalid-argument kind).
void record_entry(const store::PgStore& store, const AuditEntry& entry);
// The same on a connection the caller holds (outside any transaction); the
// whole append runs on it, `before_commit` last (when the steps succeeded).
void record_entry(const store::PgStore& store, const store::PgClient& client, const AuditEntry& entry,
                  const BeforeCommit& before_commit = {});
void record_entry(const SqliteAuditStore& store, const AuditEntry& entry, const BeforeCommit& before_commit = {});

// (next sequence number, previous entry hash) of a tenant's chain.
using ChainPosition = std::pair<std::int64_t, std::array<std::uint8_t, 32>>;
ChainPosition next_chain_position(const store::PgStore& store, const std::string& tenant_id);
ChainPosition next_chain_position(const store::PgStore& store, const store::PgClient& client, const std::string& tenant_id);
ChainPosition next_chain_position(const SqliteAuditStore& store, const std::string& tenant_id);

// Database errors as audit errors.
AuditError map_audit_pg_error(const std::exception& error, std::string_view context);
// The error for a failed PostgreSQL statement carrying `text`: a backend
// failure, unless the server refused the input itself (then the
// invalid-argument kind, which no retry would mend).
AuditError audit_pg_failure(const std::exception& error, std::string text);
AuditError map_audit_sqlite_error(const std::exception& error, std::string_view context);
// A database failure that a new attempt of the whole append may not meet
// again. PostgreSQL: a serialization failure, a deadlock, a lock wait ended
// by lock_timeout, a cancelled statement (40001, 40P01, 55P03, 57014); the
// server short of disk, memory or connections (class 53); a connection
// failure (class 08) or one lost without a SQLSTATE; the server shutting
// down, crashed or starting (57P01, 57P02, 57P03). SQLite: a busy or locked
// database, a full disk, no memory, an I/O error. Never a refusal of the
// input itself, nor a database that is not the store.
bool retryable_failure(const std::exception& error) noexcept;

// Tolerant reader of SQLite timestamp text (a text without 'T' is read as UTC).
Instant parse_audit_sqlite_timestamp(std::string_view text);

// ---------------------------------------------------------------------------
// Trust-grant projection hook
// ---------------------------------------------------------------------------
// The grant table belongs to the trust-grant component, which installs the
// projector once at start-up. The append has already decoded the payload and
// refused self-grants; the projector writes the grant row and throws
// AuditError (trust_grant kind) on failure. It runs inside the append's
// transaction, on the connection (PostgreSQL) or guard (SQLite) given in the
// backend reference, and neither begins nor ends a transaction. Without a
// projector, a trust-grant entry is refused before anything is stored.
struct AuditBackendRef {
    const store::PgStore* pg = nullptr;                 // PostgreSQL
    const store::PgClient* pg_client = nullptr;         // PostgreSQL: the append's connection
    std::shared_ptr<store::SqliteConnection> sqlite;    // SQLite
    const store::SqliteGuard* sqlite_guard = nullptr;   // SQLite: the append's guard (inside its transaction)
};
using TrustGrantProjector =
    std::function<void(const AuditBackendRef& backend, const AuditEntry& entry, const TrustGrantPayload& payload)>;
void set_trust_grant_projector(TrustGrantProjector projector);

}  // namespace orvan::audit
