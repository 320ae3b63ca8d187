// Maintenance on SQLite: each operation holds the engine's connection for
// all of its statements, each statement in autocommit mode.
#include "maintenance/maintenance.hpp"

namespace orvan::maintenance {

namespace {

// The date modifier of a cut-off: "-{seconds} seconds".
std::string modifier(std::uint64_t seconds) { return "-" + std::to_string(seconds) + " seconds"; }

// Prepares the statement on each call and binds the cut-off modifier to parameter 1 only when
// `seconds` is given. It returns the changed-row count from execute(). Any SqliteError is rethrown
// as a MaintenanceError prefixed with `label`.
std::uint64_t run(const store::SqliteGuard& guard, std::string_view label, const std::string& sql,
                  std::optional<std::uint64_t> seconds = std::nullopt) {
    try {
        auto st = guard.prepare(sql);
        // For example, 3600 binds "-3600 seconds", so SQLite computes julianday('now', '-3600
        // seconds').
        if (seconds) st.bind(1, modifier(*seconds));
        return static_cast<std::uint64_t>(st.execute());
    } catch (const store::SqliteError& e) {
        throw store::sqlite_failure<MaintenanceError>(e, std::string(label) + ": " + e.what());
    }
}

}  // namespace

// The start time is taken before lock(), so the reported time includes any wait for the
// connection.
VacuumReport sqlite_vacuum(const store::SqliteStore& store) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The guard is scoped so the connection is released before the report is built. Both
        // statements run through one exec call.
        auto guard = store.lock();
        try {
            guard.exec("VACUUM; ANALYZE;");
        } catch (const store::SqliteError& e) {
            throw store::sqlite_failure<MaintenanceError>(e, std::string("VACUUM: ") + e.what());
        }
    }
    return VacuumReport{"sqlite", elapsed_ms_between(start, std::chrono::steady_clock::now())};
}

// One guard is held across all four deletes. Each delete commits on its own, so rows removed
// before a failing statement stay removed while the exception propagates.
ArchiveReport sqlite_archive_expired(const store::SqliteStore& store, const ArchiveWindow& window) {
    auto guard = store.lock();
    ArchiveReport report;
    auto record = [&](std::string name, std::uint64_t n) {
        report.per_module.emplace_back(std::move(name), n);
        report.total_removed += n;
    };
    auto cutoff = [&](std::uint64_t fallback) { return window.custom_seconds.value_or(fallback); };
    // A cut-off before the earliest storable instant deletes nothing.
    const Instant now = Instant::now();
    auto run_cut = [&](std::string_view label, const std::string& sql, std::uint64_t seconds) -> std::uint64_t {
        if (cutoff_before_storable(seconds, now)) return 0;
        return run(guard, label, sql, seconds);
    };

    // A custom window measures telemetry age on `observed_at`. The default run deletes rows whose
    // own `expires_at` has passed and takes no cut-off, so no storable check applies to it.
    if (window.custom_seconds)
        record("telemetry", run_cut("DELETE telemetry (custom)",
                                    "DELETE FROM rozoravidu_telemetry_metrics WHERE julianday(observed_at) < "
                                    "julianday('now', ?1)",
                                    *window.custom_seconds));
    else
        record("telemetry", run(guard, "DELETE telemetry",
                                "DELETE FROM rozoravidu_telemetry_metrics WHERE julianday(expires_at) < "
                                "julianday('now')"));
    // The default cut-offs are kSecretsAccessLogDefaultSeconds, kIncidentsDefaultSeconds and
    // kFederationKeysDefaultSeconds. Any custom value replaces all three.
    record("secrets_access_log",
           run_cut("DELETE secrets access_log",
               "DELETE FROM rozerivir_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
               cutoff(kSecretsAccessLogDefaultSeconds)));
    // Only closed incidents are eligible. Open ones are kept however old `last_seen_at` is.
    record("incidents", run_cut("DELETE incidents",
                                "DELETE FROM rozerivir_incident_records WHERE state = 'closed' AND "
                                "julianday(last_seen_at) < julianday('now', ?1)",
                                cutoff(kIncidentsDefaultSeconds)));
    // The keys statement is the shared builder's text, so keys still named by any referencing
    // column survive.
    record("federation_keys_expired", run_cut("DELETE federation_keys", sqlite_delete_expired_keys_sql(),
                                              cutoff(kFederationKeysDefaultSeconds)));
    return report;
}

}  // namespace orvan::maintenance
