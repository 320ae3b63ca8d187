// Store-wide maintenance on request: VACUUM/ANALYZE, deletion of expired
// rows of four domains, the audit-chain prune entry point and `maintain`
// (vacuum, then archive with the default cut-offs).
//
// Store operations fail with MaintenanceError of the backend kind; the
// method layer maps it in the family's style (Transient).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/backend.hpp"

namespace orvan::maintenance {

// Cut-off choice of one archive run: each module's own default, or one
// custom age in seconds for every module (telemetry then measured on
// observed_at instead of the row's own expires_at).
struct ArchiveWindow {
    std::optional<std::uint64_t> custom_seconds;

    static ArchiveWindow substrate_default() { return {}; }
    static ArchiveWindow custom(std::uint64_t seconds) { return {seconds}; }
};

// Default cut-offs in seconds.
inline constexpr std::uint64_t kSecretsAccessLogDefaultSeconds = 2592000;    // 30 days
inline constexpr std::uint64_t kIncidentsDefaultSeconds = 7776000;           // 90 days
inline constexpr std::uint64_t kFederationKeysDefaultSeconds = 15552000;     // 180 days

struct VacuumReport {
    std::string dialect;  // "postgres" or "sqlite"
    std::uint32_t elapsed_ms = 0;
    void write_json(json::Writer& w) const;
};

struct ArchiveReport {
    // Module name and rows deleted, in processing order: "telemetry",
    // "secrets_access_log", "incidents", "federation_keys_expired".
    std::vector<std::pair<std::string, std::uint64_t>> per_module;
    std::uint64_t total_removed = 0;
    std::uint64_t count(std::string_view module) const;
    void write_json(json::Writer& w) const;
};

struct PruneReport {
    std::uint64_t entries_removed = 0;
    std::optional<std::string> new_anchor_id;
    void write_json(json::Writer& w) const;
};

struct MaintenanceReport {
    VacuumReport vacuum;
    ArchiveReport archive;
    std::string started_at;  // RFC 3339, "Z"
    std::uint32_t elapsed_ms = 0;
    void write_json(json::Writer& w) const;
};

// Whether `seconds` before `now` lies before the earliest instant a store
// holds: such a cut-off matches no row, so its statement is not run (the
// database would otherwise fail on a cut-off outside its own range).
bool cutoff_before_storable(std::uint64_t seconds, const Instant& now);

// Whole milliseconds between two monotonic readings, saturating at the
// unsigned 32-bit maximum; 0 when `end` precedes `start`.
std::uint32_t elapsed_ms_between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point end);

// ------------------------------------------------------------- operations

VacuumReport pg_vacuum(const store::PgStore& store);
VacuumReport sqlite_vacuum(const store::SqliteStore& store);
VacuumReport vacuum(const store::StoreBackend& backend);

ArchiveReport pg_archive_expired(const store::PgStore& store, const ArchiveWindow& window);
ArchiveReport sqlite_archive_expired(const store::SqliteStore& store, const ArchiveWindow& window);
ArchiveReport archive_expired(const store::StoreBackend& backend, const ArchiveWindow& window);

// Vacuum, then archive with the default cut-offs; the first failure is
// thrown and nothing is reported.
MaintenanceReport maintain(const store::StoreBackend& backend);

// Reads `before` as an RFC 3339 date-time with an offset. Throws
// PruneArgumentError "maintenance_prune_audit_chain: `before` must be RFC
// 3339: {}" with the reader's fault text.
class PruneArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
Instant parse_prune_before(std::string_view before);

// Removes nothing: the report is always {0, null}.
PruneReport prune_audit_chain(const store::StoreBackend& backend, std::string_view tenant, const Instant& before);

// Columns that reference a directory key row by foreign key. An expired
// key that any of them still names is kept by the archive run (deleting it
// would fail the statement, and with it every later run).
struct KeyReference {
    std::string_view table;   // unqualified table name
    std::string_view column;
};
inline constexpr KeyReference kKeyReferences[] = {
    {"federation_keys", "scrub_key_id"},
    {"federation_attestations", "attesting_key_id"},
    {"federation_attestations", "attested_key_id"},
    {"federation_attestations", "scrub_key_id"},
    {"federation_revocations", "revoked_key_id"},
    {"federation_revocations", "revoking_key_id"},
    {"federation_revocations", "scrub_key_id"},
    {"edge_outbound_queue", "sender_key_id"},
    {"edge_outbound_queue", "destination_key_id"},
    {"edge_detection_events", "subject_key_id"},
    {"federation_trust_grants", "grantee_key"},
    {"federation_trust_grants", "granter_key"},
    {"federation_trust_grants", "revoked_by"},
};

// The directory-key delete statements (exposed for tests).
std::string pg_delete_expired_keys_sql();
std::string sqlite_delete_expired_keys_sql();

}  // namespace orvan::maintenance
