// Typed decoding of JSON records (included by core/json.hpp).
//
// A record declares its members once:
//
//   struct DeploymentProfile {
//     std::string agent_role;
//     std::optional<std::string> deployment_region;
//     std::string trace_schema_version;
//     static constexpr std::string_view json_expecting = "struct DeploymentProfile";
//     static constexpr auto json_fields() {
//       using namespace orvan::json::fields;
//       return std::tuple{
//           req("agent_role", &DeploymentProfile::agent_role),
//           opt("deployment_region", &DeploymentProfile::deployment_region),
//           def("trace_schema_version", &DeploymentProfile::trace_schema_version,
//               [] { return std::string("2.7.legacy"); }),
//       };
//     }
//   };
//
//   auto p = json::decode<DeploymentProfile>(text);   // throws json::DecodeError
//   auto q = json::decode<DeploymentProfile>(value);  // from a parsed tree
//
// and gets the object form (any member order, unknown members skipped,
// "duplicate field `x`", then "missing field `x`" in declaration order) and
// the positional array form ("invalid length N, expected struct X with M
// elements"). Member kinds:
//   req  required; must be present and not null (unless its type takes null)
//   opt  std::optional; absent or null -> nullopt; required in the array form
//   optd std::optional; like opt, but also nullopt when the array form ends early
//   def  absent (in either form) -> the given default maker's value
// Each kind takes an optional decoder object as last argument: any type with
// `U read(Source&) const` (for opt/optd: reads the value inside the optional).
//
// Types that cannot hold the declaration in their body specialise
// json::Record<T> with the same two members. Enums of names specialise
// json::EnumTraits<E>. Any type may instead supply
// `static T json_decode(json::Source&)` for a hand-written reader (tagged
// unions use decode_adjacent / decode_internal below there).
#pragma once

#include "core/json.hpp"
#include "core/never_destroyed.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan::json {

class Value;
class DecodeError;

// ---------------------------------------------------------------------------
// Source: where a decoder reads its next value from
// ---------------------------------------------------------------------------

// One cursor over either JSON text (streaming, one pass, with positions),
// an already parsed tree, or a buffered value (the held members of a tagged
// record; keeps arrival order and repeated names). Decoders read one value
// at a time; containers are walked with begin/next/end.
class Source {
 public:
  // Text: the whole document. Call finish() after the top-level value.
  explicit Source(std::string_view text);
  // Tree (buffered = false) or buffered value. The value must outlive the
  // Source.
  explicit Source(const Value& value, bool buffered = false);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  bool is_text() const noexcept { return text_mode_; }
  bool is_buffered() const noexcept { return buffered_; }

  // The type of the next value, without reading it. Text: syntax errors
  // ("EOF while parsing a value", "expected value") are raised here.
  Type peek();

  // Scalars. `expecting` is the expected text of the reader; a value of
  // another type fails with "invalid type: <found>, expected <expecting>".
  bool try_null();  // consumes a null and returns true, else false
  void read_null(std::string_view expecting = "unit");
  bool read_bool(std::string_view expecting = "a boolean");
  // The returned view is valid until the next read.
  std::string_view read_string(std::string_view expecting = "a string");
  // Number text (the source text; from a tree, the held text).
  std::string_view read_number(std::string_view expecting);

  // Integers and floats with the standard errors: "invalid type" for a
  // non-integer (or out of 64-bit range), "invalid value" for a value out of
  // the type's range. `type_name` is the expected text ("u32", "i64", ...).
  std::uint64_t read_u64(std::string_view type_name = "u64", std::uint64_t max = UINT64_MAX);
  std::int64_t read_i64(std::string_view type_name = "i64", std::int64_t min = INT64_MIN,
                        std::int64_t max = INT64_MAX);
  double read_f64(std::string_view type_name = "f64");

  // Any value as a tree (objects sorted, last repeated name wins).
  Value read_value();
  // Any value as buffered (arrival order, repeated names kept).
  Value read_buffered();
  // The exact text of the next value (text mode), or its compact text.
  std::string read_raw();
  // Reads and drops any value.
  void skip();

  // Containers. The caller has peeked the type.
  void begin_array();
  bool next_element();  // true: an element follows and must be read
  void end_array();     // surplus elements are an error
  void begin_object();
  // Reads the next member name into `name` (valid until the next read);
  // the caller must then read or skip the member's value.
  bool next_key(std::string_view& name);
  void end_object();

