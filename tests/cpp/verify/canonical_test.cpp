// Canonical bytes, the form for signing, empty-value stripping and the trace
// canonical forms, checked against fixed examples and against Python's
// json.dumps(sort_keys=True, ensure_ascii=True, separators=(",", ":")).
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

// Reads the whole file in binary mode so bytes reach the parser untranslated; a file that cannot
// be opened inserts nothing and yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Fixture files are located from ORVAN_SOURCE_DIR instead of the working directory.
Value data_file(const char* name) {
    return json::parse(read_file(std::string(ORVAN_SOURCE_DIR) + "/tests/data/verify/" + name));
}

// Inputs are JSON text, so their spacing, key order and escapes are parsed away before canonical
// bytes are produced.
std::string canon(std::string_view text) { return canonical_bytes(json::parse(text)); }

}  // namespace

// From these cases, keys sort by code unit (uppercase before lowercase, a prefix before longer
// keys, non-ASCII after '~'). Control characters, U+2028 and U+2029 are escaped, astral characters
// become surrogate pairs, and '/' stays bare. Number text is kept as written apart from "-0"
// becoming "0". A duplicate key keeps its last value.
TEST(CanonicalBytes, WorkedExamplesAndEdges) {
    struct Case { const char* input; const char* expected; };
    const Case cases[] = {
        {R"({"b":1,"a":"é"})", R"({"a":"\u00e9","b":1})"},
        {R"({"~":1,"é":2,"B":3,"a":4,"aa":5})", R"({"B":3,"a":4,"aa":5,"~":1,"\u00e9":2})"},
        {"\"a\\tb\\u0001\x7f\xe2\x80\xa8\xf0\x9f\x98\x80\\\"\\\\/\"",
         R"("a\tb\u0001\u007f\u2028\ud83d\ude00\"\\/")"},
        {"[1.50, 1E5, -0, -0.0, 100, 12345678901234567890123]", "[1.50,1E5,0,-0.0,100,12345678901234567890123]"},
        {"[1e+5, 18446744073709551616, -9223372036854775808]", "[1e+5,18446744073709551616,-9223372036854775808]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"\"top\"", "\"top\""},
        {" 42 ", "42"},
        {"[true,false,null]", "[true,false,null]"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"\"\\b\\f\\n\\r\xe2\x80\xa9\"", R"("\b\f\n\r\u2029")"},
        {R"({"x":{"z":[{"b":1,"a":[]}],"y":{}}})", R"({"x":{"y":{},"z":[{"a":[],"b":1}]}})"},
    };
    // Streaming the input makes a failing case identifiable in the test output.
    for (const auto& c : cases) EXPECT_EQ(canon(c.input), c.expected) << c.input;

    // Example 1 byte for byte.
    const std::string b = canon(R"({"b":1,"a":"é"})");
    const unsigned char want[] = {0x7B, 0x22, 0x61, 0x22, 0x3A, 0x22, 0x5C, 0x75, 0x30, 0x30,
                                  0x65, 0x39, 0x22, 0x2C, 0x22, 0x62, 0x22, 0x3A, 0x31, 0x7D};
    // sizeof want is the array's length, so the expected string holds exactly those bytes with no
    // terminator.
    EXPECT_EQ(b, std::string(reinterpret_cast<const char*>(want), sizeof want));

    // Typed float members.
    struct F { double v; const char* text; };
    // Numbers built from doubles, rather than parsed text, show the float format: integral values
    // keep ".0", 1e16 switches to exponent form, 0.00001 stays decimal while 0.000001 does not,
    // infinity becomes null and negative zero keeps its sign.
    for (const F& f : {F{1.0, "1.0"}, F{1e16, "1e+16"}, F{0.000001, "1e-6"}, F{0.00001, "0.00001"},
                       F{std::numeric_limits<double>::infinity(), "null"}, F{-0.0, "-0.0"}})
        EXPECT_EQ(canonical_bytes(Value::from_f64(f.v)), f.text);
}

