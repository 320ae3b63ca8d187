// Telemetry: short-lived metric observations per tenant, their tenant-scoped
// listing, and the period roll-up into summary nodes of the property graph.
//
// Every operation fails with TelemetryError (core/errors.hpp).  Operations
// exist once per backend (pg_* in postgres.cpp, sqlite_* in sqlite.cpp) and
// are reached through the dispatchers at the end of this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/key_text.hpp"
#include "core/time.hpp"
#include "store/backend.hpp"
#include "store/float_sum.hpp"

namespace orvan::telemetry {

// Target of the diagnostic events of this subsystem.
inline constexpr std::string_view kEventTarget = "orvan_persist::telemetry";

// Default labels cap in bytes, and the variable that overrides it.
inline constexpr std::uint64_t kDefaultLabelsCap = 4096;
inline constexpr const char* kLabelsCapVar = "ORVAN_PERSIST_TELEMETRY_MAX_LABELS_BYTES";

// A lock row older than this many seconds may be taken over.
inline constexpr int kStaleLockSeconds = 3600;

// Row markers written into persist_row_hash of inserted summary nodes.
inline constexpr std::string_view kPgSummaryMarker = "tsdb_summary_v0.8.2";
inline constexpr std::string_view kSqliteSummaryMarker = "tsdb_summary_v0.8.6";

enum class ConsolidationLevel : std::uint8_t { Basic, Daily, Weekly, Monthly };

}  // namespace orvan::telemetry

namespace orvan::json {
template <>
struct EnumTraits<telemetry::ConsolidationLevel> {
    static constexpr EnumItem<telemetry::ConsolidationLevel> items[] = {
        {"basic", telemetry::ConsolidationLevel::Basic},
        {"daily", telemetry::ConsolidationLevel::Daily},
        {"weekly", telemetry::ConsolidationLevel::Weekly},
        {"monthly", telemetry::ConsolidationLevel::Monthly},
    };
};
}  // namespace orvan::json

namespace orvan::telemetry {

// Date-time member reader: an RFC 3339 text with a mandatory offset, held in UTC.
struct DateTimeText {
    Instant read(json::Source& s) const;
};

// ---------------------------------------------------------------- records

struct MetricObservation {
    std::optional<std::string> metric_id;
    std::string metric_name;
    std::string tenant_id;
    double value = 0;
    json::Value labels;  // null when absent
    Instant observed_at;
    std::optional<Instant> expires_at;

    static constexpr std::string_view json_expecting = "struct MetricObservation";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("metric_id", &MetricObservation::metric_id),
            req("metric_name", &MetricObservation::metric_name),
            req("tenant_id", &MetricObservation::tenant_id),
            req("value", &MetricObservation::value),
            def("labels", &MetricObservation::labels, [] { return json::Value(); }),
            req("observed_at", &MetricObservation::observed_at, DateTimeText{}),
            optd("expires_at", &MetricObservation::expires_at, DateTimeText{}),
        };
    }
    // metric_id and expires_at are left out when absent.
    void write_json(json::Writer& w) const;
};

std::string_view level_text(ConsolidationLevel level);
// The tier a summary of `level` aggregates (Basic: none, raw observations).
std::optional<ConsolidationLevel> lower_level(ConsolidationLevel level);

struct ConsolidationRequest {
    std::string tenant_id;
    Instant period_start;
    Instant period_end;
    std::string locked_by;
    ConsolidationLevel level = ConsolidationLevel::Basic;

    static constexpr std::string_view json_expecting = "struct ConsolidationRequest";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("tenant_id", &ConsolidationRequest::tenant_id),
            req("period_start", &ConsolidationRequest::period_start, DateTimeText{}),
            req("period_end", &ConsolidationRequest::period_end, DateTimeText{}),
            req("locked_by", &ConsolidationRequest::locked_by),
            def("level", &ConsolidationRequest::level, [] { return ConsolidationLevel::Basic; }),
        };
    }
};

