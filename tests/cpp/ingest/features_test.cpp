// Static feature extraction and the Features JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/extract/features.hpp"

using namespace orvan;
using namespace orvan::ingest;
using namespace orvan::pipeline;
using json::Value;

namespace {

// A trace JSON form with the given components ([event_type, timestamp, data] triples).
Value trace_of(const std::vector<std::tuple<std::string, std::string, std::string>>& comps) {
    // Builds the JSON tree form of a trace with only trace_id and components, each an observation
    // whose data text is parsed first.
    json::Array arr;
    for (const auto& [et, ts, data] : comps)
        arr.push_back(Value::object({{"component_type", "observation"},
                                     {"event_type", et},
                                     {"timestamp", ts},
                                     {"data", json::parse(data)}}));
    return Value::object({{"trace_id", "t"}, {"components", Value(std::move(arr))}});
}

// T0 is already in the Z form that to_rfc3339 prints for whole seconds, so it doubles as an
// expected output.
const std::string T0 = "2024-01-01T10:00:00Z";

}  // namespace

// An empty trace yields a default-constructed Features.
TEST(Features, EmptyTrace) {
    auto f = extract_static_features(trace_of({}), {});
    EXPECT_EQ(f, Features{});
    // The compact tree comes out with keys in alphabetical order, every missing optional as null
    // and cost_estimate as 0.0, unlike the text writer further down, which puts declared first.
    EXPECT_EQ(json::to_compact(features_to_json_value(f)),
              R"({"component_blobs":{},"cost_estimate":0.0,"declared":{"agent_role":null,"agent_template":null,)"
              R"("deployment_domain":null,"deployment_region":null,"deployment_trust_mode":null,"deployment_type":null},)"
              R"("model_class":{"kind":"Unknown"},"models_used":[],"observation_weights":{"alternatives_considered":null,)"
              R"("conscience_checks_count":null,"context_tokens":null,"conversation_turns":null,"memory_count":null},)"
              R"("step_timestamps":{"action_result":null,"aspdma":null,"conscience":null,"dma_results":null,"idma":null,)"
              R"("snapshot":null,"thought_start":null,"tsaspdma":null},"total_tokens":0})");
}

// Steps are keyed by event type: the timestamp comes from the later component of a type while the
// blob comes from the first, and an unparsable timestamp is skipped without dropping its blob.
TEST(Features, StepsBlobsModelsAndWeights) {
    auto f = extract_static_features(
        trace_of({
            {"THOUGHT_START", "2024-01-01T10:00:00Z", R"({"models_used":["m1",3,"m2"]})"},
            {"THOUGHT_START", "2024-01-01T12:00:00+02:00", R"({"models_used":["m1"]})"},
            {"DMA_RESULTS", "bad time", R"({"n":1})"},
            {"DMA_RESULTS", T0, R"({"n":2})"},
            {"CONSCIENCE_RESULT", T0, R"({"entropy_passed":false,"coherence_passed":true})"},
            {"ASPDMA_RESULT", T0, R"({"action_options":"x","alternatives":[1,2,3]})"},
            {"SNAPSHOT_AND_CONTEXT", T0,
             R"({"relevant_memories":[],"gathered_context":")" + std::string(8000, 'a') + R"(","conversation_history":[1]})"},
            {"LLM_CALL", T0, R"({"models_used":["m3"]})"},
        }),
        DeclaredCohortAxes{"role", std::nullopt, std::nullopt, std::nullopt, "eu", std::nullopt});
    EXPECT_EQ(f.step_timestamps.thought_start->to_rfc3339(), "2024-01-01T10:00:00Z");  // later one, in UTC
    EXPECT_EQ(f.step_timestamps.dma_results->to_rfc3339(), T0);
    EXPECT_EQ(f.component_blobs.at("dma_results"), json::parse(R"({"n":1})"));  // first wins
    // models_used collects string entries from every component in order, LLM_CALL included,
    // dropping the integer 3 and keeping the repeated m1.
    EXPECT_EQ(f.models_used, (std::vector<std::string>{"m1", "m2", "m1", "m3"}));
    // model_class is named after the first model collected.
    EXPECT_EQ(f.model_class.named, "m1");
    // The two boolean *_passed flags count as two checks.
    EXPECT_EQ(f.observation_weights.conscience_checks_count, 2u);
    // Array lengths give alternatives_considered, here 3, and memory_count, which is 0 rather than
    // absent for an empty array.
    EXPECT_EQ(f.observation_weights.alternatives_considered, 3u);
    EXPECT_EQ(f.observation_weights.memory_count, 0u);
    // With no context_tokens member, the 8000-character gathered_context counts as 8000 / 4 = 2000
    // tokens, which also becomes total_tokens.
    EXPECT_EQ(f.observation_weights.context_tokens, 2000u);
    EXPECT_EQ(f.observation_weights.conversation_turns, 1u);
    EXPECT_EQ(f.total_tokens, 2000u);
    EXPECT_EQ(f.declared.agent_role, "role");
    // Only three of the event types here leave a blob.
    EXPECT_EQ(f.component_blobs.size(), 3u);
}