// The cases show that only top-level "signature" and "signature_pqc" are dropped, even when null.
// The same keys nested deeper, inside an array, or a bare string are left alone, and the rest is
// sorted as usual.
TEST(CanonicalBytes, FormForSigning) {
    struct Case { const char* input; const char* expected; };
    const Case cases[] = {
        {R"({"signature":"x","signature_pqc":null,"body":{"signature":"y"},"n":2})", R"({"body":{"signature":"y"},"n":2})"},
        {R"({"signature":"s","x":1})", R"({"x":1})"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({"signature":1})", "{}"},
        {R"([{"signature":1}])", R"([{"signature":1}])"},
        {R"("signature")", R"("signature")"},
    };
    for (const auto& c : cases) {
        Value v = json::parse(c.input);
        Value before = v;
        EXPECT_EQ(canonicalize_envelope_for_signing(v), c.expected) << c.input;
        // The function must work on a copy; signing code can then reuse the original envelope
        // afterwards.
        EXPECT_EQ(v, before);  // the caller's value is unchanged
    }
}

// Null, empty strings, empty arrays and empty objects are removed recursively, and a container
// emptied by that removal goes too: [[null]] and {"y":{"z":""}} vanish. The values 0, false and
// "0" survive. A top-level {} or scalar is left as it is.
TEST(CanonicalBytes, StripEmptyValues) {
    struct Case { const char* input; const char* expected; };
    const Case cases[] = {
        {R"({"a":null,"b":[{}],"c":0,"d":false})", R"({"c":0,"d":false})"},
        {R"([null,"",[],{},"0",0,false,[[null]]])", R"(["0",0,false])"},
        {R"({"x":{"y":{"z":""}},"k":"v"})", R"({"k":"v"})"},
        {R"({})", "{}"},
        {R"(7)", "7"},
    };
    for (const auto& c : cases) {
        Value v = json::parse(c.input);
        strip_empty_values(v);
        EXPECT_EQ(canonical_bytes(v), c.expected) << c.input;
    }
}

// Generated values, unsorted and with raw non-ASCII text on input; the expected
// bytes are Python's.
TEST(CanonicalBytes, MatchesPythonOnGeneratedCorpus) {
    Value corpus = data_file("canonical_corpus.json");
    // Guards against a missing or truncated corpus turning the loop into a silent pass.
    ASSERT_GT(corpus.as_array().size(), 100u);
    for (const auto& item : corpus.as_array()) {
        const std::string& in = item["input"].as_string();
        EXPECT_EQ(canon(in), item["expected"].as_string()) << in;
    }
}

TEST(TraceForms, MatchIndependentForms) {
    Value vecs = data_file("trace_vectors.json");
    int checked = 0;
    for (const auto& v : vecs.as_array()) {
        auto trace = ingest::complete_trace_from_json(v["trace_json"].as_string());
        SCOPED_TRACE(v["name"].as_string());
        TraceDigests d = trace_canonical_digests(trace);
        EXPECT_EQ(d.bytes_9field, v["form_9field"].as_string());
        EXPECT_EQ(d.bytes_2field, v["form_2field"].as_string());
        EXPECT_EQ(d.sha256_9field, v["sha256_9field"].as_string());
        EXPECT_EQ(d.sha256_2field, v["sha256_2field"].as_string());
        // Only "ok" vectors on schema 2.7.9 are also checked against their signed bytes; every
        // vector is checked for both digest forms.
        if (v["expect"].as_string() == "ok" && trace.trace_schema_version == "2.7.9") {
            EXPECT_EQ(canonical_bytes(trace_canonical_279(trace)), v["signed_bytes"].as_string());
            ++checked;
        }
    }
    // Pins the number of signed-bytes vectors, so dropping one from the data file fails the test.
    EXPECT_EQ(checked, 2);
}

// Two components are built by reusing one object: the first has empty data members, an empty
// timestamp and no agent of its own, and the second has its own agent, empty data and a timestamp.
TEST(TraceForms, MemberRules) {
    ingest::CompleteTrace t;
    t.trace_id = "t";
    t.thought_id = "th";
    t.agent_id_hash = "A";
    t.started_at.text = "s";
    t.completed_at.text = "c";
    t.trace_level = TraceLevel::FullTraces;
    t.trace_schema_version = "2.7.9";
    ingest::TraceComponent c;
    c.component_type = ingest::ComponentType::Action;
    c.event_type = ingest::ReasoningEventType::ActionResult;
    c.timestamp.text = "";
    c.data = json::parse(R"({"a":null,"b":[{}],"c":0,"d":false})");
    t.components.push_back(c);
    c.agent_id_hash = "own";
    c.data = Value::object();
    c.timestamp.text = "ts";
    t.components.push_back(c);

    // The 9-field form keeps data verbatim, omits each component's agent and writes an unset
    // task_id as null.
    EXPECT_EQ(canonical_bytes(trace_canonical_9field(t)),
              R"({"agent_id_hash":"A","completed_at":"c","components":[)"
              R"({"component_type":"action","data":{"a":null,"b":[{}],"c":0,"d":false},"event_type":"ACTION_RESULT","timestamp":""},)"
              R"({"component_type":"action","data":{},"event_type":"ACTION_RESULT","timestamp":"ts"}],)"
              R"("started_at":"s","task_id":null,"thought_id":"th","trace_id":"t","trace_level":"full_traces","trace_schema_version":"2.7.9"})");
    // The 2.7.9 form adds an agent to every component, falling back to the trace's "A" when the
    // component has none.
    EXPECT_EQ(canonical_bytes(trace_canonical_279(t)),
              R"({"agent_id_hash":"A","completed_at":"c","components":[)"
              R"({"agent_id_hash":"A","component_type":"action","data":{"a":null,"b":[{}],"c":0,"d":false},"event_type":"ACTION_RESULT","timestamp":""},)"
              R"({"agent_id_hash":"own","component_type":"action","data":{},"event_type":"ACTION_RESULT","timestamp":"ts"}],)"
              R"("started_at":"s","task_id":null,"thought_id":"th","trace_id":"t","trace_level":"full_traces","trace_schema_version":"2.7.9"})");
    // The 2-field form keeps only components and trace_level. It strips empty values from each
    // component, which drops the empty data object and empty timestamp. It includes a component's
    // agent only when the component has its own.
    EXPECT_EQ(canonical_bytes(trace_canonical_2field(t)),
              R"({"components":[{"component_type":"action","data":{"c":0,"d":false},"event_type":"ACTION_RESULT"},)"
              R"({"agent_id_hash":"own","component_type":"action","event_type":"ACTION_RESULT","timestamp":"ts"}],)"
              R"("trace_level":"full_traces"})");

    t.task_id = "task";
    t.deployment_profile = ingest::DeploymentProfile{"r", "tpl", "d", "ty", std::nullopt, "tm"};
    t.components.clear();
    // An unset deployment region stays as null here and is not stripped. The 2-field check below
    // shows that task_id and deployment_profile do not reach that form.
    EXPECT_EQ(canonical_bytes(trace_canonical_279(t)),
              R"({"agent_id_hash":"A","completed_at":"c","components":[],)"
              R"("deployment_profile":{"agent_role":"r","agent_template":"tpl","deployment_domain":"d",)"
              R"("deployment_region":null,"deployment_trust_mode":"tm","deployment_type":"ty"},)"
              R"("started_at":"s","task_id":"task","thought_id":"th","trace_id":"t","trace_level":"full_traces","trace_schema_version":"2.7.9"})");
    EXPECT_EQ(canonical_bytes(trace_canonical_2field(t)), R"({"components":[],"trace_level":"full_traces"})");
}
