// JSON core of the engine: strict text reader, generic value tree, writers.
//
//   Value v = json::parse(text);             // throws json::DecodeError
//   const Value* id = v.find("trace_id");    // object lookup, nullptr when absent
//   std::string bytes = json::canonical(v);  // sorted, ASCII-only, no white space
//   std::string text  = json::to_compact(v); // compact, raw UTF-8
//
// Typed records are declared and decoded with core/json_decode.hpp (included
// at the end of this header), and written with json::Writer below.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan::json {

// Arrays and objects may nest at most this many levels minus one: the reader
// counts down from kDepthLimit on entering each array or object and refuses
// the input when the count reaches zero (127 levels accepted).
inline constexpr int kDepthLimit = 128;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// ---------------------------------------------------------------------------
// Decode errors
// ---------------------------------------------------------------------------

// The failure of a JSON read: one message text, plus the line (from 1) and
// column (bytes within the line) when the read was from text. what() and
// display() give "message at line L column C" (or the bare message).
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message);
  DecodeError(std::string message, std::size_t line, std::size_t column);

  const std::string& message() const noexcept { return message_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // Adds a position to an error that has none (errors raised while reading a
  // buffered or tree value inside a text read take the text's position).
  void set_position(std::size_t line, std::size_t column);

 private:
  std::string message_;
  std::string display_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// ---------------------------------------------------------------------------
// Value tree
// ---------------------------------------------------------------------------

class Value;
class Object;
struct Member;
using Array = std::vector<Value>;

// Object members, held in ascending byte order of their names, unique.
// (A buffered object produced by the record decoders while reading a tagged
// record keeps arrival order and repeated names; see json_decode.hpp. Such an
// object reports raw_order() and find() returns its last member of a name.)
class Object {
 public:
  Object() = default;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const std::vector<Member>& members() const noexcept { return members_; }
  std::vector<Member>::const_iterator begin() const noexcept;
  std::vector<Member>::const_iterator end() const noexcept;
  std::vector<Member>::iterator begin() noexcept;
  std::vector<Member>::iterator end() noexcept;

  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Inserts or replaces, keeping name order. Returns the stored value.
  Value& set(std::string name, Value value);
  // Removes the member; returns whether it was there.
  bool erase(std::string_view name);
  void reserve(std::size_t n);

  // Bulk building: append in any order, then normalize() once (sorts by
  // name, the last of repeated names wins). Until then the object is in
  // arrival order.
  void append(std::string name, Value value);
  void normalize();
  bool raw_order() const noexcept { return raw_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
  bool raw_ = false;
  friend class Value;
};

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) noexcept : type_(Type::Bool), b_(b) {}
  template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : type_(Type::Number), s_(int_text(i)) {}
  Value(double d);  // same as from_f64
  Value(std::string s) : type_(Type::String), s_(std::move(s)) {}
  Value(std::string_view s) : type_(Type::String), s_(s) {}
  Value(const char* s) : type_(Type::String), s_(s) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { destroy(); }

  static Value from_i64(std::int64_t v);
  static Value from_u64(std::uint64_t v);
  // Shortest round-trip digits in the engine's 64-bit layout; non-finite
  // values give null.
  static Value from_f64(double v);
  // Same for a 32-bit float (32-bit digits and layout).
  static Value from_f32(float v);
  // Takes the text as the number's text; it must be valid JSON number syntax.
  static Value from_number_text(std::string text);
  static Value array() { return Value(Array{}); }
  static Value array(std::initializer_list<Value> elements) { return Value(Array(elements)); }
  static Value object();
  // Value::object({{"b", 1}, {"a", "x"}}): members in any order; the last
  // of repeated names wins.
  static Value object(std::initializer_list<Member> members);

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_number() const noexcept { return type_ == Type::Number; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }

  // Accessors; calling one on a value of another type throws
  // std::logic_error (a programming error).
  bool as_bool() const {
    check(Type::Bool);
    return b_;
  }
  const std::string& number_text() const {
    check(Type::Number);
    return s_;
  }
  const std::string& as_string() const {
    check(Type::String);
    return s_;
  }
  std::string& as_string() {
    check(Type::String);
    return s_;
  }
  const Array& as_array() const {
    check(Type::Array);
    return a_;
  }
  Array& as_array() {
    check(Type::Array);
    return a_;
  }
  const Object& as_object() const {
    check(Type::Object);
    return o_;
  }
  Object& as_object() {
    check(Type::Object);
    return o_;
  }

  // Number views. is_integer: written without fraction or exponent.
  bool is_integer() const noexcept;
  std::optional<std::int64_t> to_i64() const noexcept;   // integers in range only
  std::optional<std::uint64_t> to_u64() const noexcept;  // integers in range only
  std::optional<double> to_f64() const noexcept;         // any number that is finite as double

  // Object member lookup: nullptr when this is not an object or has no such
  // member. operator[] gives a shared null value instead of nullptr.
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  const Value& operator[](std::string_view name) const noexcept;
  const Value& operator[](const char* name) const noexcept { return (*this)[std::string_view(name)]; }
  const Value& operator[](std::size_t index) const noexcept;  // null when out of range / not array

  // Structural equality; numbers compare by text.
  friend bool operator==(const Value& a, const Value& b);

  // Compact text of the tree (members in name order, raw UTF-8).
  std::string dump() const;

 private:
  static std::string i64_text(std::int64_t v);
  static std::string u64_text(std::uint64_t v);
  template <class I>
  static std::string int_text(I i) {
    if constexpr (std::is_signed_v<I>)
      return i64_text(static_cast<std::int64_t>(i));
    else
      return u64_text(static_cast<std::uint64_t>(i));
  }
  void check(Type t) const {
    if (type_ != t) wrong_type(t);
  }
  [[noreturn]] void wrong_type(Type wanted) const;
  void destroy() noexcept;
  void construct_from(Value&& o) noexcept;

  Type type_ = Type::Null;
  union {
    bool b_;
    std::string s_;  // number text or string
    Array a_;
    Object o_;
  };
  friend class Object;
};

