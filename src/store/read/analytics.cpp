// Window analytics on PostgreSQL; SQLite answers not implemented.
#include "store/read/analytics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/never_destroyed.hpp"
#include "store/float_sum.hpp"

namespace orvan::read {

namespace {

// Mean and sample variance of a set of doubles, from moments taken in two
// parts so that the statement computing them cannot overflow: PostgreSQL's
// AVG and VAR_SAMP fail the whole statement once the squares they keep
// overflow, which values from about 1e154 up (or a large enough count of
// values near it) do. Values below 1e140 in magnitude are taken as they are
// (their squares stay finite for any count below 10^13), the others scaled
// by 2^-600 (exact). Without large values the figures are AVG's and
// VAR_SAMP's themselves; with them, the two parts are combined in extended
// precision by the pairwise update of mean and squared deviations (the
// squared deviations of doubles may exceed a double).
struct SplitMoments {
    std::int64_t n_small = 0;
    double sum_small = 0.0;
    std::optional<double> var_small;  // NULL with fewer than two values
    std::int64_t n_large = 0;
    double sum_large = 0.0;           // scaled by 2^-600
    std::optional<double> var_large;  // scaled by 2^-1200

    static constexpr int kScale = 600;

    static SplitMoments read(const store::PgRow& row, const std::string& prefix) {
        SplitMoments m;
        m.n_small = col<std::int64_t>(row, prefix + "_ns");
        m.sum_small = col<std::optional<double>>(row, prefix + "_s").value_or(0.0);
        m.var_small = col<std::optional<double>>(row, prefix + "_v");
        m.n_large = col<std::int64_t>(row, prefix + "_nl");
        m.sum_large = col<std::optional<double>>(row, prefix + "_sl").value_or(0.0);
        m.var_large = col<std::optional<double>>(row, prefix + "_vl");
        return m;
    }

    bool has_large() const { return n_large > 0; }

    // AVG's figure (NULL without values); for a set without large values.
    std::optional<double> plain_mean() const {
        if (n_small == 0) return std::nullopt;
        return (0.0 + sum_small) / static_cast<double>(n_small);
    }
    // VAR_SAMP's figure; for a set without large values.
    std::optional<double> plain_variance() const { return var_small; }

    std::optional<long double> wide_mean() const {
        const std::int64_t count = n_small + n_large;
        if (count == 0) return std::nullopt;
        return (static_cast<long double>(sum_small) + std::ldexp(static_cast<long double>(sum_large), kScale)) /
               static_cast<long double>(count);
    }

