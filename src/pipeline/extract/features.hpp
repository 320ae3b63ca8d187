// Per-trace feature records and their static extraction.
//
// After a batch's rows are stored, every trace yields a Features record:
// step timestamps, a few observation counts, the models it names, whole
// copies of the data of selected components and the deployment's declared
// cohort axes. The record is stored in the extracted_features column of the
// trace's event rows and served back by the read side.
//
// JSON forms:
//   text  (features_to_json_text)   members in declaration order, absent
//                                   optional members as null;
//   tree  (features_to_json_value)  the same values in sorted tree objects.
// Readers accept the object and the array form from text or from a tree.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "ingest/wire.hpp"

namespace orvan::pipeline {

struct DeclaredCohortAxes {
    std::optional<std::string> agent_role;
    std::optional<std::string> agent_template;
    std::optional<std::string> deployment_domain;
    std::optional<std::string> deployment_type;
    std::optional<std::string> deployment_region;
    std::optional<std::string> deployment_trust_mode;
    bool operator==(const DeclaredCohortAxes&) const = default;
    static DeclaredCohortAxes json_decode(json::Source& s);
};

// Member for member from a trace's deployment profile; all absent without one.
DeclaredCohortAxes declared_axes_of(const std::optional<ingest::DeploymentProfile>& profile);

struct StepTimestamps {
    std::optional<Instant> thought_start;
    std::optional<Instant> snapshot;
    std::optional<Instant> dma_results;
    std::optional<Instant> aspdma;
    std::optional<Instant> idma;
    std::optional<Instant> tsaspdma;
    std::optional<Instant> conscience;
    std::optional<Instant> action_result;
    bool operator==(const StepTimestamps&) const = default;
    static StepTimestamps json_decode(json::Source& s);
};

struct ObservationWeights {
    std::optional<std::uint32_t> memory_count;
    std::optional<std::uint32_t> context_tokens;
    std::optional<std::uint32_t> conversation_turns;
    std::optional<std::uint32_t> alternatives_considered;
    std::optional<std::uint32_t> conscience_checks_count;
    bool operator==(const ObservationWeights&) const = default;
    static ObservationWeights json_decode(json::Source& s);
};

// Unknown, or Named with the model's name.
struct ModelClass {
    std::optional<std::string> named;  // nullopt: Unknown
    bool operator==(const ModelClass&) const = default;
    static ModelClass json_decode(json::Source& s);
};

struct Features {
    DeclaredCohortAxes declared;
    StepTimestamps step_timestamps;
    ObservationWeights observation_weights;
    std::vector<std::string> models_used;
    std::map<std::string, json::Value> component_blobs;
    double cost_estimate = 0.0;
    std::uint64_t total_tokens = 0;
    ModelClass model_class;
    bool operator==(const Features&) const = default;
    static Features json_decode(json::Source& s);
};

// The six event types whose component data is kept whole, with their blob
// names.
inline constexpr std::array<std::pair<ingest::ReasoningEventType, std::string_view>, 6> kFullBlobEventTypes{{
    {ingest::ReasoningEventType::DmaResults, "dma_results"},
    {ingest::ReasoningEventType::IdmaResult, "idma_result"},
    {ingest::ReasoningEventType::AspdmaResult, "aspdma_result"},
    {ingest::ReasoningEventType::TsaspdmaResult, "tsaspdma_result"},
    {ingest::ReasoningEventType::ConscienceResult, "conscience_result"},
    {ingest::ReasoningEventType::ActionResult, "action_result"},
}};

// Extraction from a trace's JSON form (complete_trace_to_json). Never fails:
// members the trace does not supply stay absent, empty or zero.
Features extract_static_features(const json::Value& trace_json, DeclaredCohortAxes declared);
// The same result read straight from the decoded record (no JSON copy of the
// trace is made).
Features extract_static_features(const ingest::CompleteTrace& trace, DeclaredCohortAxes declared);

json::Value features_to_json_value(const Features& f);
// The same, taking the record's texts and blob trees instead of copying them
// (the pipeline's records are used once).
json::Value features_to_json_value(Features&& f);
std::string features_to_json_text(const Features& f);

// Readers; throw json::DecodeError.
Features features_from_json(std::string_view text);
Features features_from_value(const json::Value& value);

}  // namespace orvan::pipeline