  // Walk a container with the engine's positioning rules: an error without a
  // position raised inside `body` gets the text position after the
  // container's end has been looked for.
  template <class F>
  void visit_array(F&& body);
  template <class F>
  void visit_object(F&& body);

  // Errors. fail() positions a custom message here (text mode).
  [[noreturn]] void fail(std::string message);
  // Reads the next value to describe it, then fails with
  // "invalid type: <found>, expected <expecting>".
  [[noreturn]] void fail_invalid_type(std::string_view expecting);
  // Adds this source's current position (text mode) to an error without one.
  void fix_position(DecodeError& e);

  // Text mode: nothing but white space may follow ("trailing characters").
  void finish();

  // See json::read_variant_name.
  std::size_t read_variant_name(std::span<const std::string_view> names, bool expected_value_error,
                                std::optional<std::size_t> otherwise = std::nullopt);

 private:
  // text
  struct Text;
  Text* t_ = nullptr;
  // tree / buffered
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* next_ = nullptr;
  std::vector<Frame> frames_;
  bool text_mode_ = false;
  bool buffered_ = false;

  void soft_end_array();
  void soft_end_object();
  const Value& take_value();
};

// Message helpers (the engine's decode-error vocabulary).
namespace msg {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// Found descriptions.
std::string found_of(const Value& v);              // null, boolean `x`, integer `n`, ...
std::string found_number(std::string_view text);   // integer `n` / floating point `x`
std::string found_string(std::string_view text);   // string "..."
// Count texts: "struct X with N elements" / " with 1 element".
std::string count_text(std::string_view expecting, std::size_t n);
// Shortest float text used in found descriptions (exponent sign only when
// negative: 1e20, 1.5e-7).
std::string float_found_text(double v);
}  // namespace msg

// ---------------------------------------------------------------------------
// Decode<T>
// ---------------------------------------------------------------------------

template <class T, class = void>
struct Decode;  // static T read(Source&)

template <class T>
T read(Source& s) {
  return Decode<T>::read(s);
}

// Reads one value of T from text (one JSON value, white space around it) or
// from a tree. Throw DecodeError.
template <class T>
T decode(std::string_view text) {
  Source s(text);
  try {
    T out = Decode<T>::read(s);
    s.finish();
    return out;
  } catch (DecodeError& e) {
    // Errors of held (buffered) content of a top-level tagged record.
    s.fix_position(e);
    throw;
  }
}
template <class T>
T decode(const Value& value) {
  Source s(value);
  return Decode<T>::read(s);
}
template <class T>
T decode(const char* text) {
  return decode<T>(std::string_view(text));
}
template <class T>
T decode(const std::string& text) {
  return decode<T>(std::string_view(text));
}
template <class T>
std::optional<T> try_decode(std::string_view text, DecodeError* error = nullptr);
template <class T>
std::optional<T> try_decode(const Value& value, DecodeError* error = nullptr);
template <class T>
std::optional<T> try_decode(const std::string& text, DecodeError* error = nullptr) {
  return try_decode<T>(std::string_view(text), error);
}
template <class T>
std::optional<T> try_decode(const char* text, DecodeError* error = nullptr) {
  return try_decode<T>(std::string_view(text), error);
}

// Leaf decoders ------------------------------------------------------------

template <>
struct Decode<bool> {
  static bool read(Source& s) { return s.read_bool(); }
};
template <>
struct Decode<std::string> {
  static std::string read(Source& s) { return std::string(s.read_string()); }
};
template <>
struct Decode<std::uint64_t> {
  static std::uint64_t read(Source& s) { return s.read_u64("u64"); }
};
template <>
struct Decode<std::uint32_t> {
  static std::uint32_t read(Source& s) { return static_cast<std::uint32_t>(s.read_u64("u32", UINT32_MAX)); }
};
template <>
struct Decode<std::uint8_t> {
  static std::uint8_t read(Source& s) { return static_cast<std::uint8_t>(s.read_u64("u8", UINT8_MAX)); }
};
template <>
struct Decode<std::int64_t> {
  static std::int64_t read(Source& s) { return s.read_i64("i64"); }
};
template <>
struct Decode<std::int32_t> {
  static std::int32_t read(Source& s) { return static_cast<std::int32_t>(s.read_i64("i32", INT32_MIN, INT32_MAX)); }
};
template <>
struct Decode<double> {
  static double read(Source& s) { return s.read_f64("f64"); }
};
// A number whose nearest 32-bit float is not finite (beyond FLT_MAX by more
// than half a unit) is refused: stored, it would read back as null.
template <>
struct Decode<float> {
  static float read(Source& s) {
    const double d = s.read_f64("f32");
    const float f = static_cast<float>(d);
    if (!std::isfinite(f)) s.fail(msg::invalid_value("floating point `" + msg::float_found_text(d) + "`", "a finite f32"));
    return f;
  }
};

