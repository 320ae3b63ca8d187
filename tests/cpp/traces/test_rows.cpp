// Enumeration texts and the model-call JSON writer.
#include <gtest/gtest.h>

#include <cmath>

#include "store/traces/traces.hpp"

namespace orvan::traces {
namespace {

// Only exact upper-case names parse: case is not folded, whitespace is not trimmed, and the empty
// string is rejected. The loop checks that each of the first twelve enumerator values round-trips
// through its text.
TEST(TraceRows, StrictEventTypeParsing) {
    EXPECT_EQ(parse_event_type("ACTION_RESULT"), ReasoningEventType::ActionResult);
    EXPECT_EQ(parse_event_type("UNKNOWN"), ReasoningEventType::Unknown);
    for (const char* bad : {"action_result", " ACTION_RESULT", "", "ACTION_RESULT "})
        EXPECT_EQ(parse_event_type(bad), std::nullopt) << bad;
    for (int i = 0; i < 12; ++i) {
        const auto t = static_cast<ReasoningEventType>(i);
        EXPECT_EQ(parse_event_type(event_type_text(t)), t);
    }
}

// Statuses decode from exact snake_case strings.
TEST(TraceRows, StatusJsonIsExact) {
    EXPECT_EQ(json::decode<LlmCallStatus>(R"("ok")"), LlmCallStatus::Ok);
    EXPECT_EQ(json::decode<LlmCallStatus>(R"("model_not_available")"), LlmCallStatus::ModelNotAvailable);
    try {
        json::decode<LlmCallStatus>(R"("OK")");
        FAIL();
    } catch (const json::DecodeError& e) {
        const std::string m = e.what();
        // For "OK", the DecodeError message names the failure and lists the accepted variants,
        // including "other_error".
        EXPECT_NE(m.find("unknown variant"), std::string::npos) << m;
        EXPECT_NE(m.find("other_error"), std::string::npos) << m;
    }
}

// Every member is written in a fixed order, with unset optionals written as null. For the bare
// row, NaN becomes null, 120000000 ns prints as ".120Z", and an unset status writes "ok". For the
// full row, a whole second prints with no fraction.
TEST(TraceRows, ModelCallObjectWritesAllMembersInOrder) {
    TraceLlmCallRow bare;
    bare.trace_id = "t";
    bare.thought_id = "h";
    bare.parent_event_type = ReasoningEventType::LlmCall;
    bare.ts = Instant::from_unix(1700000000, 120000000);
    bare.duration_ms = std::nan("");
    bare.handler_name = "hn";
    bare.service_name = "sn";
    TraceLlmCallRow full = bare;
    full.ts = Instant::from_unix(1700000000);
    full.duration_ms = 1.5;
    full.parent_event_id = -4;
    full.attempt_index = 2;
    full.prompt_tokens = -1;
    full.cost_usd = 0.1;
    full.status = LlmCallStatus::RateLimited;
    full.prompt = "q\"";

    std::string out;
    json::Writer w(out);
    // The writer appends a named array member, so the caller must open and close the enclosing
    // object.
    w.begin_object();
    write_llm_call_row_json(w, "calls", {bare, full});
    // An empty list still writes its member, as [].
    write_llm_call_row_json(w, "none", {});
    w.end_object();
    EXPECT_EQ(out,
              R"({"calls":[{"trace_id":"t","thought_id":"h","task_id":null,"parent_event_id":null,)"
              R"("parent_event_type":"LLM_CALL","parent_attempt_index":0,"attempt_index":0,)"
              R"("ts":"2023-11-14T22:13:20.120Z","duration_ms":null,"handler_name":"hn","service_name":"sn",)"
              R"("model":null,"base_url":null,"response_model":null,"prompt_tokens":null,"completion_tokens":null,)"
              R"("prompt_bytes":null,"completion_bytes":null,"cost_usd":null,"status":"ok","error_class":null,)"
              R"("attempt_count":null,"retry_count":null,"prompt_hash":null,"prompt":null,"response_text":null},)"
              R"({"trace_id":"t","thought_id":"h","task_id":null,"parent_event_id":-4,)"
              R"("parent_event_type":"LLM_CALL","parent_attempt_index":0,"attempt_index":2,)"
              R"("ts":"2023-11-14T22:13:20Z","duration_ms":1.5,"handler_name":"hn","service_name":"sn",)"
              R"("model":null,"base_url":null,"response_model":null,"prompt_tokens":-1,"completion_tokens":null,)"
              R"("prompt_bytes":null,"completion_bytes":null,"cost_usd":0.1,"status":"rate_limited","error_class":null,)"
              R"("attempt_count":null,"retry_count":null,"prompt_hash":null,"prompt":"q\"","response_text":null}],)"
              R"("none":[]})");
}

}  // namespace
}  // namespace orvan::traces
