// Trace wire records: reading rules, error texts and the written form.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "ingest/wire.hpp"

using namespace orvan;
using namespace orvan::ingest;
using json::Value;

namespace {

// The number 1.50 checks that component data keeps its number text as written.
const char* kComponent =
    R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2024-01-01T00:00:00Z","data":{"n":1.50}})";

// Builds a valid trace. `extra_members` is inserted after signature_key_id and `components`
// replaces the empty array. started_at is written with +02:00 and completed_at in UTC.
std::string trace_text(const std::string& extra_members, const std::string& components = "[]") {
    return R"({"trace_id":"t1","thought_id":"th","agent_id_hash":"A","started_at":"2024-01-01T10:00:00.5+02:00",)"
           R"("completed_at":"2024-01-01T08:00:01Z","trace_level":"generic","components":)" +
           components + R"(,"signature":"sig","signature_key_id":"k1")" + extra_members + "}";
}

// The decode error's message (without position) of reading `text` as T.
template <class T>
std::string error_of(std::string_view text) {
    // Returns "(decoded)" on success, so a comparison against an expected message fails readably.
    // message() has no position suffix.
    json::DecodeError err("");
    auto r = json::try_decode<T>(text, &err);
    if (r) return "(decoded)";
    return err.message();
}

}  // namespace

TEST(WireRecords, CompleteTraceDefaultsAndMembers) {
    // The unknown "extra" member is ignored rather than refused.
    auto t = complete_trace_from_json(trace_text(R"(,"extra":{"ignored":[1]})", std::string("[") + kComponent + "]"));
    EXPECT_EQ(t.trace_id, "t1");
    // A missing version defaults to "2.7.legacy", and the absent optionals stay empty.
    EXPECT_EQ(t.trace_schema_version, "2.7.legacy");
    EXPECT_FALSE(t.task_id.has_value());
    EXPECT_FALSE(t.deployment_profile.has_value());
    EXPECT_EQ(t.trace_level, TraceLevel::Generic);
    // Timestamps keep their text; the instant is in UTC.
    EXPECT_EQ(t.started_at.text, "2024-01-01T10:00:00.5+02:00");
    // 10:00:00.5 at +02:00 is 08:00:00.5 UTC.
    EXPECT_EQ(t.started_at.instant, parse_rfc3339("2024-01-01T08:00:00.5Z").value());
    ASSERT_EQ(t.components.size(), 1u);
    EXPECT_EQ(t.components[0].component_type, ComponentType::Action);
    EXPECT_EQ(t.components[0].event_type, ReasoningEventType::ActionResult);
    // Writing the data back keeps "1.50" exactly as it was read, not as 1.5.
    EXPECT_EQ(t.components[0].data.dump(), R"({"n":1.50})");

    // Explicit nulls for task_id and deployment_profile read the same as absent members.
    auto t2 = complete_trace_from_json(trace_text(R"(,"task_id":null,"deployment_profile":null,"trace_schema_version":"2.7.9")"));
    EXPECT_FALSE(t2.task_id.has_value());
    EXPECT_FALSE(t2.deployment_profile.has_value());
    EXPECT_EQ(t2.trace_schema_version, "2.7.9");

    auto t3 = complete_trace_from_json(trace_text(
        R"(,"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m"})"));
    // deployment_region was left out, so it reads as empty. The written form below lists members
    // in sorted order, writes the region as null and drops the empty task_id.
    ASSERT_TRUE(t3.deployment_profile.has_value());
    EXPECT_FALSE(t3.deployment_profile->deployment_region.has_value());
    // Written back with deployment_region null and without task_id.
    EXPECT_EQ(json::to_compact(complete_trace_to_json(t3)),
              R"({"agent_id_hash":"A","completed_at":"2024-01-01T08:00:01Z","components":[],)"
              R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
              R"("deployment_region":null,"deployment_trust_mode":"m","deployment_type":"y"},)"
              R"("signature":"sig","signature_key_id":"k1","started_at":"2024-01-01T10:00:00.5+02:00",)"
              R"("thought_id":"th","trace_id":"t1","trace_level":"generic","trace_schema_version":"2.7.legacy"})");
}