// The pointer-width unsigned integer ("usize" in messages).
struct Usize {
  std::size_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};
template <>
struct Decode<Usize> {
  static Usize read(Source& s) { return Usize{static_cast<std::size_t>(s.read_u64("usize", SIZE_MAX))}; }
};

// Exact JSON text of a value ("raw value"): from text the source slice,
// from a tree its compact text.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
template <>
struct Decode<RawJson> {
  static RawJson read(Source& s) { return RawJson{s.read_raw()}; }
};

template <>
struct Decode<Value> {
  static Value read(Source& s);
};

template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> read(Source& s) {
    if (s.try_null()) return std::nullopt;
    return Decode<T>::read(s);
  }
};

template <class T, class A>
struct Decode<std::vector<T, A>> {
  static std::vector<T, A> read(Source& s) {
    if (s.peek() != Type::Array) s.fail_invalid_type("a sequence");
    std::vector<T, A> out;
    s.visit_array([&] {
      while (s.next_element()) out.push_back(Decode<T>::read(s));
    });
    return out;
  }
};

template <class T, std::size_t N>
struct Decode<std::array<T, N>> {
  static std::array<T, N> read(Source& s) {
    static const NeverDestroyed<std::string> expecting("an array of length " + std::to_string(N));
    if (s.peek() != Type::Array) s.fail_invalid_type(*expecting);
    std::array<T, N> out{};
    s.visit_array([&] {
      for (std::size_t i = 0; i < N; ++i) {
        if (!s.next_element()) throw DecodeError(msg::invalid_length(i, *expecting));
        out[i] = Decode<T>::read(s);
      }
    });
    return out;
  }
};

template <class T, class C, class A>
struct Decode<std::map<std::string, T, C, A>> {
  static std::map<std::string, T, C, A> read(Source& s) {
    if (s.peek() != Type::Object) s.fail_invalid_type("a map");
    std::map<std::string, T, C, A> out;
    s.visit_object([&] {
      std::string_view k;
      while (s.next_key(k)) {
        std::string key(k);
        out.insert_or_assign(std::move(key), Decode<T>::read(s));
      }
    });
    return out;
  }
};

// ---------------------------------------------------------------------------
// Enums of names
// ---------------------------------------------------------------------------

template <class E>
struct EnumItem {
  std::string_view name;
  E value;
};

// Specialise with `static constexpr EnumItem<E> items[] = {{"name", E::X}, ...};`
// in declaration order. Decoding accepts the name as a string, or a
// one-member object {"name": null}; writing gives the name as a string.
// An enumeration whose reader answers a value that is neither with the
// syntax error "expected value" (see read_variant_name) adds
// `static constexpr bool expected_value_error = true;`.
template <class E>
struct EnumTraits;

// Reads a variant's name and returns its index in `names`: every variant
// name the engine reads (an enumeration's value, the tag of a tagged
// union) is read here. The name is a string, or a one-member object whose
// member is named by it and holds null ({"name": null}); a member holding
// anything else fails with "invalid type: <found>, expected unit", so the
// name itself never carries content. Unknown names fail with "unknown
// variant", or read as `otherwise` when given. A value that is neither
// string nor object fails with "invalid type: <found>, expected variant
// identifier", or with the syntax error "expected value" when
// `expected_value_error` is set (text mode; the severity-style readers).
inline std::size_t read_variant_name(Source& s, std::span<const std::string_view> names,
                                     bool expected_value_error = false,
                                     std::optional<std::size_t> otherwise = std::nullopt) {
  return s.read_variant_name(names, expected_value_error, otherwise);
}

namespace detail {
template <class E, class = void>
struct has_enum_traits : std::false_type {};
template <class E>
struct has_enum_traits<E, std::void_t<decltype(EnumTraits<E>::items)>> : std::true_type {};

template <class E, class = void>
struct enum_expected_value_error : std::false_type {};
template <class E>
struct enum_expected_value_error<E, std::void_t<decltype(EnumTraits<E>::expected_value_error)>>
    : std::bool_constant<EnumTraits<E>::expected_value_error> {};

template <class E>
const std::vector<std::string_view>& enum_names() {
  static const NeverDestroyed<std::vector<std::string_view>> names([] {
    std::vector<std::string_view> v;
    for (const auto& it : EnumTraits<E>::items) v.push_back(it.name);
    return v;
  }());
  return *names;
}
}  // namespace detail

