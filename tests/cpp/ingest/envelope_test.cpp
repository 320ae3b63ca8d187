// Batch envelope parsing: record rules, batch checks and their order.
#include <gtest/gtest.h>

#include <string>

#include "ingest/envelope.hpp"
#include "ingest/ingest_error.hpp"

using namespace orvan;
using namespace orvan::ingest;

namespace {

// Builds one signed trace holding a single THOUGHT_START component whose data is the given text;
// version_member and extra are spliced in raw with their trailing comma, so passing "" leaves the
// member out.
std::string trace_json(const std::string& version_member, const std::string& data = R"({"attempt_index":0})",
                       const std::string& extra = "") {
    // started_at carries a +02:00 offset and half a second, so tests can check that the stamped
    // text is kept while the instant is moved to UTC.
    return R"({"trace_id":"t1","thought_id":"th1","agent_id_hash":"a1",)"
           R"("started_at":"2024-01-01T10:00:00.5+02:00","completed_at":"2024-01-01T10:00:01Z",)"
           R"("trace_level":"detailed",)" +
           version_member +
           R"("components":[{"component_type":"observation","event_type":"THOUGHT_START",)"
           R"("timestamp":"2024-01-01T10:00:00Z","data":)" +
           data + R"(}],)" + extra + R"("signature":"sig","signature_key_id":"k1"})";
}

// Builds the object form of a batch; the default version member is "2.7.0", "" omits the version,
// and the unknown member "x" shows that extra keys are tolerated.
std::string body(const std::string& events, const std::string& version_member = R"("trace_schema_version":"2.7.0",)") {
    return R"({"events":)" + events + R"(,"batch_timestamp":"2024-01-01T10:00:00Z",)"
           R"("consent_timestamp":"2024-01-01T09:00:00Z","trace_level":"detailed",)" +
           version_member + R"("x":1})";
}

// Wraps a trace as a complete_trace event; the unknown "extra" member must also be tolerated.
std::string event(const std::string& trace) {
    return R"({"trace":)" + trace + R"(,"trace_level":"detailed","event_type":"complete_trace","extra":true})";
}

// Wraps a 1 in depth-1 arrays under key d, e.g. nested(3) gives {"d":[[1]]}, so the scalar sits
// depth steps below the component's data.
std::string nested(int depth) {
    std::string s = "1";
    for (int i = 1; i < depth; ++i) s = "[" + s + "]";
    return R"({"d":)" + s + "}";
}

// One rejection case: a label, the body sent, the token IngestError must report and the exact
// detail when one is given.
struct Rejection {
    std::string name;
    std::string body;
    std::string token;
    std::string detail;  // empty: only check the token
};

}  // namespace

TEST(Envelope, ParsesObjectFormAndKeepsStampedText) {
    auto env = parse_batch_envelope(body("[" + event(trace_json("")) + "]"));
    ASSERT_EQ(env.events.size(), 1u);
    EXPECT_EQ(env.trace_schema_version, "2.7.0");
    EXPECT_EQ(env.trace_level, TraceLevel::Detailed);
    const auto& t = env.events[0].trace;
    EXPECT_EQ(t.trace_schema_version, "2.7.legacy");  // trace default
    EXPECT_EQ(t.started_at.text, "2024-01-01T10:00:00.5+02:00");
    // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC, printed with millisecond precision.
    EXPECT_EQ(t.started_at.instant.to_rfc3339(), "2024-01-01T08:00:00.500Z");
    EXPECT_FALSE(env.correlation_metadata);
}

// The array form is positional: events, batch_timestamp, consent_timestamp and trace_level, then
// an optional version and correlation metadata; with four elements the version reads as legacy and
// no metadata is set.
TEST(Envelope, ArrayFormDefaults) {
    std::string b = "[[" + event(trace_json("")) + R"(],"2024-01-01T10:00:00Z","2024-01-01T10:00:00Z","generic"])";
    auto env = parse_batch_envelope(b);
    EXPECT_EQ(env.trace_schema_version, "2.7.legacy");
    EXPECT_FALSE(env.correlation_metadata);
    auto env6 = parse_batch_envelope("[[" + event(trace_json("")) +
                                     R"(],"2024-01-01T10:00:00Z","2024-01-01T10:00:00Z","generic","2.7.0",["r"]])");
    ASSERT_TRUE(env6.correlation_metadata);
    // The metadata's own array form fills deployment_region first and leaves later fields such as
    // user_latitude empty.
    EXPECT_EQ(env6.correlation_metadata->deployment_region, "r");
    EXPECT_FALSE(env6.correlation_metadata->user_latitude);
}

