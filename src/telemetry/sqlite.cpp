// Telemetry on SQLite: recording, listing, period consolidation and roll-up.
// Every operation holds the engine's connection for its whole unit of work;
// each statement commits on its own except the batch recording, which runs
// in one "BEGIN IMMEDIATE" transaction.
#include <variant>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "telemetry/telemetry.hpp"

namespace orvan::telemetry {

namespace {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteStatement;

constexpr std::string_view kInsertSql =
    "INSERT INTO rozoravidu_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

[[noreturn]] void fail(std::string_view label, const std::exception& e) {
    throw TelemetryError::backend(std::string(label) + ": " + e.what());
}

// One observation ready for the insert statement.
struct PreparedRow {
    std::string metric_id, metric_name, tenant_id;
    double value = 0;
    std::string labels, observed_at, expires_at;
};

PreparedRow prepare_row(const MetricObservation& obs) {
    check_tenant_and_name(obs);
    PreparedRow r;
    r.labels = encode_metric_labels(obs.labels);
    r.metric_id = obs.metric_id ? *obs.metric_id : Uuid::random_v4().to_string();
    const Instant expires = effective_expiry(obs);
    r.metric_name = obs.metric_name;
    r.tenant_id = obs.tenant_id;
    r.value = obs.value;
    r.observed_at = telemetry_timestamp_text(obs.observed_at);
    r.expires_at = telemetry_timestamp_text(expires);
    return r;
}

void bind_row(SqliteStatement& st, const PreparedRow& r) {
    st.reset();
    st.bind_all(r.metric_id, r.metric_name, r.tenant_id, r.value, r.labels, r.observed_at, r.expires_at);
}

bool in_transaction(const SqliteGuard& guard) { return sqlite3_get_autocommit(guard.db()) == 0; }

void rollback_quietly(const SqliteGuard& guard) {
    if (!in_transaction(guard)) return;
    try {
        guard.exec("ROLLBACK");
    } catch (...) {
    }
}

// A stored RFC 3339 text in one fixed width ("YYYY-MM-DDTHH:MM:SS.nnnnnnnnn",
// offset dropped), so that texts of the attribute form (fraction of 0, 3, 6
// or 9 digits, then "Z") and the six-digit parameter texts compare in time
// order.
std::string fixed_width(const std::string& expr) {
    return "(substr(" + expr + ", 1, 19) || '.' || substr((CASE WHEN length(" + expr + ") > 20 THEN substr(" + expr +
           ", 21, length(" + expr + ") - 21) ELSE '' END) || '000000000', 1, 9))";
}

using SqlValue = std::variant<std::string, std::int64_t>;

}  // namespace

// ---------------------------------------------------------------- recording

void sqlite_record_metric(const store::SqliteStore& store, const MetricObservation& obs) {
    const PreparedRow row = prepare_row(obs);
    auto guard = store.lock();
    try {
        auto st = guard.prepare(kInsertSql);
        bind_row(st, row);
        st.execute();
    } catch (const SqliteError& e) {
        fail("record_metric", e);
    }
}

std::uint64_t sqlite_record_metrics_batch(const store::SqliteStore& store, const std::vector<MetricObservation>& obs) {
    if (obs.empty()) return 0;
    std::vector<PreparedRow> rows;
    rows.reserve(obs.size());
    for (const auto& o : obs) rows.push_back(prepare_row(o));

    auto guard = store.lock();
    try {
        guard.exec("BEGIN IMMEDIATE");
    } catch (const SqliteError& e) {
        fail("record_metrics_batch begin", e);
    }
    try {
        std::optional<SqliteStatement> st;
        try {
            st.emplace(guard.prepare(kInsertSql));
        } catch (const SqliteError& e) {
            fail("record_metrics_batch prepare", e);
        }
        for (const auto& r : rows) {
            try {
                bind_row(*st, r);
                st->execute();
            } catch (const SqliteError& e) {
                fail("record_metrics_batch insert", e);
            }
        }
        st.reset();
        try {
            guard.exec("COMMIT");
        } catch (const SqliteError& e) {
            rollback_quietly(guard);
            fail("record_metrics_batch commit", e);
        }
        rollback_quietly(guard);
    } catch (...) {
        rollback_quietly(guard);
        throw;
    }
    return rows.size();
}

// ---------------------------------------------------------------- listing

MetricListPage sqlite_list_metrics(const store::SqliteStore& store, const MetricFilter& filter,
                                   const std::optional<MetricCursor>& cursor, std::int64_t limit) {
    check_list_arguments(filter, limit);
    std::vector<std::string> where;
    std::vector<SqlValue> params;
    where.push_back("tenant_id = ?");
    params.emplace_back(filter.tenant_id);
    if (filter.metric_name) {
        where.push_back("metric_name = ?");
        params.emplace_back(*filter.metric_name);
    }
    if (filter.observed_after) {
        where.push_back("observed_at >= ?");
        params.emplace_back(telemetry_timestamp_text(*filter.observed_after));
    }
    if (filter.observed_before) {
        where.push_back("observed_at < ?");
        params.emplace_back(telemetry_timestamp_text(*filter.observed_before));
    }
    if (filter.labels_contains) {
        if (!filter.labels_contains->is_object())
            throw TelemetryError::invalid_argument("labels_contains must be a JSON object");
        // Per key: the stored member must exist, be of the same JSON type
        // (integers and reals count as one) and hold the same value.  The key
        // is quoted in the path so dots and brackets stay part of the name.
        for (const auto& m : filter.labels_contains->as_object()) {
            params.emplace_back("$.\"" + m.name + "\"");
            const std::string p = std::to_string(params.size());
            params.emplace_back(json::to_compact(m.value));
            const std::string v = std::to_string(params.size());
            where.push_back("((CASE json_type(labels, ?" + p + ") WHEN 'real' THEN 'integer' ELSE json_type(labels, ?" +
                            p + ") END) = (CASE json_type(?" + v + ") WHEN 'real' THEN 'integer' ELSE json_type(?" + v +
                            ") END) AND json_extract(labels, ?" + p + ") IS json_extract(?" + v + ", '$'))");
        }
    }
    if (cursor) {
        check_cursor_version(*cursor);
        where.push_back("(observed_at, metric_id) < (?, ?)");
        params.emplace_back(telemetry_timestamp_text(cursor->last_ts));
        params.emplace_back(cursor->last_id);
    }
    params.emplace_back(limit);
    std::string sql =
        "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
        "rozoravidu_telemetry_metrics WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i) sql += " AND ";
        sql += where[i];
    }
    sql += " ORDER BY observed_at DESC, metric_id DESC LIMIT ?";

