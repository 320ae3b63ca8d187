// Telemetry on PostgreSQL: recording, listing, period consolidation and
// roll-up.  Each operation takes one pooled connection and runs its
// statements in autocommit mode.
#include <charconv>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "store/pg_decode.hpp"
#include "telemetry/telemetry.hpp"

namespace orvan::telemetry {

namespace {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgRow;

constexpr Oid kUuidOid = 2950;

PgClient take_client(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const PgError& e) {
        throw TelemetryError::backend(std::string("pool: ") + e.what());
    }
}

template <class F>
auto run(std::string_view label, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PgError& e) {
        throw map_telemetry_pg_error(e, label);
    }
}

// Reads one column as T; a failed read is a backend error "decode {name}: {}".
template <class T>
T column(const PgRow& row, const char* name, std::string_view label_name = {}) {
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const std::exception& e) {
        throw TelemetryError::backend("decode " + std::string(label_name.empty() ? name : label_name) + ": " +
                                      e.what());
    }
}

// A uuid column as its 36-character lower-case text.
std::string uuid_column(const PgRow& row, const char* name) {
    const int i = row.find_column(name);
    if (i < 0) throw TelemetryError::backend(std::string("decode ") + name + ": no such column");
    if (row.column_type(i) != kUuidOid)
        throw TelemetryError::backend(std::string("decode ") + name + ": column type " +
                                      store::pg_type_name(row.column_type(i)) + " is not uuid");
    if (row.is_null(i)) throw TelemetryError::backend(std::string("decode ") + name + ": unexpected NULL");
    auto parsed = Uuid::parse(row.raw(i));
    if (!parsed) throw TelemetryError::backend(std::string("decode ") + name + ": " + parsed.error());
    return parsed->to_string();
}

Uuid parse_metric_id(const MetricObservation& obs) {
    if (!obs.metric_id) return Uuid::random_v4();
    auto parsed = Uuid::parse(*obs.metric_id);
    if (!parsed) throw TelemetryError::invalid_argument("metric_id parse: " + parsed.error());
    return *parsed;
}

std::string float_text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

constexpr std::string_view kInsertSql =
    "INSERT INTO rozoravidu.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";

}  // namespace

// ---------------------------------------------------------------- recording

void pg_record_metric(const store::PgStore& store, const MetricObservation& obs) {
    check_tenant_and_name(obs);
    encode_metric_labels(obs.labels);
    const Uuid id = parse_metric_id(obs);
    const Instant expires = effective_expiry(obs);
    const auto client = take_client(store);
    run("record_metric", [&] {
        return client.execute(kInsertSql, {PgParam::typed(id.to_string(), kUuidOid), obs.metric_name, obs.tenant_id,
                                           obs.value, PgParam::jsonb(json::to_compact(obs.labels)), obs.observed_at,
                                           expires});
    });
}

std::uint64_t pg_record_metrics_batch(const store::PgStore& store, const std::vector<MetricObservation>& obs) {
    if (obs.empty()) return 0;
    // Pass 1: labels, tenant and name of every observation.
    std::vector<std::string> labels;
    labels.reserve(obs.size());
    for (const auto& o : obs) {
        labels.push_back(encode_metric_labels(o.labels));
        check_tenant_and_name(o);
    }
    // Pass 2: identities and expiry times.
    std::vector<std::string> ids, names, tenants, values, observed, expires;
    for (const auto& o : obs) {
        ids.push_back(parse_metric_id(o).to_string());
        expires.push_back(store::pg_timestamptz_text(effective_expiry(o)));
        names.push_back(o.metric_name);
        tenants.push_back(o.tenant_id);
        values.push_back(float_text(o.value));
        observed.push_back(store::pg_timestamptz_text(o.observed_at));
    }
    const auto client = take_client(store);
    const std::int64_t n = run("record_metrics_batch", [&] {
        return client.execute(
            "INSERT INTO rozoravidu.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
            "expires_at) SELECT UNNEST($1::uuid[]), UNNEST($2::text[]), UNNEST($3::text[]), UNNEST($4::float8[]), "
            "UNNEST($5::jsonb[]), UNNEST($6::timestamptz[]), UNNEST($7::timestamptz[])",
            {store::pg_array_literal(ids), store::pg_array_literal(names), store::pg_array_literal(tenants),
             store::pg_array_literal(values), store::pg_array_literal(labels), store::pg_array_literal(observed),
             store::pg_array_literal(expires)});
    });
    return static_cast<std::uint64_t>(n);
}

