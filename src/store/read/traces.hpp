// Read side over the trace events: counts and the audit-chain aggregate under
// a TraceFilter, the per-trace summary (one aggregate row per trace_id), its
// paged listing, and the full detail of one trace.
//
// PostgreSQL arms do the work; SQLite arms throw ReadError NotImplemented
// with their fixed texts and touch nothing. Every arm throws ReadError (the
// method trampoline maps it) or, for results written as JSON,
// ResultEncodeError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/foundation.hpp"
#include "store/traces/traces.hpp"

namespace orvan::read {

// ---------------------------------------------------------------------------
// Counts and the audit-chain aggregate
// ---------------------------------------------------------------------------

struct AuditChainAggregate {
    std::int64_t audit_total = 0;
    std::int64_t audit_signed = 0;
    std::int64_t audit_hashed = 0;
    std::int64_t gap_count = 0;
    bool operator==(const AuditChainAggregate&) const = default;
    void write_json(json::Writer& w) const;
};

std::int64_t pg_count_traces(const store::PgStore& store, const TraceFilter& filter);
std::int64_t pg_count_overrides(const store::PgStore& store, const TraceFilter& filter);
std::int64_t pg_count_identity_changes(const store::PgStore& store, const TraceFilter& filter);
AuditChainAggregate pg_aggregate_audit_chain_record(const store::PgStore& store, const TraceFilter& filter);
// The aggregate's JSON text ("AuditChainAggregate encode: {}" on failure).
std::string pg_aggregate_audit_chain(const store::PgStore& store, const TraceFilter& filter);

[[noreturn]] void sqlite_count_traces(const store::SqliteStore&, const TraceFilter&);
[[noreturn]] void sqlite_count_overrides(const store::SqliteStore&, const TraceFilter&);
[[noreturn]] void sqlite_count_identity_changes(const store::SqliteStore&, const TraceFilter&);
[[noreturn]] void sqlite_aggregate_audit_chain(const store::SqliteStore&, const TraceFilter&);

// Dispatchers on the engine's backend.
std::int64_t count_traces(const store::StoreBackend& backend, const TraceFilter& filter);
std::int64_t count_overrides(const store::StoreBackend& backend, const TraceFilter& filter);
std::int64_t count_identity_changes(const store::StoreBackend& backend, const TraceFilter& filter);
std::string aggregate_audit_chain(const store::StoreBackend& backend, const TraceFilter& filter);

// ---------------------------------------------------------------------------
// Trace summaries
// ---------------------------------------------------------------------------

// The aggregate select items of the 34 summary members joined by ", " (the
// four payload means as split sums and counts, joined when the row is read),
// over TRACE_SUMMARY_SOURCE. Every statement that selects them can decode its
// rows with pg_row_to_trace_summary.
extern const std::string_view TRACE_SUMMARY_COLUMNS;
// What the summary columns select from: rozerivir.trace_events beside the
// payload members they read, each converted once per event.
extern const std::string_view TRACE_SUMMARY_SOURCE;

struct TraceSummary {
    std::string trace_id;
    std::string thought_id;
    std::optional<std::string> task_id;
    std::string agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> agent_role;
    std::optional<std::string> deployment_domain;
    std::optional<std::string> deployment_type;
    Instant started_at;
    Instant completed_at;
    TraceLevel trace_level = TraceLevel::Generic;
    std::string schema_version;
    bool signature_verified = false;
    std::optional<std::string> cognitive_state;
    std::optional<std::string> thought_type;
    std::optional<std::int32_t> thought_depth;
    std::optional<double> csdma_plausibility_score;
    std::optional<double> dsdma_domain_alignment;
    std::optional<std::string> dsdma_domain;
    std::optional<double> idma_k_eff;
    std::optional<double> idma_correlation_risk;
    std::optional<bool> idma_fragility_flag;
    std::optional<std::string> idma_phase;
    std::optional<bool> conscience_passed;
    std::optional<bool> action_was_overridden;
    std::optional<bool> entropy_passed;
    std::optional<bool> coherence_passed;
    std::optional<bool> optimization_veto_passed;
    std::optional<bool> epistemic_humility_passed;
    std::optional<std::string> selected_action;
    std::optional<bool> action_success;
    std::optional<std::int32_t> llm_calls;
    std::optional<std::int32_t> tokens_total;
    std::optional<double> cost_usd;
};

// One row carrying the TRACE_SUMMARY_COLUMNS names. ReadError Backend:
// "decode column {}: {}" or "trace_level decode: {}".
TraceSummary pg_row_to_trace_summary(const store::PgRow& row);
// Writes the 34-member object at the writer's position.
void serialize_trace_summary(json::Writer& w, const TraceSummary& s);

struct TraceCursor {
    std::string version;
    Instant last_started_at;
    std::string last_trace_id;

