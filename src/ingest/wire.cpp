/*
 * Turns JSON into the trace records and back. Name tables map each enum to its wire text in both
 * directions. Small decoder structs read the members that need more than the default reader: enum
 * names, timestamps and the data object. The Rec wrappers list each record's members,
 * decode_record fills them, and each json_decode slices the result back to the plain struct. Batch
 * events are dispatched on their "event_type" tag. The writers rebuild objects from the stored
 * texts, so timestamps go back out exactly as they were received.
 */
#include "ingest/wire.hpp"

#include <array>
#include <span>
#include <tuple>

#include "core/never_destroyed.hpp"

namespace orvan::ingest {

using json::Value;

namespace {

// The order must match ComponentType's declaration, because the lookups cast between index and
// enumerator; for example, index 6 "llm_call" is LlmCall.
constexpr std::array<std::string_view, 8> kComponentTypes = {
    "observation", "context", "rationale", "conscience", "action", "verb_second_pass", "llm_call", "unknown",
};

// There are twelve names in ReasoningEventType order. The last one, "UNKNOWN", is only ever
// written out; both readers leave it out of their search.
constexpr std::array<std::string_view, 12> kEventTypes = {
    "THOUGHT_START",     "SNAPSHOT_AND_CONTEXT",    "DMA_RESULTS",       "IDMA_RESULT",
    "ASPDMA_RESULT",     "TSASPDMA_RESULT",         "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
    "ACTION_RESULT",     "LLM_CALL",                "ROUND_COMPLETE",    "UNKNOWN",
};

}  // namespace

// This indexes the table directly, so t must be one of the eight declared enumerators.
std::string_view component_type_name(ComponentType t) noexcept { return kComponentTypes[static_cast<std::size_t>(t)]; }

// This is an exact, case-sensitive linear search: "llm_call" gives LlmCall, while "LLM_CALL" or
// "Observation" give nullopt.
std::optional<ComponentType> component_type_from_name(std::string_view s) noexcept {
    for (std::size_t i = 0; i < kComponentTypes.size(); ++i)
        if (kComponentTypes[i] == s) return static_cast<ComponentType>(i);
    return std::nullopt;
}

std::string_view event_type_name(ReasoningEventType t) noexcept { return kEventTypes[static_cast<std::size_t>(t)]; }

// For example, "DMA_RESULTS" matches at index 2 and gives DmaResults; "dma_results" matches
// nothing and gives Unknown.
ReasoningEventType event_type_from_name(std::string_view s) noexcept {
    // "UNKNOWN" itself is one of the texts that fall through to Unknown.
    for (std::size_t i = 0; i + 1 < kEventTypes.size(); ++i)
        if (kEventTypes[i] == s) return static_cast<ReasoningEventType>(i);
    return ReasoningEventType::Unknown;
}

ReasoningEventType EventTypeDec::read(json::Source& s) const {
    // "UNKNOWN" itself reads as Unknown, as every text outside the set does.
    constexpr std::span<const std::string_view> known(kEventTypes.data(), kEventTypes.size() - 1);
    // The fallback index passed is Unknown's own, 11, so any name outside the span turns into that
    // enumerator after the cast.
    return static_cast<ReasoningEventType>(
        json::read_variant_name(s, known, false, static_cast<std::size_t>(ReasoningEventType::Unknown)));
}

// Both the original text and the parsed instant are kept. Equality and the writers use the text,
// so "Z" and "+00:00" spellings of the same instant compare unequal and are each written back
// unchanged.
WireTimestamp parse_wire_timestamp(std::string_view text) {
    auto r = parse_rfc3339(text);
    // A parse failure becomes the decode error the readers throw, carrying the parser's message.
    if (!r.ok()) throw json::DecodeError(r.message());
    return WireTimestamp{std::string(text), r.value()};
}

// ---- reading ----------------------------------------------------------------

namespace {

using json::Source;
using namespace json::fields;

// The index returned by read_variant_name is cast to TraceLevel, so this order is the enum's
// order.
constexpr std::array<std::string_view, 3> kTraceLevels = {"generic", "detailed", "full_traces"};

// A TraceLevel by its name ("generic", "detailed", "full_traces").
struct TraceLevelDec {
    TraceLevel read(Source& s) const {
        return static_cast<TraceLevel>(json::read_variant_name(s, kTraceLevels));
    }
};

// No fallback index is given here, so a component type outside the eight names is an error.
// "unknown" itself is a valid name.
struct ComponentTypeDec {
    ComponentType read(Source& s) const {
        return static_cast<ComponentType>(json::read_variant_name(s, kComponentTypes));
    }
};

struct TimestampDec {
    WireTimestamp read(Source& s) const {
        // The type is checked first, so a number or null fails as "a string" was expected rather
        // than with a timestamp message.
        if (s.peek() != json::Type::String) s.fail_invalid_type("a string");
        return parse_wire_timestamp(s.read_string());
    }
};

// Component data: an object of any members, numbers keeping their text.
struct DataDec {
    Value read(Source& s) const {
        // Arrays and scalars are refused, which keeps TraceComponent::data an object. The whole
        // subtree is kept as it was read.
        if (s.peek() != json::Type::Object) s.fail_invalid_type("a map");
        return s.read_value();
    }
};

// The wrapper only attaches a member list to the plain struct. Fields name base-class members, so
// the decoded object slices back to DeploymentProfile.
struct DeploymentProfileRec : DeploymentProfile {
    static constexpr std::string_view json_expecting = "struct DeploymentProfile";
    static constexpr auto json_fields() {
        return std::tuple{
            req("agent_role", &DeploymentProfile::agent_role),
            req("agent_template", &DeploymentProfile::agent_template),
            req("deployment_domain", &DeploymentProfile::deployment_domain),
            req("deployment_type", &DeploymentProfile::deployment_type),
            opt("deployment_region", &DeploymentProfile::deployment_region),
            req("deployment_trust_mode", &DeploymentProfile::deployment_trust_mode),
        };
    }
};

struct TraceComponentRec : TraceComponent {
    static constexpr std::string_view json_expecting = "struct TraceComponent";
    static constexpr auto json_fields() {
        return std::tuple{
            req("component_type", &TraceComponent::component_type, ComponentTypeDec{}),
            req("event_type", &TraceComponent::event_type, EventTypeDec{}),
            req("timestamp", &TraceComponent::timestamp, TimestampDec{}),
            req("data", &TraceComponent::data, DataDec{}),
            optd("agent_id_hash", &TraceComponent::agent_id_hash),
        };
    }
};

struct CompleteTraceRec : CompleteTrace {
    static constexpr std::string_view json_expecting = "struct CompleteTrace";
    // An absent trace_schema_version falls back to kSchemaLegacy through the lambda, the same
    // value as the struct's member default.
    static constexpr auto json_fields() {
        return std::tuple{
            req("trace_id", &CompleteTrace::trace_id),
            req("thought_id", &CompleteTrace::thought_id),
            optd("task_id", &CompleteTrace::task_id),
            req("agent_id_hash", &CompleteTrace::agent_id_hash),
            req("started_at", &CompleteTrace::started_at, TimestampDec{}),
            req("completed_at", &CompleteTrace::completed_at, TimestampDec{}),
            req("trace_level", &CompleteTrace::trace_level, TraceLevelDec{}),
            def("trace_schema_version", &CompleteTrace::trace_schema_version,
                [] { return std::string(kSchemaLegacy); }),
            req("components", &CompleteTrace::components),
            optd("deployment_profile", &CompleteTrace::deployment_profile),
            req("signature", &CompleteTrace::signature),
            req("signature_key_id", &CompleteTrace::signature_key_id),
        };
    }
};

struct BatchEventRec : BatchEvent {
    static constexpr std::string_view json_expecting = "struct variant BatchEvent::CompleteTrace";
    static constexpr auto json_fields() {
        return std::tuple{
            req("trace", &BatchEvent::trace),
            req("trace_level", &BatchEvent::trace_level, TraceLevelDec{}),
        };
    }
};

// The spec is built on first use and never destroyed, so it stays valid for any decode, even
// during static destruction. The "event_type" tag selects the variant, and "complete_trace" is the
// only one listed.
const json::InternalSpec<BatchEvent>& batch_event_spec() {
    static const NeverDestroyed spec(json::InternalSpec<BatchEvent>{
        "internally tagged enum BatchEvent",
        "event_type",
        {json::Variant<BatchEvent>{"complete_trace", false,
                                   [](Source* s) { return BatchEvent(json::decode_record<BatchEventRec>(*s)); }}},
    });
    return *spec;
}

}  // namespace

DeploymentProfile DeploymentProfile::json_decode(Source& s) {
    return DeploymentProfile(json::decode_record<DeploymentProfileRec>(s));
}

TraceComponent TraceComponent::json_decode(Source& s) {
    return TraceComponent(json::decode_record<TraceComponentRec>(s));
}

CompleteTrace CompleteTrace::json_decode(Source& s) {
    return CompleteTrace(json::decode_record<CompleteTraceRec>(s));
}

// The tag chooses the variant, and BatchEventRec then reads trace and trace_level.
BatchEvent BatchEvent::json_decode(Source& s) { return json::decode_internal(s, batch_event_spec()); }

// These are thin entry points: the text forms parse JSON text, and the value forms read an already
// parsed tree, both through the same json_decode readers.
CompleteTrace complete_trace_from_json(std::string_view text) { return json::decode<CompleteTrace>(text); }
CompleteTrace complete_trace_from_value(const Value& value) { return json::decode<CompleteTrace>(value); }
TraceComponent trace_component_from_value(const Value& value) { return json::decode<TraceComponent>(value); }
DeploymentProfile deployment_profile_from_value(const Value& value) { return json::decode<DeploymentProfile>(value); }
std::vector<BatchEvent> batch_events_from_json(std::string_view text) {
    return json::decode<std::vector<BatchEvent>>(text);
}
std::vector<BatchEvent> batch_events_from_value(const Value& value) {
    return json::decode<std::vector<BatchEvent>>(value);
}

// ---- writing ----------------------------------------------------------------

Value trace_component_to_json(const TraceComponent& c) {
    // Five slots cover every member. agent_id_hash is added only when present, so an absent hash
    // does not appear at all.
    json::Object o;
    o.reserve(5);
    o.append("component_type", Value(component_type_name(c.component_type)));
    o.append("event_type", Value(event_type_name(c.event_type)));
    // The timestamp is written as its received text, not re-formatted from the instant.
    o.append("timestamp", c.timestamp.text);
    o.append("data", c.data);
    if (c.agent_id_hash) o.append("agent_id_hash", *c.agent_id_hash);
    o.normalize();
    return Value(std::move(o));
}

Value deployment_profile_to_json(const DeploymentProfile& p) {
    json::Object o;
    o.reserve(6);
    o.append("agent_role", p.agent_role);
    o.append("agent_template", p.agent_template);
    o.append("deployment_domain", p.deployment_domain);
    o.append("deployment_type", p.deployment_type);
    // Unlike the optional members of traces and components, an absent region is written as null,
    // so the profile always has six members.
    o.append("deployment_region", p.deployment_region ? Value(*p.deployment_region) : Value());
    o.append("deployment_trust_mode", p.deployment_trust_mode);
    o.normalize();
    return Value(std::move(o));
}

namespace {

// These are the members shared by the header and full writers; components are left for the caller
// to add.
json::Object trace_header_members(const CompleteTrace& t) {
    json::Object o;
    // Twelve slots hold the eleven possible header members plus components, which
    // complete_trace_to_json appends afterwards.
    o.reserve(12);
    o.append("trace_id", t.trace_id);
    o.append("thought_id", t.thought_id);
    if (t.task_id) o.append("task_id", *t.task_id);
    o.append("agent_id_hash", t.agent_id_hash);
    o.append("started_at", t.started_at.text);
    o.append("completed_at", t.completed_at.text);
    o.append("trace_level", Value(name_of(t.trace_level)));
    o.append("trace_schema_version", t.trace_schema_version);
    // An absent profile is left out entirely, while an absent region inside a profile becomes
    // null.
    if (t.deployment_profile) o.append("deployment_profile", deployment_profile_to_json(*t.deployment_profile));
    o.append("signature", t.signature);
    o.append("signature_key_id", t.signature_key_id);
    return o;
}

}  // namespace

// This is the same header as the full form but without the components member.
Value complete_trace_header_to_json(const CompleteTrace& t) {
    json::Object o = trace_header_members(t);
    o.normalize();
    return Value(std::move(o));
}

Value complete_trace_to_json(const CompleteTrace& t) {
    json::Object o = trace_header_members(t);
    json::Array comps;
    comps.reserve(t.components.size());
    // Components are written in the trace's order, each through trace_component_to_json.
    for (const auto& c : t.components) comps.push_back(trace_component_to_json(c));
    o.append("components", Value(std::move(comps)));
    o.normalize();
    return Value(std::move(o));
}

Value batch_event_to_json(const BatchEvent& e) {
    json::Object o;
    // This constant tag is the only variant the batch event reader accepts, so the written event
    // reads back.
    o.append("event_type", Value("complete_trace"));
    o.append("trace", complete_trace_to_json(e.trace));
    o.append("trace_level", Value(name_of(e.trace_level)));
    o.normalize();
    return Value(std::move(o));
}

}  // namespace orvan::ingest