// ---------------------------------------------------------------- listing

MetricListPage pg_list_metrics(const store::PgStore& store, const MetricFilter& filter,
                               const std::optional<MetricCursor>& cursor, std::int64_t limit) {
    check_list_arguments(filter, limit);
    std::vector<std::string> where;
    std::vector<PgParam> params;
    auto next = [&] { return "$" + std::to_string(params.size()); };
    params.emplace_back(filter.tenant_id);
    where.push_back("tenant_id = " + next());
    if (filter.metric_name) {
        params.emplace_back(*filter.metric_name);
        where.push_back("metric_name = " + next());
    }
    if (filter.observed_after) {
        params.emplace_back(*filter.observed_after);
        where.push_back("observed_at >= " + next());
    }
    if (filter.observed_before) {
        params.emplace_back(*filter.observed_before);
        where.push_back("observed_at < " + next());
    }
    if (filter.labels_contains) {
        params.push_back(PgParam::jsonb(json::to_compact(*filter.labels_contains)));
        where.push_back("labels @> " + next());
    }
    if (cursor) {
        check_cursor_version(*cursor);
        auto id = Uuid::parse(cursor->last_id);
        if (!id) throw TelemetryError::invalid_argument("last_id parse: " + id.error());
        params.emplace_back(cursor->last_ts);
        const std::string ts_pos = next();
        params.push_back(PgParam::typed(id->to_string(), kUuidOid));
        where.push_back("(observed_at, metric_id) < (" + ts_pos + ", " + next() + ")");
    }
    params.emplace_back(limit);
    std::string sql =
        "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
        "rozoravidu.telemetry_metrics WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i) sql += " AND ";
        sql += where[i];
    }
    sql += " ORDER BY observed_at DESC, metric_id DESC LIMIT " + next();

    const auto client = take_client(store);
    const auto result = run("list_metrics", [&] { return client.query(sql, params); });
    MetricListPage page;
    for (const auto& row : result) {
        MetricObservation obs;
        obs.metric_id = uuid_column(row, "metric_id");
        obs.expires_at = column<Instant>(row, "expires_at");
        obs.metric_name = column<std::string>(row, "metric_name");
        obs.tenant_id = column<std::string>(row, "tenant_id");
        obs.value = column<double>(row, "value");
        obs.labels = column<json::Value>(row, "labels");
        obs.observed_at = column<Instant>(row, "observed_at");
        page.items.push_back(std::move(obs));
    }
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
        const auto& last = page.items.back();
        page.next_cursor = MetricCursor{"v1", last.observed_at, *last.metric_id};
    }
    return page;
}

// ---------------------------------------------------------------- consolidation

