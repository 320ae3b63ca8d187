// Row building: one decoded trace becomes the rows the trace store writes.
//
//   one TraceEventRow per component, in component order (always exactly as
//   many rows as components: the pipeline pairs them with the per-component
//   scrub stamps by position), and one TraceLlmCallRow per LLM_CALL
//   component.
//
// Row building is pure: no store, clock or signer. Every failure is a
// SchemaError and ends the whole trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "ingest/wire.hpp"
#include "store/traces/traces.hpp"

namespace orvan::pipeline {

inline constexpr std::uint32_t kMaxAttemptIndex = 1024;

// The model-call summary carried in the data of an LLM_CALL component.
struct LlmCallSummary {
    std::string handler_name;
    std::string service_name;
    std::optional<Instant> timestamp;
    double duration_ms = 0.0;
    traces::LlmCallStatus status = traces::LlmCallStatus::Ok;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    std::optional<std::string> response_model;
    std::optional<std::int32_t> prompt_tokens;
    std::optional<std::int32_t> completion_tokens;
    std::optional<std::int32_t> prompt_bytes;
    std::optional<std::int32_t> completion_bytes;
    std::optional<double> cost_usd;
    std::optional<std::string> error_class;
    std::optional<std::int32_t> attempt_count;
    std::optional<std::int32_t> retry_count;
    std::uint32_t attempt_index = 0;
    std::optional<ingest::ReasoningEventType> parent_event_type;
    std::optional<std::uint32_t> parent_attempt_index;
    std::optional<std::string> prompt_hash;
    std::optional<std::string> prompt;
    std::optional<std::string> response_text;

    static LlmCallSummary json_decode(json::Source& s);
};

// Reads an LLM_CALL component's data. Throws json::DecodeError.
LlmCallSummary llm_call_summary_from_value(const json::Value& data);

// "attempt_index" of a component's data: 0..1024, or SchemaError
// MissingField / FieldTypeMismatch / NegativeAttemptIndex /
// AttemptIndexOutOfRange.
std::uint32_t read_attempt_index(const json::Value& data);

// The attempt index of a component's event row: read_attempt_index, except
// that in a trace of a version before 2.7.9 a missing "attempt_index" reads
// as 0. Throws SchemaError.
std::uint32_t row_attempt_index(const json::Value& data, std::string_view trace_schema_version);

// The first string found under `member` in the components' data, in order;
// components whose member is not a string are passed over.
std::optional<std::string> first_component_text(const std::vector<ingest::TraceComponent>& components,
                                                std::string_view member);

struct TraceRows {
    std::vector<traces::TraceEventRow> events;
    std::vector<traces::TraceLlmCallRow> llm_calls;
};

// Builds the rows of one trace (scrub columns left empty; signature_verified
// true, pii_scrubbed false). Appends to `out` so a batch can collect its rows
// in one pass; on failure `out` may hold rows of this trace. Throws
// SchemaError. The two cost counts of ACTION_RESULT rows must fit the 32-bit
// columns: a larger count fails with FieldTypeMismatch (expected "i32").
void build_trace_rows(const ingest::CompleteTrace& trace, TraceRows& out);
// The same, moving each component's data into its row's payload (the trace's
// data objects are left empty).
void build_trace_rows(ingest::CompleteTrace&& trace, TraceRows& out);
TraceRows build_trace_rows(const ingest::CompleteTrace& trace);

}  // namespace orvan::pipeline
