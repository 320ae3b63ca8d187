// The batch envelope: the one JSON document an agent posts to
// receive_and_persist.
//
//   { "events": [ {"event_type": "complete_trace", "trace": {...},
//                  "trace_level": "detailed"}, ... ],
//     "batch_timestamp": "...", "consent_timestamp": "...",
//     "trace_level": "detailed", "trace_schema_version": "2.7.0",
//     "correlation_metadata": {...} }
//
// parse_batch_envelope() reads the raw body and applies the batch checks
// (supported version, non-empty events, data nesting, the deployment profile
// of "2.7.9" traces); envelope_from_value() reads an already parsed tree with
// the same record rules and no checks (the scrubber's answer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "ingest/wire.hpp"

namespace orvan::ingest {

// Deepest nesting below a component's data object that a batch may carry.
inline constexpr std::uint64_t kMaxDataDepth = 32;

// Optional correlation hints of a batch; every member is optional text
// (latitude and longitude included). In the array form every member may be
// left off the end.
struct CorrelationMetadata {
    std::optional<std::string> deployment_region;
    std::optional<std::string> deployment_type;
    std::optional<std::string> agent_role;
    std::optional<std::string> agent_template;
    std::optional<std::string> user_location;
    std::optional<std::string> user_timezone;
    std::optional<std::string> user_latitude;
    std::optional<std::string> user_longitude;
    bool operator==(const CorrelationMetadata&) const = default;

    static CorrelationMetadata json_decode(json::Source& s);
};

// The present members only (absent ones left out).
json::Value correlation_metadata_to_json(const CorrelationMetadata& m);
CorrelationMetadata correlation_metadata_from_json(std::string_view text);   // throws json::DecodeError
CorrelationMetadata correlation_metadata_from_value(const json::Value& v);   // throws json::DecodeError

struct BatchEnvelope {
    std::vector<BatchEvent> events;
    Instant batch_timestamp;
    Instant consent_timestamp;
    TraceLevel trace_level = TraceLevel::Generic;
    std::string trace_schema_version = std::string(kSchemaLegacy);
    std::optional<CorrelationMetadata> correlation_metadata;
    bool operator==(const BatchEnvelope&) const = default;

    static BatchEnvelope json_decode(json::Source& s);
};

// The received version text as one of the shared constants when it is a
// supported one, else a copy. Never fails.
std::string parse_trace_schema_version(std::string_view text);
bool is_supported_schema_version(std::string_view text) noexcept;

// "generic", "detailed", "full_traces".
std::string_view trace_level_as_str(TraceLevel level) noexcept;
// "Generic", "Detailed", "FullTraces" (log fields).
std::string_view trace_level_debug_name(TraceLevel level) noexcept;

// Reads the raw body and applies the batch checks, in this order: decoding
// (MalformedJson), the envelope's version (UnsupportedVersion), an empty
// events list (MissingField "events"), then per event the data depth of its
// components (DataTooDeep) and the deployment profile of a "2.7.9" trace
// (MissingField "deployment_profile"). Throws SchemaError.
BatchEnvelope parse_batch_envelope(std::span<const std::uint8_t> body);
BatchEnvelope parse_batch_envelope(std::string_view body);

// Reads a parsed tree as an envelope (object or array form) without the batch
// checks. Throws json::DecodeError.
BatchEnvelope envelope_from_value(const json::Value& value);

// Depth rule of component data: `value` sits `depth` steps below the data
// object. Throws SchemaError DataTooDeep(32) when anything lies deeper than
// 32 steps (an empty container at depth 33 included).
void check_data_depth(const json::Value& value, std::uint64_t depth);

// What a store cannot hold, for the up-front check of a batch.
struct StoredValueLimits {
    // Text holding U+0000 (PostgreSQL text cannot hold it).
    bool refuse_nul = false;
    // A JSON number of component data is refused when this returns false
    // for its text; null: every number fits.
    bool (*number_fits)(std::string_view number_text) = nullptr;
};

// Refuses, before anything is stored, a batch holding what the store cannot
// hold (`limits`): U+0000 in a member that the trace rows store (the trace's
// identifiers, its own schema version, signature, key id, deployment
// profile, and every string and member name of component data), or a number of component data beyond the
// store's numeric range. Throws SchemaError FieldTypeMismatch naming the
// first such member (traces in batch order, members in declaration order),
// e.g. "events[0].trace.components[2].data.prompt".
void check_storable(const BatchEnvelope& env, const StoredValueLimits& limits);

// Refuses, on every store and before check_storable's own checks, a batch
// holding a text longer than the PostgreSQL index key that keeps it holds
// (core/key_text.hpp): a trace's agent hash, trace id and thought id (512
// bytes, a component's agent hash too), its task id, the agent name and
// model its rows take from component data and the indexed parts of its
// deployment profile (1024 bytes). Throws SchemaError FieldTypeMismatch
// naming the member, with "text of at most {} bytes" and "text of {} bytes".
void check_index_key_lengths(const BatchEnvelope& env);

}  // namespace orvan::ingest
