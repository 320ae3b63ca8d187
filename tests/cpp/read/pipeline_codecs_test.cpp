// Classification and feature codecs: canonical text, accepted input forms,
// and the decode errors callers see.
#include <gtest/gtest.h>

#include <string>

#include "store/read/classifications.hpp"
#include "store/read/features.hpp"

namespace {

using namespace orvan;
using read::encode_classifications;
using read::parse_classifications;

const std::string kMatch =
    R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high","action":"encrypt_and_store",)"
    R"("matcher_id":"regex:api_key_v1","address":{"kind":"batch_component","index":2},"span":[14,54],)"
    R"("confidence":0.95,"learning":null,"secret_uuid":null})";

// Runs the parser and returns the decode error's display text, or "<accepted>" when parsing
// succeeds; any exception type other than json::DecodeError escapes and fails the calling test.
std::string decode_error(const std::string& text) {
    try {
        parse_classifications(text);
    } catch (const json::DecodeError& e) {
        return e.display();
    }
    return "<accepted>";
}

// Canonical text must come back unchanged from a parse followed by an encode, with empty inner
// lists keeping their place in the outer array.
TEST(ClassificationCodec, CanonicalMatchRoundTripsByteForByte) {
    // The two adjacent literals join into "[[],[", so the text is an outer array holding an empty
    // list and a one-match list.
    const std::string text = "[[]," "[" + kMatch + "]]";
    EXPECT_EQ(encode_classifications(parse_classifications(text)), text);
    for (const char* t : {"[]", "[[]]", "[[],[]]"}) EXPECT_EQ(encode_classifications(parse_classifications(t)), t);
}

TEST(ClassificationCodec, NormalisesInputForms) {
    // Members out of order, an unknown member, integer confidence, an offset
    // instant, a null json_path, a class given with a null value.
    const std::string in =
        R"([[{"secret_uuid":"s-1","extra":[1,{"x":2}],"confidence":1,"address":{"json_path":null,"kind":"inline_text"},)"
        R"("matcher_id":"m","action":"hash","sensitivity":{"low":null},"method":"ner","class":{"value":null,"kind":"ApiKey"},)"
        R"("learning":{"enabled":true,"created_by":"operator","created_at":"2026-01-02T05:04:05+02:00",)"
        R"("false_positive_count":1,"true_positive_count":3,"false_positive_rate":0.25,"effectiveness":0.5}}]])";
    // Expected canonical form: members are in fixed order, "extra" is dropped, and integer 1
    // becomes 1.0. The offset instant 05:04:05+02:00 becomes 03:04:05Z. The null json_path and the
    // null class value are omitted, {"low":null} becomes "low", and the absent span and
    // last_triggered come out as null.
    const std::string want =
        R"([[{"class":{"kind":"ApiKey"},"method":"ner","sensitivity":"low","action":"hash","matcher_id":"m",)"
        R"("address":{"kind":"inline_text"},"span":null,"confidence":1.0,"learning":{"effectiveness":0.5,)"
        R"("false_positive_rate":0.25,"true_positive_count":3,"false_positive_count":1,"last_triggered":null,)"
        R"("created_at":"2026-01-02T03:04:05Z","created_by":"operator","enabled":true},"secret_uuid":"s-1"}]])";
    EXPECT_EQ(encode_classifications(parse_classifications(in)), want);

    // Array form of a match, a Custom class, a reversed span, float layouts.
    const std::string arr =
        R"([[[{"kind":"Custom","value":"x"},"regex","critical","drop","m",{"kind":"batch_component","index":0,"json_path":"$.a"},)"
        R"([54,14],0.1,null,null]],[)" +
        kMatch + "]]";
    // The outer array holds two inner lists: the positional array form of a match, then kMatch in
    // object form.
    auto v = parse_classifications(arr);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0][0].content_class.custom, std::optional<std::string>("x"));
    const std::string out = encode_classifications(v);
    // The array form is re-encoded as an object, with the Custom class keeping its value.
    EXPECT_NE(out.find(R"("class":{"kind":"Custom","value":"x"})"), std::string::npos);
    // A reversed span stays reversed, a non-null json_path is kept, and 0.1 prints as 0.1.
    EXPECT_NE(out.find(R"({"kind":"batch_component","index":0,"json_path":"$.a"},"span":[54,14],"confidence":0.1,)"),
              std::string::npos);
    // Re-parsing the encoded text gives back an equal value.
    EXPECT_EQ(parse_classifications(out), v);

    auto tiny = parse_classifications("[[" + kMatch + "]]");
    // Confidence is a float, so these literals carry the f suffix; very small and very large
    // values are written in exponent form, as 1e-7 and 1.5e+13.
    tiny[0][0].confidence = 1e-7f;
    EXPECT_NE(encode_classifications(tiny).find(R"("confidence":1e-7,)"), std::string::npos);
    tiny[0][0].confidence = 1.5e13f;
    EXPECT_NE(encode_classifications(tiny).find(R"("confidence":1.5e+13,)"), std::string::npos);
}

