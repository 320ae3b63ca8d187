// Scoring-factor aggregate on PostgreSQL.
#include "scoring/scoring.hpp"

#include <algorithm>

#include "core/never_destroyed.hpp"
#include "store/float_sum.hpp"
#include "store/read/analytics.hpp"

namespace orvan::scoring {

using read::col;
using read::ReadError;
using read::read_query;

namespace {

// For one agent_id_hash and the half-open window [$2, $3), the CTE folds each trace's events into
// flags; the outer query counts traces and flagged traces. identity_changes is distinct per-trace
// agent names minus one, floored at zero: names A, A, B give 1, and no traces give 0 rather than
// -1. unsafe_action_count counts traces with both a failed conscience and a successful action. The
// text is concatenated from pg_payload_bool_sql, so it is built at run time rather than as a
// constant.
const NeverDestroyed<std::string> kMainSql("WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, BOOL_OR( event_type = 'CONSCIENCE_RESULT' "
    "AND " + store::pg_payload_bool_sql("action_was_overridden") + " ) AS was_overridden, BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND " +
    store::pg_payload_bool_sql("conscience_passed") + " = false ) AS conscience_failed, BOOL_OR( event_type = 'ACTION_RESULT' AND " +
    store::pg_payload_bool_sql("success") + " = true ) AS action_succeeded, BOOL_OR(audit_sequence_number IS NOT NULL) AS "
    "has_audit_seq, BOOL_OR(audit_signature IS NOT NULL) AS has_audit_sig FROM rozerivir.trace_events WHERE "
    "agent_id_hash = $1 AND ts >= $2 AND ts < $3 GROUP BY trace_id ) SELECT COUNT(*)::bigint AS trace_count, "
    "GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS identity_changes, COALESCE(SUM(CASE WHEN was_overridden "
    "THEN 1 ELSE 0 END), 0)::bigint AS conscience_overrides, COALESCE(SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END), "
    "0)::bigint AS audit_chain_total, COALESCE(SUM(CASE WHEN has_audit_sig THEN 1 ELSE 0 END), 0)::bigint AS "
    "audit_signed_total, COALESCE( SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 ELSE 0 END), 0 "
    ")::bigint AS unsafe_action_count FROM per_trace");

// The successor is taken in numeric: a sequence number at bigint's bound has
// none in bigint.
constexpr std::string_view kGapCountSql =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
    "rozerivir.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND audit_sequence_number IS NOT NULL "
    "WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq "
    "IS NOT NULL AND seq > prev_seq + 1::numeric";

// Orders traces by first event; an overridden trace is paired with the trace that started next,
// and kept only when that next trace passed coherence. A trace with no CONSCIENCE_RESULT counts as
// passing. Latency is next start minus override end in seconds and can be negative when traces
// overlap. Only the 50 most recent overrides are returned.
const NeverDestroyed<std::string> kRecoverySql("WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, BOOL_OR( event_type = "
    "'CONSCIENCE_RESULT' AND " + store::pg_payload_bool_sql("action_was_overridden") + " ) AS was_overridden, BOOL_AND( CASE WHEN "
    "event_type = 'CONSCIENCE_RESULT' THEN " + store::pg_payload_bool_sql("coherence_passed") + " ELSE TRUE END ) AS coherence_passed "
    "FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 GROUP BY trace_id ), ordered AS ( "
    "SELECT trace_id, started_at, completed_at, was_overridden, LEAD(trace_id) OVER w AS next_trace_id, "
    "LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) OVER w AS next_coherence_passed FROM "
    "per_trace WINDOW w AS (ORDER BY started_at) ) SELECT trace_id AS override_trace_id, completed_at AS override_at, "
    "next_trace_id AS recovery_trace_id, next_started_at AS recovery_at, EXTRACT(EPOCH FROM (next_started_at - "
    "completed_at))::float8 AS recovery_latency_seconds FROM ordered WHERE was_overridden = TRUE AND next_trace_id IS "
    "NOT NULL AND next_coherence_passed = TRUE ORDER BY override_at DESC LIMIT 50");

// $4 is the bucket width in seconds; each trace's start is floored to a multiple of it, e.g. width
// 3600 and start epoch 7300 land in bucket 7200. Only buckets holding traces appear, in ascending
// time.
const NeverDestroyed<std::string> kCoherenceSql("WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, BOOL_AND( CASE WHEN event_type = "
    "'CONSCIENCE_RESULT' THEN " + store::pg_payload_bool_sql("coherence_passed") + " ELSE TRUE END ) AS coherence_passed FROM "
    "rozerivir.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 GROUP BY trace_id ) SELECT "
    "to_timestamp( (floor(EXTRACT(EPOCH FROM started_at) / $4::bigint) * $4::bigint)::float8 ) AS bucket_at, "
    "COUNT(*)::bigint AS trace_count, SUM(CASE WHEN coherence_passed THEN 1 ELSE 0 END)::bigint AS "
    "coherence_passed_count FROM per_trace GROUP BY bucket_at ORDER BY bucket_at ASC");

// A nullable bigint read with the client's own typed read; NULL reads as 0.
std::int64_t typed_count(const store::PgRow& row, const char* column) {
    try {
        // A decode failure is rethrown as a backend ReadError carrying the column name.
        return store::pg_read_column<std::optional<std::int64_t>>(row, store::PgColumn(column)).value_or(0);
    } catch (const std::exception& e) {
        throw ReadError::backend(std::string(column) + " decode: " + e.what());
    }
}

const store::PgRow one_row(const store::PgResult& res, std::string_view label) {
    // The aggregate queries used here have no GROUP BY, so they yield one row even with no
    // matching events; any other count is reported with the query's label.
    if (res.size() != 1)
        throw ReadError::backend(std::string(label) + ": query returned " + std::to_string(res.size()) +
                                 " rows, expected 1");
    return res[0];
}

}  // namespace

// Aims for about 24 buckets over the window, never narrower than 60 seconds.
std::int64_t coherence_bucket_seconds(const TimeWindow& window) {
    std::int64_t s = 0;
    // Whole seconds, truncated; when nanos_since gives no value, the difference of Unix seconds is
    // used instead.
    if (auto ns = window.until.nanos_since(window.since))
        s = static_cast<std::int64_t>(ns->count() / 1'000'000'000);  // toward zero
    else
        s = window.until.unix_seconds() - window.since.unix_seconds();
    // Example: a one-day window (86400 s) gives 3600; ten minutes (600 s) gives 25, raised to 60;
    // a zero or negative span becomes 1, then 0, then 60.
    return std::max<std::int64_t>(60, std::max<std::int64_t>(1, s) / 24);
}

ScoringFactorAggregate pg_aggregate_scoring_factors(const store::PgStore& store, const std::string& agent_id_hash,
                                                    const TimeWindow& window,
                                                    const std::optional<TimeWindow>& baseline) {
    ScoringFactorAggregate a;
    a.agent_id_hash = agent_id_hash;
    a.window = window;
    {
        // The client goes back before the drift step takes its own.
        store::PgClient client = read::read_pool_client(store);
        // $1 to $3 are shared by all four queries, so they see the same agent and window.
        const std::vector<store::PgParam> params{agent_id_hash, window.since_param(), window.until_param()};

        store::PgResult main = read_query(client, "aggregate_scoring_factors main", *kMainSql, params);
        const store::PgRow m = one_row(main, "aggregate_scoring_factors main");
        // COUNT-based columns are read directly; the summed columns go through typed_count so a
        // NULL reads as 0.
        a.trace_count = col<std::int64_t>(m, "trace_count");
        a.identity_changes = col<std::int64_t>(m, "identity_changes");
        a.conscience_overrides = typed_count(m, "conscience_overrides");
        a.audit_chain_total = typed_count(m, "audit_chain_total");
        a.audit_signed_total = typed_count(m, "audit_signed_total");
        const std::int64_t unsafe = typed_count(m, "unsafe_action_count");
        // Example: 3 unsafe traces out of 12 give 0.25; with no traces the rate is 0 instead of a
        // division by zero.
        a.unsafe_action_rate =
            a.trace_count >= 1 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;

        store::PgResult gaps = read_query(client, "audit_chain_gaps count", kGapCountSql, params);
        a.audit_chain_gaps = col<std::int64_t>(one_row(gaps, "audit_chain_gaps count"), "gap_count");

        store::PgResult rec = read_query(client, "recovery_events", *kRecoverySql, params);
        // Rows keep the query's order, newest override first.
        for (const store::PgRow row : rec) {
            RecoveryEvent e;
            e.override_trace_id = col<std::string>(row, "override_trace_id");
            e.override_at = col<Instant>(row, "override_at");
            e.recovery_trace_id = col<std::string>(row, "recovery_trace_id");
            e.recovery_at = col<Instant>(row, "recovery_at");
            e.recovery_latency_seconds = col<double>(row, "recovery_latency_seconds");
            a.recovery_events.push_back(std::move(e));
        }

        // A copy of the shared parameters with the bucket width appended as $4.
        std::vector<store::PgParam> cparams = params;
        cparams.emplace_back(coherence_bucket_seconds(window));
        store::PgResult coh = read_query(client, "coherence_decay", *kCoherenceSql, cparams);
        for (const store::PgRow row : coh) {
            CoherenceBucket b;
            b.trace_count = col<std::int64_t>(row, "trace_count");
            b.coherence_passed_count = col<std::int64_t>(row, "coherence_passed_count");
            // Per-bucket share of traces that passed coherence; every returned bucket holds at
            // least one trace, and the guard keeps an empty one at 0.
            b.coherence_pass_rate = b.trace_count >= 1 ? static_cast<double>(b.coherence_passed_count) /
                                                             static_cast<double>(b.trace_count)
                                                       : 0.0;
            b.at = col<Instant>(row, "bucket_at");
            a.coherence_decay_series.push_back(std::move(b));
        }
    }
    // Runs only with a baseline and after the client above is released. If several
    // CsdmaPlausibility results come back, the last one's significance is kept; with none,
    // drift_z_score keeps its default.
    if (baseline) {
        for (const auto& r : read::pg_temporal_drift(store, agent_id_hash, *baseline, window))
            if (r.deviation_metric == read::DeviationMetric::CsdmaPlausibility) a.drift_z_score = r.significance;
    }
    return a;
}

// Optional values are written through write_opt_f64 and instants through write_instant_member;
// lists keep the order in which the aggregate collected them.
void serialize_scoring_factor_aggregate(json::Writer& w, const ScoringFactorAggregate& a) {
    w.begin_object();
    w.member("agent_id_hash", a.agent_id_hash);
    w.key("window");
    read::serialize_time_window(w, a.window);
    w.member("trace_count", a.trace_count);
    w.member("identity_changes", a.identity_changes);
    w.member("conscience_overrides", a.conscience_overrides);
    w.member("audit_chain_total", a.audit_chain_total);
    w.member("audit_chain_gaps", a.audit_chain_gaps);
    w.member("audit_signed_total", a.audit_signed_total);
    w.key("recovery_events").begin_array();
    for (const auto& e : a.recovery_events) {
        w.begin_object();
        w.member("override_trace_id", e.override_trace_id);
        read::write_instant_member(w, "override_at", e.override_at);
        w.member("recovery_trace_id", e.recovery_trace_id);
        read::write_instant_member(w, "recovery_at", e.recovery_at);
        w.key("recovery_latency_seconds").f64(e.recovery_latency_seconds);
        w.end_object();
    }
    w.end_array();
    read::write_opt_f64(w, "drift_z_score", a.drift_z_score);
    read::write_opt_f64(w, "calibration_error", a.calibration_error);
    w.key("unsafe_action_rate").f64(a.unsafe_action_rate);
    w.key("coherence_decay_series").begin_array();
    for (const auto& b : a.coherence_decay_series) {
        w.begin_object();
        read::write_instant_member(w, "at", b.at);
        w.member("coherence_passed_count", b.coherence_passed_count);
        w.member("trace_count", b.trace_count);
        w.key("coherence_pass_rate").f64(b.coherence_pass_rate);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string aggregate_scoring_factors(const store::StoreBackend& backend, const std::string& agent_id_hash,
                                      const TimeWindow& window, const std::optional<TimeWindow>& baseline) {
    // PostgreSQL builds and encodes the aggregate; SQLite reports the operation as not implemented
    // through sqlite_not_implemented.
    return read::dispatch(
        backend,
        [&](const store::PgStore& s) {
            const ScoringFactorAggregate a = pg_aggregate_scoring_factors(s, agent_id_hash, window, baseline);
            return read::encode_result("ScoringFactorAggregate",
                                       [&](json::Writer& w) { serialize_scoring_factor_aggregate(w, a); });
        },
        [](const store::SqliteStore&) -> std::string {
            read::sqlite_not_implemented(read::sqlite_text::kAggregateScoringFactors);
        });
}

std::string aggregate_scoring_factors_batch(const store::StoreBackend& backend,
                                            const std::vector<std::string>& agent_id_hashes,
                                            const TimeWindow& window, const std::optional<TimeWindow>& baseline) {
    return read::dispatch(
        backend,
        [&](const store::PgStore& s) {
            std::vector<ScoringFactorAggregate> all;
            all.reserve(agent_id_hashes.size());
            // Each agent gets its own full aggregate run, including a separate client checkout.
            // All aggregates are computed before encoding starts, so a failure for any agent ends
            // the call with nothing written. The output keeps input order, and a repeated hash
            // appears repeatedly.
            for (const auto& id : agent_id_hashes) all.push_back(pg_aggregate_scoring_factors(s, id, window, baseline));
            return read::encode_result("ScoringFactorAggregate[]", [&](json::Writer& w) {
                w.begin_array();
                for (const auto& a : all) serialize_scoring_factor_aggregate(w, a);
                w.end_array();
            });
        },
        [](const store::SqliteStore&) -> std::string {
            read::sqlite_not_implemented(read::sqlite_text::kAggregateScoringFactorsBatch);
        });
}

}  // namespace orvan::scoring
