// Telemetry records, codecs, shared checks and the backend dispatchers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/events.hpp"
#include "core/json_numbers.hpp"
#include "graph/graph.hpp"
#include "telemetry/telemetry.hpp"

namespace orvan::telemetry {

// Reads a JSON string and parses it as RFC 3339; when parsing fails, the parser's message is
// handed to the source's fail, so the error is reported at the source's position.
Instant DateTimeText::read(json::Source& s) const {
    const std::string text(s.read_string("an RFC 3339 formatted date and time string"));
    const TimeParseResult r = parse_rfc3339(text);
    if (!r) s.fail(r.message());
    return *r;
}

// ---------------------------------------------------------------- writers

void MetricObservation::write_json(json::Writer& w) const {
    w.begin_object();
    // member_if writes the key only for a present id; an observation without one is written
    // without a metric_id member.
    w.member_if("metric_id", metric_id);
    w.member("metric_name", metric_name);
    w.member("tenant_id", tenant_id);
    // The value goes through f64 rather than member, as do the figures of summary_attributes_text.
    w.key("value").f64(value);
    w.key("labels").value(labels);
    w.member("observed_at", observed_at.to_rfc3339());
    // expires_at is optional: an observation read back from a store carries one, while one built
    // by a caller may not.
    if (expires_at) w.member("expires_at", expires_at->to_rfc3339());
    w.end_object();
}

void MetricCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("last_ts", last_ts.to_rfc3339());
    w.member("last_id", last_id);
    w.end_object();
}

void MetricListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("items", items);
    w.member_if("next_cursor", next_cursor);
    w.end_object();
}

// Builds the outcome as one JSON object of six members, in a fixed order, into a fresh string.
std::string serialize_consolidation_outcome(const ConsolidationOutcome& o) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("metrics_consolidated", o.metrics_consolidated);
    w.member("summaries_written", o.summaries_written);
    w.member("edges_created", o.edges_created);
    w.member("raw_metrics_deleted", o.raw_metrics_deleted);
    w.member("ran", o.ran);
    w.member("broke_stale_lock", o.broke_stale_lock);
    w.end_object();
    return out;
}

std::string_view level_text(ConsolidationLevel level) { return json::enum_name(level); }

// Steps one tier down: Monthly reads Weekly, Weekly reads Daily and Daily reads Basic; Basic has
// no lower tier, and sqlite_rollup_period takes that empty result to mean that raw rows are
// aggregated.
std::optional<ConsolidationLevel> lower_level(ConsolidationLevel level) {
    switch (level) {
        case ConsolidationLevel::Basic: return std::nullopt;
        case ConsolidationLevel::Daily: return ConsolidationLevel::Basic;
        case ConsolidationLevel::Weekly: return ConsolidationLevel::Daily;
        case ConsolidationLevel::Monthly: return ConsolidationLevel::Weekly;
    }
    // Reached only for a level outside the four enumerators.
    return std::nullopt;
}

// ---------------------------------------------------------------- codecs

std::uint64_t labels_cap() {
    // The cap comes from the environment on every call. Only plain decimal digits with an optional
    // leading '+' count: "+4096" gives 4096, while "4k", "" or a lone "+" fall back to the
    // default. "0" is accepted and then refuses every labels text.
    const char* raw = std::getenv(kLabelsCapVar);
    if (!raw) return kDefaultLabelsCap;
    std::string_view text(raw);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultLabelsCap;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultLabelsCap;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses overflow before it happens: value * 10 + digit exceeds UINT64_MAX exactly when
        // value > (UINT64_MAX - digit) / 10, so "18446744073709551616" gives the default.
        if (value > (UINT64_MAX - digit) / 10) return kDefaultLabelsCap;
        value = value * 10 + digit;
    }
    return value;
}

