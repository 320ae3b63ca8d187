// Telemetry on PostgreSQL: recording, listing, period consolidation and
// roll-up.  Each operation takes one pooled connection and runs its
// statements in autocommit mode.
#include <charconv>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "graph/graph.hpp"
#include "store/pg_decode.hpp"
#include "telemetry/telemetry.hpp"

namespace orvan::telemetry {

namespace {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgRow;

constexpr Oid kUuidOid = 2950;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kJsonbArrayOid = 3807;

PgClient take_client(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const PgError& e) {
        throw store::pool_failure(TelemetryError::backend(std::string("pool: ") + e.what()), e);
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

// A summary's period bound as its fixed-width key (summary_time_key_sql),
// compared byte for byte: the texts of every year sort in time order, where
// a cast to timestamptz would refuse year 0000 (the server writes it 1 BC).
// The summary indexes are built on these expressions.
std::string period_key_sql(const char* member) {
    return summary_time_key_sql(std::string("(attributes->>'") + member + "')") + " COLLATE \"C\"";
}

// The condition that a summary's tenant or metric `member` is a JSON string:
// "->>" reads the number 5 as the text "5", where only a string equal to
// the name is the name (as SQLite compares the member's JSON text).  Beside
// the comparison on "->>", on which the summary indexes are built, it is a
// filter of the rows the index yields.
std::string string_member_sql(const char* member) {
    return std::string("jsonb_typeof(attributes->'") + member + "') = 'string'";
}

// Set in a roll-up's transaction before its summaries are written: each
// statement of a summary's write has an index that yields its rows in the
// order asked for, and without sorting the planner takes it even while the
// table's statistics know no summaries of the tier (it would otherwise read
// and sort every summary of the tenant's tier, for each metric: a run's cost
// growing with the square of its metrics).  Not for the basic tier's
// aggregate, which groups the period's observations best by sorting.
constexpr std::string_view kSummaryWritesPlan = "SET LOCAL enable_sort = off";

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
        values.push_back(store::pg_float_text(o.value));
        observed.push_back(store::pg_timestamptz_text(o.observed_at));
    }
    const auto client = take_client(store);
    const std::int64_t n = run("record_metrics_batch", [&] {
        return client.execute(
            "INSERT INTO rozoravidu.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
            "expires_at) SELECT UNNEST($1::uuid[]), UNNEST($2::text[]), UNNEST($3::text[]), UNNEST($4::float8[]), "
            "UNNEST($5::jsonb[]), UNNEST($6::timestamptz[]), UNNEST($7::timestamptz[])",
            {store::pg_array_literal(ids), store::pg_array_literal(names), store::pg_array_literal(tenants),
             store::pg_array_literal(values),
             // Typed, so that the binder checks each element as a jsonb value.
             PgParam::typed(store::pg_array_literal(labels), kJsonbArrayOid), store::pg_array_literal(observed),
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
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        params.emplace_back(b.at);
        where.push_back(std::string("observed_at ") + b.sql_operator() + " " + next());
    };
    if (filter.observed_after) time_bound(BoundCmp::GreaterEqual, *filter.observed_after);
    if (filter.observed_before) time_bound(BoundCmp::Less, *filter.observed_before);
    // An empty object restricts nothing: "@>" would drop labels that are no
    // object (null when recorded without labels).
    if (filter.labels_contains &&
        !(filter.labels_contains->is_object() && filter.labels_contains->as_object().empty())) {
        params.push_back(PgParam::jsonb(json::to_compact(*filter.labels_contains)));
        where.push_back("labels @> " + next());
    }
    if (cursor) {
        check_cursor_version(*cursor);
        if (micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
            // No stored instant equals a position between two microseconds:
            // every row before it in time follows it, whatever its id.
            time_bound(BoundCmp::Less, cursor->last_ts);
        } else {
            // An id that spells a UUID is that UUID; any other text is a
            // position among the ids' lower-case texts (which sort as the
            // UUIDs do), as on SQLite, where rows of earlier releases may
            // hold such a text.
            const auto id = Uuid::parse_any_spelling(cursor->last_id);
            params.emplace_back(cursor->last_ts);
            const std::string ts_pos = next();
            params.push_back(id ? PgParam::typed(id->to_string(), kUuidOid) : PgParam(cursor->last_id));
            where.push_back(std::string("(observed_at, ") + (id ? "metric_id" : "metric_id::text COLLATE \"C\"") +
                            ") < (" + ts_pos + ", " + next() + ")");
        }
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

ConsolidationOutcome pg_consolidate_period(const store::PgStore& store, const ConsolidationRequest& request) {
    check_consolidation_request(request);
    // The lock row and the summaries hold whole microseconds; the server
    // would round the digits below, so they are dropped here once for all.
    ConsolidationRequest req = request;
    req.period_start = req.period_start.truncate_to_micros();
    req.period_end = req.period_end.truncate_to_micros();

    const auto client = take_client(store);
    // locked_at of this call's claim, in the server's own text, so that the
    // release matches this claim and no later one.
    std::string held_at;
    {
        store::PgResult holder;
        const auto row = run("consolidate_period lock insert", [&] {
            return client.query_opt(
                holder,
                "INSERT INTO rozoravidu.consolidation_locks (period_start, period_end, tenant_id, locked_by, "
                "locked_at) VALUES ($1, $2, $3, $4, NOW()) ON CONFLICT (period_start, tenant_id) DO NOTHING "
                "RETURNING locked_at",
                {req.period_start, req.period_end, req.tenant_id, req.locked_by});
        });
        if (row) held_at = std::string(row->raw(0));
    }
    bool broke = false;
    if (held_at.empty()) {
        store::PgResult holder;
        const auto row = run("consolidate_period stale-break", [&] {
            return client.query_opt(
                holder,
                "UPDATE rozoravidu.consolidation_locks SET locked_by = $1, locked_at = NOW() WHERE period_start = $2 "
                "AND tenant_id = $3 AND locked_at < NOW() - INTERVAL '" +
                    std::to_string(kStaleLockSeconds) + " seconds' RETURNING locked_at",
                {req.locked_by, req.period_start, req.tenant_id});
        });
        if (!row) return ConsolidationOutcome{};
        held_at = std::string(row->raw(0));
        broke = true;
        events::warn(kEventTarget,
                     "consolidate_period: broke stale lock (>" + std::to_string(kStaleLockSeconds) +
                         "s); prior worker may have crashed",
                     {{"tenant_id", req.tenant_id}, {"period_start", req.period_start.to_rfc3339()}});
    }
    // Releases this call's claim only: a worker that took the lock over in
    // the meantime keeps it.
    auto release = [&] {
        client.execute(
            "DELETE FROM rozoravidu.consolidation_locks WHERE period_start = $1 AND tenant_id = $2 AND locked_by = $3 "
            "AND locked_at = $4",
            {req.period_start, req.tenant_id, req.locked_by, PgParam::typed(held_at, kTimestamptzOid)});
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

namespace {

double split_sum_column(const PgRow& r) {
    return join_split_sum(column<std::optional<double>>(r, "sum_v"),
                          column<std::optional<double>>(r, "sum_big", "sum_v"));
}

// The average is the sum over the count, as AVG would give it; AVG itself
// fails on values whose squares overflow.
AggregateRow basic_row(const PgRow& r, std::string metric_name) {
    AggregateRow a;
    a.metric_name = std::move(metric_name);
    a.sum = split_sum_column(r);
    a.min = column<double>(r, "min_v");
    a.max = column<double>(r, "max_v");
    a.count = column<std::int64_t>(r, "count_v");
    a.avg = a.sum / static_cast<double>(a.count);
    a.unique_label_combinations = column<std::int64_t>(r, "unique_labels");
    return a;
}

// Writes the summary of one aggregate row and links it from the latest
// earlier summary of its tier, inside the caller's transaction.  The stored
// node is read under a row lock; for the basic tier the stored figures are
// folded into the fresh ones.  A write that still loses its version race
// (a concurrent first insert) is retried with the fresh version.  Unless
// written, nothing was written or linked.
SummaryWrite pg_write_summary(const PgClient& client, const ConsolidationRequest& req, const AggregateRow& fresh,
                              RollupCounts& counts) {
    const std::string level(level_text(req.level));
    const std::vector<std::string> candidates =
        summary_id_candidates(req.level, req.tenant_id, fresh.metric_name, req.period_start);
    std::string node_id;
    bool written = false;
    for (int attempt = 0; attempt < kSummaryWriteAttempts && !written; ++attempt) {
        std::int32_t expected = 0;
        AggregateRow row = fresh;
        Instant period_end = req.period_end;
        {
            const auto result = run("rollup read current node version", [&] {
                return client.query(
                    "SELECT node_id, node_type, version, attributes FROM rozoravidu.nodes WHERE node_id = "
                    "ANY($1::text[]) AND scope = 'ENVIRONMENT' FOR UPDATE",
                    {store::pg_array_literal(candidates)});
            });
            std::vector<StoredNode> stored;
            for (const auto& r : result) {
                stored.push_back({store::pg_read_column<std::string>(r, "node_id"),
                                  store::pg_read_column<std::string>(r, "node_type"),
                                  store::pg_read_column<std::int32_t>(r, "version"),
                                  column<json::Value>(r, "attributes")});
            }
            const auto chosen = choose_summary_id(candidates, stored, req.tenant_id, fresh.metric_name);
            if (!chosen) return SummaryWrite::NoFreeId;
            node_id = candidates[*chosen];
            if (summary_index_entry(req.tenant_id, fresh.metric_name, node_id.size()).bytes > kPgIndexEntryLimit)
                return SummaryWrite::TooLong;
            for (const auto& n : stored) {
                if (n.node_id != node_id) continue;
                if (n.version >= graph::kMaxNodeVersion) return SummaryWrite::VersionAtBound;
                expected = static_cast<std::int32_t>(n.version);
                if (req.level == ConsolidationLevel::Basic)
                    row = merge_stored_summary(fresh, n.attributes, period_end);
            }
        }
        const std::string attributes =
            summary_attributes_text(row, req.tenant_id, req.period_start, period_end, req.level);
        written = run("rollup upsert summary node", [&] {
            return client.execute(
                "INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, version, updated_by, "
                "updated_at, persist_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', 'tsdb_summary', $2, "
                "1, $3, NOW(), $4, $6) ON CONFLICT (node_id, scope) DO UPDATE SET attributes = "
                "EXCLUDED.attributes, version = rozoravidu.nodes.version + 1, updated_by = EXCLUDED.updated_by, "
                "updated_at = NOW(), consolidation_level = EXCLUDED.consolidation_level WHERE "
                "rozoravidu.nodes.version = $5",
                {node_id, PgParam::jsonb(attributes), req.locked_by, std::string(kPgSummaryMarker), expected,
                 level});
        }) > 0;
    }
    if (!written) return SummaryWrite::Lost;
    ++counts.summaries_written;

    // The latest earlier summary of the tenant's metric, found through the
    // summary index of (tier, tenant, metric, period start): the summary just
    // before (metric, period start) in that order, which is the metric's own
    // or none.  Asked for in the index's own order, with sorting off
    // (kSummaryWritesPlan), so that the planner never takes the index of
    // (tier, tenant, period start) instead and reads and sorts every earlier
    // summary of the tenant's tier for each metric (as it does while the
    // table's statistics know no summaries of the tier).  Only a tenant and
    // metric that are JSON strings match (string_member_sql).
    std::optional<std::string> prior;
    {
        const std::string ps = period_key_sql("period_start");
        store::PgResult holder;
        const auto found = run("rollup find prior summary", [&] {
            return client.query_opt(
                holder,
                "SELECT node_id, attributes->>'metric_name' AS metric_name FROM rozoravidu.nodes WHERE node_type = "
                "'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = $3 AND (attributes->>'tenant_id') "
                "= $1 AND " + string_member_sql("tenant_id") + " AND " + string_member_sql("metric_name") +
                    " AND ((attributes->>'metric_name'), " + ps + ") < ($4, $2) ORDER BY (attributes->>'metric_name') "
                    "DESC, " + ps + " DESC LIMIT 1",
                {req.tenant_id, summary_time_key(req.period_start), level, fresh.metric_name});
        });
        if (found && column<std::optional<std::string>>(*found, "metric_name") == fresh.metric_name)
            prior = store::pg_read_column<std::string>(*found, "node_id");
    }
    if (prior) {
        std::string edge_attrs;
        json::Writer w(edge_attrs);
        w.begin_object();
        w.member("metric_name", fresh.metric_name);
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
    return SummaryWrite::Written;
}

// Basic tier of the period (or of one metric of it), in one transaction: the
// observations are deleted and aggregated by one statement, so the summaries
// hold exactly the rows that were deleted (an observation recorded meanwhile
// stays for a later run), and the deletion commits with the summaries.  When
// a summary cannot be written everything is rolled back, `counts` untouched,
// and the write's outcome is returned.
SummaryWrite pg_take_basic(const PgClient& client, const ConsolidationRequest& req,
                           const std::optional<std::string>& metric_name, RollupCounts& counts) {
    std::optional<store::PgTransaction> tx;
    run("rollup begin", [&] { tx.emplace(client); });
    std::vector<PgParam> params{req.tenant_id, req.period_start, req.period_end};
    if (metric_name) params.emplace_back(*metric_name);
    const auto result = run("rollup aggregate", [&] {
        return client.query(
            std::string("WITH taken AS (DELETE FROM rozoravidu.telemetry_metrics WHERE tenant_id = $1 AND "
                        "observed_at >= $2 AND observed_at < $3") +
                (metric_name ? " AND metric_name = $4" : "") +
                " RETURNING metric_name, value, labels) SELECT metric_name, " + split_sum_sql("value") +
                ", MIN(value) AS min_v, MAX(value) AS max_v, COUNT(*) AS count_v, COUNT(DISTINCT labels) AS "
                "unique_labels FROM taken GROUP BY metric_name",
            params);
    });
    run("rollup plan summary writes", [&] { return client.execute(kSummaryWritesPlan); });
    RollupCounts taken;
    for (const auto& r : result) {
        const AggregateRow fresh = basic_row(r, column<std::string>(r, "metric_name"));
        const SummaryWrite w = pg_write_summary(client, req, fresh, taken);
        if (w != SummaryWrite::Written) {
            run("rollup rollback", [&] { tx->rollback(); });
            return w;
        }
        taken.metrics_consolidated += static_cast<std::uint64_t>(fresh.count);
    }
    run("rollup commit", [&] { tx->commit(); });
    taken.raw_metrics_deleted = taken.metrics_consolidated;
    counts = taken;
    return SummaryWrite::Written;
}

}  // namespace

RollupCounts pg_rollup_period(const PgClient& client, const ConsolidationRequest& req) {
    RollupCounts counts;
    const std::optional<ConsolidationLevel> lower = lower_level(req.level);

    if (!lower) {
        // Basic tier, the whole period at once; metric by metric only when a
        // summary kept losing its version race or cannot be written, so
        // that the others go through and its rows stay for a later run.
        if (pg_take_basic(client, req, std::nullopt, counts) == SummaryWrite::Written) return counts;
        const auto names = run("rollup aggregate", [&] {
            return client.query(
                "SELECT DISTINCT metric_name FROM rozoravidu.telemetry_metrics WHERE tenant_id = $1 AND "
                "observed_at >= $2 AND observed_at < $3",
                {req.tenant_id, req.period_start, req.period_end});
        });
        for (const auto& name_row : names) {
            const std::string name = column<std::string>(name_row, "metric_name");
            RollupCounts metric;
            const SummaryWrite w = pg_take_basic(client, req, name, metric);
            warn_left_out(req, name, w);
            if (w != SummaryWrite::Written) continue;
            counts.metrics_consolidated += metric.metrics_consolidated;
            counts.summaries_written += metric.summaries_written;
            counts.edges_created += metric.edges_created;
            counts.raw_metrics_deleted += metric.raw_metrics_deleted;
        }
        return counts;
    }

    // Higher tiers: the tenant's summaries of the tier below that lie inside
    // the period, read through the summary index of (tier, tenant, period
    // start); a summary ends after it starts, so the redundant bound on its
    // start keeps the scan to the window.  The window is taken first, in that
    // index's order (asked for in another order, the planner may take the
    // index of (tier, tenant, metric, period start), or another index of the
    // same guessed cost while the table has no statistics yet, and read every
    // summary of the tenant, or of every tenant).  The figures are taken as
    // stored and folded in the engine (LowerSummaryFold), so that no stored
    // value fails the statement.  Nothing is deleted.
    const std::string ps = period_key_sql("period_start");
    const std::string pe = period_key_sql("period_end");
    const auto result = run("rollup aggregate higher tier", [&] {
        return client.query(
            "WITH win AS MATERIALIZED (SELECT attributes FROM rozoravidu.nodes WHERE node_type = 'tsdb_summary' AND "
            "scope = 'ENVIRONMENT' AND consolidation_level = $1 AND (attributes->>'tenant_id') = $2 AND " +
                string_member_sql("tenant_id") + " AND " + ps + " >= $3 AND " + ps + " <= $4 AND " + pe +
                " <= $4 ORDER BY " + ps +
                ") SELECT attributes->'metric_name' AS metric_name, attributes->'sum' AS sum_v, attributes->'min' AS "
                "min_v, attributes->'max' AS max_v, attributes->'count' AS count_v, "
                "attributes->'unique_label_combinations' AS unique_labels FROM win",
            {std::string(level_text(*lower)), req.tenant_id, summary_time_key(req.period_start),
             summary_time_key(req.period_end)});
    });
    LowerSummaryFold fold;
    for (const auto& r : result) {
        auto member = [&](const char* name) {
            return column<std::optional<json::Value>>(r, name).value_or(json::Value());
        };
        fold.add(member("metric_name"), member("sum_v"), member("min_v"), member("max_v"), member("count_v"),
                 member("unique_labels"));
    }
    const std::vector<AggregateRow> rows = fold.rows();
    for (const auto& a : rows) {
        std::optional<store::PgTransaction> tx;
        run("rollup begin", [&] { tx.emplace(client, "BEGIN; " + std::string(kSummaryWritesPlan)); });
        RollupCounts metric;
        const SummaryWrite w = pg_write_summary(client, req, a, metric);
        if (w != SummaryWrite::Written) {
            run("rollup rollback", [&] { tx->rollback(); });
            warn_left_out(req, a.metric_name, w);
            continue;
        }
        run("rollup commit", [&] { tx->commit(); });
        counts.metrics_consolidated += static_cast<std::uint64_t>(a.count);
        counts.summaries_written += metric.summaries_written;
        counts.edges_created += metric.edges_created;
    }
    return counts;
}

}  // namespace orvan::telemetry
