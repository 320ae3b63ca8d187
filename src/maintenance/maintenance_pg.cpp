// Maintenance on PostgreSQL: VACUUM ANALYZE and the archive deletes, each
// statement by itself in autocommit mode on one pooled connection.
#include <libpq-fe.h>

#include <cstdio>
#include <memory>

#include "maintenance/maintenance.hpp"

namespace orvan::maintenance {

namespace {

constexpr Oid kFloat8Oid = 701;

std::string trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The failure detail of a statement: the server's primary message when the
// server reported the error, else the client library's text.
std::string failure_detail(PGconn* conn, const PGresult* res) {
    if (res) {
        if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) return primary;
        const std::string msg = trimmed(PQresultErrorMessage(res));
        if (!msg.empty()) return msg;
    }
    return trimmed(PQerrorMessage(conn));
}

// Runs one statement (with at most one float8 parameter) and returns the
// number of affected rows; a failure throws the backend error "{label}: {detail}".
std::uint64_t run(PGconn* conn, std::string_view label, const std::string& sql,
                  std::optional<std::uint64_t> seconds = std::nullopt) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(nullptr, &PQclear);
    if (seconds) {
        const std::string text = store::pg_float_text(static_cast<double>(*seconds));
        const char* values[1] = {text.c_str()};
        const Oid types[1] = {kFloat8Oid};
        res.reset(PQexecParams(conn, sql.c_str(), 1, types, values, nullptr, nullptr, 0));
    } else {
        res.reset(PQexec(conn, sql.c_str()));
    }
    const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        MaintenanceError err = MaintenanceError::backend(std::string(label) + ": " + failure_detail(conn, res.get()));
        // A refused value or a violated constraint (SQLSTATE classes 22 and
        // 23) fails the same way on every retry.
        const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && store::PgError("", state).input_fault()) err.mark_permanent();
        throw err;
    }
    const char* tuples = PQcmdTuples(res.get());
    return (tuples && *tuples) ? std::stoull(tuples) : 0;
}

store::PgClient take(const store::PgStore& store, std::string_view what) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(MaintenanceError::backend(std::string(what) + ": " + e.what()), e);
    }
}

}  // namespace

VacuumReport pg_vacuum(const store::PgStore& store) {
    auto client = take(store, "vacuum pool");
    const auto start = std::chrono::steady_clock::now();
    run(client.raw(), "VACUUM ANALYZE", "VACUUM ANALYZE");
    VacuumReport report{"postgres", elapsed_ms_between(start, std::chrono::steady_clock::now())};
    return report;
}

ArchiveReport pg_archive_expired(const store::PgStore& store, const ArchiveWindow& window) {
    auto client = take(store, "archive pool");
    PGconn* conn = client.raw();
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
        return run(conn, label, sql, seconds);
    };

    if (window.custom_seconds)
        record("telemetry", run_cut("DELETE telemetry (custom)",
                                    "DELETE FROM rozoravidu.telemetry_metrics WHERE observed_at < NOW() - "
                                    "make_interval(secs => $1)",
                                    *window.custom_seconds));
    else
        record("telemetry", run(conn, "DELETE telemetry",
                                "DELETE FROM rozoravidu.telemetry_metrics WHERE expires_at < NOW()"));
    record("secrets_access_log",
           run_cut("DELETE secrets access_log",
               "DELETE FROM rozerivir_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
               cutoff(kSecretsAccessLogDefaultSeconds)));
    record("incidents", run_cut("DELETE incidents",
                                "DELETE FROM rozerivir.incident_records WHERE state = 'closed' AND last_seen_at < "
                                "NOW() - make_interval(secs => $1)",
                                cutoff(kIncidentsDefaultSeconds)));
    record("federation_keys_expired", run_cut("DELETE federation_keys", pg_delete_expired_keys_sql(),
                                              cutoff(kFederationKeysDefaultSeconds)));
    return report;
}

}  // namespace orvan::maintenance