std::string encode_metric_labels(const json::Value& labels) {
    // The compact text is what is stored. The number check runs on the parsed value, so a refused
    // number throws before the size is weighed.
    std::string text = json::to_compact(labels);
    json::check_stored_numbers<TelemetryError>("labels", labels);
    // Measured as either store gives the labels back (PostgreSQL prints
    // numbers in plain decimal), so no listed label answers more than the cap.
    const std::uint64_t size = text.size() + json::printed_number_growth(labels);
    // Example: a 100-byte text whose numbers grow by 5 bytes when printed measures 105 and is
    // refused under a cap of 104.
    const std::uint64_t cap = labels_cap();
    if (size > cap)
        throw TelemetryError::invalid_argument("labels too large: " + std::to_string(size) +
                                               " bytes exceeds cap of " + std::to_string(cap));
    return text;
}

std::string telemetry_timestamp_text(const Instant& t) { return t.to_rfc3339_micros(); }

// SQLite's own clock text "YYYY-MM-DD HH:MM:SS.SSS" has no 'T'. The space becomes 'T' and "+00:00"
// is appended, so it parses as UTC. Text that already holds a 'T', as telemetry_timestamp_text
// writes, is parsed unchanged.
Instant parse_sqlite_timestamp(std::string_view text) {
    std::string candidate(text);
    if (candidate.find('T') == std::string::npos) {
        const auto space = candidate.find(' ');
        if (space != std::string::npos) candidate[space] = 'T';
        candidate += "+00:00";
    }
    const TimeParseResult r = parse_rfc3339(candidate);
    if (!r) throw TelemetryError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return *r;
}

TelemetryError map_telemetry_pg_error(const store::PgError& e, std::string_view label) {
    // Keeps the error kind pg_failure derives from e and prefixes the message with the caller's
    // label.
    return store::pg_failure<TelemetryError>(e, std::string(label) + ": " + e.primary());
}

Uuid parse_metric_id(const MetricObservation& obs) {
    // With no id given, a fresh random version-4 UUID is drawn, so two such observations never
    // share an id through this path.
    if (!obs.metric_id) return Uuid::random_v4();
    if (const auto id = Uuid::parse_any_spelling(*obs.metric_id)) return *id;
    throw TelemetryError::invalid_argument(
        "metric_id parse: not a UUID: expected 32 hexadecimal digits (a hyphen allowed after any group of four, the "
        "whole optionally in braces) or \"urn:uuid:\" and the 36-character form");
}

Instant effective_expiry(const MetricObservation& obs) {
    if (obs.expires_at) return *obs.expires_at;
    // The default expiry is a time the engine computes: one past year 9999
    // could be stored but never read back, so such an observation is refused.
    auto t = obs.observed_at.plus_seconds(86400);
    if (!t || !is_storable_instant(*t))
        throw TelemetryError::invalid_argument("expires_at out of range: observed_at + 86400 seconds is after " +
                                               latest_storable_instant().to_rfc3339());
    return *t;
}

IndexEntry lock_index_entry(std::string_view tenant_id) {
    // Estimates the entry of the lock table's primary key through pg_index_entry_size, from the
    // tenant's byte length beside one other column.
    return {"consolidation_locks_pkey", pg_index_entry_size({{0, true}, {tenant_id.size()}})};
}

IndexEntry summary_index_entry(std::string_view tenant_id, std::string_view metric_name, std::size_t node_id_bytes) {
    // 29 is the width summary_time_key gives every key: 19 characters of date and time, a '.', and
    // nine fraction digits.
    constexpr std::size_t kPeriodKeyBytes = 29;  // summary_time_key
    return larger({"nodes_pkey", pg_index_entry_size({{node_id_bytes}, {kLongestGraphScopeBytes}})},
                  graph::summary_attribute_entry(tenant_id.size(), metric_name.size(), kPeriodKeyBytes));
}

