// The signed forms written straight from a parsed trace are byte for byte the
// canonical bytes of the forms built as trees.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "ingest/wire.hpp"
#include "verify/canonical.hpp"

using namespace orvan;
using namespace orvan::verify;
using json::Value;

namespace {

Value vectors() {
    std::ifstream f(std::string(ORVAN_SOURCE_DIR) + "/tests/data/verify/trace_vectors.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(ss.str());
}

void expect_same_forms(const ingest::CompleteTrace& t) {
    std::string nine, v279;
    write_trace_canonical(t, false, nine);
    write_trace_canonical(t, true, v279);
    EXPECT_EQ(nine, canonical_bytes(trace_canonical_9field(t)));
    EXPECT_EQ(v279, canonical_bytes(trace_canonical_279(t)));
}

TEST(StreamedTraceForm, SameBytesAsTheTreeForms) {
    const Value vecs = vectors();
    ASSERT_GT(vecs.as_array().size(), 3u);
    for (const auto& v : vecs.as_array()) {
        SCOPED_TRACE(v["name"].as_string());
        expect_same_forms(ingest::complete_trace_from_json(v["trace_json"].as_string()));
    }

    // Texts that need escaping everywhere, members that would sort first or
    // last inside the data, a component with its own agent, empty and absent
    // parts, with and without a deployment profile.
    ingest::CompleteTrace t;
    t.trace_id = "tr\xc3\xa9\"\\\n";
    t.thought_id = "\xf0\x9f\x98\x80";
    t.agent_id_hash = "A\x01";
    t.started_at.text = "2024-05-01T10:00:00Z";
    t.completed_at.text = "";
    t.trace_level = TraceLevel::Detailed;
    t.trace_schema_version = "2.7.9";
    expect_same_forms(t);
    ingest::TraceComponent c;
    c.component_type = ingest::ComponentType::LlmCall;
    c.event_type = ingest::ReasoningEventType::LlmCall;
    c.timestamp.text = "2024-05-01T10:00:00.5+01:00";
    c.data = json::parse(R"({"~last":1,"":0,"A":[{"z":null,"a":"\u00e9"}],"n":-1.5e3})");
    t.components.push_back(c);
    c.agent_id_hash = "own\xe2\x82\xac";
    c.data = Value::object();
    t.components.push_back(c);
    c.data = Value(Value::array());  // not an object: written as {}
    t.components.push_back(c);
    expect_same_forms(t);
    t.task_id = "task\t";
    t.deployment_profile = ingest::DeploymentProfile{"r\xc3\xa9", "tpl", "d", "ty", std::string("eu"), "tm"};
    expect_same_forms(t);
    t.deployment_profile->deployment_region.reset();
    expect_same_forms(t);
}

}  // namespace