TEST(ClassificationCodec, RejectsMalformedValues) {
    // Replaces the first occurrence of `from` in kMatch; `from` must occur there, or
    // std::string::replace throws std::out_of_range.
    auto with = [](const std::string& from, const std::string& to) {
        std::string m = kMatch;
        m.replace(m.find(from), from.size(), to);
        return "[[" + m + "]]";
    };
    // Each case pairs an input with a fragment that the decode error text must contain.
    struct Case {
        std::string text;
        std::string fragment;
    } cases[] = {
        {with(R"("method":"regex",)", "").replace(0, 0, "") /* placeholder */, "missing field `method`"},
        {with(R"("class":{"kind":"ApiKey"})", R"("class":{"kind":"Custom"})"), "missing field `value`"},
        {with(R"("method":"regex")", R"("method":"Regex")"), "unknown variant `Regex`"},
        {with(R"("action":"encrypt_and_store")", R"("action":"Hash")"), "unknown variant `Hash`"},
        {with(R"("span":[14,54])", R"("span":[-1,54])"), "invalid"},
        {with(R"("confidence":0.95)", R"("confidence":0.95,"confidence":0.9)"), "duplicate field `confidence`"},
        {"{}", "invalid type"},
        {"null", "invalid type"},
        {"[" + kMatch + "]", "invalid type"},
        {R"([[[{"kind":"ApiKey"},"regex","low","drop","m",{"kind":"inline_text"},null,0.5,null]]])", "invalid length"},
        {"[[]] x", "trailing characters"},
    };
    // A match missing both method and confidence names method first.
    cases[0].text = with(R"("method":"regex",)", "");
    // 18 is the length of "confidence":0.95, so this drops confidence as well; the error must
    // still name method, the earlier member.
    cases[0].text.replace(cases[0].text.find(R"("confidence":0.95,)"), 18, "");
    // Only a fragment is checked; the input and the full message are streamed so that a failure
    // shows what was actually reported.
    for (const auto& c : cases) EXPECT_NE(decode_error(c.text).find(c.fragment), std::string::npos) << c.text << " -> " << decode_error(c.text);
    // A trailing-characters error also reports its position.
    EXPECT_NE(decode_error("[[]] x").find(" at line 1 column"), std::string::npos);
}

// The tree functions take one inner list, so v[0] is wrapped in an array to make the outer level
// before converting back.
TEST(ClassificationCodec, TreeFormMatchesText) {
    const std::string text = "[[" + kMatch + "]]";
    const auto v = parse_classifications(text);
    json::Value tree = json::Value::array({read::classifications_to_json_value(v[0])});
    EXPECT_EQ(read::classifications_from_json_value(tree), v);
    // Number texts survive the tree (0.95 stays 0.95, not widened digits).
    EXPECT_EQ(tree[std::size_t{0}][std::size_t{0}]["confidence"].number_text(), "0.95");
}

// Canonical features record. total_tokens is 2^64-1, the top of the unsigned 64-bit range. The
// blob member "a" lists y before x to check key sorting.
const std::string kFeatures =
    R"({"declared":{"agent_role":"r","agent_template":null,"deployment_domain":"d","deployment_type":null,)"
    R"("deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":"2026-01-02T01:04:05Z",)"
    R"("snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":null},)"
    R"("observation_weights":{"memory_count":3,"context_tokens":null,"conversation_turns":null,)"
    R"("alternatives_considered":null,"conscience_checks_count":null},"models_used":["m1"],)"
    R"("component_blobs":{"a":{"y":1,"x":2}},"cost_estimate":2.0,"total_tokens":18446744073709551615,)"
    R"("model_class":{"kind":"Named","value":"gpt"}})";