namespace {

// Refuses `names` of `sizes` whose key `e` exceeds an index entry.
void check_entry(const IndexEntry& e, std::string_view names, const std::string& sizes) {
    // Only the estimated byte count decides; the message names the fields, their sizes, the index
    // and the limit.
    if (e.bytes > kPgIndexEntryLimit)
        throw TelemetryError::invalid_argument(std::string(names) + " too long: " + sizes + " bytes make a " +
                                               std::to_string(e.bytes) + "-byte entry in index " +
                                               std::string(e.index) + ", over the limit of " +
                                               std::to_string(kPgIndexEntryLimit) + " bytes per index entry");
}

void check_key_sizes(const MetricObservation& obs) {
    // Every key holds the tenant (escaped: at most twice its bytes) and the
    // metric at most once each, beside less than 128 bytes of its own: short
    // names, the usual case, are far inside the limit.
    if (2 * obs.tenant_id.size() + obs.metric_name.size() < 2048) return;
    // The longest node id: the last alternative id of a period start with a
    // fraction of six digits (the summaries hold whole microseconds) in a
    // four-digit year (a summary starts no later than the data it holds).
    const Instant longest_start = *parse_rfc3339("9999-12-31T23:59:59.999999Z");
    IndexEntry e{"telemetry_window",
                 pg_index_entry_size({{obs.tenant_id.size()}, {obs.metric_name.size()}, {0, true}})};
    // e ends as the largest entry any index would hold: the window index, the lock key and the
    // summary keys of all four tiers.
    e = larger(e, lock_index_entry(obs.tenant_id));
    for (const auto level : {ConsolidationLevel::Basic, ConsolidationLevel::Daily, ConsolidationLevel::Weekly,
                             ConsolidationLevel::Monthly})
        e = larger(e, summary_index_entry(
                          obs.tenant_id, obs.metric_name,
                          summary_id_candidates(level, obs.tenant_id, obs.metric_name, longest_start).back().size()));
    check_entry(e, "tenant_id and metric_name",
                std::to_string(obs.tenant_id.size()) + " + " + std::to_string(obs.metric_name.size()));
}

}  // namespace

// Emptiness is checked before U+0000, and both before the key sizes, so every backend refuses the
// same input with the same message.
void check_tenant_and_name(const MetricObservation& obs) {
    if (obs.tenant_id.empty()) throw TelemetryError::invalid_argument("tenant_id required");
    if (obs.metric_name.empty()) throw TelemetryError::invalid_argument("metric_name required");
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"tenant_id", obs.tenant_id},
                                     std::pair<const char*, const std::string&>{"metric_name", obs.metric_name}})
        if (text.find('\0') != std::string::npos)
            throw TelemetryError::invalid_argument(std::string(name) + " holds U+0000, which cannot be stored");
    check_key_sizes(obs);
}

void check_consolidation_request(const ConsolidationRequest& req) {
    if (req.tenant_id.empty()) throw TelemetryError::invalid_argument("tenant_id required");
    // The tenant alone makes the lock key, so only that entry is measured here.
    check_entry(lock_index_entry(req.tenant_id), "tenant_id", std::to_string(req.tenant_id.size()));
    // The lock row and the summaries hold whole microseconds: a period that
    // is empty at that precision cannot be stored.
    if (!(req.period_end.truncate_to_micros() > req.period_start.truncate_to_micros()))
        throw TelemetryError::invalid_argument("period_end must be > period_start");
    if (req.locked_by.empty()) throw TelemetryError::invalid_argument("locked_by required");
}

void check_list_arguments(const MetricFilter& filter, std::int64_t limit) {
    if (filter.tenant_id.empty())
        throw TelemetryError::invalid_argument("tenant_id is required (no cross-tenant reads)");
    // Both bounds are inclusive: 0 and 10001 are refused, and 1 and 10000 are accepted.
    if (limit < 1 || limit > 10000)
        throw TelemetryError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
}

void check_cursor_version(const MetricCursor& cursor) {
    // Only "v1" cursors are read. A cursor of any other version is refused, never reinterpreted.
    if (cursor.version != "v1")
        throw TelemetryError::invalid_argument("MetricCursor version " + cursor.version + " unsupported");
}

// ---------------------------------------------------------------- roll-up texts

std::string attribute_time_text(const Instant& t) { return t.to_rfc3339(); }
// Node ids use the offset form of the time, while attributes use to_rfc3339, so the id text and
// the attribute text of one start can differ.
std::string node_id_time_text(const Instant& t) { return t.to_rfc3339_offset(); }

