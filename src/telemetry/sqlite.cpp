// Telemetry on SQLite: recording, listing, period consolidation and roll-up.
// Every operation holds the engine's connection for its whole unit of work;
// each statement commits on its own except the batch recording, which runs
// in one "BEGIN IMMEDIATE" transaction.
#include <variant>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "graph/graph.hpp"
#include "store/sqlite_json.hpp"
#include "telemetry/telemetry.hpp"

namespace orvan::telemetry {

namespace {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteStatement;

constexpr std::string_view kInsertSql =
    "INSERT INTO rozoravidu_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
    "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// A failed statement as the backend kind "{label}: {text}"; a refusal of the
// input (a duplicate metric_id, a violated CHECK) is not worth a retry.
[[noreturn]] void fail(std::string_view label, const SqliteError& e) {
    throw store::sqlite_failure<TelemetryError>(e, std::string(label) + ": " + e.what());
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
    r.metric_id = parse_metric_id(obs).to_string();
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

// Never throws: a connection a refused commit found without its file (see
// SqliteGuard::db) has no transaction left to roll back.
void rollback_quietly(const SqliteGuard& guard) {
    try {
        if (in_transaction(guard)) guard.exec("ROLLBACK");
    } catch (...) {
    }
}

// A summary's tenant and metric as the JSON text of the stored member
// ("->" hands the member's text over as it is stored, escapes included, where
// json_extract would end a string at U+0000 and take one name for another).
// The roll-up writes every summary in compact form, so the text of a name is
// the compact JSON string of it.  The summary indexes are built on these.
constexpr std::string_view kTenantKey = "(attributes -> '$.tenant_id')";
constexpr std::string_view kMetricKey = "(attributes -> '$.metric_name')";

// A summary's period bound as the text between the quotes of its JSON text
// ("->"): json_extract would decode the string, and SQLite versions decode
// one holding U+0000 differently, so that an index built by one version
// would not hold the keys another computes. The summary indexes are built
// on summary_time_key_sql of it.
std::string period_text_sql(const char* member) {
    const std::string json_text = std::string("attributes -> '$.") + member + "'";
    return "substr(" + json_text + ", 2, length(" + json_text + ") - 2)";
}

std::string json_string_text(std::string_view text) {
    std::string out;
    json::write_compact_string(text, out);
    return out;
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
    // Tenants and names of every observation before any metric_id is read,
    // so that a batch is refused for the same observation on both backends.
    for (const auto& o : obs) check_tenant_and_name(o);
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
    // Conditions on the rows of the listing; every value is bound by its
    // explicit position.
    std::vector<std::string> where;
    std::vector<SqlValue> params;
    auto bound = [&](SqlValue v) {
        params.push_back(std::move(v));
        return "?" + std::to_string(params.size());
    };
    where.push_back("tenant_id = " + bound(filter.tenant_id));
    if (filter.metric_name) where.push_back("metric_name = " + bound(*filter.metric_name));
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        return std::string("observed_at ") + b.sql_operator() + " " + bound(telemetry_timestamp_text(b.at));
    };
    if (filter.observed_after) where.push_back(time_bound(BoundCmp::GreaterEqual, *filter.observed_after));
    if (filter.observed_before) where.push_back(time_bound(BoundCmp::Less, *filter.observed_before));
    if (filter.labels_contains) {
        // The stored labels must contain the filter, at every depth, as
        // PostgreSQL's "@>" has it.
        if (auto members = store::sqlite_member_filter<TelemetryError>(*filter.labels_contains, "labels_contains"))
            where.push_back(store::sqlite_json_contains("labels", bound(std::move(*members))));
    }
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        check_cursor_version(*cursor);
        where.push_back(time_bound(BoundCmp::Less, cursor->last_ts));
    } else if (cursor) {
        check_cursor_version(*cursor);
        const std::string ts = bound(telemetry_timestamp_text(cursor->last_ts));
        // An id that spells a UUID is compared in its lower-case text, as the
        // UUID it is on PostgreSQL, unless an earlier release stored a row
        // under exactly the text given (a cursor from that row); any other
        // text as given.
        const auto uuid = Uuid::parse_any_spelling(cursor->last_id);
        std::string id = bound(cursor->last_id);
        if (uuid && uuid->to_string() != cursor->last_id)
            id = "COALESCE((SELECT metric_id FROM rozoravidu_telemetry_metrics WHERE metric_id = " + id + "), " +
                 bound(uuid->to_string()) + ")";
        // The plain bound on observed_at lets the index start at the cursor.
        where.push_back("(observed_at, metric_id) < (" + ts + ", " + id + ") AND observed_at <= " + ts);
    }
    const std::string lim = bound(limit);
    std::string conditions;
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i) conditions += " AND ";
        conditions += where[i];
    }
    constexpr std::string_view kOrder = " ORDER BY observed_at DESC, metric_id DESC LIMIT ";
    std::string sql;
    if (filter.metric_name) {
        // The window index yields one metric's rows in time order.
        sql = "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
              "rozoravidu_telemetry_metrics WHERE " +
              conditions + std::string(kOrder) + lim;
    } else {
        // The window index yields each metric's rows in time order: the
        // tenant's metric names are walked through the index, each gives its
        // first page, and only those rows are merged.
        sql = "WITH RECURSIVE names(name) AS (SELECT (SELECT MIN(metric_name) FROM rozoravidu_telemetry_metrics "
              "WHERE tenant_id = ?1) UNION ALL SELECT (SELECT MIN(metric_name) FROM rozoravidu_telemetry_metrics "
              "WHERE tenant_id = ?1 AND metric_name > names.name) FROM names WHERE names.name IS NOT NULL) SELECT "
              "m.metric_id, m.metric_name, m.tenant_id, m.value, m.labels, m.observed_at, m.expires_at FROM names "
              "JOIN rozoravidu_telemetry_metrics m ON m.rowid IN (SELECT rowid FROM rozoravidu_telemetry_metrics "
              "WHERE " +
              conditions + " AND metric_name = names.name" + std::string(kOrder) + lim + ")" +
              " ORDER BY m.observed_at DESC, m.metric_id DESC LIMIT " + lim;
    }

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
    // locked_at of this call's claim, so that the release matches this claim
    // and no later one.
    std::optional<std::string> held_at;
    try {
        // SQLite's own clock text "YYYY-MM-DD HH:MM:SS.SSS" in UTC.
        auto st = guard.prepare(
            "INSERT INTO rozoravidu_consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
            "VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (period_start, tenant_id) DO "
            "NOTHING RETURNING locked_at");
        st.bind_all(start_text, end_text, req.tenant_id, req.locked_by);
        if (st.step()) held_at = st.row().get<std::string>(0);
    } catch (const SqliteError& e) {
        fail("consolidate_period lock insert", e);
    }
    bool broke = false;
    if (!held_at) {
        try {
            auto st = guard.prepare(
                "UPDATE rozoravidu_consolidation_locks SET locked_by = ?1, locked_at = strftime('%Y-%m-%d %H:%M:%f', "
                "'now') WHERE period_start = ?2 AND tenant_id = ?3 AND locked_at < datetime('now', '-" +
                std::to_string(kStaleLockSeconds) + " seconds') RETURNING locked_at");
            st.bind_all(req.locked_by, start_text, req.tenant_id);
            if (st.step()) held_at = st.row().get<std::string>(0);
        } catch (const SqliteError& e) {
            fail("consolidate_period stale-break", e);
        }
        if (!held_at) return ConsolidationOutcome{};
        broke = true;
        events::warn(kEventTarget,
                     "consolidate_period (sqlite): broke stale lock (>" + std::to_string(kStaleLockSeconds) + "s)",
                     {{"tenant_id", req.tenant_id}, {"period_start", start_text}});
    }

    // Releases this call's claim only: a worker that took the lock over in
    // the meantime keeps it.
    auto release = [&] {
        guard
            .prepare("DELETE FROM rozoravidu_consolidation_locks WHERE period_start = ?1 AND tenant_id = ?2 AND "
                     "locked_by = ?3 AND locked_at = ?4")
            .bind_all(start_text, req.tenant_id, req.locked_by, *held_at)
            .execute();
    };
    RollupCounts counts;
    try {
        counts = sqlite_rollup_period(guard, req, start_text, end_text);
    } catch (...) {
        rollback_quietly(guard);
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

namespace {

// What every summary write of one run shares.
struct SummaryRun {
    const SqliteGuard& guard;
    const ConsolidationRequest& req;
    const std::string& start_text;
    std::string level;
    std::string now_text;  // updated_at of every node of the run
    Instant period_start;  // whole microseconds
    Instant period_end;
    std::string tenant_key;  // json_string_text(tenant_id)
    std::string prior_sql;
};

// Begins a write transaction of the roll-up: taken at once, so that what
// its statements read is what they change.
void begin_write(const SqliteGuard& guard) {
    try {
        guard.exec("BEGIN IMMEDIATE");
    } catch (const SqliteError& e) {
        fail("rollup begin", e);
    }
}

void end_write(const SqliteGuard& guard, bool commit) {
    try {
        guard.exec(commit ? "COMMIT" : "ROLLBACK");
    } catch (const SqliteError& e) {
        fail(commit ? "rollup commit" : "rollup rollback", e);
    }
}

// Writes the summary of one aggregate row and links it from the latest
// earlier summary of its tier, inside the metric's transaction.  For the
// basic tier the stored figures are folded into the fresh ones.  Unless
// written, nothing was written or linked.
SummaryWrite sqlite_write_summary(const SummaryRun& run, const AggregateRow& fresh, RollupCounts& counts) {
    const auto& guard = run.guard;
    const auto& req = run.req;
    const std::vector<std::string> candidates =
        summary_id_candidates(req.level, req.tenant_id, fresh.metric_name, run.period_start);
    std::string node_id;
    bool written = false;
    for (int attempt = 0; attempt < kSummaryWriteAttempts && !written; ++attempt) {
        std::int64_t expected = 0;
        AggregateRow row = fresh;
        Instant period_end = run.period_end;
        std::vector<StoredNode> stored;
        try {
            static_assert(kSummaryIdCandidates == 4, "one parameter per candidate id");
            auto st = guard.prepare(
                "SELECT node_id, node_type, version, attributes FROM rozoravidu_nodes WHERE node_id IN (?1, ?2, ?3, "
                "?4) AND scope = 'ENVIRONMENT'");
            for (std::size_t i = 0; i < candidates.size(); ++i) st.bind(static_cast<int>(i + 1), candidates[i]);
            while (st.step()) {
                const auto r = st.row();
                auto attributes = json::try_parse(r.get<std::string>(3));
                stored.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2),
                                  attributes ? std::move(*attributes) : json::Value()});
            }
        } catch (const SqliteError& e) {
            fail("rollup read summary version", e);
        }
        const auto chosen = choose_summary_id(candidates, stored, req.tenant_id, fresh.metric_name);
        if (!chosen) return SummaryWrite::NoFreeId;
        node_id = candidates[*chosen];
        for (const auto& n : stored) {
            if (n.node_id != node_id) continue;
            if (n.version >= graph::kMaxNodeVersion) return SummaryWrite::VersionAtBound;
            expected = n.version;
            if (req.level == ConsolidationLevel::Basic) row = merge_stored_summary(fresh, n.attributes, period_end);
        }
        const std::string attributes =
            summary_attributes_text(row, req.tenant_id, run.period_start, period_end, req.level);
        try {
            written =
                guard
                    .prepare("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, version, updated_by, "
                             "updated_at, persist_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', "
                             "'tsdb_summary', ?2, 1, ?3, ?4, ?5, ?7) ON CONFLICT (node_id, scope) DO UPDATE SET "
                             "attributes = excluded.attributes, version = rozoravidu_nodes.version + 1, updated_by = "
                             "excluded.updated_by, updated_at = excluded.updated_at, consolidation_level = "
                             "excluded.consolidation_level WHERE rozoravidu_nodes.version = ?6")
                    .bind_all(node_id, attributes, req.locked_by, run.now_text, std::string(kSqliteSummaryMarker),
                              expected, run.level)
                    .execute() > 0;
        } catch (const SqliteError& e) {
            fail("rollup upsert summary node", e);
        }
    }
    if (!written) return SummaryWrite::Lost;
    ++counts.summaries_written;

    std::optional<std::string> prior;
    try {
        auto st = guard.prepare(run.prior_sql);
        st.bind_all(json_string_text(fresh.metric_name), run.tenant_key, summary_time_key(run.period_start),
                    run.level);
        if (st.step()) prior = st.row().get<std::string>(0);
    } catch (const SqliteError& e) {
        fail("rollup find prior summary", e);
    }
    if (prior) {
        std::string edge_attrs;
        json::Writer w(edge_attrs);
        w.begin_object();
        w.member("metric_name", fresh.metric_name);
        w.member("period_start", run.start_text);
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
    return SummaryWrite::Written;
}

