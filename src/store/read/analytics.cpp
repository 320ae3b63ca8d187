// Window analytics on PostgreSQL; SQLite answers not implemented.
#include "store/read/analytics.hpp"

#include <cmath>

namespace orvan::read {

namespace {

// Replaces every "@KEY@" and "@EVT@" of a statement template with the
// metric's fixed payload key and event type (program constants, never
// caller text).
std::string metric_sql(std::string_view tmpl, DeviationMetric m) {
    std::string out;
    out.reserve(tmpl.size() + 128);
    const std::string_view key = deviation_metric_payload_key(m);
    const std::string_view evt = deviation_metric_event_type(m);
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl.compare(i, 5, "@KEY@") == 0) {
            out += key;
            i += 5;
        } else if (tmpl.compare(i, 5, "@EVT@") == 0) {
            out += evt;
            i += 5;
        } else {
            out.push_back(tmpl[i++]);
        }
    }
    return out;
}

constexpr std::string_view kScrubSql =
    "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
    "rozerivir.trace_events WHERE ts >= $1 AND ts < $2 GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE "
    "scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'generic')::bigint AS "
    "c_generic, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER "
    "(WHERE scrubbed AND trace_level = 'full_traces')::bigint AS c_full FROM traces";

// Samples are the events whose payload holds a non-null value under the
// key: a JSON null is no sample, so it neither counts in n nor leaves an
// agent whose values are all null with a NULL mean (and z-score).
constexpr std::string_view kDriftSql =
    "SELECT AVG(CASE WHEN ts >= $2 AND ts < $3 THEN (payload->>'@KEY@')::float8 END) AS base_m, VAR_SAMP(CASE WHEN "
    "ts >= $2 AND ts < $3 THEN (payload->>'@KEY@')::float8 END) AS base_v, COUNT(*) FILTER (WHERE ts >= $2 AND ts < "
    "$3 AND (payload->>'@KEY@') IS NOT NULL) AS base_n, AVG(CASE WHEN ts >= $4 AND ts < $5 THEN "
    "(payload->>'@KEY@')::float8 END) AS comp_m, VAR_SAMP(CASE WHEN ts >= $4 AND ts < $5 THEN "
    "(payload->>'@KEY@')::float8 END) AS comp_v, COUNT(*) FILTER (WHERE ts >= $4 AND ts < $5 AND "
    "(payload->>'@KEY@') IS NOT NULL) AS comp_n FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND event_type "
    "= '@EVT@' AND (payload->>'@KEY@') IS NOT NULL AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))";

// The divergence and override-rate statements group by agent: an event
// stored without an agent hash belongs to no agent, so it is left out of the
// groups and of the domain's figures (as the cost roll-up leaves such events
// out of its agent groups).
constexpr std::string_view kDivergenceOverrideSql =
    "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, BOOL_OR( (event_type = "
    "'CONSCIENCE_RESULT' AND (payload->>'action_was_overridden')::bool) ) AS was_overridden FROM "
    "rozerivir.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL "
    "GROUP BY agent_id_hash, trace_id ), per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
    "COUNT(*) AS sample_count, (SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::float8) / NULLIF(COUNT(*), 0)::float8 AS rate FROM per_trace GROUP BY "
    "agent_id_hash HAVING COUNT(*) > 0 ), domain_stats AS ( SELECT AVG(rate) AS m, STDDEV_SAMP(rate) AS s FROM "
    "per_agent ) SELECT pa.agent_id_hash, pa.agent_name, CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE "
    "(pa.rate - ds.m) / ds.s END AS z_score, pa.sample_count FROM per_agent pa CROSS JOIN domain_stats ds ORDER BY "
    "ABS( CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE (pa.rate - ds.m) / ds.s END ) DESC, "
    "pa.agent_id_hash ASC";

constexpr std::string_view kDivergencePayloadSql =
    "WITH per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG((payload->>'@KEY@')::float8) AS "
    "mean, COUNT(*) FILTER (WHERE (payload->>'@KEY@') IS NOT NULL) AS sample_count FROM rozerivir.trace_events "
    "WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL AND event_type = '@EVT@' "
    "AND (payload->>'@KEY@') IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0 ), domain_stats AS ( SELECT "
    "AVG(mean) AS m, STDDEV_SAMP(mean) AS s FROM per_agent ) SELECT pa.agent_id_hash, pa.agent_name, CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN "
    "0.0::float8 ELSE (pa.mean - ds.m) / ds.s END AS z_score, pa.sample_count FROM per_agent pa CROSS JOIN "
    "domain_stats ds ORDER BY ABS( CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE (pa.mean - ds.m) / "
    "ds.s END ) DESC, pa.agent_id_hash ASC";