std::string summary_time_key_sql(std::string_view expr) {
    const std::string e(expr);
    // Keeps the 19 characters of date and time, then takes the fraction from the 21st character up
    // to the last one, which is dropped, and pads it with zeros to nine digits. "…:SS.5Z" becomes
    // "…:SS.500000000", and "…:SSZ" (length 20) becomes "…:SS.000000000". Every key thus has one
    // width and compares as text digit by digit.
    return "(substr(" + e + ", 1, 19) || '.' || substr((CASE WHEN length(" + e + ") > 20 THEN substr(" + e +
           ", 21, length(" + e + ") - 21) ELSE '' END) || '000000000', 1, 9))";
}

std::string summary_time_key(const Instant& t) {
    // The expression above, applied to the attribute time text.
    const std::string text = attribute_time_text(t);
    // The same cut in zero-based offsets: from index 20, dropping the last character.
    std::string fraction = text.size() > 20 ? text.substr(20, text.size() - 21) : std::string();
    fraction.resize(9, '0');
    return text.substr(0, 19) + '.' + fraction;
}

std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            const Instant& period_start) {
    // The id is "tsdb:<level>:<tenant>:<metric>:<start>". Example: tenant "a:b" is written "a\:b",
    // while tenant "a\b", having no colon, stays as it is.
    std::string id = "tsdb:";
    id += level_text(level);
    id += ':';
    // A tenant holding a colon has each colon and backslash preceded by a
    // backslash, so that its end stays apart from the metric name; every
    // other tenant appears unchanged.
    if (tenant_id.find(':') == std::string_view::npos) {
        id += tenant_id;
    } else {
        for (const char c : tenant_id) {
            if (c == ':' || c == '\\') id += '\\';
            id += c;
        }
    }
    id += ':';
    id += metric_name;
    id += ':';
    id += node_id_time_text(period_start);
    return id;
}

std::string summary_attributes_text(const AggregateRow& row, std::string_view tenant_id, const Instant& period_start,
                                    const Instant& period_end, ConsolidationLevel level) {
    // The members are written in this order in compact form; the SQLite roll-up matches tenant and
    // metric against the compact JSON text of these members.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("metric_name", row.metric_name);
    w.member("tenant_id", tenant_id);
    w.member("period_start", attribute_time_text(period_start));
    w.member("period_end", attribute_time_text(period_end));
    w.key("sum").f64(row.sum);
    w.key("min").f64(row.min);
    w.key("max").f64(row.max);
    w.key("avg").f64(row.avg);
    w.key("count").i64(row.count);
    w.key("unique_label_combinations").i64(row.unique_label_combinations);
    w.member("consolidation_level", level_text(level));
    w.end_object();
    return out;
}

std::optional<double> summary_figure(const json::Value& v) {
    // A figure may be stored as a JSON number or as a numeric string; both are read through
    // float8_of_text, and anything else gives no figure.
    if (v.is_number()) return store::float8_of_text(v.number_text());
    if (v.is_string()) return store::float8_of_text(v.as_string());
    return std::nullopt;
}

std::optional<std::int64_t> summary_count(const json::Value& v) {
    std::optional<std::int64_t> n;
    if (v.is_number()) n = store::int64_of_whole_text(v.number_text());
    if (v.is_string()) n = store::int64_of_whole_text(v.as_string());
    // A negative count counts as no count, so the fold and the merge skip the summary entirely.
    if (n && *n < 0) return std::nullopt;
    return n;
}

namespace {

// Adds without leaving the 64-bit range; false when the sum would.
bool add_count(std::int64_t& total, std::int64_t n) { return !__builtin_add_overflow(total, n, &total); }

// MIN and MAX as PostgreSQL takes them over float8: NaN above every number.
void fold_min(std::optional<double>& min, double v) {
    // NaN ranks above every number. A NaN minimum gives way to any value, while a NaN value
    // replaces only an empty minimum. With min 3, a NaN leaves 3; with min NaN, a 3 gives 3.
    if (!min || std::isnan(*min) || (!std::isnan(v) && v < *min)) min = v;
}
void fold_max(std::optional<double>& max, double v) {
    // A NaN value always becomes the maximum, and once the maximum is NaN no number replaces it.
    if (!max || std::isnan(v) || (!std::isnan(*max) && v > *max)) max = v;
}

}  // namespace

