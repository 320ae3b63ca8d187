// Row building: attempt-index rules, lifted columns, model-call rows.
#include <gtest/gtest.h>

#include <string>

#include "ingest/ingest_error.hpp"
#include "pipeline/rows.hpp"

using namespace orvan;
using namespace orvan::ingest;
using namespace orvan::pipeline;
using json::Value;

namespace {

// Every component built here is typed Action. A test that needs another component type overwrites
// component_type afterwards, as the llm_call case in ModelCallRows does.
TraceComponent comp(ReasoningEventType type, const std::string& data, const std::string& ts = "2024-01-01T10:00:00Z") {
    TraceComponent c;
    c.component_type = ComponentType::Action;
    c.event_type = type;
    c.timestamp = parse_wire_timestamp(ts);
    c.data = json::parse(data);
    return c;
}

// Every header field gets a fixed value, so rows built from this trace carry signing key id "k1"
// and level FullTraces. Only the schema version and the components change from test to test.
CompleteTrace trace(std::string version, std::vector<TraceComponent> comps) {
    CompleteTrace t;
    t.trace_id = "t1";
    t.thought_id = "th1";
    t.task_id = "task";
    t.agent_id_hash = "agent";
    t.trace_level = TraceLevel::FullTraces;
    t.trace_schema_version = std::move(version);
    t.components = std::move(comps);
    t.signature = "sig";
    t.signature_key_id = "k1";
    return t;
}

// A SchemaError from build_trace_rows becomes "token|detail" through IngestError, with an empty
// detail when there is none. A trace that builds gives "ok". Any other exception escapes and fails
// the test.
std::string token_of(const CompleteTrace& t) {
    try {
        build_trace_rows(t);
    } catch (const SchemaError& e) {
        IngestError ie(e);
        return ie.token() + "|" + ie.detail().value_or("");
    }
    return "ok";
}

const std::string kLlm =
    R"({"handler_name":"h","service_name":"s","duration_ms":12.5,"status":"ok","attempt_index":2,"model":"m1"})";

}  // namespace

TEST(Rows, AttemptIndexRules) {
    struct Case {
        std::string data, version, expect;
    };
    // 1024 is the highest index accepted, and 1025 reports both numbers. Only an integer literal
    // counts: "3", 3.0, 1e3, true, null and an integer too large to fit all report the JSON type
    // they came as. A missing member passes in 2.7.0 but is required in 2.7.9.
    const std::vector<Case> cases = {
        {R"({"attempt_index":1024})", "2.7.0", "ok"},
        {R"({"attempt_index":1025})", "2.7.0", "schema_attempt_index_out_of_range|got=1025,max=1024"},
        {R"({"attempt_index":-1})", "2.7.legacy", "schema_negative_attempt_index|-1"},
        {R"({"attempt_index":"3"})", "2.7.0", "schema_field_type_mismatch|attempt_index:expected=integer,got=string"},
        {R"({"attempt_index":3.0})", "2.7.0", "schema_field_type_mismatch|attempt_index:expected=integer,got=number"},
        {R"({"attempt_index":1e3})", "2.7.0", "schema_field_type_mismatch|attempt_index:expected=integer,got=number"},
        {R"({"attempt_index":true})", "2.7.0", "schema_field_type_mismatch|attempt_index:expected=integer,got=bool"},
        {R"({"attempt_index":null})", "2.7.legacy", "schema_field_type_mismatch|attempt_index:expected=integer,got=null"},
        {R"({"attempt_index":99999999999999999999})", "2.7.0",
         "schema_field_type_mismatch|attempt_index:expected=integer,got=number"},
        {R"({})", "2.7.0", "ok"},
        {R"({})", "2.7.9", "schema_missing_field|attempt_index"},
    };
    // Each case is one ThoughtStart component. The data is streamed on failure so the failing case
    // can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(token_of(trace(c.version, {comp(ReasoningEventType::ThoughtStart, c.data)})), c.expect) << c.data;
    // With attempt_index absent under 2.7.0 the row still gets an index, and it is 0.
    auto rows = build_trace_rows(trace("2.7.0", {comp(ReasoningEventType::ThoughtStart, "{}")}));
    EXPECT_EQ(rows.events[0].attempt_index, 0u);
}