// An integer context_tokens wins when non-negative; a negative one yields no count, a non-integer
// falls back to total_tokens, and 4294967297 comes back as 1, its low 32 bits; a non-string
// gathered_context gives nothing and nine characters give 9 / 4 = 2.
TEST(Features, ContextTokenPrecedence) {
    struct Case {
        std::string data;
        std::optional<std::uint32_t> tokens;
    };
    const std::vector<Case> cases = {
        {R"({"context_tokens":1200,"gathered_context":"abcdefgh"})", 1200},
        {R"({"context_tokens":-5,"total_tokens":300})", std::nullopt},
        {R"({"context_tokens":12.5,"total_tokens":300})", 300},
        {R"({"context_tokens":4294967297})", 1},
        {R"({"gathered_context":5})", std::nullopt},
        {R"({"gathered_context":"abcdefghi"})", 2},
    };
    for (const auto& c : cases) {
        auto f = extract_static_features(trace_of({{"SNAPSHOT_AND_CONTEXT", T0, c.data}}), {});
        EXPECT_EQ(f.observation_weights.context_tokens, c.tokens) << c.data;
        // total_tokens mirrors the context count, or 0 when there is none.
        EXPECT_EQ(f.total_tokens, c.tokens.value_or(0)) << c.data;
    }
    // An empty checks array counts as zero checks rather than as absent.
    auto checks = extract_static_features(trace_of({{"CONSCIENCE_RESULT", T0, R"({"checks":[]})"}}), {});
    EXPECT_EQ(checks.observation_weights.conscience_checks_count, 0u);
}

// The typed trace and its JSON form built from the same components must give equal features; the
// microsecond timestamp at +01:00 exercises the conversion between them.
TEST(Features, RecordPathMatchesJsonPath) {
    CompleteTrace t;
    for (auto [et, data] : std::vector<std::pair<ReasoningEventType, std::string>>{
             {ReasoningEventType::SnapshotAndContext, R"({"context_tokens":5,"relevant_memories":[1,2]})"},
             {ReasoningEventType::ActionResult, R"({"models_used":["x"]})"},
             {ReasoningEventType::ConscienceResult, R"({"ethical_checks":[1]})"}}) {
        TraceComponent c;
        c.event_type = et;
        c.timestamp = parse_wire_timestamp("2024-05-05T05:05:05.123456+01:00");
        c.data = json::parse(data);
        t.components.push_back(c);
    }
    EXPECT_EQ(extract_static_features(t, {}), extract_static_features(complete_trace_to_json(t), {}));
}