    MetricListPage page;
    auto guard = store.lock();
    std::optional<SqliteStatement> st;
    try {
        st.emplace(guard.prepare(sql));
    } catch (const SqliteError& e) {
        fail("list_metrics prepare", e);
    }
    try {
        int i = 0;
        for (const auto& p : params) std::visit([&](const auto& v) { st->bind(++i, v); }, p);
    } catch (const SqliteError& e) {
        fail("list_metrics query", e);
    }
    while (true) {
        bool more = false;
        try {
            more = st->step();
        } catch (const SqliteError& e) {
            fail("list_metrics row", e);
        }
        if (!more) break;
        const auto row = st->row();
        auto column = [&](const char* name) -> std::string {
            try {
                return row.get<std::string>(name);
            } catch (const SqliteError& e) {
                throw TelemetryError::backend(std::string("decode ") + name + ": " + e.what());
            }
        };
        MetricObservation obs;
        const std::string labels_text = column("labels");
        json::DecodeError derr("");
        auto labels = json::try_parse(labels_text, &derr);
        if (!labels) throw TelemetryError::backend("labels JSON decode: " + derr.display());
        obs.labels = std::move(*labels);
        const std::string observed = column("observed_at");
        const std::string expires = column("expires_at");
        obs.metric_id = column("metric_id");
        obs.metric_name = column("metric_name");
        obs.tenant_id = column("tenant_id");
        try {
            obs.value = row.get<double>("value");
        } catch (const SqliteError& e) {
            throw TelemetryError::backend(std::string("decode value: ") + e.what());
        }
        obs.observed_at = parse_sqlite_timestamp(observed);
        obs.expires_at = parse_sqlite_timestamp(expires);
        page.items.push_back(std::move(obs));
    }
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
        const auto& last = page.items.back();
        page.next_cursor = MetricCursor{"v1", last.observed_at, *last.metric_id};
    }
    return page;
}

// ---------------------------------------------------------------- consolidation