TEST(Envelope, RejectionsCarryTokenAndDetail) {
    const std::string ok_event = event(trace_json(""));
    // The cases fix the check order and rules: an unsupported envelope version is reported even
    // when events is empty; a 2.7.9 trace needs deployment_profile, and null counts as missing;
    // data one level past 32 is rejected for scalars and empty arrays alike; trace_level is
    // case-sensitive; a started_at without an offset, a null version and a numeric user_latitude
    // are all malformed.
    const std::vector<Rejection> cases = {
        {"empty body", "   ", "schema_malformed_json", ""},
        {"empty object", "{}", "schema_malformed_json", "missing field `events` at line 1 column 2"},
        {"empty array", "[]", "schema_malformed_json", ""},
        {"scalar body", "42", "schema_malformed_json", ""},
        {"trailing text", body("[" + ok_event + "]") + " {}", "schema_malformed_json", ""},
        {"capital level", body("[" + ok_event + "]", R"("trace_level":"DETAILED",)"), "schema_malformed_json", ""},
        {"null version", body("[" + ok_event + "]", R"("trace_schema_version":null,)"), "schema_malformed_json", ""},
        {"unsupported version", body("[" + ok_event + "]", R"("trace_schema_version":"2.6.0",)"),
         "schema_unsupported_version", "2.6.0"},
        {"version before empty events", body("[]", R"("trace_schema_version":"2.6.0",)"),
         "schema_unsupported_version", "2.6.0"},
        {"empty events", body("[]"), "schema_missing_field", "events"},
        {"other tag", body(R"([{"event_type":"partial","trace":{},"trace_level":"generic"}])"),
         "schema_malformed_json", ""},
        {"2.7.9 without profile", body("[" + event(trace_json(R"("trace_schema_version":"2.7.9",)")) + "]"),
         "schema_missing_field", "deployment_profile"},
        {"2.7.9 null profile",
         body("[" + event(trace_json(R"("trace_schema_version":"2.7.9",)", R"({"attempt_index":0})",
                                     R"("deployment_profile":null,)")) +
              "]"),
         "schema_missing_field", "deployment_profile"},
        {"data 33 deep", body("[" + event(trace_json("", nested(33))) + "]"), "schema_data_too_deep", "32"},
        {"empty array 33 deep", body("[" + event(trace_json("", R"({"d":)" + std::string(33, '[') + std::string(33, ']') + "}")) + "]"),
         "schema_data_too_deep", "32"},
        {"bad component time",
         body("[" + event(R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2024-01-01T10:00:00",)"
                          R"("completed_at":"2024-01-01T10:00:00Z","trace_level":"generic","components":[],)"
                          R"("signature":"s","signature_key_id":"k"})") +
              "]"),
         "schema_malformed_json", ""},
        {"numeric latitude",
         body("[" + ok_event + "]", R"("correlation_metadata":{"user_latitude":12.5},)"), "schema_malformed_json",
         ""},
    };
    for (const auto& c : cases) {
        try {
            parse_batch_envelope(c.body);
            // Reaching this line means the body parsed, which counts as a failure for every case.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SchemaError& e) {
            // Converting to IngestError gives the token, detail and exception class that the
            // checks below read.
            IngestError ie(e);
            EXPECT_EQ(ie.token(), c.token) << c.name << ": " << e.display();
            // Every rejection carries a detail, even where the case leaves its text unchecked.
            ASSERT_TRUE(ie.detail()) << c.name;
            if (!c.detail.empty()) EXPECT_EQ(*ie.detail(), c.detail) << c.name;
            // All of these schema rejections map to ValueError.
            EXPECT_EQ(ie.exception_class(), ExcClass::ValueError);
        }
    }
}

TEST(Envelope, DepthLimitBoundaryAndVersionRules) {
    // 32 steps below data pass; an empty container 32 steps down passes too.
    EXPECT_NO_THROW(parse_batch_envelope(body("[" + event(trace_json("", nested(32))) + "]")));
    // The 32 bracket pairs put an empty array at the same depth as the scalar in nested(32), and
    // that passes too.
    EXPECT_NO_THROW(parse_batch_envelope(
        body("[" + event(trace_json("", R"({"d":)" + std::string(32, '[') + std::string(32, ']') + "}")) + "]")));
    // A 2.7.0 envelope may carry traces of any version; 2.7.0 traces need no profile.
    auto env = parse_batch_envelope(body("[" + event(trace_json(R"("trace_schema_version":"9.9",)")) + "," +
                                         event(trace_json(R"("trace_schema_version":"2.7.0",)")) + "]"));
    // The trace's own version is kept as sent, even one the envelope itself would not accept.
    EXPECT_EQ(env.events[0].trace.trace_schema_version, "9.9");
    // Missing envelope version reads as legacy and passes.
    EXPECT_EQ(parse_batch_envelope(body("[" + event(trace_json("")) + "]", "")).trace_schema_version, "2.7.legacy");
}

// The display text quotes the rejected version and lists the three supported versions.
TEST(Envelope, UnsupportedVersionDisplayQuotesAndListsVersions) {
    try {
        parse_batch_envelope(body("[" + event(trace_json("")) + "]", R"("trace_schema_version":"2.8.0",)"));
        FAIL();
    } catch (const SchemaError& e) {
        EXPECT_EQ(IngestError(e).display(),
                  R"(schema: unsupported trace_schema_version: "2.8.0"; supported = ["2.7.0", "2.7.9", "2.7.legacy"])");
    }
}
