// Record decoding: object and array forms, error texts and their order,
// leaf decoders, enums, tagged forms; from text and from a parsed tree.
#include <gtest/gtest.h>

#include <limits>

#include <map>
#include <string>

#include "core/json.hpp"

namespace json = orvan::json;

namespace {

// Nested record with one required and one optional member. The field list order, name then count,
// is also the element order of its array form, so ["b",7] fills name "b" and count 7.
struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
  // Text that follows "expected" in type errors for this record, as in "invalid type: null,
  // expected struct Inner".
  static constexpr std::string_view json_expecting = "struct Inner";
  static constexpr auto json_fields() {
    using namespace json::fields;
    return std::tuple{req("name", &Inner::name), opt("count", &Inner::count)};
  }
};

// Record that mixes the field kinds req, optd and def. Its eight listed members are why the array
// form must hold 8 elements ("expected struct Outer with 8 elements").
struct Outer {
  std::string id;
  std::optional<std::string> task;
  std::string version;
  std::vector<Inner> items;
  Inner one;
  double cost = 0;
  // A u64 member. 18446744073709551615 decodes exactly, while one more is read as floating point
  // and refused as an invalid type, not an invalid value.
  std::uint64_t total = 0;
  // Holds any JSON value. Its dump sorts keys, keeps the number text "1.50" and writes -0 as 0.
  json::Value data;
  static constexpr std::string_view json_expecting = "struct Outer";
  static constexpr auto json_fields() {
    using namespace json::fields;
    return std::tuple{
        req("id", &Outer::id),
        optd("task", &Outer::task),
        def("version", &Outer::version, [] { return std::string("2.7.legacy"); }),
        req("items", &Outer::items),
        req("one", &Outer::one),
        req("cost", &Outer::cost),
        req("total", &Outer::total),
        req("data", &Outer::data),
    };
  }
};

// One-member record used to check trailing text after a complete value and the singular "1
// element" wording.
struct Single {
  bool flag = false;
  static constexpr std::string_view json_expecting = "struct Single";
  static constexpr auto json_fields() { return std::tuple{json::fields::req("flag", &Single::flag)}; }
};

// Decodes from raw text and returns either the displayed error, which carries line and column, or
// "<decoded>" on success. err starts with an empty message for try_decode to fill.
template <class T>
std::string text_error(std::string_view text) {
  json::DecodeError err("");
  if (json::try_decode<T>(text, &err)) return "<decoded>";
  return err.display();
}

// Works like text_error but parses into a Value tree first. Per the tests below, errors raised
// while walking the tree carry no position.
template <class T>
std::string tree_error(std::string_view text) {
  json::DecodeError err("");
  if (json::try_decode<T>(json::parse(text), &err)) return "<decoded>";
  return err.display();
}

// Valid Outer input. It omits task and version, mixes object and array forms in items, sets count
// to null, and adds an unknown "extra" member whose nested content must be skipped.
const char* kGood = R"({"id":"t1","items":[{"name":"a"},["b",7]],"one":{"name":"o","count":null},)"
                    R"("cost":3,"total":18446744073709551615,"data":{"y":[1.50],"x":-0},"extra":{"deep":[1,{}]}})";

TEST(JsonRecord, DecodesObjectFormFromTextAndTree) {
  // Runs the same expectations over the text path (0) and the tree path (1).
  for (int from_tree = 0; from_tree < 2; ++from_tree) {
    Outer o = from_tree ? json::decode<Outer>(json::parse(kGood)) : json::decode<Outer>(kGood);
    EXPECT_EQ(o.id, "t1");
    EXPECT_FALSE(o.task);
    EXPECT_EQ(o.version, "2.7.legacy");
    ASSERT_EQ(o.items.size(), 2u);
    EXPECT_EQ(o.items[1].name, "b");
    EXPECT_EQ(o.items[1].count, 7u);
    EXPECT_FALSE(o.one.count);
    EXPECT_EQ(o.cost, 3.0);
    // The largest u64 must come through both paths unchanged.
    EXPECT_EQ(o.total, UINT64_MAX);
    EXPECT_EQ(o.data.dump(), R"({"x":0,"y":[1.50]})");
  }
}

struct ErrorCase {
  const char* text;
  const char* expected;
};