struct ConsolidationOutcome {
    std::uint64_t metrics_consolidated = 0;
    std::uint64_t summaries_written = 0;
    std::uint64_t edges_created = 0;
    std::uint64_t raw_metrics_deleted = 0;
    bool ran = false;
    bool broke_stale_lock = false;
    friend bool operator==(const ConsolidationOutcome&, const ConsolidationOutcome&) = default;
};
// Compact JSON, the six members always present in declaration order.
std::string serialize_consolidation_outcome(const ConsolidationOutcome& outcome);

struct MetricFilter {
    std::string tenant_id;
    std::optional<std::string> metric_name;
    std::optional<Instant> observed_after;   // inclusive
    std::optional<Instant> observed_before;  // exclusive
    std::optional<json::Value> labels_contains;

    static constexpr std::string_view json_expecting = "struct MetricFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("tenant_id", &MetricFilter::tenant_id),
            optd("metric_name", &MetricFilter::metric_name),
            optd("observed_after", &MetricFilter::observed_after, DateTimeText{}),
            optd("observed_before", &MetricFilter::observed_before, DateTimeText{}),
            optd("labels_contains", &MetricFilter::labels_contains),
        };
    }
};

struct MetricCursor {
    std::string version;
    Instant last_ts;
    std::string last_id;

    static constexpr std::string_view json_expecting = "struct MetricCursor";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("version", &MetricCursor::version),
            req("last_ts", &MetricCursor::last_ts, DateTimeText{}),
            req("last_id", &MetricCursor::last_id),
        };
    }
    void write_json(json::Writer& w) const;
};

struct MetricListPage {
    std::vector<MetricObservation> items;
    std::optional<MetricCursor> next_cursor;  // left out of the JSON when absent
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------- codecs

// The labels cap currently configured (read from the environment each call).
std::uint64_t labels_cap();
// Compact text of the labels, checked against the cap.  Throws TelemetryError
// (invalid argument "labels too large: ...").
std::string encode_metric_labels(const json::Value& labels);
// YYYY-MM-DDTHH:MM:SS.ffffffZ (UTC, six digits, truncated).
std::string telemetry_timestamp_text(const Instant& t);
// Reads a stored SQLite time text (RFC 3339, or SQLite's own clock text read
// as UTC).  Throws TelemetryError backend "datetime parse: {} (raw={})".
Instant parse_sqlite_timestamp(std::string_view text);
// A PostgreSQL failure as backend error "{label}: {message}" (the server's
// primary message, or the client's own text).
TelemetryError map_telemetry_pg_error(const store::PgError& e, std::string_view label);
// The observation's metric_id: the UUID its text spells
// (Uuid::parse_any_spelling), kept in its canonical text on both backends,
// or a fresh version-4 UUID when absent; any other text is invalid argument
// "metric_id parse: {}".
Uuid parse_metric_id(const MetricObservation& obs);
// observed_at + 86400 s when expires_at is absent.
Instant effective_expiry(const MetricObservation& obs);

// Shared checks of the recording operations: a tenant and a metric name,
// neither holding U+0000 (PostgreSQL text cannot hold it, and SQLite's JSON
// functions would read such a name as the text before it), and short enough
// that every key recording and the roll-ups of every tier write for them
// fits an index entry of PostgreSQL (summary_index_entry for any tier and
// period, telemetry_window, the consolidation lock): what is recorded can
// be rolled up on either backend.
void check_tenant_and_name(const MetricObservation& obs);
// The largest entry that writing the summary of (tenant_id, metric_name)
// under a node id of `node_id_bytes` adds to an index of PostgreSQL: the
// node id with the scope in nodes_pkey (and in the edge indexes), and the
// summary indexes of tier, tenant, metric and period. Both are the graph's
// own limits (kMaxNodeIdBytes, graph::summary_attribute_entry), so a
// summary that fits is one the graph's writes accept again; the longest
// tier is taken, since a graph write keeps a node's tier.
IndexEntry summary_index_entry(std::string_view tenant_id, std::string_view metric_name, std::size_t node_id_bytes);
// The entry the consolidation lock of `tenant_id` adds to its key
// (consolidation_locks_pkey: the period start, then the tenant).
IndexEntry lock_index_entry(std::string_view tenant_id);
// The consolidation request checks (tenant, its lock key's size, period
// order, worker name).
void check_consolidation_request(const ConsolidationRequest& req);
// The listing checks that both backends run first (tenant, then limit).
void check_list_arguments(const MetricFilter& filter, std::int64_t limit);
void check_cursor_version(const MetricCursor& cursor);

// Text forms used by the roll-up.
std::string attribute_time_text(const Instant& t);  // 2024-05-01T06:00:00Z
// The period of a stored summary is compared as text in one fixed width,
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn" (offset dropped, fraction padded to nine
// digits), in which the attribute time texts of every year from 0000 to 9999
// sort in time order on both backends.  summary_time_key_sql writes the SQL
// expression (the same text in both dialects, and the text the summary
// indexes are built on) that turns the attribute time text `expr` into it;
// summary_time_key turns an instant into it.
std::string summary_time_key_sql(std::string_view expr);
std::string summary_time_key(const Instant& t);
std::string node_id_time_text(const Instant& t);    // 2024-05-01T06:00:00+00:00
std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            const Instant& period_start);