template <class E>
  requires detail::has_enum_traits<E>::value
std::string_view enum_name(E value) {
  for (const auto& it : EnumTraits<E>::items)
    if (it.value == value) return it.name;
  return {};
}

template <class E>
struct Decode<E, std::enable_if_t<detail::has_enum_traits<E>::value>> {
  static E read(Source& s) {
    std::size_t i = read_variant_name(s, detail::enum_names<E>(), detail::enum_expected_value_error<E>::value);
    return EnumTraits<E>::items[i].value;
  }
};
template <class E>
struct Encode<E, std::enable_if_t<detail::has_enum_traits<E>::value>> {
  static void write(Writer& w, E v) { w.string(enum_name(v)); }
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

enum class FieldKind : std::uint8_t { Required, Optional, OptionalDefault, Default };

// Decoder object reading a U with Decode<U>.
template <class U>
struct Use {
  U read(Source& s) const { return Decode<U>::read(s); }
};

struct NoDefault {};

template <class Rec, class M, class Dec, class Def>
struct Field {
  std::string_view name;
  M Rec::*member;
  FieldKind kind;
  Dec dec;
  Def def;
};

namespace detail {
template <class T>
struct optional_inner;
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
};
}  // namespace detail

namespace fields {
template <class Rec, class M, class Dec = Use<M>>
constexpr auto req(std::string_view name, M Rec::*m, Dec dec = {}) {
  return Field<Rec, M, Dec, NoDefault>{name, m, FieldKind::Required, dec, {}};
}
template <class Rec, class M, class Dec = Use<typename detail::optional_inner<M>::type>>
constexpr auto opt(std::string_view name, M Rec::*m, Dec dec = {}) {
  return Field<Rec, M, Dec, NoDefault>{name, m, FieldKind::Optional, dec, {}};
}
template <class Rec, class M, class Dec = Use<typename detail::optional_inner<M>::type>>
constexpr auto optd(std::string_view name, M Rec::*m, Dec dec = {}) {
  return Field<Rec, M, Dec, NoDefault>{name, m, FieldKind::OptionalDefault, dec, {}};
}
template <class Rec, class M, class Def, class Dec = Use<M>>
constexpr auto def(std::string_view name, M Rec::*m, Def make_default, Dec dec = {}) {
  return Field<Rec, M, Dec, Def>{name, m, FieldKind::Default, dec, make_default};
}
}  // namespace fields

// External declaration point: specialise with
//   static constexpr std::string_view expecting = "struct X";
//   static constexpr auto fields() { return std::tuple{...}; }
template <class T>
struct Record;

namespace detail {
template <class T, class = void>
struct has_inner_record : std::false_type {};
template <class T>
struct has_inner_record<T, std::void_t<decltype(T::json_fields()), decltype(T::json_expecting)>> : std::true_type {};
template <class T, class = void>
struct has_outer_record : std::false_type {};
template <class T>
struct has_outer_record<T, std::void_t<decltype(Record<T>::fields()), decltype(Record<T>::expecting)>>
    : std::true_type {};
template <class T, class = void>
struct has_custom_decode : std::false_type {};
template <class T>
struct has_custom_decode<T, std::void_t<decltype(T::json_decode(std::declval<Source&>()))>> : std::true_type {};

template <class T>
constexpr auto record_fields() {
  if constexpr (has_outer_record<T>::value)
    return Record<T>::fields();
  else
    return T::json_fields();
}
template <class T>
constexpr std::string_view record_expecting() {
  if constexpr (has_outer_record<T>::value)
    return Record<T>::expecting;
  else
    return T::json_expecting;
}

template <class Rec, class F>
void read_field(Source& s, Rec& out, const F& f) {
  auto& m = out.*(f.member);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.kind)>, FieldKind>) {
    if (f.kind == FieldKind::Optional || f.kind == FieldKind::OptionalDefault) {
      if constexpr (requires { m.reset(); m.emplace(f.dec.read(s)); }) {
        if (s.try_null())
          m.reset();
        else
          m.emplace(f.dec.read(s));
        return;
      }
    }
  }
  if constexpr (requires { m = f.dec.read(s); }) m = f.dec.read(s);
}

template <class Rec, class F>
void apply_default(Rec& out, const F& f) {
  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.def)>, NoDefault>) {
    if (f.kind == FieldKind::Default) out.*(f.member) = f.def();
  }
}

