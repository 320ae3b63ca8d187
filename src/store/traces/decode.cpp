// Decoders of stored trace rows back into their records.
#include <string>

#include "store/pg_decode.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

using store::PgColumn;
using store::PgRow;
using store::SqliteError;
using store::SqliteRow;
using store::SqliteType;

namespace {

// Decodes the named column and reports any failure as a StoreError. Trace event rows use this
// helper; LLM call rows use pg_read_col, which reports a ReadError instead.
template <class T>
T pg_col(const PgRow& row, const char* name) {
    return store::decode_pg_column<T, StoreError>(row, PgColumn(name));
}

template <class T>
T pg_read_col(const PgRow& row, const char* name) {
    return store::decode_pg_column<T, ReadError>(row, PgColumn(name));
}

// Any payload that is not a JSON object (null, an array, a number, a string) becomes an empty
// object, so the decoded record's payload is always an object.
json::Value object_or_empty(json::Value v) {
    return v.is_object() ? std::move(v) : json::Value::object();
}

}  // namespace

// ------------------------------------------------------------- PostgreSQL

StoredTraceEvent pg_row_to_trace_event_row(const PgRow& row) {
    // The enumerated and range-checked columns are decoded first, each in its own block, so a bad
    // value fails before the plain copies below run.
    TraceEventRow r;
    {
        const std::string text = pg_col<std::string>(row, "event_type");
        const auto t = parse_event_type(text);
        // Text the parser does not know came from the database, not from a caller. It is therefore
        // the family's backend error, not an invalid argument.
        if (!t) throw StoreError::backend("unknown event_type in trace_events row: " + text);
        r.event_type = *t;
    }
    {
        const std::string text = pg_col<std::string>(row, "trace_level");
        const auto l = parse_trace_level(text);
        if (!l) throw StoreError::backend("unknown trace_level: " + text);
        r.trace_level = *l;
    }
    {
        std::int32_t v = 0;
        // Unlike pg_col, this column is read with pg_read_column, and its PgDecodeError is caught
        // here and rethrown as StoreError::backend carrying the decoder's own message.
        try {
            v = store::pg_read_column<std::int32_t>(row, PgColumn("attempt_index"));
        } catch (const store::PgDecodeError& e) {
            throw StoreError::backend(e.what());
        }
        // Any non-negative int32 fits a uint32, so only the sign needs checking. Without this
        // check, -1 would cast to 4294967295.
        if (v < 0)
            throw StoreError::backend("attempt_index " + std::to_string(v) +
                                      " negative \u2014 schema CHECK should have rejected");
        r.attempt_index = static_cast<std::uint32_t>(v);
    }
    // The column is decoded as JSON and then passed through object_or_empty.
    r.payload = object_or_empty(store::decode_pg_column_json(row, "payload"));
    // The row's id is not a field of TraceEventRow. It travels beside the record in the returned
    // StoredTraceEvent.
    const std::int64_t event_id = pg_col<std::int64_t>(row, "event_id");

    r.trace_id = pg_col<std::string>(row, "trace_id");
    r.thought_id = pg_col<std::string>(row, "thought_id");
    r.task_id = pg_col<std::optional<std::string>>(row, "task_id");
    r.step_point = pg_col<std::optional<std::string>>(row, "step_point");
    r.ts = pg_col<Instant>(row, "ts");
    r.agent_name = pg_col<std::optional<std::string>>(row, "agent_name");
    r.agent_id_hash = pg_col<std::string>(row, "agent_id_hash");
    r.cognitive_state = pg_col<std::optional<std::string>>(row, "cognitive_state");
    // The fields are assigned only when the column is not NULL. A NULL leaves the record's default
    // value in place, whereas cost_usd below keeps NULL as an empty optional.
    if (auto v = pg_col<std::optional<std::int32_t>>(row, "cost_llm_calls")) r.cost_llm_calls = *v;
    if (auto v = pg_col<std::optional<std::int32_t>>(row, "cost_tokens")) r.cost_tokens = *v;
    r.cost_usd = pg_col<std::optional<double>>(row, "cost_usd");
    r.signature = pg_col<std::string>(row, "signature");
    r.signing_key_id = pg_col<std::string>(row, "signing_key_id");
    r.signature_verified = pg_col<bool>(row, "signature_verified");
    r.schema_version = pg_col<std::string>(row, "schema_version");
    r.pii_scrubbed = pg_col<bool>(row, "pii_scrubbed");
    r.original_content_hash = pg_col<std::optional<std::string>>(row, "original_content_hash");
    r.scrub_signature = pg_col<std::optional<std::string>>(row, "scrub_signature");
    r.scrub_key_id = pg_col<std::optional<std::string>>(row, "scrub_key_id");
    r.scrub_timestamp = pg_col<std::optional<Instant>>(row, "scrub_timestamp");
    r.agent_role = pg_col<std::optional<std::string>>(row, "agent_role");
    r.agent_template = pg_col<std::optional<std::string>>(row, "agent_template");
    r.deployment_domain = pg_col<std::optional<std::string>>(row, "deployment_domain");
    r.deployment_type = pg_col<std::optional<std::string>>(row, "deployment_type");
    r.deployment_region = pg_col<std::optional<std::string>>(row, "deployment_region");
    r.deployment_trust_mode = pg_col<std::optional<std::string>>(row, "deployment_trust_mode");
    // Returns event_id and the record as one pair, moving the record rather than copying it.
    return {event_id, std::move(r)};
}

