/*
 * Turns one decoded trace into the rows the trace store writes: an event row for every component
 * and, for each LLM_CALL component, an extra model-call row. build_rows holds the single body
 * behind both build_trace_rows overloads and appends to a caller-owned TraceRows, so a batch
 * gathers all its traces' rows into the same two vectors. Each component's attempt index comes
 * from row_attempt_index, which is strict for kSchemaV279 traces and forgiving of a missing index
 * otherwise. LLM_CALL data is decoded through the LlmCallSummaryRec field table, and every decode
 * or range failure ends up as a SchemaError.
 */
#include "pipeline/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

namespace orvan::pipeline {

using ingest::ReasoningEventType;
using json::Source;
using json::Value;
using namespace json::fields;

namespace {

// Decoder for the optional "timestamp" member: a non-string fails as an invalid type, and an RFC
// 3339 parse failure is rethrown as json::DecodeError so it travels like any other field error and
// build_rows turns it into SchemaError::malformed_json.
struct InstantDec {
    Instant read(Source& s) const {
        if (s.peek() != json::Type::String) s.fail_invalid_type("a string");
        auto r = parse_rfc3339(s.read_string());
        if (!r.ok()) throw json::DecodeError(r.message());
        return r.value();
    }
};

struct LlmCallSummaryRec : LlmCallSummary {
    static constexpr std::string_view json_expecting = "struct LlmCallSummary";
    // Each entry pairs a JSON member name with an LlmCallSummary field; "timestamp" and
    // "parent_event_type" go through their own decoders. "cost_cents" is not listed here, so a
    // model-call row reads only "cost_usd".
    static constexpr auto json_fields() {
        using L = LlmCallSummary;
        return std::tuple{
            req("handler_name", &L::handler_name),
            req("service_name", &L::service_name),
            opt("timestamp", &L::timestamp, InstantDec{}),
            req("duration_ms", &L::duration_ms),
            req("status", &L::status),
            opt("model", &L::model),
            opt("base_url", &L::base_url),
            opt("response_model", &L::response_model),
            opt("prompt_tokens", &L::prompt_tokens),
            opt("completion_tokens", &L::completion_tokens),
            opt("prompt_bytes", &L::prompt_bytes),
            opt("completion_bytes", &L::completion_bytes),
            opt("cost_usd", &L::cost_usd),
            opt("error_class", &L::error_class),
            opt("attempt_count", &L::attempt_count),
            opt("retry_count", &L::retry_count),
            req("attempt_index", &L::attempt_index),
            opt("parent_event_type", &L::parent_event_type, ingest::EventTypeDec{}),
            opt("parent_attempt_index", &L::parent_attempt_index),
            opt("prompt_hash", &L::prompt_hash),
            opt("prompt", &L::prompt),
            opt("response_text", &L::response_text),
        };
    }
};

// Names a value's JSON type for the mismatch message in read_attempt_index; the final return is
// reached only for a type value outside the listed cases.
std::string_view json_kind(const Value& v) {
    switch (v.type()) {
        case json::Type::Null: return "null";
        case json::Type::Bool: return "bool";
        case json::Type::Number: return "number";
        case json::Type::String: return "string";
        case json::Type::Array: return "array";
        case json::Type::Object: return "object";
    }
    return "null";
}

// An integer member within the signed 64-bit range, else nullopt.
std::optional<std::int64_t> int_member(const Value& data, std::string_view name) {
    const Value* v = data.find(name);
    if (!v || !v->is_number() || !v->is_integer()) return std::nullopt;
    return v->to_i64();
}

// A cost count for a 32-bit column: absent or not an integer gives none; an
// integer outside the signed 32-bit range fails the trace.
std::optional<std::int64_t> cost_count(const Value& data, std::string_view name) {
    // Example: llm_calls 5 gives 5; 2.5 or a string gives none; 3000000000 exceeds the 32-bit
    // maximum of 2147483647 and fails the whole trace.
    auto v = int_member(data, name);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw SchemaError::field_type_mismatch(std::string(name), "i32", "number");
    return v;
}

// NaN and infinities count as absent, so a later fallback can still supply a value.
std::optional<double> finite_number(const Value& data, std::string_view name) {
    const Value* v = data.find(name);
    if (!v || !v->is_number()) return std::nullopt;
    auto d = v->to_f64();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// A finite "cost_usd" wins; otherwise "cost_cents" is converted, e.g. cost_cents 250 gives 2.5. A
// non-finite cost_usd falls through to the cents.
std::optional<double> cost_usd_of(const Value& data) {
    if (auto usd = finite_number(data, "cost_usd")) return usd;
    if (auto cents = finite_number(data, "cost_cents")) return *cents / 100.0;
    return std::nullopt;
}

}  // namespace

LlmCallSummary LlmCallSummary::json_decode(Source& s) {
    // The Rec type adds no data members, so the decoded record converts straight into a plain
    // LlmCallSummary.
    return LlmCallSummary(json::decode_record<LlmCallSummaryRec>(s));
}

// Errors leave as json::DecodeError; build_rows converts them to SchemaError.
LlmCallSummary llm_call_summary_from_value(const Value& data) { return json::decode<LlmCallSummary>(data); }

// Checks run in a fixed order, each with its own error: absent, not a number (reports its kind,
// e.g. "string"), a number that is not a 64-bit integer (reports "number", e.g. 1.5), negative
// (e.g. -1), then above kMaxAttemptIndex (1025 fails, 1024 passes).
std::uint32_t read_attempt_index(const Value& data) {
    const Value* v = data.find("attempt_index");
    if (!v) throw SchemaError::missing_field("attempt_index");
    if (!v->is_number()) throw SchemaError::field_type_mismatch("attempt_index", "integer", std::string(json_kind(*v)));
    std::optional<std::int64_t> i = v->is_integer() ? v->to_i64() : std::nullopt;
    if (!i) throw SchemaError::field_type_mismatch("attempt_index", "integer", "number");
    if (*i < 0) throw SchemaError::negative_attempt_index(*i);
    if (*i > kMaxAttemptIndex) throw SchemaError::attempt_index_out_of_range(*i, kMaxAttemptIndex);
    return static_cast<std::uint32_t>(*i);
}

std::uint32_t row_attempt_index(const Value& data, std::string_view trace_schema_version) {
    try {
        return read_attempt_index(data);
    } catch (const SchemaError& e) {
        // Only a missing index in a trace of another version is forgiven and reads as 0; a present
        // but bad value fails in every version, and a kSchemaV279 trace rethrows every error.
        if (trace_schema_version == ingest::kSchemaV279 || e.kind() != SchemaError::Kind::MissingField) throw;
        return 0;
    }
}

std::optional<std::string> first_component_text(const std::vector<ingest::TraceComponent>& components,
                                                std::string_view member) {
    // The first component holding a string wins, e.g. data {agent_name: 7} then {agent_name: "a"}
    // gives "a"; no match gives nullopt.
    for (const auto& c : components) {
        const Value* v = c.data.find(member);
        if (v && v->is_string()) return v->as_string();
    }
    return std::nullopt;
}

namespace {

// Templated on the constness of Trace so the const overload copies payloads while the rvalue
// overload may move them; move_data only matters for the non-const instantiation.
template <class Trace>
void build_rows(Trace& trace, TraceRows& out, bool move_data) {
    // Strict traces must name the parent of every LLM_CALL; other versions fall back to defaults
    // further down.
    const bool strict = trace.trace_schema_version == ingest::kSchemaV279;
    // Read once per trace and copied onto every event row of that trace.
    const std::optional<std::string> agent_name = first_component_text(trace.components, "agent_name");
    const std::optional<std::string> cognitive_state = first_component_text(trace.components, "cognitive_state");
    const auto& profile = trace.deployment_profile;

    // Grow geometrically: a batch appends trace after trace to the same lists.
    if (const std::size_t need = out.events.size() + trace.components.size(); need > out.events.capacity())
        out.events.reserve(std::max(need, 2 * out.events.capacity()));
    for (auto& c : trace.components) {
        // Read before the row is built, so a bad index throws here; rows of earlier components of
        // this trace may already sit in `out`.
        const std::uint32_t attempt_index = row_attempt_index(c.data, trace.trace_schema_version);

        traces::TraceEventRow row;
        row.trace_id = trace.trace_id;
        row.thought_id = trace.thought_id;
        row.task_id = trace.task_id;
        if (const Value* sp = c.data.find("step_point"); sp && sp->is_string()) row.step_point = sp->as_string();
        row.event_type = c.event_type;
        row.attempt_index = attempt_index;
        row.ts = c.timestamp.instant;
        row.agent_name = agent_name;
        row.agent_id_hash = trace.agent_id_hash;
        row.cognitive_state = cognitive_state;
        row.trace_level = trace.trace_level;
        // Cost columns are filled only for ACTION_RESULT; the same members in other event types
        // are ignored.
        if (c.event_type == ReasoningEventType::ActionResult) {
            row.cost_llm_calls = cost_count(c.data, "llm_calls");
            row.cost_tokens = cost_count(c.data, "tokens_total");
            row.cost_usd = cost_usd_of(c.data);
        }
        row.signature = trace.signature;
        row.signing_key_id = trace.signature_key_id;
        row.signature_verified = true;
        row.schema_version = trace.trace_schema_version;
        row.pii_scrubbed = false;
        // Without a deployment profile the six deployment columns keep their defaults.
        if (profile) {
            row.agent_role = profile->agent_role;
            row.agent_template = profile->agent_template;
            row.deployment_domain = profile->deployment_domain;
            row.deployment_type = profile->deployment_type;
            row.deployment_region = profile->deployment_region;
            row.deployment_trust_mode = profile->deployment_trust_mode;
        }

        if (c.event_type == ReasoningEventType::LlmCall) {
            LlmCallSummary s;
            try {
                s = llm_call_summary_from_value(c.data);
            } catch (const json::DecodeError& e) {
                // Converted so every failure of row building leaves as a SchemaError.
                throw SchemaError::malformed_json(e.display());
            }
            if (strict) {
                if (!s.parent_event_type) throw SchemaError::missing_field("data.parent_event_type");
                if (!s.parent_attempt_index) throw SchemaError::missing_field("data.parent_attempt_index");
            }
            traces::TraceLlmCallRow call;
            call.trace_id = trace.trace_id;
            call.thought_id = trace.thought_id;
            call.task_id = trace.task_id;
            call.parent_event_id = std::nullopt;
            // Defaults for traces outside kSchemaV279: a component with attempt_index 2 and no
            // parent fields gets parent (LLM_CALL, 2).
            call.parent_event_type = s.parent_event_type.value_or(ReasoningEventType::LlmCall);
            call.parent_attempt_index = s.parent_attempt_index.value_or(attempt_index);
            call.attempt_index = s.attempt_index;
            // The summary's own timestamp wins; else the component's timestamp is used, which also
            // always fills event_ts.
            call.ts = s.timestamp.value_or(c.timestamp.instant);
            call.duration_ms = s.duration_ms;
            call.handler_name = std::move(s.handler_name);
            call.service_name = std::move(s.service_name);
            call.model = std::move(s.model);
            call.base_url = std::move(s.base_url);
            call.response_model = std::move(s.response_model);
            call.prompt_tokens = s.prompt_tokens;
            call.completion_tokens = s.completion_tokens;
            call.prompt_bytes = s.prompt_bytes;
            call.completion_bytes = s.completion_bytes;
            call.cost_usd = s.cost_usd;
            call.status = s.status;
            call.error_class = std::move(s.error_class);
            call.attempt_count = s.attempt_count;
            call.retry_count = s.retry_count;
            call.prompt_hash = std::move(s.prompt_hash);
            call.prompt = std::move(s.prompt);
            call.response_text = std::move(s.response_text);
            // The call's identity is its event's (attempt_index is the
            // event's too: both read the data's "attempt_index").
            call.agent_id_hash = trace.agent_id_hash;
            call.event_ts = c.timestamp.instant;
            out.llm_calls.push_back(std::move(call));
        }

        // The payload is taken last because the model-call summary above decodes from c.data;
        // moving it earlier would leave an empty object to decode.
        if constexpr (std::is_const_v<Trace>) {
            row.payload = c.data;
        } else {
            if (move_data)
                row.payload = std::move(c.data);
            else
                row.payload = c.data;
        }
        out.events.push_back(std::move(row));
    }
}

}  // namespace

void build_trace_rows(const ingest::CompleteTrace& trace, TraceRows& out) { build_rows(trace, out, false); }

// Inside the function the named rvalue is an lvalue, so build_rows deduces a non-const Trace and
// move_data true enables the moves.
void build_trace_rows(ingest::CompleteTrace&& trace, TraceRows& out) { build_rows(trace, out, true); }

// Convenience form that starts from an empty TraceRows.
TraceRows build_trace_rows(const ingest::CompleteTrace& trace) {
    TraceRows out;
    build_trace_rows(trace, out);
    return out;
}

}  // namespace orvan::pipeline