void LowerSummaryFold::add(const json::Value& metric_name, const json::Value& sum, const json::Value& min,
                           const json::Value& max, const json::Value& count, const json::Value& unique_labels) {
    const auto n = summary_count(count);
    // An entry without a string name or a usable count is skipped entirely, so its figures are
    // never folded.
    if (!metric_name.is_string() || !n) return;
    Metric& m = metrics_[metric_name.as_string()];
    if (!add_count(m.count, *n) || !add_count(m.unique_labels, summary_count(unique_labels).value_or(0)))
        m.too_large = true;
    if (sum.is_null()) {
        // A null sum is taken as an overflowed one, and rows() writes such a sum as infinity.
        m.sum_overflowed = true;
    } else if (const auto v = summary_figure(sum)) {
        // The two parts of store::split_sum_sql.
        auto& part = std::abs(*v) < 1e288 ? m.sum_small : m.sum_big;
        // A value whose magnitude is 1e288 or more is scaled by 2^-64 into sum_big; smaller ones
        // add to sum_small unchanged.
        const double x = &part == &m.sum_small ? *v : std::ldexp(*v, -64);
        part = part.value_or(0.0) + x;
    }
    if (const auto v = summary_figure(min)) fold_min(m.min, *v);
    if (const auto v = summary_figure(max)) fold_max(m.max, *v);
}

std::vector<AggregateRow> LowerSummaryFold::rows() const {
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // written as null
    std::vector<AggregateRow> out;
    for (const auto& [name, m] : metrics_) {
        if (m.too_large) continue;
        AggregateRow a;
        a.metric_name = name;
        a.count = m.count;
        a.sum = m.sum_overflowed ? std::numeric_limits<double>::infinity() : join_split_sum(m.sum_small, m.sum_big);
        // A metric folded with a count of zero gets an average of 0 rather than a division by
        // zero.
        a.avg = a.count >= 1 ? a.sum / static_cast<double>(a.count) : 0.0;
        a.min = m.min.value_or(kNone);
        a.max = m.max.value_or(kNone);
        a.unique_label_combinations = m.unique_labels;
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> summary_id_candidates(ConsolidationLevel level, std::string_view tenant_id,
                                               std::string_view metric_name, const Instant& period_start) {
    std::vector<std::string> ids{summary_node_id(level, tenant_id, metric_name, period_start)};
    // With four candidates, the ids are the base id, then base#2, base#3 and base#4.
    for (int i = 2; i <= kSummaryIdCandidates; ++i) ids.push_back(ids.front() + "#" + std::to_string(i));
    return ids;
}

std::optional<std::size_t> choose_summary_id(const std::vector<std::string>& candidates,
                                             const std::vector<StoredNode>& stored, std::string_view tenant_id,
                                             std::string_view metric_name) {
    std::optional<std::size_t> free;
    // A candidate already holding this tenant's summary of this metric wins, even after a free one
    // was seen. Example: 0 held by another node, 1 free, 2 ours → 2. When nothing matches, the
    // first free one is chosen; when every candidate is taken, there is no id.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto node = std::find_if(stored.begin(), stored.end(),
                                       [&](const StoredNode& n) { return n.node_id == candidates[i]; });
        if (node == stored.end()) {
            if (!free) free = i;
            continue;
        }
        const json::Value& a = node->attributes;
        if (node->node_type == "tsdb_summary" && a["tenant_id"].is_string() &&
            a["tenant_id"].as_string() == tenant_id && a["metric_name"].is_string() &&
            a["metric_name"].as_string() == metric_name)
            return i;
    }
    return free;
}