ConsolidationOutcome pg_consolidate_period(const store::PgStore& store, const ConsolidationRequest& req) {
    check_consolidation_request(req);
    const auto client = take_client(store);
    const std::int64_t inserted = run("consolidate_period lock insert", [&] {
        return client.execute(
            "INSERT INTO rozoravidu.consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
            "VALUES ($1, $2, $3, $4, NOW()) ON CONFLICT (period_start, tenant_id) DO NOTHING",
            {req.period_start, req.period_end, req.tenant_id, req.locked_by});
    });
    bool broke = false;
    if (inserted == 0) {
        const std::int64_t taken = run("consolidate_period stale-break", [&] {
            return client.execute(
                "UPDATE rozoravidu.consolidation_locks SET locked_by = $1, locked_at = NOW() WHERE period_start = $2 "
                "AND tenant_id = $3 AND locked_at < NOW() - INTERVAL '" +
                    std::to_string(kStaleLockSeconds) + " seconds'",
                {req.locked_by, req.period_start, req.tenant_id});
        });
        if (taken == 0) return ConsolidationOutcome{};
        broke = true;
        events::warn(kEventTarget,
                     "consolidate_period: broke stale lock (>" + std::to_string(kStaleLockSeconds) +
                         "s); prior worker may have crashed",
                     {{"tenant_id", req.tenant_id}, {"period_start", req.period_start.to_rfc3339()}});
    }
    auto release = [&] {
        client.execute("DELETE FROM rozoravidu.consolidation_locks WHERE period_start = $1 AND tenant_id = $2",
                       {req.period_start, req.tenant_id});
    };
    RollupCounts counts;
    try {
        counts = pg_rollup_period(client, req);
    } catch (...) {
        try {
            release();
        } catch (...) {
        }
        throw;
    }
    run("consolidate_period lock release", [&] { release(); });
    return ConsolidationOutcome{counts.metrics_consolidated, counts.summaries_written, counts.edges_created,
                                counts.raw_metrics_deleted, true, broke};
}

// ---------------------------------------------------------------- roll-up