// An object member.
struct Member {
  std::string name;
  Value value;
};

// Whether `v` holds U+0000 in a member name or a string, at any depth.
// PostgreSQL's text and jsonb cannot hold such a text.
inline bool holds_nul(const Value& v) {
  const auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (v.is_string()) return nul(v.as_string());
  if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (holds_nul(item)) return true;
    return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object())
      if (nul(m.name) || holds_nul(m.value)) return true;
  }
  return false;
}

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const noexcept { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() noexcept { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() noexcept { return members_.end(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

inline Value::Value(Array a) : type_(Type::Array), a_(std::move(a)) {}
inline Value::Value(Object o) : type_(Type::Object), o_(std::move(o)) {}
inline Value Value::object() { return Value(Object{}); }
inline Value Value::object(std::initializer_list<Member> members) {
  Object o;
  o.reserve(members.size());
  for (const auto& m : members) o.append(m.name, m.value);
  o.normalize();
  return Value(std::move(o));
}

// ---------------------------------------------------------------------------
// Reading text
// ---------------------------------------------------------------------------

// Reads exactly one JSON value (white space around it allowed) into a tree.
// Strict: invalid UTF-8 and lone surrogate escapes refused, 127 nesting
// levels at most, nothing but white space after the value. Every number
// keeps its text, except that an integer fitting a signed 64-bit (negative)
// or unsigned 64-bit (others) integer is rewritten in plain decimal ("-0"
// becomes "0"). Repeated member names: the last wins.
// Throws DecodeError with line and column.
Value parse(std::string_view text);

// Non-throwing form: std::nullopt on failure, error stored in *error if given.
std::optional<Value> try_parse(std::string_view text, DecodeError* error = nullptr);

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

// Canonical bytes: members sorted by name bytes, no white space, every
// character outside printable ASCII escaped as \uXXXX (surrogate pairs above
// U+FFFF), numbers with their own text. Appends to out.
void write_canonical(const Value& value, std::string& out);
std::string canonical(const Value& value);
// The escaped string literal, quotes included, canonical escaping.
void write_canonical_string(std::string_view utf8, std::string& out);
// Canonical bytes of the value without its top-level "signature" and
// "signature_pqc" members (for objects; other values are written whole).
std::string canonical_for_signing(const Value& value);

// Compact text of a tree: no white space, object members in the tree's
// (name) order, strings as raw UTF-8 with the compact escapes (quote,
// backslash, \b \t \n \f \r, other controls as \u00XX).
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);
void write_compact_string(std::string_view utf8, std::string& out);

// Float text. 64-bit: shortest round-trip digits; fixed notation for decimal
// exponents -5..15 (integral values end in ".0"), otherwise d[.ddd]e+XX /
// e-XX; non-finite -> "null". 32-bit: shortest 32-bit digits; fixed for
// exponents -6..12, otherwise the same scientific layout.
void write_f64(double v, std::string& out);
void write_f32(float v, std::string& out);
std::string format_f64(double v);
std::string format_f32(float v);
// The same shortest round-trip digits written out without exponent, and
// without fraction when whole ("1.5", "2", "100000000000000000000000" for
// 1e23, "0.00001"); "NaN", "inf" and "-inf" for the other values. For
// messages that show a caller's number in plain decimal.
std::string format_f64_plain(double v);

// ---------------------------------------------------------------------------
// Writing records in declaration order
// ---------------------------------------------------------------------------

class Writer;

// Encode<T>::write(Writer&, const T&) writes one value. Provided for the
// common types; a record type gets it by declaring a member function
// `void write_json(json::Writer&) const` or an ADL free function
// `void write_json(json::Writer&, const T&)`.
template <class T, class = void>
struct Encode;

// Streaming compact writer. Commas are placed automatically.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.member("trace_id", rec.trace_id);        // Encode<std::string>
//   w.member("task_id", rec.task_id);          // std::optional -> null when absent
//   w.member_if("json_path", rec.json_path);   // optional left out when absent
//   w.key("data").value(rec.data);             // a tree, compact
//   w.end_object();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);  // null when not finite
  Writer& f32(float v);   // null when not finite
  Writer& string(std::string_view utf8);
  Writer& value(const Value& v);      // compact tree text
  Writer& raw(std::string_view json);  // pre-written JSON text, inserted as is

  template <class T>
  Writer& write(const T& v) {
    Encode<T>::write(*this, v);
    return *this;
  }
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return write(v);
  }
  // Writes the member only when the optional holds a value.
  template <class T>
  Writer& member_if(std::string_view name, const std::optional<T>& v) {
    if (v) member(name, *v);
    return *this;
  }

  std::string& out() noexcept { return out_; }

 private:
  void sep() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
  bool need_comma_ = false;
};

// Convenience: the compact text of one value written through Encode<T>.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.write(v);
  return out;
}