std::string count_text_cached(std::string_view expecting, std::size_t n);
}  // namespace detail

// Reads a record declared by its fields, in object or array form.
template <class Rec>
Rec decode_record(Source& s) {
  constexpr std::string_view expecting = detail::record_expecting<Rec>();
  const auto fs = detail::record_fields<Rec>();
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
  Rec out{};
  Type t = s.peek();
  if (t == Type::Object) {
    std::array<bool, N> seen{};
    s.visit_object([&] {
      std::string_view key;
      while (s.next_key(key)) {
        bool matched = false;
        std::size_t idx = 0;
        std::apply(
            [&](const auto&... f) {
              (void)((f.name == key ? (matched = true, false) : (++idx, true)) && ...);
            },
            fs);
        if (!matched) {
          s.skip();
          continue;
        }
        if (seen[idx]) throw DecodeError(msg::duplicate_field(key));
        seen[idx] = true;
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((i++ == idx ? detail::read_field(s, out, f) : void()), ...); }, fs);
      }
      // Absent members, in declaration order.
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (!seen[i]) {
                 if (f.kind == FieldKind::Required) throw DecodeError(msg::missing_field(f.name));
                 detail::apply_default(out, f);
               }
               ++i;
             }()),
             ...);
          },
          fs);
    });
  } else if (t == Type::Array) {
    s.visit_array([&] {
      std::size_t present = 0;
      bool ended = false;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (!ended && s.next_element()) {
                 detail::read_field(s, out, f);
                 ++present;
               } else {
                 ended = true;
                 if (f.kind == FieldKind::Default)
                   detail::apply_default(out, f);
                 else if (f.kind != FieldKind::OptionalDefault)
                   throw DecodeError(msg::invalid_length(present, detail::count_text_cached(expecting, N)));
               }
             }()),
             ...);
          },
          fs);
    });
  } else {
    s.fail_invalid_type(expecting);
  }
  return out;
}

template <class T>
struct Decode<T, std::enable_if_t<(detail::has_inner_record<T>::value || detail::has_outer_record<T>::value) &&
                                  !detail::has_custom_decode<T>::value>> {
  static T read(Source& s) { return decode_record<T>(s); }
};
template <class T>
struct Decode<T, std::enable_if_t<detail::has_custom_decode<T>::value>> {
  static T read(Source& s) { return T::json_decode(s); }
};

// ---------------------------------------------------------------------------
// Tagged unions
// ---------------------------------------------------------------------------

// One variant of a tagged union of T. `read` builds the T; it gets a Source
// positioned at the variant's content, or nullptr when the content is absent
// (adjacent form only; then only unit variants are accepted).
template <class T>
struct Variant {
  std::string_view name;
  bool unit = false;  // carries nothing: content must be null or absent
  std::function<T(Source*)> read;
};

// A unit variant producing `value`.
template <class T>
Variant<T> unit_variant(std::string_view name, T value) {
  return Variant<T>{name, true, [value](Source*) { return value; }};
}
// A variant whose content is a U read with Decode<U>, turned into T by make.
template <class T, class U, class F>
Variant<T> content_variant(std::string_view name, F make) {
  return Variant<T>{name, false, [make](Source* s) { return make(Decode<U>::read(*s)); }};
}

// Adjacently tagged: {"<tag>": name, "<content>": value} (either order;
// content before the tag is buffered), or the array [name, value].
// `expecting`: "adjacently tagged enum X"; `enum_name`: X (unit variant
// message "unit variant X::V").
template <class T>
struct AdjacentSpec {
  std::string_view expecting;
  std::string_view enum_name;
  std::string_view tag = "kind";
  std::string_view content = "value";
  std::vector<Variant<T>> variants;
};

// Internally tagged: the tag member sits among the variant's own members;
// the other members are buffered and then read as the variant's content
// (an object without the tag, or the array after the tag).
template <class T>
struct InternalSpec {
  std::string_view expecting;  // "internally tagged enum X"
  std::string_view tag;
  std::vector<Variant<T>> variants;
};

namespace detail {
template <class T>
std::vector<std::string_view> variant_names(const std::vector<Variant<T>>& vs) {
  std::vector<std::string_view> n;
  n.reserve(vs.size());
  for (const auto& v : vs) n.push_back(v.name);
  return n;
}
void read_unit_content(Source& s, std::string_view enum_name, std::string_view variant);
}  // namespace detail