    std::optional<long double> wide_variance() const {
        const std::int64_t count = n_small + n_large;
        if (count < 2) return std::nullopt;
        const long double ns = static_cast<long double>(n_small);
        const long double nl = static_cast<long double>(n_large);
        long double m2 = 0.0L;
        if (n_small > 1) m2 += static_cast<long double>(var_small.value_or(0.0)) * (ns - 1.0L);
        if (n_large > 1)
            m2 += std::ldexp(static_cast<long double>(var_large.value_or(0.0)) * (nl - 1.0L), 2 * kScale);
        if (n_small > 0 && n_large > 0) {
            const long double delta =
                std::ldexp(static_cast<long double>(sum_large) / nl, kScale) - static_cast<long double>(sum_small) / ns;
            m2 += delta * delta * (ns * nl / (ns + nl));
        }
        return m2 / static_cast<long double>(count - 1);
    }
};

// The select items of SplitMoments over the float8 column `column`, named
// after `prefix`.
std::string split_moments_sql(std::string_view column, std::string_view prefix) {
    const std::string c(column);
    const std::string p(prefix);
    const std::string small = "CASE WHEN abs(" + c + ") < 1e140 THEN " + c + " END";
    // 2^-600, written exactly.
    const std::string large = "CASE WHEN NOT abs(" + c + ") < 1e140 THEN " + c + " * '2.409919865102884e-181'::float8 END";
    return "SUM(" + small + ") AS " + p + "_s, VAR_SAMP(" + small + ") AS " + p + "_v, COUNT(" + small + ") AS " + p +
           "_ns, SUM(" + large + ") AS " + p + "_sl, VAR_SAMP(" + large + ") AS " + p + "_vl, COUNT(" + large +
           ") AS " + p + "_nl";
}

// Replaces every "@KEY@" and "@EVT@" of a statement template with the
// metric's fixed payload key and event type (program constants, never
// caller text), "@X@" with the member's value as a float8 that never fails
// the statement, NULL where the stored text is no number
// (pg_float8_of_text_sql), "@SPLITSUM@" with the split sum of the column x,
// and "@MOMENTS:<column>:<prefix>@" with the split moments of a column.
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
        } else if (tmpl.compare(i, 3, "@X@") == 0) {
            out += store::pg_float8_of_text_sql("payload->>'" + std::string(key) + "'");
            i += 3;
        } else if (tmpl.compare(i, 10, "@SPLITSUM@") == 0) {
            out += store::split_sum_sql("x");
            i += 10;
        } else if (tmpl.compare(i, 9, "@MOMENTS:") == 0) {
            // "@MOMENTS:<column>:<prefix>@"
            const std::size_t colon = tmpl.find(':', i + 9);
            const std::size_t end = tmpl.find('@', colon);
            out += split_moments_sql(tmpl.substr(i + 9, colon - i - 9), tmpl.substr(colon + 1, end - colon - 1));
            i = end + 1;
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

// Samples are the events whose payload holds a number under the key: a
// JSON null, or a text the read cannot take as a number (NULL from
// pg_float8_of_text_sql), is no sample, so it neither counts in n nor leaves
// an agent whose values are all null with a NULL mean (and z-score).
// The mean and sample variance of each window are taken as split moments
// (see SplitMoments), so that no stored value can make the statement
// overflow: "<w>_s", "<w>_v" and "<w>_ns" over the values below 1e140 in
// magnitude, "<w>_sl", "<w>_vl" and "<w>_nl" over the others scaled by
// 2^-600. OFFSET 0 keeps the innermost subquery apart, so that each stored
// text is converted once (pulled up, the conversion would be copied into
// every aggregate that reads the value).
constexpr std::string_view kDriftSql =
    "SELECT @MOMENTS:b:base@, COUNT(b) AS base_n, @MOMENTS:c:comp@, COUNT(c) AS comp_n FROM ( SELECT CASE WHEN "
    "ts >= $2 AND ts < $3 THEN x END AS b, CASE WHEN ts >= $4 AND ts < $5 THEN x END AS c FROM ( SELECT ts, "
    "@X@ AS x FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND event_type = "
    "'@EVT@' AND (payload->>'@KEY@') IS NOT NULL AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5)) OFFSET 0 ) "
    "v ) w";

// The divergence and override-rate statements group by agent: an event
// stored without an agent hash belongs to no agent, so it is left out of the
// groups and of the domain's figures (as the cost roll-up leaves such events
// out of its agent groups).
// A conscience result's override flag is read with pg_payload_bool_sql
// (store/float_sum.hpp): NULL where the stored text is no boolean.
const NeverDestroyed<std::string> kDivergenceOverrideSql("WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, BOOL_OR( (event_type = "
    "'CONSCIENCE_RESULT' AND " + store::pg_payload_bool_sql("action_was_overridden") + ") ) AS was_overridden FROM "
    "rozerivir.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL "
    "GROUP BY agent_id_hash, trace_id ), per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
    "COUNT(*) AS sample_count, (SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::float8) / NULLIF(COUNT(*), 0)::float8 AS rate FROM per_trace GROUP BY "
    "agent_id_hash HAVING COUNT(*) > 0 ), domain_stats AS ( SELECT AVG(rate) AS m, STDDEV_SAMP(rate) AS s FROM "
    "per_agent ) SELECT pa.agent_id_hash, pa.agent_name, CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE "
    "(pa.rate - ds.m) / ds.s END AS z_score, pa.sample_count FROM per_agent pa CROSS JOIN domain_stats ds ORDER BY "
    "ABS( CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE (pa.rate - ds.m) / ds.s END ) DESC, "
    "pa.agent_id_hash ASC");

// Each agent's mean as a split sum and count ("sum_v", "sum_big", "n"),
// joined in the program; the domain's mean, deviation and the z-scores are
// computed there too (pg_cross_agent_divergence_rows), so that no stored
// value can make the statement overflow. A stored text that is no number
// is no sample, as a JSON null is not: an agent with no other value is left
// out. Agents come in agent_id_hash order, which breaks ties of |z|. OFFSET
// 0 converts each stored text once, as in kDriftSql.
constexpr std::string_view kDivergencePayloadSql =
    "SELECT agent_id_hash, MIN(agent_name) AS agent_name, @SPLITSUM@, COUNT(x) AS n, COUNT(*) AS sample_count "
    "FROM ( SELECT agent_id_hash, agent_name, @X@ AS x FROM rozerivir.trace_events WHERE "
    "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL AND event_type = '@EVT@' AND "
    "(payload->>'@KEY@') IS NOT NULL OFFSET 0 ) v WHERE x IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0 "
    "ORDER BY agent_id_hash ASC";

// The successor is taken in numeric: a sequence number at bigint's bound has
// none in bigint.
constexpr std::string_view kGapsSql =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
    "LAG(ts) OVER w AS prev_ts FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND "
    "audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, "
    "ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1::numeric ORDER BY seq ASC";

const NeverDestroyed<std::string> kOverrideRatesSql("WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
    "deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND " + store::pg_payload_bool_sql("action_was_overridden") +
    ") ) AS was_overridden FROM rozerivir.trace_events WHERE "
    "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL GROUP BY agent_id_hash, "
    "trace_id ), per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, SUM(CASE WHEN "
    "was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, COUNT(*)::bigint AS trace_count FROM per_trace "
    "GROUP BY agent_id_hash ), dom AS ( SELECT SUM(override_count)::float8 / NULLIF(SUM(trace_count), 0)::float8 AS "
    "domain_avg_rate FROM per_agent ) SELECT pa.agent_id_hash, pa.agent_name, pa.deployment_domain, "
    "pa.override_count, pa.trace_count, CASE WHEN pa.trace_count = 0 THEN 0.0::float8 ELSE "
    "pa.override_count::float8 / pa.trace_count::float8 END AS override_rate, COALESCE(d.domain_avg_rate, "
    "0.0::float8) AS domain_avg_rate FROM per_agent pa CROSS JOIN dom d ORDER BY override_rate DESC, "
    "pa.agent_id_hash ASC");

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
        const SplitMoments base = SplitMoments::read(row, "base");
        const SplitMoments comp = SplitMoments::read(row, "comp");

        TemporalDriftRow r;
        r.deviation_metric = m;
        r.baseline_window = baseline;
        r.comparison_window = comparison;
        if (!base.has_large() && !comp.has_large()) {
            const double base_m = base.plain_mean().value_or(0.0);
            const double comp_m = comp.plain_mean().value_or(0.0);
            const double base_v = base.plain_variance().value_or(0.0);
            const double comp_v = comp.plain_variance().value_or(0.0);
            r.mean_shift = comp_m - base_m;
            const double d = base_v / std::max(static_cast<double>(base_n), 1.0) +
                             comp_v / std::max(static_cast<double>(comp_n), 1.0);
            r.significance = d > 0.0 ? r.mean_shift / std::sqrt(d) : 0.0;
            r.variance_ratio = base_v > 0.0 ? comp_v / base_v : 0.0;
        } else {
            // The same figures in extended precision; one beyond a double
            // becomes infinite (written as null).
            const long double base_m = base.wide_mean().value_or(0.0L);
            const long double comp_m = comp.wide_mean().value_or(0.0L);
            const long double base_v = base.wide_variance().value_or(0.0L);
            const long double comp_v = comp.wide_variance().value_or(0.0L);
            const long double shift = comp_m - base_m;
            const long double d = base_v / std::max(static_cast<long double>(base_n), 1.0L) +
                                  comp_v / std::max(static_cast<long double>(comp_n), 1.0L);
            r.mean_shift = static_cast<double>(shift);
            r.significance = d > 0.0L ? static_cast<double>(shift / std::sqrt(d)) : 0.0;
            r.variance_ratio = base_v > 0.0L ? static_cast<double>(comp_v / base_v) : 0.0;
        }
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

namespace {

// The z-score of each agent's value within the domain: (value - mean of the
// values) / their sample standard deviation, 0.0 when that is NULL (fewer
// than two agents) or 0; the mean and deviation accumulated as AVG and
// STDDEV_SAMP do, in the given order. A z-score does not change when every
// value is scaled by one factor, so values from 1e140 up in magnitude make
// every value scaled by 2^-600 first: the squares then stay finite.
std::vector<double> z_scores(std::vector<double> values) {
    const bool large = std::any_of(values.begin(), values.end(), [](double v) { return !(std::abs(v) < 1e140); });
    if (large)
        for (double& v : values) v = std::ldexp(v, -SplitMoments::kScale);
    double n = 0.0, sx = 0.0, sxx = 0.0;
    for (const double x : values) {
        const double before = n;
        n += 1.0;
        sx += x;
        if (before > 0.0) {
            const double tmp = x * n - sx;
            sxx += tmp * tmp / (n * before);
        }
    }
    std::vector<double> z(values.size(), 0.0);
    if (n <= 1.0) return z;
    const double mean = sx / n;
    const double sd = std::sqrt(sxx / (n - 1.0));
    if (sd == 0.0) return z;
    for (std::size_t i = 0; i < values.size(); ++i) z[i] = (values[i] - mean) / sd;
    return z;
}

}  // namespace

std::vector<DivergenceRow> pg_cross_agent_divergence_rows(const store::PgStore& store,
                                                          const std::string& deployment_domain,
                                                          const TimeWindow& window, DeviationMetric metric) {
    store::PgClient client = read_pool_client(store);
    std::vector<DivergenceRow> rows;
    if (metric == DeviationMetric::ConscienceOverrideRate) {
        // Rates lie in [0, 1]: the database computes the z-scores.
        store::PgResult res = read_query(client, "cross_agent_divergence override", *kDivergenceOverrideSql,
                                         {deployment_domain, window.since_param(), window.until_param()});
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
    store::PgResult res = read_query(client, "cross_agent_divergence", metric_sql(kDivergencePayloadSql, metric),
                                     {deployment_domain, window.since_param(), window.until_param()});
    std::vector<double> means;
    rows.reserve(res.size());
    means.reserve(res.size());
    for (const store::PgRow row : res) {
        DivergenceRow r;
        r.agent_id_hash = col<std::string>(row, "agent_id_hash");
        r.agent_name = col<std::optional<std::string>>(row, "agent_name");
        r.deviation_metric = metric;
        r.sample_count = col<std::int64_t>(row, "sample_count");
        // Every agent listed has a value (JSON nulls are no samples).
        const std::optional<double> mean = store::split_sum_mean(
            col<std::optional<double>>(row, "sum_v"), col<std::optional<double>>(row, "sum_big"),
            col<std::int64_t>(row, "n"));
        if (!mean) throw ReadError::backend("decode column z_score: unexpected null value");
        means.push_back(*mean);
        rows.push_back(std::move(r));
    }
    const std::vector<double> z = z_scores(std::move(means));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].z_score = z[i];
    // |z| descending; ties keep the statement's agent_id_hash order.
    // A NaN (only from a mean rounded past the largest double) sorts first,
    // as the database orders NaN above every number.
    const auto size = [](double z) { return std::isnan(z) ? std::numeric_limits<double>::infinity() : std::abs(z); };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const DivergenceRow& a, const DivergenceRow& b) { return size(a.z_score) > size(b.z_score); });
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
    store::PgResult res = read_query(client, "conscience_override_rates", *kOverrideRatesSql,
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
