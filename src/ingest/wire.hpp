// Trace wire records: the typed form of the traces agents send in a batch.
//
//   BatchEvent      { event_type: "complete_trace", trace, trace_level }
//   CompleteTrace   one signed trace (12 members)
//   TraceComponent  one step of a trace (5 members)
//   DeploymentProfile  the deployment description of "2.7.9" traces
//
// Readers accept the object form (members in any order, unknown members
// skipped, repeated members refused) and the positional array form, from
// JSON text or from a parsed value tree, and fail with json::DecodeError
// carrying the standard decode messages. Writers give the JSON value tree of
// a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "signing/algorithms.hpp"

namespace orvan::ingest {

// Supported trace schema versions.
inline constexpr std::string_view kSchemaV270 = "2.7.0";
inline constexpr std::string_view kSchemaV279 = "2.7.9";
inline constexpr std::string_view kSchemaLegacy = "2.7.legacy";

// Kind of a trace component.
enum class ComponentType : std::uint8_t {
    Observation,
    Context,
    Rationale,
    Conscience,
    Action,
    VerbSecondPass,
    LlmCall,
    Unknown,
};

// Event type of a trace component. Texts other than the first eleven names
// (including "UNKNOWN") read as Unknown.
enum class ReasoningEventType : std::uint8_t {
    ThoughtStart,
    SnapshotAndContext,
    DmaResults,
    IdmaResult,
    AspdmaResult,
    TsaspdmaResult,
    VerbSecondPassResult,
    ConscienceResult,
    ActionResult,
    LlmCall,
    RoundComplete,
    Unknown,
};

// "observation" ... "unknown".
std::string_view component_type_name(ComponentType t) noexcept;
std::optional<ComponentType> component_type_from_name(std::string_view s) noexcept;
// "THOUGHT_START" ... "UNKNOWN".
std::string_view event_type_name(ReasoningEventType t) noexcept;
// Never fails: unrecognised texts are Unknown.
ReasoningEventType event_type_from_name(std::string_view s) noexcept;

// Reads an event type member as the name reader reads a variant's name
// (json::read_variant_name), except that a name outside the known set is
// Unknown rather than an error.
struct EventTypeDec {
    ReasoningEventType read(json::Source& s) const;
};

// A timestamp member: the text exactly as received and the UTC instant.
struct WireTimestamp {
    std::string text;
    Instant instant;
    bool operator==(const WireTimestamp& o) const { return text == o.text; }
};

// Reads an RFC 3339 date-time as received on the wire (four-digit year,
// "T"/"t"/blank separator, optional fraction, "Z"/"z" or "+HH:MM"). Throws
// json::DecodeError with the timestamp reader's message.
WireTimestamp parse_wire_timestamp(std::string_view text);

struct DeploymentProfile {
    std::string agent_role;
    std::string agent_template;
    std::string deployment_domain;
    std::string deployment_type;
    std::optional<std::string> deployment_region;
    std::string deployment_trust_mode;
    bool operator==(const DeploymentProfile&) const = default;

    // Reader used by json::decode and by enclosing records.
    static DeploymentProfile json_decode(json::Source& s);
};

struct TraceComponent {
    ComponentType component_type = ComponentType::Unknown;
    ReasoningEventType event_type = ReasoningEventType::Unknown;
    WireTimestamp timestamp;
    json::Value data = json::Value::object();  // always an object
    std::optional<std::string> agent_id_hash;
    bool operator==(const TraceComponent&) const = default;

    // Reader used by json::decode and by enclosing records.
    static TraceComponent json_decode(json::Source& s);
};

struct CompleteTrace {
    std::string trace_id;
    std::string thought_id;
    std::optional<std::string> task_id;
    std::string agent_id_hash;
    WireTimestamp started_at;
    WireTimestamp completed_at;
    TraceLevel trace_level = TraceLevel::Generic;
    std::string trace_schema_version = std::string(kSchemaLegacy);
    std::vector<TraceComponent> components;
    std::optional<DeploymentProfile> deployment_profile;
    std::string signature;         // base64 Ed25519 signature as on the wire
    std::string signature_key_id;  // signer's key id in the federation directory
    bool operator==(const CompleteTrace&) const = default;

    // Reader used by json::decode and by enclosing records.
    static CompleteTrace json_decode(json::Source& s);
};

// One element of a batch's "events" array.
struct BatchEvent {
    CompleteTrace trace;
    TraceLevel trace_level = TraceLevel::Generic;  // the event's own level
    bool operator==(const BatchEvent&) const = default;

    // Reader used by json::decode and by enclosing records.
    static BatchEvent json_decode(json::Source& s);
};

// ---- reading (throw json::DecodeError) ------------------------------------

CompleteTrace complete_trace_from_json(std::string_view text);
CompleteTrace complete_trace_from_value(const json::Value& value);
TraceComponent trace_component_from_value(const json::Value& value);
DeploymentProfile deployment_profile_from_value(const json::Value& value);
// The value of a batch's "events" member; the first failing element ends
// the read.
std::vector<BatchEvent> batch_events_from_json(std::string_view text);
std::vector<BatchEvent> batch_events_from_value(const json::Value& value);

// ---- writing --------------------------------------------------------------

// {component_type, event_type, timestamp, data, agent_id_hash (when present)}.
json::Value trace_component_to_json(const TraceComponent& c);
// All six members; deployment_region null when absent.
json::Value deployment_profile_to_json(const DeploymentProfile& p);
// The written form of a trace: absent task_id and deployment_profile left
// out.
json::Value complete_trace_to_json(const CompleteTrace& t);
// {event_type: "complete_trace", trace, trace_level}.
json::Value batch_event_to_json(const BatchEvent& e);

}  // namespace orvan::ingest