void warn_left_out(const ConsolidationRequest& req, std::string_view metric_name, SummaryWrite why) {
    std::string message;
    // Written and Lost fall to the final else and log nothing.
    if (why == SummaryWrite::TooLong)
        message = "rollup: metric left out, its summary's keys exceed the " + std::to_string(kPgIndexEntryLimit) +
                  " bytes of an index entry";
    else if (why == SummaryWrite::NoFreeId)
        message = "rollup: metric left out, every id its summary may take holds another node";
    else if (why == SummaryWrite::VersionAtBound)
        message = "rollup: metric left out, its summary's version is " + std::to_string(graph::kMaxNodeVersion) +
                  ", the largest a node can hold";
    else
        return;
    // The event carries the metric name's byte length, not the name.
    events::warn(kEventTarget, message,
                 {{"tenant_id", req.tenant_id},
                  {"period_start", req.period_start.to_rfc3339()},
                  {"metric_name_bytes", std::to_string(metric_name.size())}});
}

AggregateRow merge_stored_summary(const AggregateRow& fresh, const json::Value& stored, Instant& period_end) {
    // Fresh figures are returned unchanged when the stored attributes are no object, hold no count
    // of at least 1, or would overflow a count.
    if (!stored.is_object()) return fresh;
    const auto count = summary_count(stored["count"]);
    if (!count || *count < 1) return fresh;
    AggregateRow out = fresh;
    if (!add_count(out.count, *count) ||
        !add_count(out.unique_label_combinations, summary_count(stored["unique_label_combinations"]).value_or(0)))
        return fresh;
    // Figures as the higher tiers read them (LowerSummaryFold).
    const json::Value& sum = stored["sum"];
    if (sum.is_null()) {
        out.sum = std::numeric_limits<double>::infinity();
    } else if (const auto v = summary_figure(sum)) {
        out.sum = fresh.sum + *v;
    }
    std::optional<double> min = fresh.min, max = fresh.max;
    if (const auto v = summary_figure(stored["min"])) fold_min(min, *v);
    if (const auto v = summary_figure(stored["max"])) fold_max(max, *v);
    // Safe to dereference: fresh.min and fresh.max set both optionals before folding.
    out.min = *min;
    out.max = *max;
    // Example: fresh count 3 with sum 6, merged with stored count 2 and sum 4, gives count 5, sum
    // 10 and average 2.
    out.avg = out.sum / static_cast<double>(out.count);
    if (stored["period_end"].is_string()) {
        const TimeParseResult end = parse_rfc3339(stored["period_end"].as_string());
        // period_end is widened to a later stored end, never narrowed.
        if (end && *end > period_end) period_end = *end;
    }
    return out;
}

// ---------------------------------------------------------------- dispatchers

void record_metric(const store::StoreBackend& backend, const MetricObservation& obs) {
    // Alternative 0 goes to the pg_ functions and alternative 1 to the sqlite_ ones.
    if (auto* pg = std::get_if<0>(&backend)) return pg_record_metric(**pg, obs);
    sqlite_record_metric(*std::get<1>(backend), obs);
}

std::uint64_t record_metrics_batch(const store::StoreBackend& backend, const std::vector<MetricObservation>& obs) {
    if (auto* pg = std::get_if<0>(&backend)) return pg_record_metrics_batch(**pg, obs);
    return sqlite_record_metrics_batch(*std::get<1>(backend), obs);
}

MetricListPage list_metrics(const store::StoreBackend& backend, const MetricFilter& filter,
                            const std::optional<MetricCursor>& cursor, std::int64_t limit) {
    // A number no stored label may hold: refused as in the stored labels.
    if (filter.labels_contains) json::check_stored_numbers<TelemetryError>("labels_contains", *filter.labels_contains);
    if (auto* pg = std::get_if<0>(&backend)) return pg_list_metrics(**pg, filter, cursor, limit);
    return sqlite_list_metrics(*std::get<1>(backend), filter, cursor, limit);
}

ConsolidationOutcome consolidate_period(const store::StoreBackend& backend, const ConsolidationRequest& req) {
    if (auto* pg = std::get_if<0>(&backend)) return pg_consolidate_period(**pg, req);
    return sqlite_consolidate_period(*std::get<1>(backend), req);
}

}  // namespace orvan::telemetry