TEST(FeaturesCodec, CanonicalTextAndNormalisation) {
    // The encoded text equals the input except in component_blobs, where keys come out sorted, x
    // before y.
    EXPECT_EQ(read::encode_features(read::parse_features(kFeatures)), R"({"declared":{"agent_role":"r","agent_template":null,"deployment_domain":"d","deployment_type":null,"deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":"2026-01-02T01:04:05Z","snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":null},"observation_weights":{"memory_count":3,"context_tokens":null,"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},"models_used":["m1"],"component_blobs":{"a":{"x":2,"y":1}},"cost_estimate":2.0,"total_tokens":18446744073709551615,"model_class":{"kind":"Named","value":"gpt"}})");
    // Reordered, an extra member, cost 2, an offset instant, absent nested members.
    const std::string in =
        R"({"model_class":{"kind":"Unknown","value":null},"extra":1,"total_tokens":5,"cost_estimate":2,)"
        R"("component_blobs":{"k":1,"k":2},"models_used":[],"observation_weights":{},)"
        R"("step_timestamps":{"thought_start":"2026-01-02T03:04:05+02:00"},"declared":{}})";
    // Trace of the normalisation: declared members that are absent become null. 03:04:05+02:00
    // becomes 01:04:05Z. The duplicate blob key "k" keeps the last value, 2. Cost 2 becomes 2.0,
    // and the Unknown class drops its null value.
    const std::string out = read::encode_features(read::parse_features(in));
    // rfind with position 0 acts as a starts-with check.
    EXPECT_EQ(out.rfind(R"({"declared":{"agent_role":null,)", 0), 0u) << out;
    EXPECT_NE(out.find(R"("thought_start":"2026-01-02T01:04:05Z")"), std::string::npos);
    EXPECT_NE(out.find(R"("component_blobs":{"k":2},"cost_estimate":2.0,"total_tokens":5,"model_class":{"kind":"Unknown"}})"),
              std::string::npos)
        << out;
    // Parsing the normalised output gives the same value as parsing the loose input.
    EXPECT_EQ(read::parse_features(out), read::parse_features(in));
}

TEST(FeaturesCodec, RejectsMalformedRecords) {
    // Same shape as decode_error, but for the features parser.
    auto err = [](const std::string& t) {
        try {
            read::parse_features(t);
        } catch (const json::DecodeError& e) {
            return e.display();
        }
        return std::string("<accepted>");
    };
    auto with = [](const std::string& from, const std::string& to) {
        std::string f = kFeatures;
        f.replace(f.find(from), from.size(), to);
        return f;
    };
    // Positional form: eight elements in member order are accepted, with empty objects standing
    // for records whose members are all absent.
    const std::string arr8 = R"([{},{},{},[],{},1.5,7,{"kind":"Unknown"}])";
    EXPECT_EQ(err(arr8), "<accepted>");
    // A ninth element is rejected.
    EXPECT_NE(err(R"([{},{},{},[],{},1.5,7,{"kind":"Unknown"},1])"), "<accepted>");
    EXPECT_NE(err(R"({"models_used":[],"component_blobs":{},"cost_estimate":1,"total_tokens":1,"step_timestamps":{},"observation_weights":{}})")
                  .find("missing field `declared`"),
              std::string::npos);
    // total_tokens rejects negative and fractional numbers.
    EXPECT_NE(err(with("18446744073709551615", "-1")), "<accepted>");
    EXPECT_NE(err(with("18446744073709551615", "1.5")), "<accepted>");
    // 4294967296 (2^32) is rejected for memory_count, although total_tokens accepts a 20-digit
    // value.
    EXPECT_NE(err(with(R"("memory_count":3)", R"("memory_count":4294967296)")), "<accepted>");
    EXPECT_NE(err(with(R"({"kind":"Named","value":"gpt"})", R"({"kind":"Named"})")).find("missing field `value`"),
              std::string::npos);
    // An Unknown model class may not carry a non-null value, while Named must carry one.
    EXPECT_NE(err(with(R"({"kind":"Named","value":"gpt"})", R"({"kind":"Unknown","value":"x"})")), "<accepted>");
    // cost_estimate accepts no null.
    EXPECT_NE(err(with(R"("cost_estimate":2.0)", R"("cost_estimate":null)")), "<accepted>");
}

}  // namespace