// agent_name and cognitive_state are lifted to every row from the first component that has them as
// strings. The integer 42 on the first component is passed over, "alpha" on DmaResults is taken,
// and the later "beta" is ignored.
TEST(Rows, HeaderLiftedColumnsAndProfile) {
    auto t = trace("2.7.0", {comp(ReasoningEventType::ThoughtStart, R"({"agent_name":42,"step_point":7})"),
                             comp(ReasoningEventType::DmaResults,
                                  R"({"agent_name":"alpha","cognitive_state":"work","step_point":"sp","cost_usd":1})"),
                             comp(ReasoningEventType::Unknown, R"({"agent_name":"beta"})")});
    // Profile fields map onto row columns. The fifth one, nullopt here, is what leaves
    // deployment_region empty below.
    t.deployment_profile = DeploymentProfile{"role", "tmpl", "dom", "type", std::nullopt, "trust"};
    auto rows = build_trace_rows(t);
    ASSERT_EQ(rows.events.size(), 3u);
    EXPECT_TRUE(rows.llm_calls.empty());
    // Every row carries the same lifted and header values, whatever its own data held. Each is
    // marked verified and not scrubbed, with all four scrub columns empty.
    for (const auto& r : rows.events) {
        EXPECT_EQ(r.agent_name, "alpha");
        EXPECT_EQ(r.cognitive_state, "work");
        EXPECT_EQ(r.trace_level, TraceLevel::FullTraces);
        EXPECT_TRUE(r.signature_verified);
        EXPECT_FALSE(r.pii_scrubbed);
        EXPECT_FALSE(r.original_content_hash || r.scrub_signature || r.scrub_key_id || r.scrub_timestamp);
        EXPECT_EQ(r.agent_role, "role");
        EXPECT_FALSE(r.deployment_region);
        EXPECT_EQ(r.deployment_trust_mode, "trust");
        EXPECT_EQ(r.signing_key_id, "k1");
        EXPECT_EQ(r.schema_version, "2.7.0");
        EXPECT_FALSE(r.cost_usd);  // cost columns only for ACTION_RESULT
    }
    // step_point is per row, not lifted: the first component's integer 7 gives no value, while
    // DmaResults keeps its "sp".
    EXPECT_FALSE(rows.events[0].step_point);
    EXPECT_EQ(rows.events[1].step_point, "sp");
    EXPECT_EQ(rows.events[1].event_type, ReasoningEventType::DmaResults);
    // The payload is the component data as parsed, members left in place, cost_usd included.
    EXPECT_EQ(rows.events[1].payload, json::parse(R"({"agent_name":"alpha","cognitive_state":"work","step_point":"sp","cost_usd":1})"));
}

TEST(Rows, ActionResultCostColumns) {
    struct Case {
        std::string data;
        std::optional<double> usd;
        std::optional<std::int64_t> calls, tokens;
    };
    // A numeric cost_usd wins over cost_cents (0.25, not 0.9). When cost_usd is absent, a string,
    // or out of double range (1e400), cost_cents / 100 is used: 90 gives 0.9 and 50 gives 0.5.
    // Non-integer counts such as 3.5 or "3" just leave the column empty; the i32 maximum
    // 2147483647 is kept.
    const std::vector<Case> cases = {
        {R"({"cost_usd":0.25,"cost_cents":90,"llm_calls":3,"tokens_total":1200})", 0.25, 3, 1200},
        {R"({"cost_cents":90,"llm_calls":3.5})", 0.9, std::nullopt, std::nullopt},
        {R"({"cost_usd":"0.25","cost_cents":90})", 0.9, std::nullopt, std::nullopt},
        {R"({"cost_usd":1e400,"cost_cents":50})", 0.5, std::nullopt, std::nullopt},
        {R"({"llm_calls":"3"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"llm_calls":2147483647})", std::nullopt, 2147483647, std::nullopt},
    };
    for (const auto& c : cases) {
        auto rows = build_trace_rows(trace("2.7.0", {comp(ReasoningEventType::ActionResult, c.data)}));
        const auto& r = rows.events[0];
        EXPECT_EQ(r.cost_usd, c.usd) << c.data;
        EXPECT_EQ(r.cost_llm_calls, c.calls) << c.data;
        EXPECT_EQ(r.cost_tokens, c.tokens) << c.data;
    }
    // A count that the 32-bit columns cannot hold fails the trace.
    EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::ActionResult, R"({"tokens_total":2147483648})")})),
              "schema_field_type_mismatch|tokens_total:expected=i32,got=number");
    // -2147483649 is one below the i32 minimum and fails like the value one above the maximum. The
    // non-integer counts in the table only leave the column empty.
    EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::ActionResult, R"({"llm_calls":-2147483649})")})),
              "schema_field_type_mismatch|llm_calls:expected=i32,got=number");
    // The same member on another event type is not read at all.
    EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::DmaResults, R"({"tokens_total":2147483648})")})), "ok");
}