    bool operator==(const TraceCursor&) const = default;
    static constexpr std::string_view json_expecting = "struct TraceCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &TraceCursor::version),
            req("last_started_at", &TraceCursor::last_started_at, InstantReader{}),
            req("last_trace_id", &TraceCursor::last_trace_id),
        };
    }
    void write_json(json::Writer& w) const;
};

// One whole JSON text. json::DecodeError.
TraceCursor parse_trace_cursor(std::string_view text);

struct TraceListPage {
    std::vector<TraceSummary> items;
    std::optional<TraceCursor> next_cursor;
    void write_json(json::Writer& w) const;
};

TraceListPage pg_list_trace_summaries_page(const store::PgStore& store, const TraceFilter& filter,
                                           const std::optional<TraceCursor>& cursor, std::int64_t limit);
// The page's JSON text ("TraceListPage encode: {}" on failure).
std::string pg_list_trace_summaries(const store::PgStore& store, const TraceFilter& filter,
                                    const std::optional<TraceCursor>& cursor, std::int64_t limit);
std::optional<TraceSummary> pg_get_trace_summary(const store::PgStore& store, const std::string& trace_id);
// The summary's JSON text, nothing for an unknown trace.
std::optional<std::string> get_trace_summary_pg_arm(const store::PgStore& store, const std::string& trace_id);

[[noreturn]] void sqlite_list_trace_summaries(const store::SqliteStore&, const TraceFilter&,
                                              const std::optional<TraceCursor>&, std::int64_t);
[[noreturn]] void sqlite_get_trace_summary(const store::SqliteStore&, const std::string&);

std::string list_trace_summaries(const store::StoreBackend& backend, const TraceFilter& filter,
                                 const std::optional<TraceCursor>& cursor, std::int64_t limit);
std::optional<std::string> get_trace_summary(const store::StoreBackend& backend, const std::string& trace_id);

// ---------------------------------------------------------------------------
// Trace detail
// ---------------------------------------------------------------------------

struct TraceDetailComponent {
    std::optional<std::string> step_point;
    traces::ReasoningEventType event_type = traces::ReasoningEventType::Unknown;
    std::uint32_t attempt_index = 0;
    Instant ts;
    json::Value payload = json::Value::object();
};

struct TraceDetailEnvelope {
    std::string signature;
    std::string signature_key_id;  // from the signing_key_id column
    std::optional<std::string> original_content_hash;
    std::optional<std::string> scrub_signature;
    std::optional<std::string> scrub_key_id;
    std::optional<Instant> scrub_timestamp;
    bool pii_scrubbed = false;
};

struct TraceDetail {
    TraceSummary summary;
    std::vector<TraceDetailComponent> components;
    std::vector<traces::TraceLlmCallRow> llm_calls;
    TraceDetailEnvelope envelope;
    void write_json(json::Writer& w) const;
};

std::optional<TraceDetail> pg_get_trace_detail_record(const store::PgStore& store, const std::string& trace_id);
// The detail's JSON text ("TraceDetail encode: {}" on failure), nothing when
// the trace is not stored.
std::optional<std::string> pg_get_trace_detail(const store::PgStore& store, const std::string& trace_id);
[[noreturn]] void sqlite_get_trace_detail(const store::SqliteStore&, const std::string&);
std::optional<std::string> get_trace_detail(const store::StoreBackend& backend, const std::string& trace_id);

}  // namespace orvan::read