TEST(WireRecords, EnumTexts) {
    struct Case { const char* event_type; ReasoningEventType want; };
    // event_type matching is case-sensitive, and an unknown text becomes Unknown instead of an
    // error. Lowercase and misspelled names both land there.
    for (const Case& c : {Case{"THOUGHT_START", ReasoningEventType::ThoughtStart},
                          Case{"ROUND_COMPLETE", ReasoningEventType::RoundComplete},
                          Case{"UNKNOWN", ReasoningEventType::Unknown},
                          Case{"thought_start", ReasoningEventType::Unknown},
                          Case{"THOUGHT_STRAT", ReasoningEventType::Unknown}}) {
        std::string text = std::string(R"({"component_type":"llm_call","event_type":")") + c.event_type +
                           R"(","timestamp":"2024-01-01T00:00:00Z","data":{}})";
        EXPECT_EQ(json::decode<TraceComponent>(text).event_type, c.want) << c.event_type;
    }
    // The one-member object form of a name.
    auto named = json::decode<TraceComponent>(
        R"({"component_type":{"llm_call":null},"event_type":{"LLM_CALL":null},"timestamp":"2024-01-01T00:00:00Z","data":{}})");
    EXPECT_EQ(named.component_type, ComponentType::LlmCall);
    EXPECT_EQ(named.event_type, ReasoningEventType::LlmCall);
    // component_type has no such fallback. An unknown or differently cased name is an error that
    // lists all eight accepted names.
    EXPECT_EQ(error_of<TraceComponent>(
                  R"({"component_type":"Action","event_type":"X","timestamp":"2024-01-01T00:00:00Z","data":{}})"),
              "unknown variant `Action`, expected one of `observation`, `context`, `rationale`, `conscience`, "
              "`action`, `verb_second_pass`, `llm_call`, `unknown`");
    std::string capital = trace_text("");
    // 9 is the length of "\"generic\"" with its quotes, so only the level's value is replaced.
    capital.replace(capital.find("\"generic\""), 9, "\"Generic\"");
    EXPECT_EQ(error_of<CompleteTrace>(capital),
              "unknown variant `Generic`, expected one of `generic`, `detailed`, `full_traces`");
    // Each of the eight component types turns into its name and back to the same value.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(component_type_from_name(component_type_name(static_cast<ComponentType>(i))),
                  static_cast<ComponentType>(i));
}

// Each text must fail with exactly this message. The timestamp cases show that the offset is
// required and must contain a colon, the date must exist, and no trailing characters are allowed.
TEST(WireRecords, DecodeErrors) {
    struct Case { std::string text; const char* message; };
    const Case cases[] = {
        {trace_text(R"(,"trace_id":"again")"), "duplicate field `trace_id`"},
        {R"({"trace_id":"t","agent_id_hash":"A"})", "missing field `thought_id`"},
        {trace_text(R"(,"trace_schema_version":null)"), "invalid type: null, expected a string"},
        {trace_text("", "{}"), "invalid type: map, expected a sequence"},
        {trace_text("", R"([{"component_type":"action","event_type":"X","timestamp":"2024-01-01T00:00:00Z","data":[]}])"),
         "invalid type: sequence, expected a map"},
        {trace_text("", R"([{"component_type":"action","event_type":"X","timestamp":"2024-01-01T10:00:00","data":{}}])"),
         "premature end of input"},
        {trace_text("", R"([{"component_type":"action","event_type":"X","timestamp":"2024-01-01T10:00:00+0100","data":{}}])"),
         "input contains invalid characters"},
        {trace_text("", R"([{"component_type":"action","event_type":"X","timestamp":"2024-02-30T00:00:00Z","data":{}}])"),
         "input is out of range"},
        {trace_text("", R"([{"component_type":"action","event_type":"X","timestamp":"2024-01-01T00:00:00Z ","data":{}}])"),
         "trailing input"},
        {"null", "invalid type: null, expected struct CompleteTrace"},
        {trace_text(R"(,"deployment_profile":["r","t","d","y","m"])"),
         "invalid length 5, expected struct DeploymentProfile with 6 elements"},
    };
    // All cases are decoded as CompleteTrace, so component and profile errors arise from nested
    // decoding.
    for (const auto& c : cases) EXPECT_EQ(error_of<CompleteTrace>(c.text), c.message) << c.text;

    // A failure on line 2 of a text read carries the position suffix.
    json::DecodeError err("");
    EXPECT_FALSE(json::try_decode<CompleteTrace>("{\n\"trace_id\": 5}", &err));
    EXPECT_NE(err.display().find(" at line 2 column "), std::string::npos) << err.display();
}