// Every column here goes through pg_read_col, so any failure in this decoder surfaces as a
// ReadError. Its range and enumeration checks mirror those for trace events.
TraceLlmCallRow pg_row_to_llm_call_row(const PgRow& row) {
    TraceLlmCallRow r;
    {
        const std::string text = pg_read_col<std::string>(row, "parent_event_type");
        const auto t = parse_event_type(text);
        if (!t) throw ReadError::backend("unknown parent_event_type in trace_llm_calls: " + text);
        r.parent_event_type = *t;
    }
    {
        const std::string text = pg_read_col<std::string>(row, "status");
        const auto s = parse_llm_call_status(text);
        if (!s) throw ReadError::backend("unknown llm_call status: " + text);
        r.status = *s;
    }
    {
        // Same sign check as attempt_index: a negative int32 would wrap to a large uint32 if it
        // were cast unchecked.
        const std::int32_t v = pg_read_col<std::int32_t>(row, "parent_attempt_index");
        if (v < 0) throw ReadError::backend("parent_attempt_index " + std::to_string(v) + " negative");
        r.parent_attempt_index = static_cast<std::uint32_t>(v);
    }
    {
        const std::int32_t v = pg_read_col<std::int32_t>(row, "attempt_index");
        if (v < 0) throw ReadError::backend("attempt_index " + std::to_string(v) + " negative");
        r.attempt_index = static_cast<std::uint32_t>(v);
    }
    r.trace_id = pg_read_col<std::string>(row, "trace_id");
    r.thought_id = pg_read_col<std::string>(row, "thought_id");
    r.task_id = pg_read_col<std::optional<std::string>>(row, "task_id");
    // parent_event_id stays optional: a call row may have no parent event id.
    r.parent_event_id = pg_read_col<std::optional<std::int64_t>>(row, "parent_event_id");
    r.ts = pg_read_col<Instant>(row, "ts");
    r.duration_ms = pg_read_col<double>(row, "duration_ms");
    r.handler_name = pg_read_col<std::string>(row, "handler_name");
    r.service_name = pg_read_col<std::string>(row, "service_name");
    r.model = pg_read_col<std::optional<std::string>>(row, "model");
    r.base_url = pg_read_col<std::optional<std::string>>(row, "base_url");
    r.response_model = pg_read_col<std::optional<std::string>>(row, "response_model");
    r.prompt_tokens = pg_read_col<std::optional<std::int32_t>>(row, "prompt_tokens");
    r.completion_tokens = pg_read_col<std::optional<std::int32_t>>(row, "completion_tokens");
    r.prompt_bytes = pg_read_col<std::optional<std::int32_t>>(row, "prompt_bytes");
    r.completion_bytes = pg_read_col<std::optional<std::int32_t>>(row, "completion_bytes");
    r.cost_usd = pg_read_col<std::optional<double>>(row, "cost_usd");
    r.error_class = pg_read_col<std::optional<std::string>>(row, "error_class");
    r.attempt_count = pg_read_col<std::optional<std::int32_t>>(row, "attempt_count");
    r.retry_count = pg_read_col<std::optional<std::int32_t>>(row, "retry_count");
    r.prompt_hash = pg_read_col<std::optional<std::string>>(row, "prompt_hash");
    r.prompt = pg_read_col<std::optional<std::string>>(row, "prompt");
    r.response_text = pg_read_col<std::optional<std::string>>(row, "response_text");
    return r;
}

// ----------------------------------------------------------------- SQLite

// Positions of the checked columns in the page query's select list.
namespace {
// These are used only as the column index in SqliteError::conversion reports. They must match the
// order of the page query's select list, or errors will point at the wrong column.
constexpr int kPosEventType = 5;
constexpr int kPosAttemptIndex = 6;
constexpr int kPosTraceLevel = 11;
constexpr int kPosPayload = 12;
}  // namespace