// The tree form of a value written through Encode<T> (objects sorted by
// name, numbers with the text the writer gave them).
template <class T>
Value to_value(const T& v) {
  return parse(to_json(v));
}

namespace detail {
template <class T, class = void>
struct has_member_write : std::false_type {};
template <class T>
struct has_member_write<T, std::void_t<decltype(std::declval<const T&>().write_json(std::declval<Writer&>()))>>
    : std::true_type {};
}  // namespace detail

template <class T, class>
struct Encode {
  static void write(Writer& w, const T& v) {
    if constexpr (detail::has_member_write<T>::value)
      v.write_json(w);
    else
      write_json(w, v);  // ADL
  }
};
template <>
struct Encode<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <class I>
struct Encode<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.i64(v);
    else
      w.u64(v);
  }
};
template <>
struct Encode<double> {
  static void write(Writer& w, double v) { w.f64(v); }
};
template <>
struct Encode<float> {
  static void write(Writer& w, float v) { w.f32(v); }
};
template <>
struct Encode<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Encode<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
};
template <>
struct Encode<const char*> {
  static void write(Writer& w, const char* v) { w.string(v); }
};
template <std::size_t N>
struct Encode<char[N]> {
  static void write(Writer& w, const char (&v)[N]) { w.string(std::string_view(v, N - 1)); }
};
template <>
struct Encode<Value> {
  static void write(Writer& w, const Value& v) { w.value(v); }
};
template <class T>
struct Encode<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Encode<T>::write(w, *v);
    else
      w.null();
  }
};
template <class T, class A>
struct Encode<std::vector<T, A>> {
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) Encode<T>::write(w, e);
    w.end_array();
  }
};

}  // namespace orvan::json

#include "core/json_decode.hpp"
