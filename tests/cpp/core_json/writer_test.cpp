// Canonical and compact writers, float layouts, the record Writer.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "core/json.hpp"

namespace json = orvan::json;

namespace {

TEST(JsonCanonical, WorkedExamples) {
  std::string one = json::canonical(json::parse(R"({"b":1,"a":"é"})"));
  EXPECT_EQ(one, R"({"a":"\u00e9","b":1})");
  EXPECT_EQ(one.size(), 20u);
  // Names sort by character value, not by locale: uppercase "B" before lowercase, "a" before "aa",
  // and the non-ASCII name after "~".
  EXPECT_EQ(json::canonical(json::parse(R"({"~":1,"é":2,"B":3,"a":4,"aa":5})")),
            R"({"B":3,"a":4,"aa":5,"~":1,"\u00e9":2})");
  EXPECT_EQ(json::canonical(json::Value("a\tb\x01\x7f\xe2\x80\xa8\xf0\x9f\x98\x80\"\\/")),
            R"("a\tb\u0001\u007f\u2028\ud83d\ude00\"\\/")");
  EXPECT_EQ(json::canonical(json::parse("[1.50, 1E5, -0, -0.0, 100, 12345678901234567890123]")),
            "[1.50,1E5,0,-0.0,100,12345678901234567890123]");
  // Only the top-level "signature" and "signature_pqc" members are dropped, even when null. The
  // "signature" inside "body" stays.
  EXPECT_EQ(json::canonical_for_signing(
                json::parse(R"({"signature":"x","signature_pqc":null,"body":{"signature":"y"},"n":2})")),
            R"({"body":{"signature":"y"},"n":2})");
}

TEST(JsonCanonical, SmallForms) {
  EXPECT_EQ(json::canonical(json::parse("{}")), "{}");
  EXPECT_EQ(json::canonical(json::parse("[]")), "[]");
  EXPECT_EQ(json::canonical(json::parse("\"x\"")), "\"x\"");
  EXPECT_EQ(json::canonical(json::parse(" 7 ")), "7");
  EXPECT_EQ(json::canonical(json::Value("\x08\x0c\n\r\x1f\xe2\x80\xa9")), R"("\b\f\n\r\u001f\u2029")");
  // Without the signature members, or not an object: the full form.
  EXPECT_EQ(json::canonical_for_signing(json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  // A value that is not an object passes through unchanged, even if it contains the text
  // "signature".
  EXPECT_EQ(json::canonical_for_signing(json::parse(R"(["signature"])")), R"(["signature"])");
  EXPECT_EQ(json::canonical_for_signing(json::Value("s")), R"("s")");
}

// Cross-check with Python's json.dumps(sort_keys=True, ensure_ascii=True,
// separators=(",", ":")) over the corpus made by gen_canonical_corpus.py.
TEST(JsonCanonical, MatchesPythonOnGeneratedCorpus) {
  // ORVAN_SOURCE_DIR is a build-time define that locates the corpus in the source tree. The file
  // holds line pairs: the input, then its expected canonical text.
  std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/tests/cpp/core_json/canonical_corpus.txt", std::ios::binary);
  ASSERT_TRUE(in) << "corpus missing: run tests/cpp/core_json/gen_canonical_corpus.py";
  std::string source, expected;
  int checked = 0;
  // Reading stops at the first incomplete pair, so a lone last line is ignored.
  while (std::getline(in, source) && std::getline(in, expected)) {
    json::Value v = json::parse(source);
    ASSERT_EQ(json::canonical(v), expected) << "input: " << source;
    // Compact text reads back to the same tree.
    ASSERT_EQ(json::parse(json::to_compact(v)), v);
    ++checked;
  }
  // The minimum count stops an empty or truncated corpus from passing with nothing checked.
  EXPECT_GE(checked, 100);
}

struct FloatCase {
  double value;
  const char* text;
};

// Whole values get ".0". Values up to 1e15 print in fixed notation, and from 1e16 they switch to
// an exponent with an explicit "+". Small values stay fixed down to 1.2e-5, while 1e-6 already
// uses a bare "e-6". Digits are the shortest that round-trip, and infinities and NaN become
// "null".
TEST(JsonFloat, SixtyFourBitLayout) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {250.0, "250.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e16, "-1e+16"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;
  // from_f64 goes through the same layout, so NaN yields a null value and 1.0 yields the text
  // "1.0".
  EXPECT_TRUE(json::Value::from_f64(std::nan("")).is_null());
  EXPECT_EQ(json::Value::from_f64(1.0).number_text(), "1.0");
}

// Floats get their own shortest digits, so 0.95f prints "0.95", not the longer text of its double
// widening. The switch points differ from doubles: 0.000001f stays fixed while 1e-7f uses an
// exponent, and 1e12f stays fixed while 1.5e13f does not.
TEST(JsonFloat, ThirtyTwoBitLayout) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.95f, "0.95"},
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1.5e13f, "1.5e+13"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-0.25f, "-0.25"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.value), c.text) << c.text;
}