StoredTraceEvent sqlite_row_to_trace_event_row(const SqliteRow& row) {
    TraceEventRow r;
    // The row's id is read first and paired with the record on return, as in the PostgreSQL
    // decoder.
    const std::int64_t event_id = row.get<std::int64_t>("event_id");
    {
        const std::string text = row.get<std::string>("event_type");
        const auto t = parse_event_type(text);
        // SQLite decode failures are reported as conversion errors of the column's storage type
        // and position, not as a store backend error.
        if (!t) throw SqliteError::conversion(SqliteType::Text, kPosEventType, "unknown event_type: " + text);
        r.event_type = *t;
    }
    {
        const std::string text = row.get<std::string>("trace_level");
        const auto l = parse_trace_level(text);
        if (!l) throw SqliteError::conversion(SqliteType::Text, kPosTraceLevel, "unknown trace_level: " + text);
        r.trace_level = *l;
    }
    {
        // SQLite hands integers over as 64-bit values, so both ends are checked. 4294967295 is the
        // largest uint32; for example, 4294967296 is refused rather than wrapping to 0, and -1 is
        // refused rather than becoming 4294967295.
        const std::int64_t v = row.get<std::int64_t>("attempt_index");
        if (v < 0 || v > 4294967295LL)
            throw SqliteError::conversion(SqliteType::Integer, kPosAttemptIndex,
                                          "attempt_index out of range: " + std::to_string(v));
        r.attempt_index = static_cast<std::uint32_t>(v);
    }
    {
        const std::string text = row.get<std::string>("payload");
        // err starts with an empty message and is filled by try_parse when parsing fails. Its
        // display text then becomes the conversion error's message.
        json::DecodeError err("");
        auto v = json::try_parse(text, &err);
        if (!v) throw SqliteError::conversion(SqliteType::Text, kPosPayload, err.display());
        // Invalid JSON throws above. Valid JSON that is not an object is replaced by an empty
        // object, matching the PostgreSQL decoder.
        r.payload = object_or_empty(std::move(*v));
    }
    // The timestamps are read through the store's shared SQLite time helpers, not through row.get,
    // and the optional one keeps NULL as empty.
    r.ts = store::sqlite_row_time(row, "ts");
    r.scrub_timestamp = store::sqlite_row_optional_time(row, "scrub_timestamp");
    // The flags are read as bool through row.get. The PostgreSQL decoder reads them through
    // pg_col.
    r.signature_verified = row.get<bool>("signature_verified");
    r.pii_scrubbed = row.get<bool>("pii_scrubbed");

    r.trace_id = row.get<std::string>("trace_id");
    r.thought_id = row.get<std::string>("thought_id");
    r.task_id = row.get<std::optional<std::string>>("task_id");
    r.step_point = row.get<std::optional<std::string>>("step_point");
    r.agent_name = row.get<std::optional<std::string>>("agent_name");
    r.agent_id_hash = row.get<std::string>("agent_id_hash");
    r.cognitive_state = row.get<std::optional<std::string>>("cognitive_state");
    // As in the PostgreSQL decoder, a NULL count leaves the record's default in place.
    if (auto v = row.get<std::optional<std::int32_t>>("cost_llm_calls")) r.cost_llm_calls = *v;
    if (auto v = row.get<std::optional<std::int32_t>>("cost_tokens")) r.cost_tokens = *v;
    r.cost_usd = row.get<std::optional<double>>("cost_usd");
    r.signature = row.get<std::string>("signature");
    r.signing_key_id = row.get<std::string>("signing_key_id");
    r.schema_version = row.get<std::string>("schema_version");
    r.original_content_hash = row.get<std::optional<std::string>>("original_content_hash");
    r.scrub_signature = row.get<std::optional<std::string>>("scrub_signature");
    r.scrub_key_id = row.get<std::optional<std::string>>("scrub_key_id");
    r.agent_role = row.get<std::optional<std::string>>("agent_role");
    r.agent_template = row.get<std::optional<std::string>>("agent_template");
    r.deployment_domain = row.get<std::optional<std::string>>("deployment_domain");
    r.deployment_type = row.get<std::optional<std::string>>("deployment_type");
    r.deployment_region = row.get<std::optional<std::string>>("deployment_region");
    r.deployment_trust_mode = row.get<std::optional<std::string>>("deployment_trust_mode");
    // Returns the same pair shape as pg_row_to_trace_event_row, so callers handle rows from either
    // backend alike.
    return {event_id, std::move(r)};
}

}  // namespace orvan::traces