constexpr std::string_view kGapsSql =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
    "LAG(ts) OVER w AS prev_ts FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND "
    "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, "
    "ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC";

constexpr std::string_view kOverrideRatesSql =
    "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
    "deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
    "(payload->>'action_was_overridden')::bool) ) AS was_overridden FROM rozerivir.trace_events WHERE "
    "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL GROUP BY agent_id_hash, "
    "trace_id ), per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, SUM(CASE WHEN "
    "was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, COUNT(*)::bigint AS trace_count FROM per_trace "
    "GROUP BY agent_id_hash ), dom AS ( SELECT SUM(override_count)::float8 / NULLIF(SUM(trace_count), 0)::float8 AS "
    "domain_avg_rate FROM per_agent ) SELECT pa.agent_id_hash, pa.agent_name, pa.deployment_domain, "
    "pa.override_count, pa.trace_count, CASE WHEN pa.trace_count = 0 THEN 0.0::float8 ELSE "
    "pa.override_count::float8 / pa.trace_count::float8 END AS override_rate, COALESCE(d.domain_avg_rate, "
    "0.0::float8) AS domain_avg_rate FROM per_agent pa CROSS JOIN dom d ORDER BY override_rate DESC, "
    "pa.agent_id_hash ASC";

template <class Row>
std::string encode_rows(std::string_view record, const std::vector<Row>& rows) {
    return encode_result(record, [&](json::Writer& w) {
        w.begin_array();
        for (const auto& r : rows) write_json(w, r);
        w.end_array();
    });
}

}  // namespace

// ---------------------------------------------------------------- writers

std::string encode_scrub_aggregate(const ScrubAggregate& a) {
    return encode_result("ScrubAggregate", [&](json::Writer& w) {
        w.begin_object();
        w.key("window");
        serialize_time_window(w, a.window);
        w.member("envelopes_scrubbed", a.envelopes_scrubbed);
        w.member("fields_scrubbed_total", a.fields_scrubbed_total);
        w.key("by_entity_type").begin_object().end_object();
        w.key("by_trace_level").begin_object();
        for (const auto& [level, n] : a.by_trace_level) w.member(json::enum_name(level), n);
        w.end_object();
        w.end_object();
    });
}

void write_json(json::Writer& w, const TemporalDriftRow& r) {
    w.begin_object();
    write_deviation_metric_entry(w, r.deviation_metric);
    w.key("baseline_window");
    serialize_time_window(w, r.baseline_window);
    w.key("comparison_window");
    serialize_time_window(w, r.comparison_window);
    w.key("mean_shift").f64(r.mean_shift);
    w.key("variance_ratio").f64(r.variance_ratio);
    w.key("significance").f64(r.significance);
    w.end_object();
}

void write_json(json::Writer& w, const DivergenceRow& r) {
    w.begin_object();
    w.member("agent_id_hash", r.agent_id_hash);
    w.member("agent_name", r.agent_name);
    w.key("z_score").f64(r.z_score);
    write_deviation_metric_entry(w, r.deviation_metric);
    w.member("sample_count", r.sample_count);
    w.end_object();
}

void write_json(json::Writer& w, const HashChainGap& r) {
    w.begin_object();
    w.member("agent_id_hash", r.agent_id_hash);
    w.member("gap_start_seq", r.gap_start_seq);
    w.member("gap_end_seq", r.gap_end_seq);
    write_instant_member(w, "gap_start_ts", r.gap_start_ts);
    write_instant_member(w, "gap_end_ts", r.gap_end_ts);
    w.end_object();
}

void write_json(json::Writer& w, const OverrideRateRow& r) {
    w.begin_object();
    w.member("agent_id_hash", r.agent_id_hash);
    w.member("agent_name", r.agent_name);
    w.member("deployment_domain", r.deployment_domain);
    w.member("override_count", r.override_count);
    w.member("trace_count", r.trace_count);
    w.key("override_rate").f64(r.override_rate);
    w.key("domain_avg_rate").f64(r.domain_avg_rate);
    w.key("multiple_of_domain_avg").f64(r.multiple_of_domain_avg);
    w.end_object();
}

// ---------------------------------------------------------------- scrub stats