// Runs `sql` with `bind` and reads every row with `read`, reporting failures
// under the three labels of the statement.
template <class Bind, class Read>
void collect(const SqliteGuard& guard, const std::string& sql, const char* prepare_label, const char* query_label,
             const char* collect_label, Bind&& bind, Read&& read) {
    std::optional<SqliteStatement> st;
    try {
        st.emplace(guard.prepare(sql));
    } catch (const SqliteError& e) {
        fail(prepare_label, e);
    }
    try {
        bind(*st);
    } catch (const SqliteError& e) {
        fail(query_label, e);
    }
    try {
        while (st->step()) read(st->row());
    } catch (const SqliteError& e) {
        fail(collect_label, e);
    }
}

}  // namespace

RollupCounts sqlite_rollup_period(const SqliteGuard& guard, const ConsolidationRequest& req,
                                  const std::string& start_text, const std::string& end_text) {
    RollupCounts counts;
    const std::optional<ConsolidationLevel> lower = lower_level(req.level);

    // One time for every node of this run; the period in whole microseconds.
    // The latest earlier summary of the tenant's metric is found through the
    // summary index of (tier, tenant, metric, period start).
    const std::string ps = summary_time_key_sql(period_text_sql("period_start"));
    SummaryRun run{guard,
                   req,
                   start_text,
                   std::string(level_text(req.level)),
                   telemetry_timestamp_text(Instant::now()),
                   req.period_start.truncate_to_micros(),
                   req.period_end.truncate_to_micros(),
                   json_string_text(req.tenant_id),
                   "SELECT node_id FROM rozoravidu_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
                   "AND consolidation_level = ?4 AND " +
                       std::string(kTenantKey) + " = ?2 AND " + std::string(kMetricKey) + " = ?1 AND " + ps +
                       " < ?3 ORDER BY " + ps + " DESC LIMIT 1"};

    if (!lower) {
        // Basic tier, in one write transaction: the rows aggregated are the
        // rows deleted (no other writer can slip in between), and the rows of
        // a metric whose summary could not be written stay in place.
        begin_write(guard);
        std::vector<AggregateRow> rows;
        // The average is the sum over the count, as AVG would give it from
        // the plain sum.
        collect(
            guard,
            "SELECT metric_name, " + split_sum_sql("value") +
                ", MIN(value)              AS min_v, MAX(value)              AS max_v, COUNT(*)                AS "
                "count_v, COUNT(DISTINCT labels)  AS unique_labels FROM rozoravidu_telemetry_metrics WHERE tenant_id "
                "= ?1 AND observed_at >= ?2 AND observed_at < ?3 GROUP BY metric_name",
            "rollup aggregate prepare", "rollup aggregate query", "rollup aggregate collect",
            [&](SqliteStatement& st) { st.bind_all(req.tenant_id, start_text, end_text); },
            [&](const store::SqliteRow& r) {
                AggregateRow a;
                a.metric_name = r.get<std::string>(0);
                a.sum = join_split_sum(r.get<std::optional<double>>(1), r.get<std::optional<double>>(2));
                a.min = r.get<double>(3);
                a.max = r.get<double>(4);
                a.count = r.get<std::int64_t>(5);
                a.avg = a.sum / static_cast<double>(a.count);
                a.unique_label_combinations = r.get<std::int64_t>(6);
                rows.push_back(std::move(a));
            });
        std::vector<std::string> written;
        for (const auto& a : rows) {
            const SummaryWrite w = sqlite_write_summary(run, a, counts);
            warn_left_out(req, a.metric_name, w);
            if (w != SummaryWrite::Written) continue;
            counts.metrics_consolidated += static_cast<std::uint64_t>(a.count);
            written.push_back(a.metric_name);
        }
        try {
            if (written.size() == rows.size()) {
                counts.raw_metrics_deleted = static_cast<std::uint64_t>(
                    guard
                        .prepare("DELETE FROM rozoravidu_telemetry_metrics WHERE tenant_id = ?1 AND observed_at >= ?2 "
                                 "AND observed_at < ?3")
                        .bind_all(req.tenant_id, start_text, end_text)
                        .execute());
            } else {
                for (const auto& name : written)
                    counts.raw_metrics_deleted += static_cast<std::uint64_t>(
                        guard
                            .prepare("DELETE FROM rozoravidu_telemetry_metrics WHERE tenant_id = ?1 AND "
                                     "metric_name = ?4 AND observed_at >= ?2 AND observed_at < ?3")
                            .bind_all(req.tenant_id, start_text, end_text, name)
                            .execute());
            }
        } catch (const SqliteError& e) {
            fail("rollup delete raw", e);
        }
        end_write(guard, true);
        return counts;
    }

    // Higher tiers: the tenant's lower summaries whose whole period lies
    // inside the window, both bounds inclusive, compared as instants, read
    // through the summary index of (tier, tenant, period start).  A summary
    // ends after it starts, so the redundant bound on its start keeps the
    // scan to the window.  The figures are taken as stored and folded in the
    // engine (LowerSummaryFold), so that both backends read them alike.
    LowerSummaryFold fold;
    const std::string pe = summary_time_key_sql(period_text_sql("period_end"));
    collect(
        guard,
        "SELECT " + std::string(kMetricKey) +
            ", attributes -> '$.sum', attributes -> '$.min', attributes -> '$.max', attributes -> '$.count', "
            "attributes -> '$.unique_label_combinations' FROM rozoravidu_nodes WHERE node_type = 'tsdb_summary' AND "
            "scope = 'ENVIRONMENT' AND consolidation_level = ?1 AND " +
            std::string(kTenantKey) + " = ?2 AND " + ps + " >= ?3 AND " + ps + " <= ?4 AND " + pe + " <= ?4",
        "rollup higher tier prepare", "rollup higher tier query", "rollup higher tier collect",
        [&](SqliteStatement& st) {
            st.bind_all(std::string(level_text(*lower)), run.tenant_key, summary_time_key(run.period_start),
                        summary_time_key(run.period_end));
        },
        [&](const store::SqliteRow& r) {
            // Each member as its JSON text ("->"), NULL when absent.
            auto member = [&](int i) {
                const auto text = r.get<std::optional<std::string>>(i);
                auto v = text ? json::try_parse(*text) : std::nullopt;
                return v ? std::move(*v) : json::Value();
            };
            fold.add(member(0), member(1), member(2), member(3), member(4), member(5));
        });
    const std::vector<AggregateRow> rows = fold.rows();
    for (const auto& a : rows) {
        begin_write(guard);
        RollupCounts metric;
        const SummaryWrite w = sqlite_write_summary(run, a, metric);
        end_write(guard, w == SummaryWrite::Written);
        warn_left_out(req, a.metric_name, w);
        if (w != SummaryWrite::Written) continue;
        counts.metrics_consolidated += static_cast<std::uint64_t>(a.count);
        counts.summaries_written += metric.summaries_written;
        counts.edges_created += metric.edges_created;
    }
    return counts;
}

}  // namespace orvan::telemetry
