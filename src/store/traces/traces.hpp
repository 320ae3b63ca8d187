// The trace store: the row records of `trace_events` and `trace_llm_calls`,
// their decoders, the batch writes, the feature update, the event page read
// and the per-agent deletion, each with a PostgreSQL arm, an SQLite arm and a
// dispatcher on the engine's StoreBackend.
//
// Errors: the PostgreSQL arms and every dispatcher throw orvan::StoreError
// (kind Backend, display "backend: <step>: <driver text>"); the *_blocking
// SQLite bodies and sqlite_row_to_trace_event_row throw store::SqliteError,
// which the SQLite arms wrap into their StoreError texts. The model-call
// decoder of the read side throws ReadError (kind Backend).
//
// Threading: every operation runs on the calling thread (the method shell
// has released the interpreter lock). SQLite operations hold the store's
// connection lock for their whole unit of work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "ingest/wire.hpp"  // ReasoningEventType
#include "signing/algorithms.hpp"  // TraceLevel
#include "store/backend.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

namespace orvan::traces {

using ingest::ReasoningEventType;
using orvan::TraceLevel;

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// Outcome of one model call; column and JSON texts "ok", "timeout",
// "rate_limited", "model_not_available", "instructor_retry", "other_error".
enum class LlmCallStatus : std::uint8_t {
    Ok,
    Timeout,
    RateLimited,
    ModelNotAvailable,
    InstructorRetry,
    OtherError,
};

std::string_view llm_call_status_name(LlmCallStatus s) noexcept;
// Exact, case-sensitive; nullopt for any other text.
std::optional<LlmCallStatus> parse_llm_call_status(std::string_view text) noexcept;

// Strict reading of a stored event type: exactly one of the twelve column
// texts ("UNKNOWN" gives Unknown); anything else gives nullopt. (The lenient
// wire reading lives in ingest/wire.hpp: event_type_from_name.)
std::optional<ReasoningEventType> parse_event_type(std::string_view text) noexcept;
// "THOUGHT_START" ... "UNKNOWN".
std::string_view event_type_text(ReasoningEventType t) noexcept;

// "generic", "detailed", "full_traces".
std::string_view trace_level_text(TraceLevel t) noexcept;
std::optional<TraceLevel> parse_trace_level(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Row records
// ---------------------------------------------------------------------------

// One row of `trace_events` as written (the columns less event_id, the three
// audit columns, which the insert derives from the payload of ACTION_RESULT
// rows, and the three pipeline columns).
struct TraceEventRow {
    std::string trace_id;
    std::string thought_id;
    std::optional<std::string> task_id;
    std::optional<std::string> step_point;
    ReasoningEventType event_type = ReasoningEventType::Unknown;
    std::uint32_t attempt_index = 0;
    Instant ts;
    std::optional<std::string> agent_name;
    std::string agent_id_hash;
    std::optional<std::string> cognitive_state;
    TraceLevel trace_level = TraceLevel::Generic;
    json::Value payload = json::Value::object();  // always an object
    // The two cost counts are carried as read from the component data
    // (64-bit); the columns are 32-bit, so a count outside the signed 32-bit
    // range is stored as NULL by both writers (the exact number stays in the
    // payload). Rows read back always hold values within that range.
    std::optional<std::int64_t> cost_llm_calls;
    std::optional<std::int64_t> cost_tokens;
    std::optional<double> cost_usd;
    std::string signature;
    std::string signing_key_id;
    bool signature_verified = false;
    std::string schema_version;
    bool pii_scrubbed = false;
    std::optional<std::string> original_content_hash;
    std::optional<std::string> scrub_signature;
    std::optional<std::string> scrub_key_id;
    std::optional<Instant> scrub_timestamp;
    std::optional<std::string> agent_role;
    std::optional<std::string> agent_template;
    std::optional<std::string> deployment_domain;
    std::optional<std::string> deployment_type;
    std::optional<std::string> deployment_region;
    std::optional<std::string> deployment_trust_mode;

    bool operator==(const TraceEventRow&) const = default;
};

// One row of `trace_llm_calls` as written (the columns less call_id).
struct TraceLlmCallRow {
    std::string trace_id;
    std::string thought_id;
    std::optional<std::string> task_id;
    std::optional<std::int64_t> parent_event_id;
    ReasoningEventType parent_event_type = ReasoningEventType::Unknown;
    std::uint32_t parent_attempt_index = 0;
    std::uint32_t attempt_index = 0;
    Instant ts;
    double duration_ms = 0.0;
    std::string handler_name;
    std::string service_name;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    std::optional<std::string> response_model;
    std::optional<std::int32_t> prompt_tokens;
    std::optional<std::int32_t> completion_tokens;
    std::optional<std::int32_t> prompt_bytes;
    std::optional<std::int32_t> completion_bytes;
    std::optional<double> cost_usd;
    LlmCallStatus status = LlmCallStatus::Ok;
    std::optional<std::string> error_class;
    std::optional<std::int32_t> attempt_count;
    std::optional<std::int32_t> retry_count;
    std::optional<std::string> prompt_hash;
    std::optional<std::string> prompt;
    std::optional<std::string> response_text;
    // The LLM_CALL event row the call came from, by its key in trace_events
    // together with trace_id, thought_id and attempt_index above (an
    // LLM_CALL's summary carries the event's own attempt index): its agent
    // and its time. The writes store a call once per event, and only while
    // that event is stored. Set by row building; rows read back leave them
    // empty.
    std::string agent_id_hash;
    Instant event_ts;

    bool operator==(const TraceLlmCallRow&) const = default;
};

// A stored event row with its database-assigned id.
using StoredTraceEvent = std::pair<std::int64_t, TraceEventRow>;

// ---------------------------------------------------------------------------
// Key order
// ---------------------------------------------------------------------------

// Inserts that may wait for each other's rows (event inserts on their
// conflict key, model-call inserts on theirs) write them in one order of the
// event key, so that two of them never wait for each other in a circle:
// agent_id_hash, trace_id and thought_id by their bytes, then ts as
// PostgreSQL stores it (whole microseconds), then the event type's text by
// its bytes, then attempt_index.

// An instant as the microseconds since the epoch that a PostgreSQL
// timestamptz holds of it (the binder sends it cut to whole microseconds).
std::int64_t stored_micros(const Instant& t) noexcept;
// Event rows in key order (rows equal in the key are equivalent).
bool event_key_less(const TraceEventRow& a, const TraceEventRow& b) noexcept;
// Model-call rows in the key order of their LLM_CALL events.
bool llm_call_key_less(const TraceLlmCallRow& a, const TraceLlmCallRow& b) noexcept;

// ---------------------------------------------------------------------------
// JSON writers (read side)
// ---------------------------------------------------------------------------

// Writes `"name":"<event type text>"` into the object being written.
void write_event_type_str(json::Writer& w, std::string_view name, ReasoningEventType t);
// Writes `"name":[{...},...]`, one 26-member object per row, in list order.
void write_llm_call_row_json(json::Writer& w, std::string_view name, const std::vector<TraceLlmCallRow>& rows);
// The 26-member object of one row.
void write_llm_call_row_object(json::Writer& w, const TraceLlmCallRow& row);

// ---------------------------------------------------------------------------
// Row decoding
// ---------------------------------------------------------------------------

// A PostgreSQL row of trace_events (columns read by name). StoreError.
StoredTraceEvent pg_row_to_trace_event_row(const store::PgRow& row);
// An SQLite row of the page query. store::SqliteError.
StoredTraceEvent sqlite_row_to_trace_event_row(const store::SqliteRow& row);
// A PostgreSQL row of trace_llm_calls. ReadError (backend).
TraceLlmCallRow pg_row_to_llm_call_row(const store::PgRow& row);

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

struct EventInsertCounts {
    std::uint64_t inserted = 0;
    std::uint64_t conflicted = 0;  // rows given minus inserted
    bool operator==(const EventInsertCounts&) const = default;
};

// The three audit columns an ACTION_RESULT row derives from its payload.
struct AuditColumns {
    std::optional<std::int64_t> audit_sequence_number;
    std::optional<std::string> audit_entry_hash;
    std::optional<std::string> audit_signature;
};
AuditColumns derive_audit_columns(const TraceEventRow& row);

// Inserts the batch's event rows in one transaction; rows equal to a stored
// row (or an earlier row of the list) in (agent_id_hash, trace_id,
// thought_id, event_type, attempt_index, ts) are skipped and counted as
// conflicted. An empty list returns {0, 0} without touching the pool.
EventInsertCounts pg_insert_trace_events(const store::PgStore& store, const std::vector<TraceEventRow>& rows);
// Inserts model-call rows in one transaction, each only while its LLM_CALL
// event row is stored (the agents' locks keep a concurrent deletion out
// until the commit), and once per event: a row whose event already has its
// call stored (or an earlier row of the list) is skipped, so a batch sent
// again stores no model call twice. Rows are written in the key order of
// their events, each event looked up by its whole identity in the events'
// unique index, so the cost stays linear in the rows whatever the
// statistics say and whatever else the trace holds at that time.
// Returns rows stored. (Ingest writes its calls in the transaction of their events
// instead: FeatureRowsPart::calls.)
std::uint64_t pg_insert_llm_calls(const store::PgStore& store, const std::vector<TraceLlmCallRow>& rows);

// SQLite bodies: hold the connection lock, BEGIN IMMEDIATE, one prepared
// single-row INSERT per row, COMMIT. Return rows stored; throw SqliteError.
std::uint64_t sqlite_insert_trace_events_blocking(const store::SqliteStore& store,
                                                  const std::vector<TraceEventRow>& rows);
std::uint64_t sqlite_insert_llm_calls_blocking(const store::SqliteStore& store,
                                               const std::vector<TraceLlmCallRow>& rows);
// One trace's share of an event insert that carries the extracted features:
// the next `rows` rows of the list belong to the trace (trace_id, thought_id,
// agent_id_hash) and are stored with `features` (compact JSON text, or NULL).
struct TraceFeatureRows {
    std::string trace_id;
    std::string thought_id;
    std::string agent_id_hash;
    std::size_t rows = 0;
    std::optional<std::string> features;
};

struct FeatureRowsInsert {
    EventInsertCounts counts;
    // Model calls stored (see FeatureRowsPart::calls).
    std::uint64_t calls_inserted = 0;
    // Indexes of the traces whose (trace_id, thought_id, agent_id_hash) had
    // rows stored before their own rows went in (by an earlier batch, or by
    // an earlier trace of the list); their features are to be set on those
    // rows too, with the feature update.
    std::vector<std::size_t> stored_before;
};

// The event insert of SQLite with each row's extracted features bound in the
// same statement, so a batch writes its features without a second pass.
// Rows, counts, transaction and failure texts as sqlite_insert_trace_events;
// `traces` must cover the rows in order.
FeatureRowsInsert sqlite_insert_trace_events_with_features(const store::SqliteStore& store,
                                                           const std::vector<TraceEventRow>& rows,
                                                           const std::vector<TraceFeatureRows>& traces);

// A run of whole traces for an event insert taken in parts: its rows (the
// insert may move them away), each trace's share of them with its features,
// and the model calls of its LLM_CALL rows (read until the insert returns).
// The calls are written in the insert's transaction, once per event (of
// several calls of one event, the first given), each only beside the stored
// LLM_CALL row of its event key and only when that row holds the bytes
// (payload and task) of the row the call came with: the row this insert
// stored, or one stored before by a delivery with the same data, whose call
// the store may have lost (a batch sent again then restores it). A row that
// another delivery stored with other data has that delivery's call, never
// this one. Calls are given in the order of their LLM_CALL rows within each
// event key (the k-th call of a key came with the k-th such row).
struct FeatureRowsPart {
    std::vector<TraceEventRow>* rows = nullptr;
    const std::vector<TraceFeatureRows>* traces = nullptr;
    const std::vector<TraceLlmCallRow>* calls = nullptr;
};
// Hands out the parts of one insert in order; an empty result after the
// last. It may wait for a part to be ready; what it throws ends the insert.
using FeatureRowsSource = std::function<std::optional<FeatureRowsPart>()>;

// The same insert with the rows taken part by part from `next`, all in the
// one transaction, so that the rows of later parts can still be in the
// making while earlier ones are written. Rows, counts, texts and
// `stored_before` (indexes over all parts' traces) are those of one call
// with the parts joined; an exception from `next` rolls the transaction
// back and passes through.
FeatureRowsInsert sqlite_insert_trace_events_with_features(const store::SqliteStore& store,
                                                           const FeatureRowsSource& next);

// The same on PostgreSQL: multi-row INSERTs with the features bound as the
// 34th column, in one transaction. After the commit, `stored_before`
// lists the traces whose features are still to be set on rows this insert
// did not write (rows of earlier batches or calls, rows that conflicted, an
// earlier occurrence of the same trace in the list: only its last occurrence
// is listed).
FeatureRowsInsert pg_insert_trace_events_with_features(const store::PgStore& store,
                                                       const std::vector<TraceEventRow>& rows,
                                                       const std::vector<TraceFeatureRows>& traces);
// The same with the rows taken part by part from `next`, as on SQLite: the
// first statements go to the server while later parts are still being made.
// A pooled connection is taken once the first rows are there. Rows are
// written in the order they come in, and two inserts that share rows wait
// for each other's rows in that order: ingest hands them over in key order
// (see event_key_less), so overlapping batches never deadlock.
FeatureRowsInsert pg_insert_trace_events_with_features(const store::PgStore& store,
                                                       const FeatureRowsSource& next);

// SQLite arms: the bodies above with their failures wrapped as StoreError
// "insert trace_events: {}" / "insert trace_llm_calls: {}".
EventInsertCounts sqlite_insert_trace_events(const store::SqliteStore& store, const std::vector<TraceEventRow>& rows);
std::uint64_t sqlite_insert_llm_calls(const store::SqliteStore& store, const std::vector<TraceLlmCallRow>& rows);

// Dispatchers (StoreError).
EventInsertCounts insert_trace_events(const store::StoreBackend& backend, const std::vector<TraceEventRow>& rows);
std::uint64_t insert_model_calls(const store::StoreBackend& backend, const std::vector<TraceLlmCallRow>& rows);

// One trace's extracted features, keyed by the trace, thought and agent whose
// rows receive them.
struct FeatureUpdate {
    std::string trace_id;
    std::string thought_id;
    std::string agent_id_hash;
    json::Value features;  // the extracted_features JSON value
};

// Sets extracted_features on every row of the entry's (trace_id, thought_id,
// agent_id_hash), for all entries in one statement; an agent's features never
// land on another agent's rows. Returns the number of rows updated. Throws
// StoreError: "pool get: {}" or "update_features_batch: {}". An empty list
// does nothing.
std::uint64_t pg_update_features_batch(const store::PgStore& store, const std::vector<FeatureUpdate>& entries);
// The same on SQLite (one transaction, one prepared UPDATE per entry);
// StoreError "update_features_batch: {}".
std::uint64_t sqlite_update_features_batch(const store::SqliteStore& store, const std::vector<FeatureUpdate>& entries);
std::uint64_t update_features_batch(const store::StoreBackend& backend, const std::vector<FeatureUpdate>& entries);

// ---------------------------------------------------------------------------
// Event paging
// ---------------------------------------------------------------------------

// Up to `limit` rows with event_id > after_event_id in ascending event_id
// order, optionally of one agent only. `limit` goes to LIMIT unchanged.
std::vector<StoredTraceEvent> pg_fetch_trace_events_page(const store::PgStore& store, std::int64_t after_event_id,
                                                         std::int64_t limit,
                                                         const std::optional<std::string>& agent_id_hash);
std::vector<StoredTraceEvent> sqlite_fetch_trace_events_page(const store::SqliteStore& store,
                                                             std::int64_t after_event_id, std::int64_t limit,
                                                             const std::optional<std::string>& agent_id_hash);
std::vector<StoredTraceEvent> fetch_trace_events_page(const store::StoreBackend& backend, std::int64_t after_event_id,
                                                      std::int64_t limit,
                                                      const std::optional<std::string>& agent_id_hash);

// ---------------------------------------------------------------------------
// Per-agent deletion
// ---------------------------------------------------------------------------

struct DsarDeletionReport {
    std::uint64_t trace_events_deleted = 0;
    std::uint64_t trace_llm_calls_deleted = 0;
    std::uint64_t federation_keys_deleted = 0;
    std::uint64_t federation_attestations_deleted = 0;
    std::uint64_t federation_revocations_deleted = 0;
    Instant deleted_at;
};

DsarDeletionReport pg_delete_traces_for_agent(const store::PgStore& store, const std::string& agent_id_hash,
                                              const std::string& signature_key_id, bool include_federation_key);
DsarDeletionReport sqlite_delete_traces_for_agent(const store::SqliteStore& store, const std::string& agent_id_hash,
                                                  const std::string& signature_key_id, bool include_federation_key);
DsarDeletionReport delete_traces_for_agent(const store::StoreBackend& backend, const std::string& agent_id_hash,
                                           const std::string& signature_key_id, bool include_federation_key);

}  // namespace orvan::traces

namespace orvan::json {

// JSON reading of a model-call status: exactly one of the six texts; any
// other string fails with the reader's unknown-variant error.
template <>
struct EnumTraits<traces::LlmCallStatus> {
    static constexpr EnumItem<traces::LlmCallStatus> items[] = {
        {"ok", traces::LlmCallStatus::Ok},
        {"timeout", traces::LlmCallStatus::Timeout},
        {"rate_limited", traces::LlmCallStatus::RateLimited},
        {"model_not_available", traces::LlmCallStatus::ModelNotAvailable},
        {"instructor_retry", traces::LlmCallStatus::InstructorRetry},
        {"other_error", traces::LlmCallStatus::OtherError},
    };
};

}  // namespace orvan::json