ScrubAggregate pg_aggregate_scrub_stats(const store::PgStore& store, const TimeWindow& window) {
    ScrubAggregate out;
    out.window = window;
    {
        store::PgClient client = read_pool_client(store);
        store::PgResult res = read_query(client, "aggregate_scrub_stats", kScrubSql, {window.since_param(), window.until_param()});
        if (res.size() != 1)
            throw ReadError::backend("aggregate_scrub_stats: query returned " + std::to_string(res.size()) +
                                     " rows, expected 1");
        const store::PgRow row = res[0];
        out.envelopes_scrubbed = col<std::int64_t>(row, "total_scrubbed");
        const std::pair<const char*, TraceLevel> levels[] = {
            {"c_generic", TraceLevel::Generic}, {"c_detailed", TraceLevel::Detailed}, {"c_full", TraceLevel::FullTraces}};
        for (const auto& [name, level] : levels) {
            const std::int64_t n = col<std::int64_t>(row, name);
            if (n > 0) out.by_trace_level.emplace_back(level, n);
        }
    }
    return out;
}

std::string aggregate_scrub_stats(const store::StoreBackend& backend, const TimeWindow& window) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return encode_scrub_aggregate(pg_aggregate_scrub_stats(s, window)); },
        [](const store::SqliteStore&) -> std::string { sqlite_not_implemented(sqlite_text::kAggregateScrubStats); });
}

// ---------------------------------------------------------------- drift