// The ids a summary may take, in order of preference: its own id text
// first, then that text followed by "#2", "#3" and "#4".  Two summaries of
// different tenants or metrics can share an id text (a tenant holding a
// backslash and one holding a colon); the later one then takes the next id
// that no other summary holds.
inline constexpr int kSummaryIdCandidates = 4;
std::vector<std::string> summary_id_candidates(ConsolidationLevel level, std::string_view tenant_id,
                                               std::string_view metric_name, const Instant& period_start);

// A stored node found under one of a summary's candidate ids.
struct StoredNode {
    std::string node_id;
    std::string node_type;
    std::int64_t version = 0;
    json::Value attributes;  // null when unreadable
};
// The candidate a summary of (tenant_id, metric_name) is written to: the one
// already holding its summary, else the first one free; none when every
// candidate holds a node of another tenant, metric or type (nodes the graph's
// writes may put there).
std::optional<std::size_t> choose_summary_id(const std::vector<std::string>& candidates, const std::vector<StoredNode>& stored,
                              std::string_view tenant_id, std::string_view metric_name);

// One aggregate row of the roll-up.
struct AggregateRow {
    std::string metric_name;
    double sum = 0, min = 0, max = 0, avg = 0;
    std::int64_t count = 0;
    std::int64_t unique_label_combinations = 0;
};
// A basic-tier re-run: the fresh aggregate of a period folded together with
// the summary already stored for it (whose observations are gone from the
// raw table).  A stored value that is no summary leaves `fresh` as it is.
// A sum that overflows (or takes in a stored sum that did) is infinite and
// is stored as null; `period_end` becomes the later of the two ends.
AggregateRow merge_stored_summary(const AggregateRow& fresh, const json::Value& stored, Instant& period_end);

// A figure of a stored summary (sum, min or max), read as the read side
// reads a stored text (store::float8_of_text): a number in any spelling, or
// a string holding one; anything else is no sample (absent).
std::optional<double> summary_figure(const json::Value& v);
// A count of a stored summary (count, unique_label_combinations): a whole
// number from 0 to 2^63 - 1 in any JSON spelling (2, 2.0, 2e0), or a string
// holding one; absent for anything else.
std::optional<std::int64_t> summary_count(const json::Value& v);

