#include "store/read/foundation.hpp"

namespace orvan::read {

void check_page_limit(std::int64_t limit, std::string_view format) {
    if (limit < kMinPageLimit || limit > kMaxPageLimit)
        throw ReadError::invalid_argument(format_display(format, {std::to_string(limit)}));
}

void check_cursor_version(std::string_view version, std::string_view format) {
    if (version != kCursorVersion) throw ReadError::invalid_cursor(format_display(format, {version}));
}

std::string cursor_version_text(std::string_view cursor_type) {
    return std::string(cursor_type) + " version {} unsupported; v0.5.5 ships v1";
}

void sqlite_not_implemented(std::string_view fixed_text) {
    throw ReadError::not_implemented(std::string(fixed_text));
}

Instant InstantReader::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339_relaxed(text);
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

void write_instant_member(json::Writer& w, std::string_view name, const Instant& t) {
    w.key(name).string(t.to_rfc3339());
}

void write_instant_member(json::Writer& w, std::string_view name, const std::optional<Instant>& t) {
    w.key(name);
    if (t)
        w.string(t->to_rfc3339());
    else
        w.null();
}

void TimeWindow::write_json(json::Writer& w) const {
    w.begin_object();
    write_instant_member(w, "since", since);
    write_instant_member(w, "until", until);
    w.end_object();
}

namespace {
store::PgParam window_bound(const Instant& t) { return store::PgParam(t.ceil_to_micros().value_or(t)); }
}  // namespace

store::PgParam TimeWindow::since_param() const { return window_bound(since); }
store::PgParam TimeWindow::until_param() const { return window_bound(until); }

TimeWindow parse_time_window(std::string_view text) { return json::decode<TimeWindow>(text); }

void serialize_time_window(json::Writer& w, const TimeWindow& window) { window.write_json(w); }

void check_window_order(const TimeWindow& window) {
    if (!(window.since < window.until))
        throw ReadError::invalid_argument("TimeWindow: since (" + window.since.to_display_utc() + ") must be < until (" +
                                          window.until.to_display_utc() + ")");
}

std::string_view deviation_metric_name(DeviationMetric m) noexcept {
    switch (m) {
        case DeviationMetric::CsdmaPlausibility: return "csdma_plausibility";
        case DeviationMetric::DsdmaDomainAlignment: return "dsdma_domain_alignment";
        case DeviationMetric::IdmaKEff: return "idma_k_eff";
        case DeviationMetric::IdmaCorrelationRisk: return "idma_correlation_risk";
        case DeviationMetric::ConscienceOverrideRate: return "conscience_override_rate";
    }
    return "";
}

std::string_view deviation_metric_event_type(DeviationMetric m) noexcept {
    switch (m) {
        case DeviationMetric::CsdmaPlausibility:
        case DeviationMetric::DsdmaDomainAlignment: return "DMA_RESULTS";
        case DeviationMetric::IdmaKEff:
        case DeviationMetric::IdmaCorrelationRisk: return "IDMA_RESULT";
        case DeviationMetric::ConscienceOverrideRate: return "CONSCIENCE_RESULT";
    }
    return "";
}

std::string_view deviation_metric_payload_key(DeviationMetric m) noexcept {
    switch (m) {
        case DeviationMetric::CsdmaPlausibility: return "csdma_plausibility_score";
        case DeviationMetric::DsdmaDomainAlignment: return "dsdma_domain_alignment";
        case DeviationMetric::IdmaKEff: return "idma_k_eff";
        case DeviationMetric::IdmaCorrelationRisk: return "idma_correlation_risk";
        case DeviationMetric::ConscienceOverrideRate: return "action_was_overridden";
    }
    return "";
}

void write_deviation_metric_entry(json::Writer& w, DeviationMetric m) {
    w.key("deviation_metric").string(deviation_metric_name(m));
}

TraceFilter parse_trace_filter(std::string_view text) { return json::decode<TraceFilter>(text); }

void WhereBuilder::add(std::string_view format, store::PgParam value) {
    params_.push_back(std::move(value));
    conditions_.push_back(format_display(format, {"$" + std::to_string(params_.size())}));
}

WhereClause WhereBuilder::finish() && {
    WhereClause out;
    out.params = std::move(params_);
    if (conditions_.empty()) return out;
    out.text = "WHERE ";
    for (std::size_t i = 0; i < conditions_.size(); ++i) {
        if (i) out.text += " AND ";
        out.text += conditions_[i];
    }
    return out;
}

WhereClause build_trace_filter_where(const TraceFilter& f) {
    WhereBuilder b;
    if (f.time_window) {
        b.add("ts >= {}", f.time_window->since_param());
        b.add("ts < {}", f.time_window->until_param());
    }
    if (f.agent_id_hash) b.add("agent_id_hash = {}", store::PgParam(*f.agent_id_hash));
    if (f.agent_name) b.add("agent_name = {}", store::PgParam(*f.agent_name));
    if (f.deployment_domain) b.add("deployment_domain = {}", store::PgParam(*f.deployment_domain));
    if (f.deployment_type) b.add("deployment_type = {}", store::PgParam(*f.deployment_type));
    if (f.trace_level) b.add("trace_level = {}", store::PgParam(name_of(*f.trace_level)));
    if (f.signature_verified) b.add("signature_verified = {}", store::PgParam(*f.signature_verified));
    if (f.schema_version) b.add("schema_version = {}", store::PgParam(*f.schema_version));
    if (f.cognitive_state) b.add("cognitive_state = {}", store::PgParam(*f.cognitive_state));
    return std::move(b).finish();
}

std::string keyset_after(std::vector<store::PgParam>& params, std::string_view ts_column,
                         std::string_view id_columns, const Instant& last, std::vector<store::PgParam> last_ids) {
    const MicrosBound before = micros_bound(BoundCmp::Less, last);
    if (before.finer) {
        params.emplace_back(before.at);
        return std::string(ts_column) + " " + before.sql_operator() + " $" + std::to_string(params.size());
    }
    params.emplace_back(last);
    std::string values = "$" + std::to_string(params.size());
    for (store::PgParam& id : last_ids) {
        params.push_back(std::move(id));
        values += ", $" + std::to_string(params.size());
    }
    return "(" + std::string(ts_column) + ", " + std::string(id_columns) + ") < (" + values + ")";
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> parts) {
    return format_display(format, parts);
}

store::PgClient read_pool_client(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(ReadError::backend(std::string("pool: ") + e.what()), e);
    }
}

store::PgResult read_query(const store::PgClient& client, std::string_view label, std::string_view sql,
                           const std::vector<store::PgParam>& params) {
    try {
        return client.query(sql, params);
    } catch (const store::PgError& e) {
        // A value the binder refused before sending it is the caller's.
        if (e.refused_before_sending()) throw store::refused_input<ReadError>(std::string(label) + ": " + e.what());
        throw ReadError::backend(std::string(label) + ": " + e.what());
    }
}

void write_opt_text(json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
    w.member(name, v);
}
void write_opt_f64(json::Writer& w, std::string_view name, const std::optional<double>& v) {
    w.key(name);
    if (v)
        w.f64(*v);
    else
        w.null();
}
void write_opt_i64(json::Writer& w, std::string_view name, const std::optional<std::int64_t>& v) {
    w.key(name);
    if (v)
        w.i64(*v);
    else
        w.null();
}
void write_opt_bool(json::Writer& w, std::string_view name, const std::optional<bool>& v) {
    w.key(name);
    if (v)
        w.boolean(*v);
    else
        w.null();
}

}  // namespace orvan::read