TEST(JsonRecord, TextErrorsInOrderWithPositions) {
  // Each column is the last character of the token where the error is seen. In {"total":1} the
  // missing `id` is seen at the closing brace, column 11. In {"id":"a","id":"b"} the repeat is
  // seen at the second key's closing quote, column 14. In {"total":"x",...} the wrong type is seen
  // at the closing quote of "x", column 12.
  const ErrorCase cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"total":1})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"task":null,"task":"x"})", "duplicate field `task` at line 1 column 19"},
      // A wrong member is reported before any missing one, in document order.
      {R"({"total":"x","cost":"y"})", "invalid type: string \"x\", expected u64 at line 1 column 12"},
      {R"({"items":5})", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {R"({"one":null})", "invalid type: null, expected struct Inner at line 1 column 11"},
      {R"({"one":{}})", "missing field `name` at line 1 column 9"},
      {R"({"one":{"name":"n","count":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"one":{"name":"n","count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"total":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"total":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"total":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"cost":"3"})", "invalid type: string \"3\", expected f64 at line 1 column 11"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"items":[{"name":"a"},{"name":true}]})",
       "invalid type: boolean `true`, expected a string at line 1 column 35"},
      {"{\n  \"id\": 5}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"zz":[1,{"q":}]})", "expected value at line 1 column 15"},
      {R"("str")", "invalid type: string \"str\", expected struct Outer at line 1 column 5"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 8 elements at line 1 column 5"},
      {R"(["a",null,"v",[],["n",1],1,2,{},9])", "trailing characters at line 1 column 33"},
      {R"(["a",null,"v",[],["n",1],1,2,{},])", "trailing comma at line 1 column 33"},
      {R"(["a",null,"v",[],["n",1,2],1,2,{}])", "trailing characters at line 1 column 25"},
  };
  // In the array-form cases, a ninth element is reported at the element itself, column 33. A comma
  // before the closing bracket is reported as a trailing comma.
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.expected) << c.text;
  // The value itself is complete, so the space and the x after it are reported as trailing
  // characters at column 15, the x.
  EXPECT_EQ(text_error<Single>(R"({"flag":true} x)"), "trailing characters at line 1 column 15");
  // An empty array for a one-member record gives the singular wording and column 2, the closing
  // bracket.
  EXPECT_EQ(text_error<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

// Tree decoding checks members in sorted name order, not document order. Its length errors also
// differ from the text path: surplus elements give "expected fewer elements in array" instead of
// trailing characters.
TEST(JsonRecord, TreeErrorsHaveNoPositionAndFollowNameOrder) {
  const ErrorCase cases[] = {
      {"{}", "missing field `id`"},
      // Sorted member order: cost comes before total.
      {R"({"total":"x","cost":"y"})", "invalid type: string \"y\", expected f64"},
      {R"({"one":null})", "invalid type: null, expected struct Inner"},
      {R"({"one":{"name":"n","count":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"(["a",null,"v",[],["n",1],1,2,{},9])", "invalid length 9, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 8 elements"},
      // A repeated name is already resolved by the tree: last wins.
      {R"({"id":1,"id":"b","items":[],"one":["n",null],"cost":1,"total":1,"data":null})", "<decoded>"},
  };
  // The last case passes only because the tree kept "b" for id, since the earlier integer 1 would
  // fail the string member. It also shows "one" in array form and null accepted into the Value
  // member.
  for (const auto& c : cases) EXPECT_EQ(tree_error<Outer>(c.text), c.expected) << c.text;
}

// In array form each element is positional, so the def member takes the given "v" instead of its
// default, and the optd member accepts null.
TEST(JsonRecord, ArrayFormDefaults) {
  auto o = json::decode<Outer>(R"(["a",null,"v",[],["n",null],1.5,2,{"k":1}])");
  EXPECT_EQ(o.version, "v");
  EXPECT_EQ(o.cost, 1.5);
  // The optional-with-default member may be cut off only with all after it,
  // and a member without default is needed: 'opt' members count as needed.
  EXPECT_EQ(text_error<Inner>(R"(["n"])"), "invalid length 1, expected struct Inner with 2 elements at line 1 column 5");
}

// Integer targets are range-checked after parsing. One past the i32, i64 or u8 limit, or a
// negative for Usize, gives "invalid value", not "invalid type".
TEST(JsonLeaves, IntegerRangesAndFloats) {
  EXPECT_EQ(json::decode<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(text_error<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(text_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(json::decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(text_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(tree_error<json::Usize>("-1"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(json::decode<double>("3"), 3.0);
  // A double that underflows decodes as 0 without error. One that overflows is refused as "number
  // out of range" at column 5, the last digit of 1e400.
  EXPECT_EQ(json::decode<double>("1e-400"), 0.0);
  EXPECT_EQ(text_error<double>("1e400"), "number out of range at line 1 column 5");
  // A value decoded to f32 and formatted with format_f32 is expected to print as the written
  // "0.1".
  EXPECT_EQ(json::format_f32(json::decode<float>("0.1")), "0.1");
  // Narrowing to f32 never yields an infinity; FLT_MAX and what rounds to it pass.
  EXPECT_EQ(json::decode<float>("3.4028234663852886e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(json::decode<float>("-3.4028235e38"), -std::numeric_limits<float>::max());
  // 3.4028235e38 lies just above FLT_MAX yet rounds to it, so both print the same text.
  EXPECT_EQ(json::format_f32(json::decode<float>("3.4028235e38")), json::format_f32(std::numeric_limits<float>::max()));
  // 1e39 is beyond the f32 range, so it is refused as an invalid value quoting the written number,
  // at column 4, its last digit.
  EXPECT_EQ(text_error<float>("1e39"), "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 4");
  EXPECT_EQ(text_error<float>("-3.4028236e38"),
            "invalid value: floating point `-3.4028236e38`, expected a finite f32 at line 1 column 13");
  EXPECT_EQ(tree_error<float>("1e40"), "invalid value: floating point `1e40`, expected a finite f32");
  // Underflow to f32 gives 0 without error, as for double.
  EXPECT_EQ(json::decode<float>("1e-50"), 0.0f);
  EXPECT_EQ(text_error<bool>("\"t\\u0000\\t\\\"\""),
            "invalid type: string \"t\\u{0}\\t\\\"\", expected a boolean at line 1 column 13");
  // When a sequence or map is found where a string is wanted, the expected column is 0 rather than
  // a token end.
  EXPECT_EQ(text_error<std::string>("[1]"), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(text_error<std::string>("{}"), "invalid type: map, expected a string at line 1 column 0");
  // From a tree, 1e5 is described as floating point `100000.0`.
  EXPECT_EQ(tree_error<std::string>("1e5"), "invalid type: floating point `100000.0`, expected a string");
}

// For a fixed-size byte array, the element count must match exactly and each element must fit in
// u8.
TEST(JsonLeaves, ContainersBytesAndRawValues) {
  using Tag = std::array<std::uint8_t, 4>;
  EXPECT_EQ((json::decode<Tag>("[79,82,86,49]")), (Tag{79, 82, 86, 49}));
  // With three elements, the shortfall is seen at the closing bracket, column 7.
  EXPECT_EQ(text_error<Tag>("[1,2,3]"), "invalid length 3, expected an array of length 4 at line 1 column 7");
  // With five elements, the text path reports the fifth element, column 10, as trailing; the tree
  // path reports the length instead.
  EXPECT_EQ(text_error<Tag>("[1,2,3,4,5]"), "trailing characters at line 1 column 10");
  EXPECT_EQ(tree_error<Tag>("[1,2,3,4,5]"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(text_error<Tag>("[1,2,3,256]"), "invalid value: integer `256`, expected u8 at line 1 column 10");
  EXPECT_EQ((json::decode<std::vector<std::uint8_t>>("[]")), std::vector<std::uint8_t>{});
  // Maps, unlike records, accept repeated keys from text: the later "b" overwrites the earlier
  // one.
  auto m = json::decode<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(m.at("b"), 3);
  // A map target given a sequence reports column 0, as in the string cases.
  EXPECT_EQ((text_error<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 0");
  // From text, RawJson keeps the value's exact characters, inner spaces and "1.50" included, with
  // only the surrounding whitespace dropped.
  EXPECT_EQ(json::decode<json::RawJson>(" { \"b\" : [1.50] } ").text, "{ \"b\" : [1.50] }");
  // From a tree, the raw text comes back without the spaces, yet the number text "1.50" is kept.
  EXPECT_EQ(json::decode<json::RawJson>(json::parse(" { \"b\" : [1.50] } ")).text, "{\"b\":[1.50]}");
}

enum class Level { Generic, Detailed, FullTraces };
enum class Mode { A, B };

}  // namespace

// Name table for Level. Its order is the order in which names are listed in "expected one of"
// errors.
template <>
struct orvan::json::EnumTraits<Level> {
  static constexpr EnumItem<Level> items[] = {
      {"generic", Level::Generic}, {"detailed", Level::Detailed}, {"full_traces", Level::FullTraces}};
};
template <>
struct orvan::json::EnumTraits<Mode> {
  // With two names, the error reads "expected `a` or `b`" instead of "one of".
  static constexpr EnumItem<Mode> items[] = {{"a", Mode::A}, {"b", Mode::B}};
};

namespace {

// An enum reads either its name as a string or a one-member object whose value is null.
TEST(JsonEnum, NamesAndErrors) {
  EXPECT_EQ(json::decode<Level>("\"full_traces\""), Level::FullTraces);
  EXPECT_EQ(json::decode<Level>(R"({"detailed":null})"), Level::Detailed);
  EXPECT_EQ(json::decode<Level>(json::parse(R"({"detailed":null})")), Level::Detailed);
  // Names match case-sensitively, so "Generic" is unknown. Column 9 is the closing quote.
  EXPECT_EQ(text_error<Level>("\"Generic\""),
            "unknown variant `Generic`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 9");
  EXPECT_EQ(text_error<Mode>("\"c\""), "unknown variant `c`, expected `a` or `b` at line 1 column 3");
  EXPECT_EQ(text_error<Level>("5"), "invalid type: integer `5`, expected variant identifier at line 1 column 1");
  // In the object form, the member value must be null: 1 gives "expected unit" at column 13.
  EXPECT_EQ(text_error<Level>(R"({"detailed":1})"), "invalid type: integer `1`, expected unit at line 1 column 13");
  // Encoding writes each enum as its name string.
  EXPECT_EQ(json::to_json(std::vector<Level>{Level::Generic, Level::FullTraces}), R"(["generic","full_traces"])");

  // The severity-style reader: anything but a string or object is a syntax error.
  static constexpr std::string_view names[] = {"info", "high"};
  // read_variant_name returns the index of the matched name in names. finish then requires that
  // nothing follows the value.
  auto sev = [](std::string_view text) {
    json::Source s(text);
    auto i = json::read_variant_name(s, names, true);
    s.finish();
    return i;
  };
  EXPECT_EQ(sev(R"({"high":null})"), 1u);
  auto sev_error = [&](std::string_view text) {
    try {
      sev(text);
    } catch (const json::DecodeError& e) {
      return e.display();
    }
    return std::string("<decoded>");
  };
  // With this reader, a number is a syntax error ("expected value"), not a type error.
  EXPECT_EQ(sev_error("5"), "expected value at line 1 column 1");
  // A reader that takes names outside the set as one of its own.
  auto other = [](std::string_view text, bool tree) {
    // On the text path, v stays a default Value and only the text is read.
    const json::Value v = tree ? json::parse(text) : json::Value();
    json::Source s = tree ? json::Source(v) : json::Source(text);
    auto i = json::read_variant_name(s, names, false, 7);
    s.finish();
    return i;
  };
  for (int tree = 0; tree < 2; ++tree) {
    EXPECT_EQ(other(R"("high")", tree), 1u);
    EXPECT_EQ(other(R"({"high":null})", tree), 1u);
    // Matching is case-sensitive, so "HIGH" falls back to 7.
    EXPECT_EQ(other(R"("HIGH")", tree), 7u);
    EXPECT_EQ(other(R"({"elsewhere":null})", tree), 7u);
  }
  // The object form may hold only the name. A second member is refused at column 12, the end of
  // null.
  EXPECT_EQ(sev_error(R"({"high":null,"x":1})"), "expected value at line 1 column 12");
  // An object left open is reported as end of input at column 12.
  EXPECT_EQ(sev_error(R"({"high":null)"), "EOF while parsing an object at line 1 column 12");
}

// Adjacently tagged: {"kind": ..., "value": ...}.
struct ModelClass {
  // Set to true only by the Named variant's builder.
  bool named = false;
  std::string name;
  // Decode hook that builds the value from the Source through decode_adjacent instead of a field
  // list.
  static ModelClass json_decode(json::Source& s) {
    // Built once, as a static. Its arguments are the expecting text, the type name used in "unit
    // variant ModelClass::Unknown", the tag key, the content key and the variants. Unknown takes
    // no content; Named takes a string and sets named.
    static const json::AdjacentSpec<ModelClass> spec{
        "adjacently tagged enum ModelClass",
        "ModelClass",
        "kind",
        "value",
        {json::unit_variant<ModelClass>("Unknown", ModelClass{}),
         json::content_variant<ModelClass, std::string>("Named",
                                                        [](std::string n) { return ModelClass{true, std::move(n)}; })}};
    return json::decode_adjacent(s, spec);
  }
};

// Members may come in any order, unknown ones such as "x" are skipped, and the array form is
// [kind, value].
TEST(JsonTagged, AdjacentForms) {
  // The kind is a variant's name: a string, or the one-member object of it.
  for (const char* t : {R"({"kind":"Named","value":"m"})", R"({"value":"m","x":[1],"kind":"Named"})", R"(["Named","m"])",
                        R"({"kind":{"Named":null},"value":"m"})", R"({"value":"m","kind":{ "Named" : null }})",
                        R"([{"Named":null},"m"])"}) {
    EXPECT_EQ(json::decode<ModelClass>(t).name, "m") << t;
    EXPECT_EQ(json::decode<ModelClass>(json::parse(t)).name, "m") << t;
  }
  // Unknown takes no content, so the value member may be absent or null. The array form still
  // needs its second element, as the ["Unknown"] error case shows.
  for (const char* t : {R"({"kind":"Unknown"})", R"({"kind":"Unknown","value":null})", R"(["Unknown",null])",
                        R"({"kind":{"Unknown":null}})", R"([{"Unknown":null},null])"}) {
    EXPECT_FALSE(json::decode<ModelClass>(t).named) << t;
    EXPECT_FALSE(json::decode<ModelClass>(json::parse(t)).named) << t;
  }
  // The name never carries the content, nor stands beside another member.
  const ErrorCase object_kinds[] = {
      {R"({"kind":{"Named":"m"}})", "invalid type: string \"m\", expected unit at line 1 column 20"},
      {R"({"kind":{"Unknown":{}}})", "invalid type: map, expected unit at line 1 column 19"},
      {R"({"kind":{"Named":null,"value":"m"}})", "expected value at line 1 column 21"},
      {R"({"kind":{"named":null}})", "unknown variant `named`, expected `Unknown` or `Named` at line 1 column 16"},
  };
  // In its object form, the kind must be a single member holding null. The third case fails at
  // column 21, the end of null.
  for (const auto& c : object_kinds) EXPECT_EQ(text_error<ModelClass>(c.text), c.expected) << c.text;
  EXPECT_EQ(tree_error<ModelClass>(R"({"kind":{"Named":"m"}})"), "invalid type: string \"m\", expected unit");
  // From a tree, a kind object with two members, or with none, is refused as "expected map with a
  // single key".
  EXPECT_EQ(tree_error<ModelClass>(R"({"kind":{"Named":null,"value":"m"}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_error<ModelClass>(R"({"value":"m","kind":{}})"), "invalid value: map, expected map with a single key");
  const ErrorCase cases[] = {
      {R"({"kind":"Named"})", "missing field `value` at line 1 column 16"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"Unknown","value":5})",
       "invalid type: integer `5`, expected unit variant ModelClass::Unknown at line 1 column 27"},
      {R"({"kind":"named"})", "unknown variant `named`, expected `Unknown` or `Named` at line 1 column 15"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Named","kind":"Named"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"value":5,"kind":"Named"})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {"[]", "invalid length 0, expected adjacently tagged enum ModelClass at line 1 column 2"},
      {R"(["Unknown"])", "invalid length 1, expected adjacently tagged enum ModelClass at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected adjacently tagged enum ModelClass at line 1 column 3"},
  };
  // A value placed before kind is checked only after kind is read: its error falls at the closing
  // brace, column 26, not at the 5. An array needs both elements even for Unknown.
  for (const auto& c : cases) EXPECT_EQ(text_error<ModelClass>(c.text), c.expected) << c.text;
  // The tree path reports the same type error for the early value, without a position.
  EXPECT_EQ(tree_error<ModelClass>(R"({"value":5,"kind":"Named"})"), "invalid type: integer `5`, expected a string");
}

// Internally tagged: the tag among the variant's members.
struct BatchComponent {
  // Usize wrapper; the decoded number is read through its value member.
  json::Usize index;
  std::optional<std::string> json_path;
  // Expecting text used when the array form is too short, as in "struct variant
  // MatchAddress::BatchComponent with 2 elements".
  static constexpr std::string_view json_expecting = "struct variant MatchAddress::BatchComponent";
  static constexpr auto json_fields() {
    using namespace json::fields;
    return std::tuple{req("index", &BatchComponent::index), optd("json_path", &BatchComponent::json_path)};
  }
};
// Its only member is optd, so its array form may end right after the tag.
struct InlineText {
  std::optional<std::string> json_path;
  static constexpr std::string_view json_expecting = "struct variant MatchAddress::InlineText";
  static constexpr auto json_fields() { return std::tuple{json::fields::optd("json_path", &InlineText::json_path)}; }
};
struct MatchAddress {
  // Set to 0 for batch_component and 1 for inline_text by the builders in the spec. -1 is only the
  // value before decoding.
  int variant = -1;
  std::size_t index = 0;
  std::optional<std::string> path;
  // Builds the value with decode_internal, where the "kind" tag sits among the variant's own
  // members.
  static MatchAddress json_decode(json::Source& s) {
    // Each content_variant decodes the named record, then its lambda maps that record to a
    // MatchAddress.
    static const json::InternalSpec<MatchAddress> spec{
        "internally tagged enum MatchAddress",
        "kind",
        {json::content_variant<MatchAddress, BatchComponent>(
             "batch_component", [](BatchComponent b) { return MatchAddress{0, b.index.value, b.json_path}; }),
         json::content_variant<MatchAddress, InlineText>(
             "inline_text", [](InlineText t) { return MatchAddress{1, 0, t.json_path}; })}};
    return json::decode_internal(s, spec);
  }
};

// The tag may lead, trail or sit between the members. In the array form it is the first element,
// and the rest follow the record's field order: index, then json_path.
TEST(JsonTagged, InternalForms) {
  for (const char* t : {R"({"kind":"batch_component","index":3})", R"({"json_path":"$.a","index":3,"kind":"batch_component"})",
                        R"(["batch_component",3,"$.a"])"}) {
    for (int tree = 0; tree < 2; ++tree) {
      auto a = tree ? json::decode<MatchAddress>(json::parse(t)) : json::decode<MatchAddress>(t);
      EXPECT_EQ(a.variant, 0) << t;
      EXPECT_EQ(a.index, 3u) << t;
    }
  }
  // The tag also takes the one-member-object form with null, in both objects and arrays.
  for (const char* t : {R"({"kind":{"batch_component":null},"index":3})", R"([{"batch_component":null},3])"})
    for (int tree = 0; tree < 2; ++tree)
      EXPECT_EQ((tree ? json::decode<MatchAddress>(json::parse(t)) : json::decode<MatchAddress>(t)).index, 3u) << t;
  // InlineText has no index member, so "index" here is skipped, and a null json_path leaves path
  // empty.
  auto inl = json::decode<MatchAddress>(R"({"kind":"inline_text","index":3,"json_path":null})");
  EXPECT_EQ(inl.variant, 1);
  EXPECT_FALSE(inl.path);
  // BatchComponent has a required index, so ["batch_component"] alone fails with "with 2
  // elements", while this one passes.
  EXPECT_EQ(json::decode<MatchAddress>(R"(["inline_text"])").variant, 1);

  const ErrorCase cases[] = {
      {R"({"kind":"batch_component"})", "missing field `index` at line 1 column 26"},
      {R"({"kind":"batch_component","index":-1})", "invalid value: integer `-1`, expected usize at line 1 column 37"},
      {R"({"kind":"batch_component","index":1,"index":2})", "duplicate field `index` at line 1 column 46"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"x"})", "unknown variant `x`, expected `batch_component` or `inline_text` at line 1 column 11"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("s")", "invalid type: string \"s\", expected internally tagged enum MatchAddress at line 1 column 3"},
      {R"(["batch_component"])",
       "invalid length 0, expected struct variant MatchAddress::BatchComponent with 2 elements at line 1 column 19"},
      {R"(["batch_component",1,"p","x","y"])", "invalid length 4, expected 2 elements in sequence at line 1 column 33"},
      {R"(["batch_component",1,"p","x"])", "invalid length 3, expected 2 elements in sequence at line 1 column 29"},
      {R"(["inline_text","p","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 23"},
  };
  // For surplus array elements, the count excludes the tag. ["batch_component",1,"p","x"] holds 3
  // content elements against the 2 expected and is reported at the closing bracket, column 29. An
  // empty array reports the missing tag, not a length.
  for (const auto& c : cases) EXPECT_EQ(text_error<MatchAddress>(c.text), c.expected) << c.text;
  // Inside a list, the error takes the position after the list's end.
  EXPECT_EQ(text_error<std::vector<MatchAddress>>(R"([{"kind":"batch_component"}])"),
            "missing field `index` at line 1 column 28");
  // The same missing member from a tree keeps only the message, with no column.
  EXPECT_EQ(tree_error<MatchAddress>(R"({"kind":"batch_component"})"), "missing field `index`");
}

// A tagged event whose variant holds a nested record: repeated members in
// the held content are still refused.
struct Payload {
  // Nested record held by the variant; its own field list still refuses repeated keys.
  Inner trace;
  Level level = Level::Generic;
  static constexpr std::string_view json_expecting = "struct variant Event::Complete";
  static constexpr auto json_fields() {
    using namespace json::fields;
    // The JSON key "trace_level" differs from the C++ member name level.
    return std::tuple{req("trace", &Payload::trace), req("trace_level", &Payload::level)};
  }
};
struct Event {
  Payload p;
  static Event json_decode(json::Source& s) {
    // There is only one variant, so the unknown-variant error lists just `complete_trace`.
    static const json::InternalSpec<Event> spec{
        "internally tagged enum Event",
        "event_type",
        {json::content_variant<Event, Payload>("complete_trace", [](Payload p) { return Event{std::move(p)}; })}};
    return json::decode_internal(s, spec);
  }
};

TEST(JsonTagged, HeldContentKeepsRepeatedMembers) {
  // The tag may come last, and the enum member may use its object form.
  auto e = json::decode<Event>(R"({"trace":{"name":"n"},"trace_level":{"full_traces":null},"event_type":"complete_trace"})");
  EXPECT_EQ(e.p.trace.name, "n");
  EXPECT_EQ(e.p.level, Level::FullTraces);
  // The repeat of "name" sits inside trace, yet the error falls at the outer closing brace, column
  // 87, not at the repeated key's end, column 57.
  EXPECT_EQ(text_error<Event>(R"({"event_type":"complete_trace","trace":{"name":"a","name":"b"},"trace_level":"generic"})"),
            "duplicate field `name` at line 1 column 87");
  EXPECT_EQ(text_error<Event>(R"({"event_type":"other"})"),
            "unknown variant `other`, expected `complete_trace` at line 1 column 21");
  // What gets reported is the missing tag, at the closing brace, column 12, even though trace also
  // lacks its name.
  EXPECT_EQ(text_error<Event>(R"({"trace":{}})"), "missing field `event_type` at line 1 column 12");
}

TEST(JsonMessages, FoundDescriptionsAndLists) {
  // found_of builds the "found" half of type errors from a parsed value.
  EXPECT_EQ(json::msg::found_of(json::parse("null")), "null");
  EXPECT_EQ(json::msg::found_of(json::parse("false")), "boolean `false`");
  EXPECT_EQ(json::msg::found_of(json::parse("-12")), "integer `-12`");
  // Floats keep their written text: 1e20 stays in exponent form, and 2.0 keeps its ".0".
  EXPECT_EQ(json::msg::found_of(json::parse("1e20")), "floating point `1e20`");
  EXPECT_EQ(json::msg::found_of(json::parse("-1.5e-7")), "floating point `-1.5e-7`");
  EXPECT_EQ(json::msg::found_of(json::parse("2.0")), "floating point `2.0`");
  EXPECT_EQ(json::msg::found_of(json::parse(R"("a\"b\\c\r\n\u001b\u0085é")")),
            "string \"a\\\"b\\\\c\\r\\n\\u{1b}\\u{85}\xc3\xa9\"");
  EXPECT_EQ(json::msg::found_of(json::parse("[]")), "sequence");
  EXPECT_EQ(json::msg::found_of(json::parse("{}")), "map");
  static constexpr std::string_view one[] = {"x"};
  // A one-name list reads "expected `x`".
  EXPECT_EQ(json::msg::unknown_variant("y", one), "unknown variant `y`, expected `x`");
  // count_text appends the element count, singular for 1.
  EXPECT_EQ(json::msg::count_text("struct SignedKeyRecord", 1), "struct SignedKeyRecord with 1 element");
}

}  // namespace