// The figures of the lower summaries of a higher-tier roll-up, folded metric
// by metric.  A summary is a sample of its metric only when its metric_name
// is a string and its count a count (above); its sum, min and max count
// where they are figures, a sum that is null or absent (a lower sum that
// overflowed) makes the metric's sum overflow, and a unique_label_combinations
// that is no count adds nothing.  A metric whose counts add up beyond 64 bits
// is left out.  Computed alike for both backends from the members' JSON
// values, so that no stored value can fail the roll-up.
class LowerSummaryFold {
public:
    void add(const json::Value& metric_name, const json::Value& sum, const json::Value& min, const json::Value& max,
             const json::Value& count, const json::Value& unique_labels);
    // One row per metric, in byte order of the names.
    std::vector<AggregateRow> rows() const;

private:
    struct Metric {
        std::optional<double> sum_small, sum_big;
        bool sum_overflowed = false;
        std::optional<double> min, max;
        std::int64_t count = 0, unique_labels = 0;
        bool too_large = false;
    };
    std::map<std::string, Metric> metrics_;
};

// Sums are aggregated in two parts (store/float_sum.hpp), so that they do
// not overflow on the way; a sum that overflows is stored as null.
using store::join_split_sum;
using store::split_sum_sql;

// Attempts at a summary write that loses its version race before the
// metric's rows are left for a later run.
inline constexpr int kSummaryWriteAttempts = 4;

// What became of the write of one summary: written, lost to concurrent
// writers on every attempt, not written because every id it may take holds
// another node, not written because its keys do not fit an index entry of
// PostgreSQL (a metric recorded before names were limited), or not written
// because the stored summary's version is at the largest a node can hold
// (graph::kMaxNodeVersion; a node the graph's writes put there).  Unless
// written, the metric is left out of its run and the others go on.
enum class SummaryWrite { Written, Lost, NoFreeId, TooLong, VersionAtBound };
// Says that a metric was left out of a run for a reason that a retry does
// not mend (NoFreeId, TooLong, VersionAtBound); nothing for the others.
void warn_left_out(const ConsolidationRequest& req, std::string_view metric_name, SummaryWrite why);

// The eleven-member summary attributes object as compact text.
std::string summary_attributes_text(const AggregateRow& row, std::string_view tenant_id, const Instant& period_start,
                                    const Instant& period_end, ConsolidationLevel level);

struct RollupCounts {
    std::uint64_t metrics_consolidated = 0;
    std::uint64_t summaries_written = 0;
    std::uint64_t edges_created = 0;
    std::uint64_t raw_metrics_deleted = 0;
};

// ---------------------------------------------------------------- PostgreSQL arms

void pg_record_metric(const store::PgStore& store, const MetricObservation& obs);
std::uint64_t pg_record_metrics_batch(const store::PgStore& store, const std::vector<MetricObservation>& obs);
MetricListPage pg_list_metrics(const store::PgStore& store, const MetricFilter& filter,
                               const std::optional<MetricCursor>& cursor, std::int64_t limit);
ConsolidationOutcome pg_consolidate_period(const store::PgStore& store, const ConsolidationRequest& req);
RollupCounts pg_rollup_period(const store::PgClient& client, const ConsolidationRequest& req);

// ---------------------------------------------------------------- SQLite arms

void sqlite_record_metric(const store::SqliteStore& store, const MetricObservation& obs);
std::uint64_t sqlite_record_metrics_batch(const store::SqliteStore& store, const std::vector<MetricObservation>& obs);
MetricListPage sqlite_list_metrics(const store::SqliteStore& store, const MetricFilter& filter,
                                   const std::optional<MetricCursor>& cursor, std::int64_t limit);
ConsolidationOutcome sqlite_consolidate_period(const store::SqliteStore& store, const ConsolidationRequest& req);
RollupCounts sqlite_rollup_period(const store::SqliteGuard& guard, const ConsolidationRequest& req,
                                  const std::string& start_text, const std::string& end_text);

// ---------------------------------------------------------------- dispatchers

void record_metric(const store::StoreBackend& backend, const MetricObservation& obs);
std::uint64_t record_metrics_batch(const store::StoreBackend& backend, const std::vector<MetricObservation>& obs);
MetricListPage list_metrics(const store::StoreBackend& backend, const MetricFilter& filter,
                            const std::optional<MetricCursor>& cursor, std::int64_t limit);
ConsolidationOutcome consolidate_period(const store::StoreBackend& backend, const ConsolidationRequest& req);

}  // namespace orvan::telemetry

