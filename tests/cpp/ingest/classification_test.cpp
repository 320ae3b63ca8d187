// Content classes, match addresses and severity names.
#include <gtest/gtest.h>

#include <string>

#include "ingest/classification.hpp"

using namespace orvan;
using namespace orvan::ingest;

namespace {

// Runs fn and returns the message of the json::DecodeError it throws, or "ok" when it returns
// normally; any other exception escapes and fails the test.
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "ok";
}

}  // namespace

TEST(Classification, ContentClassForms) {
    EXPECT_EQ(content_class_from_json(R"({"kind":"Custom","value":"x"})"), (ContentClass{kCustomClass, "x"}));
    // Member order does not matter in the object form: the tag may follow the content.
    EXPECT_EQ(content_class_from_json(R"({"value":"x","kind":"Custom"})"), (ContentClass{kCustomClass, "x"}));
    // A unit variant such as ApiKey accepts a null value and ignores unknown members, and compares
    // equal to ContentClass{0, std::nullopt}.
    EXPECT_EQ(content_class_from_json(R"({"kind":"ApiKey","value":null,"other":1})"), (ContentClass{0, std::nullopt}));
    // The two-element array form [tag, content] is accepted as well.
    EXPECT_EQ(content_class_from_json(R"(["ThoughtContent",null])").name(), "ThoughtContent");
    EXPECT_EQ(content_class_from_value(json::parse(R"({"kind":"EmailAddress"})")).name(), "EmailAddress");
    EXPECT_EQ(error_of([] { content_class_from_json(R"({"kind":"Custom"})"); }), "missing field `value`");
    // A unit variant rejects any non-null content.
    EXPECT_EQ(error_of([] { content_class_from_json(R"({"kind":"ApiKey","value":"x"})"); }),
              R"(invalid type: string "x", expected unit variant ContentClass::ApiKey)");
    // Tags are case-sensitive; only the head and tail of the variant list in the message are
    // checked, so the variants between them can change without touching this test.
    const std::string unknown = error_of([] { content_class_from_json(R"({"kind":"apikey"})"); });
    EXPECT_EQ(unknown.rfind("unknown variant `apikey`, expected one of `ApiKey`, `BearerToken`", 0), 0u) << unknown;
    EXPECT_NE(unknown.find("`ThoughtContent`, `Custom`"), std::string::npos);
    // The array form needs exactly two elements.
    EXPECT_EQ(error_of([] { content_class_from_json(R"(["ApiKey"])"); }),
              "invalid length 1, expected adjacently tagged enum ContentClass");
    EXPECT_EQ(error_of([] { content_class_from_json(R"(7)"); }),
              "invalid type: integer `7`, expected adjacently tagged enum ContentClass");
}

TEST(Classification, MatchAddressForms) {
    // MatchAddress is tagged by its "kind" member, which may come after the other fields.
    EXPECT_EQ(match_address_from_json(R"({"index":3,"kind":"batch_component"})"),
              (MatchAddress{MatchAddress::Kind::BatchComponent, 3, std::nullopt}));
    // inline_text carries no index, so the 9 is dropped and the result holds index 0.
    EXPECT_EQ(match_address_from_json(R"({"kind":"inline_text","index":9})"),
              (MatchAddress{MatchAddress::Kind::InlineText, 0, std::nullopt}));
    // The array form is [kind, index, json_path], with json_path optional and only the tag needed
    // for inline_text.
    EXPECT_EQ(match_address_from_json(R"(["batch_component",2,"$.a"])").json_path, "$.a");
    EXPECT_EQ(match_address_from_json(R"(["inline_text"])").kind, MatchAddress::Kind::InlineText);
    EXPECT_EQ(match_address_from_value(json::parse(R"({"kind":"batch_component","index":1,"json_path":"p"})")).index,
              1u);
    EXPECT_EQ(error_of([] { match_address_from_json(R"({"kind":"batch_component"})"); }), "missing field `index`");
    EXPECT_EQ(error_of([] { match_address_from_json(R"({})"); }), "missing field `kind`");
    // The index must fit an unsigned size, so -1 is rejected as a value rather than as a type.
    EXPECT_EQ(error_of([] { match_address_from_json(R"({"kind":"batch_component","index":-1})"); }),
              "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(error_of([] { match_address_from_json(R"({"kind":"elsewhere"})"); }),
              "unknown variant `elsewhere`, expected `batch_component` or `inline_text`");
    EXPECT_EQ(error_of([] { match_address_from_json(R"("x")"); }),
              R"(invalid type: string "x", expected internally tagged enum MatchAddress)");
    // The length in the message counts only the elements after the tag, so ["batch_component"]
    // reports 0 of 2.
    EXPECT_EQ(error_of([] { match_address_from_json(R"(["batch_component"])"); }),
              "invalid length 0, expected struct variant MatchAddress::BatchComponent with 2 elements");
}