// Compact output escapes only the quote, the backslash and control characters below 0x20. Unlike
// canonical form, it leaves 0x7f, "/" and multi-byte UTF-8 raw.
TEST(JsonCompact, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json::to_compact(json::Value("a\"b\\c\b\f\n\r\t\x01\x7f/\xc3\xa9\xf0\x9f\x98\x80")),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\x7f/\xc3\xa9\xf0\x9f\x98\x80\"");
  // dump drops all whitespace and sorts names at every depth.
  EXPECT_EQ(json::parse(R"( { "b" : [ 1 , {"d":null,"c":true} ] , "a" : "x" } )").dump(),
            R"({"a":"x","b":[1,{"c":true,"d":null}]})");
}

// The expected text of the test below follows this method's member order, not the name order used
// for parsed objects.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> path;
  std::vector<std::uint8_t> bytes;
  double cost = 0;
  float confidence = 0;
  json::Value data;

  void write_json(json::Writer& w) const {
    w.begin_object();
    w.member("id", id);
    // member writes null for an empty optional, while member_if omits the name entirely.
    w.member("note", note);
    w.member_if("path", path);
    // A byte vector is written as an array of numbers, not as a string.
    w.member("bytes", bytes);
    // A double follows the double layout (3 becomes "3.0", infinity becomes null). A float follows
    // the float layout, so 0.1f prints "0.1".
    w.member("cost", cost);
    w.member("confidence", confidence);
    w.member("data", data);
    // key() returns the writer, so array calls can chain. raw() copies its text into the output
    // without checking it.
    w.key("list").begin_array().i64(-1).u64(2).null().raw("{\"r\":1}").end_array();
    w.end_object();
  }
};

TEST(JsonWriter, WritesMembersInDeclarationOrder) {
  Sample s{"z\xc3\xa9", std::nullopt, std::nullopt, {1, 255}, 3, 0.1f, json::parse(R"({"y":1,"x":1.50})")};
  EXPECT_EQ(json::to_json(s),
            "{\"id\":\"z\xc3\xa9\",\"note\":null,\"bytes\":[1,255],\"cost\":3.0,\"confidence\":0.1,"
            "\"data\":{\"x\":1.50,\"y\":1},\"list\":[-1,2,null,{\"r\":1}]}");
  s.path = "$.a";
  s.cost = std::numeric_limits<double>::infinity();
  // Once path is set it appears between note and bytes, in the order the method writes them.
  EXPECT_NE(json::to_json(s).find("\"note\":null,\"path\":\"$.a\",\"bytes\""), std::string::npos);
  EXPECT_NE(json::to_json(s).find("\"cost\":null"), std::string::npos);
  EXPECT_EQ(json::to_json(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
}

}  // namespace