std::vector<TemporalDriftRow> pg_temporal_drift(const store::PgStore& store, const std::string& agent_id_hash,
                                                const TimeWindow& baseline, const TimeWindow& comparison) {
    store::PgClient client = read_pool_client(store);
    std::vector<TemporalDriftRow> rows;
    const DeviationMetric metrics[] = {DeviationMetric::CsdmaPlausibility, DeviationMetric::DsdmaDomainAlignment,
                                       DeviationMetric::IdmaKEff, DeviationMetric::IdmaCorrelationRisk};
    for (DeviationMetric m : metrics) {
        const std::string sql = metric_sql(kDriftSql, m);
        store::PgResult res = read_query(client, "temporal_drift query", sql,
                                         {agent_id_hash, baseline.since_param(), baseline.until_param(),
                                          comparison.since_param(), comparison.until_param()});
        if (res.size() != 1)
            throw ReadError::backend("temporal_drift query: query returned " + std::to_string(res.size()) +
                                     " rows, expected 1");
        const store::PgRow row = res[0];
        const std::int64_t base_n = col<std::int64_t>(row, "base_n");
        const std::int64_t comp_n = col<std::int64_t>(row, "comp_n");
        if (base_n == 0 || comp_n == 0) continue;
        const double base_m = col<std::optional<double>>(row, "base_m").value_or(0.0);
        const double comp_m = col<std::optional<double>>(row, "comp_m").value_or(0.0);
        const double base_v = col<std::optional<double>>(row, "base_v").value_or(0.0);
        const double comp_v = col<std::optional<double>>(row, "comp_v").value_or(0.0);

        TemporalDriftRow r;
        r.deviation_metric = m;
        r.baseline_window = baseline;
        r.comparison_window = comparison;
        r.mean_shift = comp_m - base_m;
        const double d = base_v / std::max(static_cast<double>(base_n), 1.0) +
                         comp_v / std::max(static_cast<double>(comp_n), 1.0);
        r.significance = d > 0.0 ? r.mean_shift / std::sqrt(d) : 0.0;
        r.variance_ratio = base_v > 0.0 ? comp_v / base_v : 0.0;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string temporal_drift(const store::StoreBackend& backend, const std::string& agent_id_hash,
                           const TimeWindow& baseline, const TimeWindow& comparison) {
    return dispatch(
        backend,
        [&](const store::PgStore& s) {
            return encode_rows("TemporalDriftRow", pg_temporal_drift(s, agent_id_hash, baseline, comparison));
        },
        [](const store::SqliteStore&) -> std::string { sqlite_not_implemented(sqlite_text::kTemporalDrift); });
}

// ---------------------------------------------------------------- divergence

std::vector<DivergenceRow> pg_cross_agent_divergence_rows(const store::PgStore& store,
                                                          const std::string& deployment_domain,
                                                          const TimeWindow& window, DeviationMetric metric) {
    store::PgClient client = read_pool_client(store);
    const bool override_rate = metric == DeviationMetric::ConscienceOverrideRate;
    const std::string sql = override_rate ? std::string(kDivergenceOverrideSql) : metric_sql(kDivergencePayloadSql, metric);
    store::PgResult res =
        read_query(client, override_rate ? "cross_agent_divergence override" : "cross_agent_divergence", sql,
                   {deployment_domain, window.since_param(), window.until_param()});
    std::vector<DivergenceRow> rows;
    rows.reserve(res.size());
    for (const store::PgRow row : res) {
        DivergenceRow r;
        r.agent_id_hash = col<std::string>(row, "agent_id_hash");
        r.agent_name = col<std::optional<std::string>>(row, "agent_name");
        r.z_score = col<double>(row, "z_score");
        r.deviation_metric = metric;
        r.sample_count = col<std::int64_t>(row, "sample_count");
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string cross_agent_divergence(const store::StoreBackend& backend, const std::string& deployment_domain,
                                   const TimeWindow& window, DeviationMetric metric) {
    return dispatch(
        backend,
        [&](const store::PgStore& s) {
            return encode_rows("DivergenceRow", pg_cross_agent_divergence_rows(s, deployment_domain, window, metric));
        },
        [](const store::SqliteStore&) -> std::string { sqlite_not_implemented(sqlite_text::kCrossAgentDivergence); });
}

// ---------------------------------------------------------------- gaps

std::vector<HashChainGap> pg_hash_chain_gaps_rows(const store::PgStore& store, const std::string& agent_id_hash,
                                                  const TimeWindow& window) {
    store::PgClient client = read_pool_client(store);
    store::PgResult res = read_query(client, "hash_chain_gaps", kGapsSql, {agent_id_hash, window.since_param(), window.until_param()});
    std::vector<HashChainGap> rows;
    rows.reserve(res.size());
    for (const store::PgRow row : res) {
        HashChainGap g;
        g.agent_id_hash = agent_id_hash;
        g.gap_start_seq = col<std::int64_t>(row, "prev_seq");
        g.gap_end_seq = col<std::int64_t>(row, "seq");
        g.gap_start_ts = col<Instant>(row, "prev_ts");
        g.gap_end_ts = col<Instant>(row, "ts");
        rows.push_back(std::move(g));
    }
    return rows;
}

std::string hash_chain_gaps(const store::StoreBackend& backend, const std::string& agent_id_hash,
                            const TimeWindow& window) {
    return dispatch(
        backend,
        [&](const store::PgStore& s) {
            return encode_rows("HashChainGap", pg_hash_chain_gaps_rows(s, agent_id_hash, window));
        },
        [](const store::SqliteStore&) -> std::string { sqlite_not_implemented(sqlite_text::kHashChainGaps); });
}

// ---------------------------------------------------------------- override rates

std::vector<OverrideRateRow> pg_conscience_override_rates_rows(const store::PgStore& store,
                                                               const std::string& deployment_domain,
                                                               const TimeWindow& window) {
    store::PgClient client = read_pool_client(store);
    store::PgResult res = read_query(client, "conscience_override_rates", kOverrideRatesSql,
                                     {deployment_domain, window.since_param(), window.until_param()});
    std::vector<OverrideRateRow> rows;
    rows.reserve(res.size());
    for (const store::PgRow row : res) {
        OverrideRateRow r;
        r.override_rate = col<double>(row, "override_rate");
        r.domain_avg_rate = col<double>(row, "domain_avg_rate");
        r.agent_id_hash = col<std::string>(row, "agent_id_hash");
        r.agent_name = col<std::optional<std::string>>(row, "agent_name");
        r.deployment_domain = col<std::optional<std::string>>(row, "deployment_domain");
        r.override_count = col<std::int64_t>(row, "override_count");
        r.trace_count = col<std::int64_t>(row, "trace_count");
        r.multiple_of_domain_avg = r.domain_avg_rate > 0.0 ? r.override_rate / r.domain_avg_rate : 0.0;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string conscience_override_rates(const store::StoreBackend& backend, const std::string& deployment_domain,
                                      const TimeWindow& window) {
    return dispatch(
        backend,
        [&](const store::PgStore& s) {
            return encode_rows("OverrideRateRow", pg_conscience_override_rates_rows(s, deployment_domain, window));
        },
        [](const store::SqliteStore&) -> std::string {
            sqlite_not_implemented(sqlite_text::kConscienceOverrideRates);
        });
}

}  // namespace orvan::read