template <class T>
T decode_adjacent(Source& s, const AdjacentSpec<T>& spec) {
  const auto names = detail::variant_names(spec.variants);
  Type t = s.peek();
  std::optional<T> result;
  auto read_content = [&](std::size_t vi, Source& cs) -> T {
    const auto& v = spec.variants[vi];
    if (v.unit) {
      detail::read_unit_content(cs, spec.enum_name, v.name);
      return v.read(nullptr);
    }
    return v.read(&cs);
  };
  if (t == Type::Object) {
    s.visit_object([&] {
      std::optional<std::size_t> tag;
      std::optional<Value> held;
      bool content_seen = false;
      std::string_view key;
      while (s.next_key(key)) {
        if (key == spec.tag) {
          if (tag) throw DecodeError(msg::duplicate_field(spec.tag));
          tag = read_variant_name(s, names);
        } else if (key == spec.content) {
          if (content_seen) throw DecodeError(msg::duplicate_field(spec.content));
          content_seen = true;
          if (tag)
            result.emplace(read_content(*tag, s));
          else
            held.emplace(s.read_buffered());
        } else {
          s.skip();
        }
      }
      if (!tag) throw DecodeError(msg::missing_field(spec.tag));
      if (held) {
        Source cs(*held, true);
        result.emplace(read_content(*tag, cs));
      } else if (!content_seen) {
        const auto& v = spec.variants[*tag];
        if (!v.unit) throw DecodeError(msg::missing_field(spec.content));
        result.emplace(v.read(nullptr));
      }
    });
  } else if (t == Type::Array) {
    s.visit_array([&] {
      if (!s.next_element()) throw DecodeError(msg::invalid_length(0, spec.expecting));
      std::size_t vi = read_variant_name(s, names);
      if (!s.next_element()) throw DecodeError(msg::invalid_length(1, spec.expecting));
      result.emplace(read_content(vi, s));
    });
  } else {
    s.fail_invalid_type(spec.expecting);
  }
  return std::move(*result);
}

template <class T>
T decode_internal(Source& s, const InternalSpec<T>& spec) {
  const auto names = detail::variant_names(spec.variants);
  Type t = s.peek();
  std::optional<std::size_t> tag;
  Value held;
  if (t == Type::Object) {
    held = Value::object();
    s.visit_object([&] {
      Object& obj = held.as_object();
      std::string_view key;
      while (s.next_key(key)) {
        if (key == spec.tag) {
          if (tag) throw DecodeError(msg::duplicate_field(spec.tag));
          tag = read_variant_name(s, names);
        } else {
          std::string name(key);
          obj.append(std::move(name), s.read_buffered());
        }
      }
      if (!tag) throw DecodeError(msg::missing_field(spec.tag));
    });
  } else if (t == Type::Array) {
    held = Value::array();
    s.visit_array([&] {
      if (!s.next_element()) throw DecodeError(msg::missing_field(spec.tag));
      tag = read_variant_name(s, names);
      while (s.next_element()) held.as_array().push_back(s.read_buffered());
    });
  } else {
    s.fail_invalid_type(spec.expecting);
  }
  Source cs(held, true);
  const auto& v = spec.variants[*tag];
  if (v.unit) return v.read(nullptr);
  return v.read(&cs);
}

// ---------------------------------------------------------------------------
// Source container walks
// ---------------------------------------------------------------------------

template <class F>
void Source::visit_array(F&& body) {
  begin_array();
  try {
    body();
  } catch (DecodeError& e) {
    if (text_mode_ && !e.has_position()) {
      soft_end_array();
      fix_position(e);
    } else if (!text_mode_) {
      frames_.pop_back();
    }
    throw;
  }
  end_array();
}

template <class F>
void Source::visit_object(F&& body) {
  begin_object();
  try {
    body();
  } catch (DecodeError& e) {
    if (text_mode_ && !e.has_position()) {
      soft_end_object();
      fix_position(e);
    } else if (!text_mode_) {
      frames_.pop_back();
    }
    throw;
  }
  end_object();
}

template <class T>
std::optional<T> try_decode(std::string_view text, DecodeError* error) {
  try {
    return decode<T>(text);
  } catch (DecodeError& e) {
    if (error) *error = std::move(e);
    return std::nullopt;
  }
}
template <class T>
std::optional<T> try_decode(const Value& value, DecodeError* error) {
  try {
    return decode<T>(value);
  } catch (DecodeError& e) {
    if (error) *error = std::move(e);
    return std::nullopt;
  }
}

}  // namespace orvan::json