RollupCounts pg_rollup_period(const PgClient& client, const ConsolidationRequest& req) {
    RollupCounts counts;
    const std::optional<ConsolidationLevel> lower = lower_level(req.level);
    const std::string level(level_text(req.level));

    // Step 1: one aggregate row per metric.
    std::vector<AggregateRow> rows;
    if (!lower) {
        const auto result = run("rollup aggregate", [&] {
            return client.query(
                "SELECT metric_name, SUM(value) AS sum_v, MIN(value) AS min_v, MAX(value) AS max_v, AVG(value) AS "
                "avg_v, COUNT(*) AS count_v, COUNT(DISTINCT labels) AS unique_labels FROM rozoravidu.telemetry_metrics "
                "WHERE tenant_id = $1 AND observed_at >= $2 AND observed_at < $3 GROUP BY metric_name",
                {req.tenant_id, req.period_start, req.period_end});
        });
        for (const auto& r : result) {
            AggregateRow a;
            a.metric_name = column<std::string>(r, "metric_name");
            a.sum = column<double>(r, "sum_v");
            a.min = column<double>(r, "min_v");
            a.max = column<double>(r, "max_v");
            a.avg = column<double>(r, "avg_v");
            a.count = column<std::int64_t>(r, "count_v");
            a.unique_label_combinations = column<std::int64_t>(r, "unique_labels");
            rows.push_back(std::move(a));
        }
    } else {
        const auto result = run("rollup aggregate higher tier", [&] {
            return client.query(
                "SELECT attributes->>'metric_name' AS metric_name, SUM((attributes->>'sum')::float8) AS sum_v, "
                "MIN((attributes->>'min')::float8) AS min_v, MAX((attributes->>'max')::float8) AS max_v, "
                "SUM((attributes->>'count')::bigint)::bigint AS count_v, "
                "SUM((attributes->>'unique_label_combinations')::bigint)::bigint AS unique_labels "
                "FROM rozoravidu.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND "
                "consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND "
                "((attributes->>'period_start')::timestamptz) >= $3 AND ((attributes->>'period_end')::timestamptz)   "
                "<= $4 GROUP BY attributes->>'metric_name'",
                {std::string(level_text(*lower)), req.tenant_id, req.period_start, req.period_end});
        });
        for (const auto& r : result) {
            AggregateRow a;
            a.count = column<std::int64_t>(r, "count_v");
            a.sum = column<double>(r, "sum_v");
            a.avg = a.count >= 1 ? a.sum / static_cast<double>(a.count) : 0.0;
            a.metric_name = column<std::string>(r, "metric_name");
            a.min = column<double>(r, "min_v");
            a.max = column<double>(r, "max_v");
            a.unique_label_combinations = column<std::int64_t>(r, "unique_labels");
            rows.push_back(std::move(a));
        }
    }

    // Step 2.
    for (const auto& a : rows) counts.metrics_consolidated += static_cast<std::uint64_t>(a.count);

    // Step 4.
    for (const auto& a : rows) {
        const std::string node_id = summary_node_id(req.level, req.tenant_id, a.metric_name, req.period_start);
        const std::string attributes =
            summary_attributes_text(a, req.tenant_id, req.period_start, req.period_end, req.level);

        std::int32_t expected = 0;
        {
            store::PgResult holder;
            const auto row = run("rollup read current node version", [&] {
                return client.query_opt(holder,
                                        "SELECT version FROM rozoravidu.nodes WHERE node_id = $1 AND scope = "
                                        "'ENVIRONMENT'",
                                        {node_id});
            });
            if (row) expected = store::pg_read_column<std::int32_t>(*row, "version");
        }

        const std::int64_t n = run("rollup upsert summary node", [&] {
            return client.execute(
                "INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
                "persist_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', 'tsdb_summary', $2, 1, $3, NOW(), "
                "$4, $6) ON CONFLICT (node_id, scope) DO UPDATE SET attributes = EXCLUDED.attributes, version = "
                "rozoravidu.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = NOW(), "
                "consolidation_level = EXCLUDED.consolidation_level WHERE rozoravidu.nodes.version = $5",
                {node_id, PgParam::jsonb(attributes), req.locked_by, std::string(kPgSummaryMarker), expected, level});
        });
        if (n > 0) ++counts.summaries_written;

        std::string probe;
        {
            json::Writer w(probe);
            w.begin_object();
            w.member("metric_name", a.metric_name);
            w.member("tenant_id", req.tenant_id);
            w.end_object();
        }
        std::optional<std::string> prior;
        {
            store::PgResult holder;
            const auto row = run("rollup find prior summary", [&] {
                return client.query_opt(
                    holder,
                    "SELECT node_id FROM rozoravidu.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
                    "AND consolidation_level = $3 AND attributes @> $1 AND (attributes->>'period_start')::timestamptz "
                    "< $2 ORDER BY (attributes->>'period_start')::timestamptz DESC LIMIT 1",
                    {PgParam::jsonb(probe), req.period_start, level});
            });
            if (row) prior = store::pg_read_column<std::string>(*row, "node_id");
        }

        if (prior) {
            std::string edge_attrs;
            json::Writer w(edge_attrs);
            w.begin_object();
            w.member("metric_name", a.metric_name);
            w.member("period_start", node_id_time_text(req.period_start));
            w.member("tenant_id", req.tenant_id);
            w.end_object();
            run("rollup write TEMPORAL_NEXT edge", [&] {
                return client.execute(
                    "INSERT INTO rozoravidu.edges (edge_id, source_node_id, target_node_id, scope, relationship, "
                    "weight, attributes) VALUES ($1, $2, $3, 'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, $4) ON CONFLICT "
                    "(edge_id) DO NOTHING",
                    {PgParam::typed(Uuid::random_v4().to_string(), kUuidOid), *prior, node_id,
                     PgParam::jsonb(edge_attrs)});
            });
            ++counts.edges_created;
        }
    }

    // Step 5.
    if (!lower) {
        counts.raw_metrics_deleted = static_cast<std::uint64_t>(run("rollup delete raw", [&] {
            return client.execute(
                "DELETE FROM rozoravidu.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= $2 AND observed_at "
                "< $3",
                {req.tenant_id, req.period_start, req.period_end});
        }));
    }
    return counts;
}

}  // namespace orvan::telemetry