TEST(Features, TextAndTreeRoundTrip) {
    Features f;
    f.declared.agent_role = "r";
    f.step_timestamps.thought_start = parse_rfc3339("2024-01-15T17:01:13.120+02:00").value();
    // The u32 and u64 maxima check that extreme counts survive both round trips.
    f.observation_weights.memory_count = 4294967295u;
    f.models_used = {"a", "b"};
    f.component_blobs["dma_results"] = json::parse(R"({"y":1,"x":1.50})");
    f.cost_estimate = 0.1;
    f.total_tokens = 18446744073709551615ull;
    f.model_class.named = "a";
    const std::string text = features_to_json_text(f);
    // The timestamp is written in UTC with milliseconds: 17:01:13.120+02:00 becomes 15:01:13.120Z.
    EXPECT_NE(text.find(R"("thought_start":"2024-01-15T15:01:13.120Z")"), std::string::npos) << text;
    // Blob members are written with keys sorted and numbers kept as written, 1.50 included.
    EXPECT_NE(text.find(R"({"x":1.50,"y":1})"), std::string::npos) << text;
    // The text writer leads with declared, and its unset optionals appear as null.
    EXPECT_EQ(text.rfind(R"({"declared":{"agent_role":"r","agent_template":null)", 0), 0u) << text;
    EXPECT_EQ(features_from_json(text), f);
    EXPECT_EQ(features_from_value(features_to_json_value(f)), f);
    // The pipeline's moving writer gives the same tree as the copying one.
    EXPECT_EQ(features_to_json_value(Features(f)), features_to_json_value(f));
}

TEST(Features, ReaderErrors) {
    // Returns the DecodeError message, or "ok" when the text decodes.
    auto err = [](const std::string& text) {
        try {
            features_from_json(text);
        } catch (const json::DecodeError& e) {
            return e.message();
        }
        return std::string("ok");
    };
    // Holds every field except declared and model_class; cost_estimate is the integer 3, which the
    // "ok" case below shows is accepted.
    const std::string base =
        R"("step_timestamps":{},"observation_weights":{},"models_used":[],"component_blobs":{},"cost_estimate":3,"total_tokens":0)";
    EXPECT_EQ(err("{}"), "missing field `declared`");
    EXPECT_EQ(err(R"({"declared":{},)" + base + "}"), "missing field `model_class`");
    EXPECT_EQ(err(R"({"declared":null,)" + base + R"(,"model_class":{"kind":"Unknown"}})"),
              "invalid type: null, expected struct DeclaredCohortAxes");
    EXPECT_EQ(err(R"({"declared":[],)" + base + R"(,"model_class":{"kind":"Unknown"}})"),
              "invalid length 0, expected struct DeclaredCohortAxes with 6 elements");
    EXPECT_EQ(err(R"({"declared":{},)" + base + R"(,"model_class":{"kind":"Named"}})"), "missing field `value`");
    // Named with its value present parses, whatever the member order.
    EXPECT_EQ(err(R"({"declared":{},)" + base + R"(,"model_class":{"value":"m","kind":"Named"}})"), "ok");
    EXPECT_EQ(err(R"({"declared":{},)" + base + R"(,"model_class":{"kind":"Unknown","value":5}})"),
              "invalid type: integer `5`, expected unit variant ModelClass::Unknown");
    // The model_class tag is case-sensitive.
    EXPECT_EQ(err(R"({"declared":{},)" + base + R"(,"model_class":{"kind":"named"}})"),
              "unknown variant `named`, expected `Unknown` or `Named`");
    // The array form of model_class is accepted, so decoding reaches observation_weights, where -1
    // falls outside the unsigned 32-bit range.
    EXPECT_EQ(err(R"({"declared":{},"step_timestamps":{},"observation_weights":{"memory_count":-1},"models_used":[],)"
                  R"("component_blobs":{},"cost_estimate":3,"total_tokens":0,"model_class":["Unknown",null]})"),
              "invalid value: integer `-1`, expected u32");
}