TEST(WireRecords, TimestampsAndArrayForms) {
    // Accepts a space separator, lowercase 't' and 'z', twelve fractional digits and second 60.
    // The text is kept exactly as given.
    for (const char* ts : {"2024-01-01 10:00:00Z", "2024-01-01t10:00:00z", "2024-01-01T10:00:00.123456789012Z",
                           "2016-12-31T23:59:60Z"})
        EXPECT_EQ(parse_wire_timestamp(ts).text, ts);

    // A component as a four-element array has no agent_id_hash.
    auto c = json::decode<TraceComponent>(R"(["context","DMA_RESULTS","2024-01-01T00:00:00Z",{}])");
    EXPECT_EQ(c.component_type, ComponentType::Context);
    EXPECT_FALSE(c.agent_id_hash.has_value());
    // The twelve-element array follows field order: trace_id, thought_id, task_id, agent_id_hash,
    // the two timestamps, level, version, components, profile, signature, key id.
    auto t = json::decode<CompleteTrace>(
        R"(["t","th",null,"A","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z","detailed","2.7.0",[],null,"s","k"])");
    EXPECT_EQ(t.trace_schema_version, "2.7.0");
    EXPECT_EQ(t.signature_key_id, "k");
}

TEST(WireRecords, BatchEvents) {
    const std::string trace = trace_text("");
    // Member order within an event does not matter, unknown members like "x" are ignored, and the
    // event's trace_level is separate from the trace's own level.
    auto evs = batch_events_from_json(R"([{"trace":)" + trace + R"(,"trace_level":"full_traces","event_type":"complete_trace"},)"
                                      R"({"event_type":"complete_trace","x":1,"trace":)" + trace + R"(,"trace_level":"generic"}])");
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].trace_level, TraceLevel::FullTraces);
    EXPECT_EQ(evs[0].trace.trace_level, TraceLevel::Generic);
    // Both events carry the same trace, so the two member orders decode to equal traces.
    EXPECT_EQ(evs[0].trace, evs[1].trace);

    // The same through a parsed tree, and the written form reads back.
    Value tree = json::parse(R"([{"event_type":"complete_trace","trace":)" + trace + R"(,"trace_level":"detailed"}])");
    auto from_tree = batch_events_from_value(tree);
    ASSERT_EQ(from_tree.size(), 1u);
    // Wraps the written event in a one-element array and decodes it again. It must equal the
    // events read from the tree.
    Value written = Value(json::Array{batch_event_to_json(from_tree[0])});
    EXPECT_EQ(batch_events_from_value(written), from_tree);

    struct Case { std::string text; const char* message; };
    const Case cases[] = {
        {R"([{"event_type":"other","trace":{}}])", "unknown variant `other`, expected `complete_trace`"},
        {R"([{"trace":{},"trace_level":"generic"}])", "missing field `event_type`"},
        {R"([{"event_type":"complete_trace","event_type":"complete_trace"}])", "duplicate field `event_type`"},
        {R"([{"event_type":"complete_trace","trace_level":"generic"}])", "missing field `trace`"},
        {R"({})", "invalid type: map, expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected internally tagged enum BatchEvent"},
    };
    // The tag must be complete_trace and every element must be an object. Duplicate and missing
    // members are refused, as for traces.
    for (const auto& c : cases) {
        json::DecodeError err("");
        EXPECT_FALSE(json::try_decode<std::vector<BatchEvent>>(c.text, &err)) << c.text;
        EXPECT_EQ(err.message(), c.message) << c.text;
    }
}
