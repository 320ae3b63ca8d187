// Text reader and value tree.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json.hpp"

namespace json = orvan::json;

namespace {

// Returns "<parsed>" when the text parses, so an input that should fail shows up as a clear
// mismatch rather than an empty message; otherwise returns the decoder's display text, which is
// the message followed by "at line L column C".
std::string parse_error(std::string_view text) {
  json::DecodeError err("");
  if (json::try_parse(text, &err)) return "<parsed>";
  return err.display();
}

struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"-", "invalid number at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {std::string("\"\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\"a\" , ]", "trailing comma at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"{\n\"a\": 1,\n\n}", "trailing comma at line 4 column 1"},
  };
  // The input is streamed alongside a failure, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << "input: " << c.text;
}

// Inside a string, a bad byte sequence is reported at the column just after it: for the quote,
// 0xff, quote input, the 0xff is column 2 and the error is at column 3. Outside a string, the same
// byte is only an unexpected value at column 1.
TEST(JsonReader, RefusesInvalidUtf8) {
  EXPECT_EQ(parse_error("\"\xff\""), "invalid unicode code point at line 1 column 3");
  EXPECT_EQ(parse_error("\"\xc0\x80\""), "invalid unicode code point at line 1 column 4");       // overlong
  EXPECT_EQ(parse_error("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5");   // surrogate
  EXPECT_EQ(parse_error("\"\xe2\x82\""), "invalid unicode code point at line 1 column 4");       // truncated
  EXPECT_EQ(parse_error("\xff"), "expected value at line 1 column 1");
  // Valid multi-byte text and escapes decode to UTF-8.
  EXPECT_EQ(json::parse("\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"").as_string(), "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80");
  // The escaped surrogate pair combines into one four-byte sequence, and "\/" decodes to a plain
  // slash.
  EXPECT_EQ(json::parse(R"("\ud83d\ude00\u00e9\/\b\f\n\r\t")").as_string(), "\xf0\x9f\x98\x80\xc3\xa9/\b\f\n\r\t");
}

// 127 nested arrays parse; the 128th opening bracket exceeds the limit and is reported at its own
// column, 128.
TEST(JsonReader, NestingLimitIs127Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_NO_THROW(json::parse(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Each `{"a":` prefix is 5 characters, so the 128th `{` is at column 127*5+1 = 636. Objects
  // count against the same limit as arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// Numbers keep their source spelling ("1.50", "1E5", values past 64 bits). The one rewrite is
// "-0", which becomes "0", while "-0.0" keeps its sign.
TEST(JsonReader, NumbersKeepTheirText) {
  json::Value v = json::parse("[1.50, 1E5, 1e+5, -0, -0.0, 100, 12345678901234567890123, -1.5E-7, "
                              "-9223372036854775808, 18446744073709551615, 18446744073709551616, 1e400]");
  EXPECT_EQ(json::canonical(v),
            "[1.50,1E5,1e+5,0,-0.0,100,12345678901234567890123,-1.5E-7,-9223372036854775808,"
            "18446744073709551615,18446744073709551616,1e400]");
  // The to_* conversions are empty when the text does not fit the type. "1.50" is not an integer,
  // 18446744073709551616 is one past UINT64_MAX, and 1e400 is past the double range.
  const auto& a = v.as_array();
  EXPECT_EQ(a[5].to_i64(), 100);
  EXPECT_EQ(a[8].to_i64(), INT64_MIN);
  EXPECT_EQ(a[9].to_u64(), UINT64_MAX);
  EXPECT_FALSE(a[10].to_u64());
  EXPECT_FALSE(a[0].to_i64());
  EXPECT_DOUBLE_EQ(*a[1].to_f64(), 100000.0);
  EXPECT_FALSE(a[11].to_f64());  // overflows a double
}

// Members come out sorted by name ("a" < "aa" < "b"). The repeated "b" counts once and keeps its
// last value, 3, so the size is 3.
TEST(JsonReader, ObjectsSortedAndLastRepeatedNameWins) {
  json::Value v = json::parse(R"({"b":1,"a":{"y":1,"x":2},"b":3,"aa":4})");
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].name, "a");
  EXPECT_EQ(o.members()[1].name, "aa");
  EXPECT_EQ(o.members()[2].name, "b");
  EXPECT_EQ(v["b"].number_text(), "3");
  EXPECT_EQ(v.dump(), R"({"a":{"x":2,"y":1},"aa":4,"b":3})");
  // operator[] returns a null value for a missing name, while find returns nullptr.
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
}

// set on an existing name replaces its value ("a" goes from "text" to UINT64_MAX) and keeps the
// sorted order. erase returns true only when a member was removed.
TEST(JsonValue, BuildAndEdit) {
  json::Value v = json::Value::object();
  auto& o = v.as_object();
  o.set("z", 1);
  o.set("a", "text");
  o.set("m", json::Value::array());
  o.find("m")->as_array().push_back(true);
  o.find("m")->as_array().push_back(nullptr);
  o.set("f", 2.5);
  o.set("a", std::uint64_t{18446744073709551615u});
  EXPECT_EQ(v.dump(), R"({"a":18446744073709551615,"f":2.5,"m":[true,null],"z":1})");
  EXPECT_TRUE(o.erase("m"));
  EXPECT_FALSE(o.erase("m"));
  // Equality ignores the order members were written in, since both sides are sorted, but it
  // compares numbers by their text, so 1 and 1.0 differ.
  EXPECT_EQ(v, json::parse(R"({"z":1,"f":2.5,"a":18446744073709551615})"));
  EXPECT_FALSE(v == json::parse(R"({"z":1.0,"f":2.5,"a":18446744073709551615})"));  // numbers compare by text
  // A NaN double becomes null, not a number.
  EXPECT_TRUE(json::Value(std::nan("")).is_null());
  // The initializer list follows the same rules as parsing: the later "b" wins and names are
  // sorted.
  EXPECT_EQ(json::Value::object({{"b", 1}, {"a", json::Value::array({"x", nullptr})}, {"b", 2}}).dump(),
            R"({"a":["x",null],"b":2})");
  // Moving a child into its parent keeps the child.
  json::Value nested = json::parse(R"({"k":{"inner":[1,2]}})");
  // Move-assigning from a value owned by the target itself must keep the child's content even
  // though the old tree is replaced.
  nested = std::move(*nested.find("k"));
  EXPECT_EQ(nested.dump(), R"({"inner":[1,2]})");
  // Accessors of the wrong kind throw std::logic_error.
  EXPECT_THROW(nested.as_string(), std::logic_error);
}

}  // namespace