ConsolidationOutcome sqlite_consolidate_period(const store::SqliteStore& store, const ConsolidationRequest& req) {
    check_consolidation_request(req);
    const std::string start_text = telemetry_timestamp_text(req.period_start);
    const std::string end_text = telemetry_timestamp_text(req.period_end);

    auto guard = store.lock();
    int inserted = 0;
    try {
        // SQLite's own clock text "YYYY-MM-DD HH:MM:SS.SSS" in UTC.
        inserted = guard
                       .prepare("INSERT INTO rozoravidu_consolidation_locks (period_start, period_end, tenant_id, "
                                "locked_by, locked_at) VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now')) "
                                "ON CONFLICT (period_start, tenant_id) DO NOTHING")
                       .bind_all(start_text, end_text, req.tenant_id, req.locked_by)
                       .execute();
    } catch (const SqliteError& e) {
        fail("consolidate_period lock insert", e);
    }
    bool broke = false;
    if (inserted == 0) {
        int taken = 0;
        try {
            taken = guard
                        .prepare("UPDATE rozoravidu_consolidation_locks SET locked_by = ?1, locked_at = "
                                 "strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE period_start = ?2 AND tenant_id = ?3 AND "
                                 "locked_at < datetime('now', '-" +
                                 std::to_string(kStaleLockSeconds) + " seconds')")
                        .bind_all(req.locked_by, start_text, req.tenant_id)
                        .execute();
        } catch (const SqliteError& e) {
            fail("consolidate_period stale-break", e);
        }
        if (taken == 0) return ConsolidationOutcome{};
        broke = true;
        events::warn(kEventTarget,
                     "consolidate_period (sqlite): broke stale lock (>" + std::to_string(kStaleLockSeconds) + "s)",
                     {{"tenant_id", req.tenant_id}, {"period_start", start_text}});
    }

    auto release = [&] {
        guard.prepare("DELETE FROM rozoravidu_consolidation_locks WHERE period_start = ?1 AND tenant_id = ?2")
            .bind_all(start_text, req.tenant_id)
            .execute();
    };
    RollupCounts counts;
    try {
        counts = sqlite_rollup_period(guard, req, start_text, end_text);
    } catch (...) {
        try {
            release();
        } catch (...) {
        }
        throw;
    }
    try {
        release();
    } catch (const SqliteError& e) {
        fail("consolidate_period lock release", e);
    }
    return ConsolidationOutcome{counts.metrics_consolidated, counts.summaries_written, counts.edges_created,
                                counts.raw_metrics_deleted, true, broke};
}

// ---------------------------------------------------------------- roll-up