TEST(Rows, ModelCallRows) {
    // The ThoughtStart comes first so its attempt index 1 differs from the call's 4. The unknown
    // member attempt_index_extra is ignored rather than refused.
    auto t = trace("2.7.0", {comp(ReasoningEventType::ThoughtStart, R"({"attempt_index":1})"),
                             comp(ReasoningEventType::LlmCall, R"({"handler_name":"h","service_name":"s",)"
                                                               R"("duration_ms":12.5,"status":"timeout",)"
                                                               R"("attempt_index":4,"attempt_index_extra":1})",
                                  "2024-03-01T00:00:00.250Z")});
    auto rows = build_trace_rows(t);
    // Both components become event rows; only the LlmCall one also yields a model-call row.
    ASSERT_EQ(rows.events.size(), 2u);
    ASSERT_EQ(rows.llm_calls.size(), 1u);
    const auto& c = rows.llm_calls[0];
    EXPECT_EQ(c.parent_event_type, ReasoningEventType::LlmCall);  // absent outside 2.7.9
    EXPECT_EQ(c.parent_attempt_index, 4u);                         // the component's attempt index
    EXPECT_EQ(c.attempt_index, 4u);
    EXPECT_EQ(c.ts.to_rfc3339(), "2024-03-01T00:00:00.250Z");  // component time when no summary time
    EXPECT_EQ(c.status, traces::LlmCallStatus::Timeout);
    // No parent event id is in the data, so none is set.
    EXPECT_FALSE(c.parent_event_id);
    EXPECT_EQ(rows.events[1].event_type, ReasoningEventType::LlmCall);

    // Summary time and parents win when present.
    auto t2 = trace("2.7.9", {comp(ReasoningEventType::LlmCall,
                                   R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok",)"
                                   R"("attempt_index":0,"parent_event_type":"DMA_RESULTS","parent_attempt_index":2,)"
                                   R"("timestamp":"2024-01-01T12:00:00+01:00","prompt_tokens":7})")});
    t2.deployment_profile = DeploymentProfile{"r", "t", "d", "y", "reg", "m"};
    auto rows2 = build_trace_rows(t2);
    EXPECT_EQ(rows2.llm_calls[0].parent_event_type, ReasoningEventType::DmaResults);
    EXPECT_EQ(rows2.llm_calls[0].parent_attempt_index, 2u);
    // The summary timestamp's +01:00 offset is folded into UTC: 12:00+01:00 becomes 11:00Z.
    EXPECT_EQ(rows2.llm_calls[0].ts.to_rfc3339(), "2024-01-01T11:00:00Z");
    EXPECT_EQ(rows2.llm_calls[0].prompt_tokens, 7);

    // A component typed llm_call but with another event type gives no model-call row.
    auto t3 = trace("2.7.0", {comp(ReasoningEventType::ActionResult, kLlm)});
    // Model-call rows are chosen by event_type, not component_type, so this ActionResult yields
    // none.
    t3.components[0].component_type = ComponentType::LlmCall;
    EXPECT_TRUE(build_trace_rows(t3).llm_calls.empty());
}

TEST(Rows, ModelCallFailures) {
    // Wraps the data in a 2.7.9 trace with a deployment profile that has no region, and returns
    // the result token.
    auto v279 = [](const std::string& data) {
        auto t = trace("2.7.9", {comp(ReasoningEventType::LlmCall, data)});
        t.deployment_profile = DeploymentProfile{"r", "t", "d", "y", std::nullopt, "m"};
        return token_of(t);
    };
    // Under 2.7.9 the two parent fields are required, checked type first. The missing name carries
    // a "data." prefix.
    EXPECT_EQ(v279(kLlm), "schema_missing_field|data.parent_event_type");
    // "X" as parent_event_type gets past the presence check, so the missing parent_attempt_index
    // is what gets reported.
    EXPECT_EQ(v279(R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok","attempt_index":0,)"
                   R"("parent_event_type":"X"})"),
              "schema_missing_field|data.parent_attempt_index");
    // A missing required member is reported as malformed JSON, with the member named in backticks.
    EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::LlmCall,
                                            R"({"service_name":"s","duration_ms":1,"status":"ok","attempt_index":0})")})),
              "schema_malformed_json|missing field `handler_name`");
    // Status is case-sensitive: "OK" is refused, while "ok" and "timeout" pass. Only the token
    // prefix is compared, since the detail wording is not pinned here.
    EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::LlmCall,
                                            R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"OK","attempt_index":0})")}))
                  .substr(0, 21),
              "schema_malformed_json");
    // parent_event_type takes a name or {"NAME": null}; other objects fail.
    const std::string head = R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok","attempt_index":0,)";
    // The single-key object form {"NAME": null} names a parent type just as the plain string does.
    EXPECT_EQ(build_trace_rows(trace("2.7.0", {comp(ReasoningEventType::LlmCall, head + R"("parent_event_type":{"DMA_RESULTS":null}})")}))
                  .llm_calls[0]
                  .parent_event_type,
              ReasoningEventType::DmaResults);
    // An empty object and a two-key object both name no single type, and both fail as malformed
    // JSON.
    for (const char* bad : {R"({})", R"({"DMA_RESULTS":null,"LLM_CALL":null})"})
        EXPECT_EQ(token_of(trace("2.7.0", {comp(ReasoningEventType::LlmCall, head + R"("parent_event_type":)" + bad + "}")}))
                      .substr(0, 21),
                  "schema_malformed_json")
            << bad;
}