RollupCounts sqlite_rollup_period(const SqliteGuard& guard, const ConsolidationRequest& req,
                                  const std::string& start_text, const std::string& end_text) {
    RollupCounts counts;
    const std::optional<ConsolidationLevel> lower = lower_level(req.level);
    const std::string level(level_text(req.level));

    // Step 1: one aggregate row per metric.
    std::vector<AggregateRow> rows;
    {
        const char* prepare_label = lower ? "rollup higher tier prepare" : "rollup aggregate prepare";
        const char* query_label = lower ? "rollup higher tier query" : "rollup aggregate query";
        const char* collect_label = lower ? "rollup higher tier collect" : "rollup aggregate collect";
        std::string sql;
        if (!lower) {
            sql =
                "SELECT metric_name, SUM(value)              AS sum_v, MIN(value)              AS min_v, MAX(value)"
                "              AS max_v, AVG(value)              AS avg_v, COUNT(*)                AS count_v, "
                "COUNT(DISTINCT labels)  AS unique_labels FROM rozoravidu_telemetry_metrics WHERE tenant_id = ?1 AND "
                "observed_at >= ?2 AND observed_at < ?3 GROUP BY metric_name";
        } else {
            // Lower summaries whose whole period lies inside the window, both
            // bounds inclusive, compared as instants.
            const std::string ps = fixed_width("json_extract(attributes, '$.period_start')");
            const std::string pe = fixed_width("json_extract(attributes, '$.period_end')");
            sql =
                "SELECT json_extract(attributes, '$.metric_name')                     AS metric_name, "
                "SUM(CAST(json_extract(attributes, '$.sum') AS REAL))           AS sum_v, "
                "MIN(CAST(json_extract(attributes, '$.min') AS REAL))           AS min_v, "
                "MAX(CAST(json_extract(attributes, '$.max') AS REAL))           AS max_v, "
                "SUM(CAST(json_extract(attributes, '$.count') AS INTEGER))      AS count_v, "
                "SUM(CAST(json_extract(attributes, '$.unique_label_combinations') AS INTEGER)) AS unique_labels "
                "FROM rozoravidu_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
                "consolidation_level = ?1 AND json_extract(attributes, '$.tenant_id') = ?2 AND " +
                ps + " >= " + fixed_width("?3") + " AND " + pe + " <= " + fixed_width("?4") +
                " GROUP BY json_extract(attributes, '$.metric_name')";
        }
        std::optional<SqliteStatement> st;
        try {
            st.emplace(guard.prepare(sql));
        } catch (const SqliteError& e) {
            fail(prepare_label, e);
        }
        try {
            if (!lower)
                st->bind_all(req.tenant_id, start_text, end_text);
            else
                st->bind_all(std::string(level_text(*lower)), req.tenant_id, start_text, end_text);
        } catch (const SqliteError& e) {
            fail(query_label, e);
        }
        try {
            while (st->step()) {
                const auto r = st->row();
                AggregateRow a;
                if (!lower) {
                    a.metric_name = r.get<std::string>(0);
                    a.sum = r.get<double>(1);
                    a.min = r.get<double>(2);
                    a.max = r.get<double>(3);
                    a.avg = r.get<double>(4);
                    a.count = r.get<std::int64_t>(5);
                    a.unique_label_combinations = r.get<std::int64_t>(6);
                } else {
                    a.count = r.get<std::int64_t>(4);
                    a.sum = r.get<double>(1);
                    a.avg = a.count >= 1 ? a.sum / static_cast<double>(a.count) : 0.0;
                    a.metric_name = r.get<std::string>(0);
                    a.min = r.get<double>(2);
                    a.max = r.get<double>(3);
                    a.unique_label_combinations = r.get<std::int64_t>(5);
                }
                rows.push_back(std::move(a));
            }
        } catch (const SqliteError& e) {
            fail(collect_label, e);
        }
    }

    // Step 2.
    for (const auto& a : rows) counts.metrics_consolidated += static_cast<std::uint64_t>(a.count);

    // Step 3: one time for every node of this run; the period in whole microseconds.
    const std::string now_text = telemetry_timestamp_text(Instant::now());
    const Instant period_start = req.period_start.truncate_to_micros();
    const Instant period_end = req.period_end.truncate_to_micros();

    const std::string ps_attr = fixed_width("json_extract(attributes, '$.period_start')");
    const std::string prior_sql =
        "SELECT node_id FROM rozoravidu_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
        "consolidation_level = ?4 AND json_extract(attributes, '$.metric_name') = ?1 AND "
        "json_extract(attributes, '$.tenant_id')   = ?2 AND " +
        ps_attr + " < " + fixed_width("?3") + " ORDER BY " + ps_attr + " DESC LIMIT 1";

    // Step 4.
    for (const auto& a : rows) {
        const std::string node_id = summary_node_id(req.level, req.tenant_id, a.metric_name, period_start);
        const std::string attributes = summary_attributes_text(a, req.tenant_id, period_start, period_end, req.level);

        std::int32_t expected = 0;
        try {
            auto st = guard.prepare("SELECT version FROM rozoravidu_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'");
            st.bind(1, node_id);
            if (st.step()) expected = st.row().get<std::int32_t>(0);
        } catch (const SqliteError& e) {
            fail("rollup read summary version", e);
        }

        try {
            const int n =
                guard
                    .prepare("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, version, updated_by, "
                             "updated_at, persist_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', "
                             "'tsdb_summary', ?2, 1, ?3, ?4, ?5, ?7) ON CONFLICT (node_id, scope) DO UPDATE SET "
                             "attributes = excluded.attributes, version = rozoravidu_nodes.version + 1, updated_by = "
                             "excluded.updated_by, updated_at = excluded.updated_at, consolidation_level = "
                             "excluded.consolidation_level WHERE rozoravidu_nodes.version = ?6")
                    .bind_all(node_id, attributes, req.locked_by, now_text, std::string(kSqliteSummaryMarker),
                              static_cast<std::int64_t>(expected), level)
                    .execute();
            if (n > 0) ++counts.summaries_written;
        } catch (const SqliteError& e) {
            fail("rollup upsert summary node", e);
        }

        std::optional<std::string> prior;
        try {
            auto st = guard.prepare(prior_sql);
            st.bind_all(a.metric_name, req.tenant_id, start_text, level);
            if (st.step()) prior = st.row().get<std::string>(0);
        } catch (const SqliteError& e) {
            fail("rollup find prior summary", e);
        }

        if (prior) {
            std::string edge_attrs;
            json::Writer w(edge_attrs);
            w.begin_object();
            w.member("metric_name", a.metric_name);
            w.member("period_start", start_text);
            w.member("tenant_id", req.tenant_id);
            w.end_object();
            try {
                guard
                    .prepare("INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, "
                             "relationship, weight, attributes) VALUES (?1, ?2, ?3, 'ENVIRONMENT', 'TEMPORAL_NEXT', "
                             "NULL, ?4) ON CONFLICT (edge_id) DO NOTHING")
                    .bind_all(Uuid::random_v4().to_string(), *prior, node_id, edge_attrs)
                    .execute();
                ++counts.edges_created;
            } catch (const SqliteError& e) {
                fail("rollup write TEMPORAL_NEXT", e);
            }
        }
    }

    // Step 5.
    if (!lower) {
        try {
            counts.raw_metrics_deleted = static_cast<std::uint64_t>(
                guard
                    .prepare("DELETE FROM rozoravidu_telemetry_metrics WHERE tenant_id = ?1 AND observed_at >= ?2 AND "
                             "observed_at < ?3")
                    .bind_all(req.tenant_id, start_text, end_text)
                    .execute());
        } catch (const SqliteError& e) {
            fail("rollup delete raw", e);
        }
    }
    return counts;
}

}  // namespace orvan::telemetry
