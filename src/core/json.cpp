// JSON value tree, strict text reader and the decoding cursor (Source).
#include "core/json.hpp"
#include "core/never_destroyed.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvan::json {

// ---------------------------------------------------------------------------
// DecodeError
// ---------------------------------------------------------------------------

DecodeError::DecodeError(std::string message) : message_(std::move(message)), display_(message_) {}

// Builds the shown text through set_position, which rebuilds display_ from message_.
DecodeError::DecodeError(std::string message, std::size_t line, std::size_t column)
    : message_(std::move(message)) {
  set_position(line, column);
}

void DecodeError::set_position(std::size_t line, std::size_t column) {
  line_ = line;
  column_ = column;
  display_ = message_;
  if (line_ != 0) {
    display_ += " at line ";
    display_ += std::to_string(line_);
    display_ += " column ";
    display_ += std::to_string(column_);
  }
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

namespace {

// Takes text already known to be a valid JSON number and judges it by form only. "-12" counts as
// an integer, while "1e3" and "2.0" do not, even though both have integral values. Digits are not
// checked here.
bool integer_form(std::string_view t) {
  for (char c : t)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

// from_chars must consume the whole text, so a leftover byte fails the parse. A value above 2^64-1
// fails, and so does a leading '-', because the unsigned from_chars takes no sign. For that reason
// negative texts go to parse_i64.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Fails when the text does not fit in int64_t. For example, "9223372036854775808" gives nullopt.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Decimal exponent of the first significant digit of a number text; used to
// tell underflow from overflow when a double conversion is out of range.
long decimal_magnitude(std::string_view t) {
  // Expects text already validated as a JSON number. The exponent loop adds its bytes as digits
  // without checking them.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long int_digits = 0, lead_frac_zeros = 0;
  bool nonzero_int = false, seen_nonzero = false;
  // Counts integer digits only from the first nonzero one, so in "007.5" the leading zeros do not
  // add to the magnitude.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') nonzero_int = true;
    if (nonzero_int) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Zeros after the point count only while the integer part is zero and no nonzero fraction
      // digit has been seen. For "0.0012" this counts two zeros.
      if (!nonzero_int && !seen_nonzero) {
        if (t[i] == '0')
          ++lead_frac_zeros;
        else
          seen_nonzero = true;
      }
    }
  }
  long e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Once e reaches 10^8, further exponent digits are dropped. This keeps e within long, and
      // such an exponent already lies far outside double's range.
      if (e < 100000000) e = e * 10 + (t[i] - '0');
    }
    if (neg) e = -e;
  }
  // Example: "123.4e2" has 3 integer digits and e=2, giving 2+3-1 = 4, and the value is 1.234e4.
  if (nonzero_int) return e + int_digits - 1;
  // Example: "0.0012" has 2 leading fraction zeros and e=0, giving 0-2-1 = -3, and the value is
  // 1.2e-3. An all-zero text counts every zero and ends up negative.
  return e - lead_frac_zeros - 1;
}

}  // namespace

// Converts number text to double. nullopt when the magnitude overflows.
std::optional<double> number_to_f64(std::string_view t) {
  // Integer texts that fit in 64 bits are parsed exactly and then cast, which rounds to the
  // nearest double. A text like "18446744073709551616" fails both integer parses and falls through
  // to the double parse.
  if (integer_form(t)) {
    if (!t.empty() && t[0] == '-') {
      if (auto v = parse_i64(t)) return static_cast<double>(*v);
    } else if (auto v = parse_u64(t)) {
      return static_cast<double>(*v);
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars reports both overflow and underflow as result_out_of_range, and decimal_magnitude
  // tells them apart. "1e-400" has magnitude -400 and gives 0.0, "-1e-400" gives -0.0, and "1e400"
  // gives nullopt.
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(t) < 0) return (!t.empty() && t[0] == '-') ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------------------
// Value / Object
// ---------------------------------------------------------------------------

Value::Value(double d) {
  // Only finite values become numbers, kept as their formatted text in the same string member that
  // strings use. For NaN or infinity no member is constructed here.
  if (std::isfinite(d)) {
    new (&s_) std::string(format_f64(d));
    type_ = Type::Number;
  }
}

// Numbers and strings both live in s_, so both take the string destructor. Resetting to Null lets
// a later destroy or construct_from find no live member.
void Value::destroy() noexcept {
  switch (type_) {
    case Type::Number:
    case Type::String: s_.~basic_string(); break;
    case Type::Array: a_.~Array(); break;
    case Type::Object: o_.~Object(); break;
    default: break;
  }
  type_ = Type::Null;
}

// Precondition: this holds no live member, because it is freshly made or was just destroyed. o
// keeps its type with a moved-from member, which can still be destroyed normally.
void Value::construct_from(Value&& o) noexcept {
  switch (o.type_) {
    case Type::Bool: b_ = o.b_; break;
    case Type::Number:
    case Type::String: new (&s_) std::string(std::move(o.s_)); break;
    case Type::Array: new (&a_) Array(std::move(o.a_)); break;
    case Type::Object: new (&o_) Object(std::move(o.o_)); break;
    default: break;
  }
  type_ = o.type_;
}

// Deep copy of the active member. Arrays and objects copy their whole subtree.
Value::Value(const Value& o) {
  switch (o.type_) {
    case Type::Bool: b_ = o.b_; break;
    case Type::Number:
    case Type::String: new (&s_) std::string(o.s_); break;
    case Type::Array: new (&a_) Array(o.a_); break;
    case Type::Object: new (&o_) Object(o.o_); break;
    default: break;
  }
  type_ = o.type_;
}

Value::Value(Value&& o) noexcept { construct_from(std::move(o)); }

// Copies into tmp before destroying, so a throwing copy leaves this unchanged. The copy also stays
// valid when o lives inside this value.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    destroy();
    construct_from(std::move(tmp));
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value: take it out before destroying.
    Value tmp;
    tmp.construct_from(std::move(o));
    destroy();
    construct_from(std::move(tmp));
  }
  return *this;
}

// The names are indexed by Type's value, so their order must follow the order of Type's
// enumerators.
void Value::wrong_type(Type wanted) const {
  static const char* const names[] = {"null", "boolean", "number", "string", "array", "object"};
  throw std::logic_error(std::string("json value is ") + names[static_cast<int>(type_)] + ", not " +
                         names[static_cast<int>(wanted)]);
}

// A 24-byte buffer fits the longest 64-bit text, such as "-9223372036854775808" (20 characters) or
// 2^64-1 (20 digits).
std::string Value::i64_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Value::u64_text(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Value Value::from_i64(std::int64_t v) { return Value(v); }

Value Value::from_u64(std::uint64_t v) { return Value(v); }

// NaN and infinities become null, because JSON has no number text for them.
Value Value::from_f64(double v) {
  if (!std::isfinite(v)) return Value();
  return from_number_text(format_f64(v));
}

// Formats with format_f32 rather than widening to double first. Non-finite input gives null, as
// with doubles.
Value Value::from_f32(float v) {
  if (!std::isfinite(v)) return Value();
  return from_number_text(format_f32(v));
}

// Stores the text verbatim with no check, so callers must pass valid JSON number text. That text
// is what equality compares and what is written out again.
Value Value::from_number_text(std::string text) {
  Value out;
  new (&out.s_) std::string(std::move(text));
  out.type_ = Type::Number;
  return out;
}

// Judged by text form. "1.0" and "1e2" are not integers, while a 30-digit integer text is one even
// though to_i64 then gives nullopt.
bool Value::is_integer() const noexcept { return is_number() && integer_form(number_text()); }

std::optional<std::int64_t> Value::to_i64() const noexcept {
  if (!is_integer()) return std::nullopt;
  return parse_i64(number_text());
}

// A negative text is refused before parsing. A "-0" built through from_number_text also gives
// nullopt here, though the reader turns a bare "-0" into "0".
std::optional<std::uint64_t> Value::to_u64() const noexcept {
  if (!is_integer()) return std::nullopt;
  const auto& t = number_text();
  if (!t.empty() && t[0] == '-') return std::nullopt;
  return parse_u64(t);
}

std::optional<double> Value::to_f64() const noexcept {
  if (!is_number()) return std::nullopt;
  return number_to_f64(number_text());
}

namespace {
// One static null serves as the result of every miss, so the lookups below can return a reference
// instead of a pointer.
const Value& null_value() {
  static const NeverDestroyed<Value> v;
  return *v;
}
}  // namespace

// A value that is not an object has no members, so the lookup yields nullptr rather than throwing.
const Value* Value::find(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  return as_object().find(name);
}

Value* Value::find(std::string_view name) noexcept {
  if (!is_object()) return nullptr;
  return as_object().find(name);
}

// A missing name or a non-object yields the shared null, so chains like v["a"]["b"] never throw.
const Value& Value::operator[](std::string_view name) const noexcept {
  const Value* v = find(name);
  return v ? *v : null_value();
}

// An index past the end, or a value that is not an array, yields the shared null instead of
// throwing.
const Value& Value::operator[](std::size_t index) const noexcept {
  if (!is_array() || index >= as_array().size()) return null_value();
  return as_array()[index];
}

// Numbers compare by text, so "1.0" differs from "1" and "1e2" differs from "100".
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null: return true;
    case Type::Bool: return a.b_ == b.b_;
    case Type::Number:
    case Type::String: return a.s_ == b.s_;
    case Type::Array: return a.a_ == b.a_;
    case Type::Object: return a.o_ == b.o_;
  }
  return false;
}

// Compares members position by position. Normalized objects are sorted, so their order is
// canonical, but two raw objects with the same members in a different order compare unequal.
bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (std::size_t i = 0; i < a.members_.size(); ++i) {
    if (a.members_[i].name != b.members_[i].name) return false;
    if (!(a.members_[i].value == b.members_[i].value)) return false;
  }
  return true;
}

namespace {
// Compares a member's name against a bare string_view, so lower_bound can search by name without
// building a Member.
struct NameLess {
  bool operator()(const Member& m, std::string_view n) const { return std::string_view(m.name) < n; }
};
}  // namespace

// A raw object keeps arrival order and may repeat names. It is scanned from the back so the last
// of a repeated name wins, which is the same rule normalize applies. A sorted object uses binary
// search.
const Value* Object::find(std::string_view name) const noexcept {
  if (raw_) {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      if (it->name == name) return &it->value;
    return nullptr;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it != members_.end() && it->name == name) return &it->value;
  return nullptr;
}

// The const_cast is sound here, because this overload is reached only through a non-const Object.
Value* Object::find(std::string_view name) noexcept {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(name));
}

// A raw object is normalized first so that binary search applies. The value then replaces an
// existing one or is inserted at its sorted place. The returned reference points into members_ and
// is invalidated by any later insert or erase.
Value& Object::set(std::string name, Value value) {
  if (raw_) normalize();
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name), NameLess{});
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(name), std::move(value)});
  return it->value;
}

// Returns whether the name was present. Normalizing first also drops any repeats in a raw object.
bool Object::erase(std::string_view name) {
  if (raw_) normalize();
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

// raw_ stays false only while names arrive strictly increasing. For example, "a" then "b" stays
// sorted, but a following "a" or a second "b" marks the object raw.
void Object::append(std::string name, Value value) {
  if (!raw_ && !members_.empty() && !(members_.back().name < name)) raw_ = true;
  members_.push_back(Member{std::move(name), std::move(value)});
}

// Stable sort by name, then removal of repeated names, leaving a sorted object with unique names.
void Object::normalize() {
  if (!raw_) return;
  raw_ = false;
  auto less = [](const Member& a, const Member& b) { return a.name < b.name; };
  // Small objects use insertion sort, and larger ones use std::stable_sort. Both keep equal names
  // in arrival order, which the removal of repeats below depends on.
  if (members_.size() <= 32) {
    // Small objects: stable insertion sort, no temporary buffer.
    for (std::size_t i = 1; i < members_.size(); ++i) {
      if (!less(members_[i], members_[i - 1])) continue;
      Member m = std::move(members_[i]);
      std::size_t j = i;
      for (; j > 0 && less(m, members_[j - 1]); --j) members_[j] = std::move(members_[j - 1]);
      members_[j] = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), less);
  }
  // Of repeated names keep the last one (stable sort kept arrival order).
  std::size_t out = 0;
  // A member is dropped when the next one has the same name, so the last arrival survives. For
  // example, [a:1, b:2, a:3] sorts to [a:1, a:3, b:2] and keeps a:3 and b:2.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].name == members_[i].name) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

namespace {
// Normalizes every object at every depth, including objects inside arrays, so a tree read raw
// becomes sorted with unique names.
void normalize_deep(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) normalize_deep(e);
  } else if (v.is_object()) {
    Object& o = v.as_object();
    o.normalize();
    for (auto& m : o) normalize_deep(m.value);
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Text reader
// ---------------------------------------------------------------------------

struct Source::Text {
  // b and n are the whole input, and i is the index of the next unread byte.
  const char* b;
  std::size_t n;
  std::size_t i = 0;
  // Counts down on each opened container and back up on each close. enter() throws when it reaches
  // zero, so at most kDepthLimit-1 containers can be open at once.
  int depth = kDepthLimit;
  bool colon = false;  // a member name was read; its ':' is still ahead
  // One entry per array or object opened through Source's streaming calls. An entry is 1 until its
  // first element or key is read, after which a comma is required before each item.
  std::vector<std::uint8_t> first;
  // Holds unescaped string text. It is cleared when the next escaped string begins, which
  // invalidates any view into it handed out before.
  std::string scratch;
  // One stack shared by all nesting levels. Each array records the stack's size on entry, pushes
  // its elements above that base, and truncates back to it when done. mstack works the same way
  // for objects.
  std::vector<Value> vstack;
  std::vector<Member> mstack;

  Text(std::string_view s) : b(s.data()), n(s.size()) {}

  // Returns -1 at the end of input, and otherwise the byte as unsigned, so bytes from 0x80 up are
  // not negative.
  int peekc() const { return i < n ? static_cast<unsigned char>(b[i]) : -1; }

  // Skips only JSON's four whitespace bytes. Form feed or vertical tab stop the skip and are later
  // rejected as unexpected.
  void ws() {
    while (i < n) {
      char c = b[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i;
      else
        break;
    }
  }

  // The line is 1-based, counted by scanning the input up to idx, a cost paid only when an error
  // is built. The column is idx minus the line start. Because err passes the index after the last
  // byte read, this is that byte's 1-based column: in "[x" the 'x' gives idx 2 and reports column
  // 2.
  DecodeError at(std::string m, std::size_t idx) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < idx; ++k) {
      if (b[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    }
    return DecodeError(std::move(m), line, idx - start_of_line);
  }
  // Position of the last byte read.
  DecodeError err(std::string m) const { return at(std::move(m), i); }
  // Position of the byte looked at.
  DecodeError peek_err(std::string m) const { return at(std::move(m), std::min(n, i + 1)); }

  // next_key leaves the ':' after a name unread and sets colon. Each read of the member's value
  // calls this first; without it, the value reader would meet ':' and report "expected value".
  void colon_step() {
    if (!colon) return;
    colon = false;
    ws();
    if (i >= n) throw peek_err("EOF while parsing an object");
    if (b[i] != ':') throw peek_err("expected `:`");
    ++i;
  }

  // Matches the rest of a literal whose first letter was already consumed. On a mismatch it
  // advances one byte, so for "nul1" the error's position is the '1'.
  void ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i >= n) throw err("EOF while parsing a value");
      if (b[i] != *rest) {
        ++i;
        throw err("expected ident");
      }
      ++i;
    }
  }

  // Callers must pair each enter() with ++depth when the container closes, or the limit would
  // drift.
  void enter() {
    if (--depth == 0) throw peek_err("recursion limit exceeded");
  }

  // Scans a number starting at i; returns its text.
  std::string_view scan_number() {
    // Precondition: b[i] is '-' or a digit, which every caller checks first. The scan stops at the
    // first byte that cannot continue a number, so in "12a" it returns "12" and leaves 'a' for the
    // caller to reject.
    std::size_t start = i;
    if (b[i] == '-') ++i;
    // A lone "-" at the end of input is rejected here.
    if (i >= n) throw err("invalid number");
    char c = b[i++];
    if (c == '0') {
      // A leading zero may not be followed by another digit, so "01" is rejected while "0" and
      // "0.5" pass.
      if (i < n && b[i] >= '0' && b[i] <= '9') throw peek_err("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (i < n && b[i] >= '0' && b[i] <= '9') ++i;
    } else {
      throw err("invalid number");
    }
    if (i < n && b[i] == '.') {
      ++i;
      std::size_t d = i;
      while (i < n && b[i] >= '0' && b[i] <= '9') ++i;
      // A point needs at least one digit after it. "1." at the end of input reports EOF, and "1.x"
      // reports an invalid number.
      if (i == d) {
        if (i >= n) throw peek_err("EOF while parsing a value");
        throw peek_err("invalid number");
      }
    }
    if (i < n && (b[i] == 'e' || b[i] == 'E')) {
      ++i;
      if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
      if (i >= n) throw err("EOF while parsing a value");
      // An exponent needs a digit after its optional sign, so "1e" and "1e+" fail, and "1ex" is
      // reported at the 'x'.
      if (!(b[i] >= '0' && b[i] <= '9')) {
        ++i;
        throw err("invalid number");
      }
      while (i < n && b[i] >= '0' && b[i] <= '9') ++i;
    }
    return std::string_view(b + start, i - start);
  }

  // Needs four bytes left, and otherwise jumps to the end and reports EOF. Digits may be either
  // case, so "00e9" and "00E9" both give 0xE9.
  unsigned hex4() {
    if (n - i < 4) {
      i = n;
      throw err("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = b[i++];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        throw err("invalid escape");
      v = v * 16 + d;
    }
    return v;
  }

  // Encodes cp as 1 to 4 UTF-8 bytes. For example, 0xE9 gives C3 A9. Callers pass at most 0x10FFFF
  // and never a lone surrogate.
  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of a valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
  static std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) {
      return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
      if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
      if (c == 0xF0 && p[1] < 0x90) return 0;
      if (c == 0xF4 && p[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Called with i just after a backslash. It appends the decoded character to out, or throws.
  void escape_into(std::string& out) {
    if (i >= n) throw err("EOF while parsing a string");
    char c = b[i++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: throw err("invalid escape");
    }
    unsigned cp = hex4();
    // A low surrogate cannot start a pair, so one standing alone is rejected.
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw err("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i >= n) throw err("EOF while parsing a string");
      if (b[i] != '\\') {
        // Advances past the wrong byte, so the error's position is that byte.
        ++i;
        throw err("unexpected end of hex escape");
      }
      ++i;
      if (i >= n) throw err("EOF while parsing a string");
      if (b[i] != 'u') {
        ++i;
        throw err("unexpected end of hex escape");
      }
      ++i;
      unsigned lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) throw err("lone leading surrogate in hex escape");
      cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
    }
    put_utf8(out, cp);
  }

  // The index of the first byte at or after `k` that is a quote, a
  // backslash, a control character or not ASCII (n when there is none).
  std::size_t plain_ascii_end(std::size_t k) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // The vector loop handles whole 16-byte blocks. The scalar loop below finishes the tail and
    // stops at exactly the same bytes.
    while (n - k >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      // Signed compare: bytes from 0x80 up are negative, so below 0x20 too.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                        _mm_cmplt_epi8(x, space));
      const int mask = _mm_movemask_epi8(stop);
      // The movemask bit of each stop byte is set, and the lowest set bit gives that byte's offset
      // within the block.
      if (mask) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      k += 16;
    }
#endif
    while (k < n) {
      unsigned char c = static_cast<unsigned char>(b[k]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++k;
    }
    return k;
  }

  // After the opening quote. Returns a view of the unescaped text: into the
  // input when there was no escape, else into scratch.
  std::string_view parse_str() {
    // Strings with no escape come back as a view into the input, with nothing copied. Once an
    // escape appears, every piece before and between escapes is copied into scratch.
    std::size_t start = i;
    bool bad_utf8 = false;
    bool escaped = false;
    for (;;) {
      // Fast run of plain ASCII: sixteen bytes at a time while they last,
      // stopping at the first quote, backslash, control or non-ASCII byte.
      i = plain_ascii_end(i);
      if (i >= n) throw err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(b[i]);
      if (c == '"') {
        std::string_view out;
        if (escaped) {
          scratch.append(b + start, i - start);
          out = scratch;
        } else {
          out = std::string_view(b + start, i - start);
        }
        ++i;
        // Bad UTF-8 does not end the scan. The error is thrown only after the whole string is
        // read, at the closing quote, and the string is discarded.
        if (bad_utf8) throw err("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        if (!escaped) {
          // scratch is cleared only at this string's first escape, so later escapes append to what
          // this string has already built.
          scratch.clear();
          escaped = true;
        }
        scratch.append(b + start, i - start);
        ++i;
        escape_into(scratch);
        start = i;
        continue;
      }
      if (c < 0x20) {
        ++i;
        throw err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t len = utf8_len(reinterpret_cast<const unsigned char*>(b + i), n - i);
      if (len == 0) {
        bad_utf8 = true;
        ++i;
      } else {
        i += len;
      }
    }
  }

  static void normalize_number(std::string& t) {
    // Only the exact text "-0" becomes "0". "-0.0" and "-0e0" are kept as written.
    if (t.size() == 2 && t[0] == '-' && t[1] == '0') t = "0";
  }

  // Parses one value (the caller has handled any pending colon).
  // raw: keep objects in arrival order with repeated names.
  Value parse_value(bool raw) {
    ws();
    if (i >= n) throw peek_err("EOF while parsing a value");
    switch (b[i]) {
      case 'n':
        ++i;
        ident("ull");
        return Value();
      case 't':
        ++i;
        ident("rue");
        return Value(true);
      case 'f':
        ++i;
        ident("alse");
        return Value(false);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        std::string t(scan_number());
        normalize_number(t);
        return Value::from_number_text(std::move(t));
      }
      case '"': {
        ++i;
        return Value(std::string(parse_str()));
      }
      case '[':
        return parse_array(raw);
      case '{':
        return parse_object(raw);
      default:
        throw peek_err("expected value");
    }
  }

  // Elements are built on vstack and moved into the array at ']'. "[1,]" fails with "trailing
  // comma" and "[1 2]" with "expected `,` or `]`".
  Value parse_array(bool raw) {
    enter();
    ++i;
    std::size_t base = vstack.size();
    bool first_el = true;
    for (;;) {
      ws();
      if (i >= n) throw peek_err("EOF while parsing a list");
      char c = b[i];
      if (c == ']') break;
      if (!first_el) {
        if (c != ',') throw peek_err("expected `,` or `]`");
        ++i;
        ws();
        if (i >= n) throw peek_err("EOF while parsing a value");
        if (b[i] == ']') throw peek_err("trailing comma");
      }
      first_el = false;
      Value v = parse_value(raw);
      vstack.push_back(std::move(v));
    }
    ++i;
    // Balances the enter() above, giving the depth back to the enclosing level.
    ++depth;
    Array arr;
    arr.reserve(vstack.size() - base);
    for (std::size_t k = base; k < vstack.size(); ++k) arr.push_back(std::move(vstack[k]));
    vstack.resize(base);
    return Value(std::move(arr));
  }

  // Members go to the Object in arrival order through append, which tracks whether they are
  // sorted. Unless raw, normalize then sorts and keeps the last of each repeated name, so
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  Value parse_object(bool raw) {
    enter();
    ++i;
    std::size_t base = mstack.size();
    bool first_m = true;
    for (;;) {
      ws();
      if (i >= n) throw peek_err("EOF while parsing an object");
      char c = b[i];
      if (c == '}') break;
      if (!first_m) {
        if (c != ',') throw peek_err("expected `,` or `}`");
        ++i;
        ws();
        if (i >= n) throw peek_err("EOF while parsing a value");
        c = b[i];
        if (c == '}') throw peek_err("trailing comma");
      }
      first_m = false;
      if (c != '"') throw peek_err("key must be a string");
      ++i;
      std::string key(parse_str());
      ws();
      if (i >= n) throw peek_err("EOF while parsing an object");
      if (b[i] != ':') throw peek_err("expected `:`");
      ++i;
      Value v = parse_value(raw);
      mstack.push_back(Member{std::move(key), std::move(v)});
    }
    ++i;
    ++depth;
    Object obj;
    obj.reserve(mstack.size() - base);
    for (std::size_t k = base; k < mstack.size(); ++k) obj.append(std::move(mstack[k].name), std::move(mstack[k].value));
    mstack.resize(base);
    if (!raw) obj.normalize();
    return Value(std::move(obj));
  }

  // Skips one value with the same checks as parse_value, building nothing.
  void skip_value() {
    ws();
    if (i >= n) throw peek_err("EOF while parsing a value");
    switch (b[i]) {
      case 'n': ++i; ident("ull"); return;
      case 't': ++i; ident("rue"); return;
      case 'f': ++i; ident("alse"); return;
      case '"': ++i; parse_str(); return;
      case '[': {
        enter();
        ++i;
        bool first_el = true;
        for (;;) {
          ws();
          if (i >= n) throw peek_err("EOF while parsing a list");
          char c = b[i];
          if (c == ']') break;
          if (!first_el) {
            if (c != ',') throw peek_err("expected `,` or `]`");
            ++i;
            ws();
            if (i >= n) throw peek_err("EOF while parsing a value");
            if (b[i] == ']') throw peek_err("trailing comma");
          }
          first_el = false;
          skip_value();
        }
        ++i;
        ++depth;
        return;
      }
      case '{': {
        enter();
        ++i;
        bool first_m = true;
        for (;;) {
          ws();
          if (i >= n) throw peek_err("EOF while parsing an object");
          char c = b[i];
          if (c == '}') break;
          if (!first_m) {
            if (c != ',') throw peek_err("expected `,` or `}`");
            ++i;
            ws();
            if (i >= n) throw peek_err("EOF while parsing a value");
            c = b[i];
            if (c == '}') throw peek_err("trailing comma");
          }
          first_m = false;
          if (c != '"') throw peek_err("key must be a string");
          ++i;
          parse_str();
          ws();
          if (i >= n) throw peek_err("EOF while parsing an object");
          if (b[i] != ':') throw peek_err("expected `:`");
          ++i;
          skip_value();
        }
        ++i;
        ++depth;
        return;
      }
      default:
        if (b[i] == '-' || (b[i] >= '0' && b[i] <= '9')) {
          scan_number();
          return;
        }
        throw peek_err("expected value");
    }
  }
};

// ---------------------------------------------------------------------------
// Source
// ---------------------------------------------------------------------------

Source::Source(std::string_view text) : t_(new Text(text)), text_mode_(true) {}

// Tree mode. next_ points at the value to be read next, so the given Value must outlive this
// Source and every reference read from it.
Source::Source(const Value& value, bool buffered) : next_(&value), buffered_(buffered) {}

// In tree mode t_ is null, and deleting a null pointer does nothing.
Source::~Source() { delete t_; }

// Hands out the pending value and clears it. Reading twice without next_element or next_key in
// between throws.
const Value& Source::take_value() {
  const Value* v = next_;
  next_ = nullptr;
  if (!v) throw DecodeError("no value to read");  // decoder misuse
  return *v;
}

// Consumes nothing except a pending ':' and whitespace. The kind comes from the first byte alone,
// so "nope" peeks as Null and fails only when it is read.
Type Source::peek() {
  if (text_mode_) {
    Text& t = *t_;
    t.colon_step();
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing a value");
    switch (t.b[t.i]) {
      case 'n': return Type::Null;
      case 't':
      case 'f': return Type::Bool;
      case '"': return Type::String;
      case '[': return Type::Array;
      case '{': return Type::Object;
      default:
        if (t.b[t.i] == '-' || (t.b[t.i] >= '0' && t.b[t.i] <= '9')) return Type::Number;
        throw t.peek_err("expected value");
    }
  }
  if (!next_) throw DecodeError("no value to read");
  return next_->type();
}

// In text mode a leading 'n' commits, so "nul" throws instead of returning false. In tree mode a
// value that is not null stays pending.
bool Source::try_null() {
  if (text_mode_) {
    Text& t = *t_;
    t.colon_step();
    t.ws();
    if (t.i < t.n && t.b[t.i] == 'n') {
      ++t.i;
      t.ident("ull");
      return true;
    }
    return false;
  }
  if (next_ && next_->is_null()) {
    next_ = nullptr;
    return true;
  }
  return false;
}

void Source::read_null(std::string_view expecting) {
  if (!try_null()) fail_invalid_type(expecting);
}

// After peek(), b[i] is known to be 't' or 'f', and ident checks the rest of the literal.
bool Source::read_bool(std::string_view expecting) {
  if (peek() != Type::Bool) fail_invalid_type(expecting);
  if (text_mode_) {
    Text& t = *t_;
    if (t.b[t.i] == 't') {
      ++t.i;
      t.ident("rue");
      return true;
    }
    ++t.i;
    t.ident("alse");
    return false;
  }
  return take_value().as_bool();
}

// The view lasts as long as the input, or if the string had escapes, until the next escaped string
// is parsed.
std::string_view Source::read_string(std::string_view expecting) {
  if (peek() != Type::String) fail_invalid_type(expecting);
  if (text_mode_) {
    ++t_->i;
    return t_->parse_str();
  }
  return take_value().as_string();
}

// Returns the number text as written, with no normalizing. Text-mode input can still hold "-0",
// which the integer readers handle.
std::string_view Source::read_number(std::string_view expecting) {
  if (peek() != Type::Number) fail_invalid_type(expecting);
  if (text_mode_) return t_->scan_number();
  return take_value().number_text();
}

// Examples: "-0" gives 0; "-5" is an invalid value; with max 255, "300" is an invalid value;
// "1.5", "1e2" and any text above 2^64-1 fail as an invalid type, described as a found number.
std::uint64_t Source::read_u64(std::string_view type_name, std::uint64_t max) {
  std::string_view t = read_number(type_name);
  if (integer_form(t)) {
    if (t[0] == '-') {
      if (auto v = parse_i64(t)) {
        if (*v == 0) return 0;  // "-0"
        fail(msg::invalid_value("integer `" + std::to_string(*v) + "`", type_name));
      }
    } else if (auto v = parse_u64(t)) {
      if (*v > max) fail(msg::invalid_value("integer `" + std::to_string(*v) + "`", type_name));
      return *v;
    }
  }
  fail(msg::invalid_type(msg::found_number(t), type_name));
}

// Positive text is parsed as unsigned so values above int64_t's maximum are still compared with
// max. With min -128 and max 127, "-129" and "200" are invalid values, while a text below
// int64_t's minimum fails parse_i64 and is reported as an invalid type.
std::int64_t Source::read_i64(std::string_view type_name, std::int64_t min, std::int64_t max) {
  std::string_view t = read_number(type_name);
  if (integer_form(t)) {
    if (t[0] == '-') {
      if (auto v = parse_i64(t)) {
        if (*v < min || *v > max) fail(msg::invalid_value("integer `" + std::to_string(*v) + "`", type_name));
        return *v;
      }
    } else if (auto v = parse_u64(t)) {
      if (*v > static_cast<std::uint64_t>(max))
        fail(msg::invalid_value("integer `" + std::to_string(*v) + "`", type_name));
      return static_cast<std::int64_t>(*v);
    }
  }
  fail(msg::invalid_type(msg::found_number(t), type_name));
}

// "1e400" fails with "number out of range", while "1e-400" reads as 0.
double Source::read_f64(std::string_view type_name) {
  std::string_view t = read_number(type_name);
  auto d = number_to_f64(t);
  if (!d) fail("number out of range");
  return *d;
}

// Text mode builds a normalized tree. Tree mode copies the pending value, and when buffered_ is
// set it normalizes the copy at every depth, since a buffered tree may hold raw objects.
Value Source::read_value() {
  if (text_mode_) {
    t_->colon_step();
    return t_->parse_value(false);
  }
  Value v = take_value();
  if (buffered_) normalize_deep(v);
  return v;
}

// Keeps objects raw, in arrival order and with any repeated names. In tree mode the pending value
// is copied unchanged.
Value Source::read_buffered() {
  if (text_mode_) {
    t_->colon_step();
    return t_->parse_value(true);
  }
  return take_value();
}

// Text mode returns the exact input bytes of one value, inner whitespace included, after leading
// whitespace is skipped. Tree mode writes the value out again in compact form.
std::string Source::read_raw() {
  if (text_mode_) {
    Text& t = *t_;
    t.colon_step();
    t.ws();
    std::size_t start = t.i;
    t.skip_value();
    return std::string(t.b + start, t.i - start);
  }
  return to_compact(take_value());
}

void Source::skip() {
  if (text_mode_) {
    t_->colon_step();
    t_->skip_value();
    return;
  }
  take_value();
}

// Text mode checks for '[', enters a level and pushes a first-element flag. Tree mode pushes a
// frame whose index counts the elements handed out.
void Source::begin_array() {
  if (text_mode_) {
    Text& t = *t_;
    if (peek() != Type::Array) fail_invalid_type("a sequence");
    t.enter();
    ++t.i;
    t.first.push_back(1);
    return;
  }
  const Value& v = take_value();
  frames_.push_back(Frame{&v, 0});
}

// True means one element is next, and the caller must read or skip exactly that one value before
// calling again. In text mode the first element needs no comma, and each later one needs one.
bool Source::next_element() {
  if (text_mode_) {
    Text& t = *t_;
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing a list");
    char c = t.b[t.i];
    if (c == ']') return false;
    if (t.first.back()) {
      t.first.back() = 0;
    } else {
      if (c != ',') throw t.peek_err("expected `,` or `]`");
      ++t.i;
      t.ws();
      if (t.i >= t.n) throw t.peek_err("EOF while parsing a value");
      if (t.b[t.i] == ']') throw t.peek_err("trailing comma");
    }
    return true;
  }
  Frame& f = frames_.back();
  const Array& a = f.container->as_array();
  if (f.index < a.size()) {
    next_ = &a[f.index++];
    return true;
  }
  next_ = nullptr;
  return false;
}

// Text mode must stand at ']'. An element left unread gives "trailing characters", or "trailing
// comma" for a ',' right before ']'. Tree mode rejects unread elements by length; for a buffered
// 3-element array of which 1 was read, the message names "1 element in sequence".
void Source::end_array() {
  if (text_mode_) {
    Text& t = *t_;
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing a list");
    char c = t.b[t.i];
    if (c == ']') {
      ++t.i;
      ++t.depth;
      t.first.pop_back();
      return;
    }
    if (c == ',') {
      ++t.i;
      t.ws();
      if (t.i < t.n && t.b[t.i] == ']') throw t.peek_err("trailing comma");
    }
    throw t.peek_err("trailing characters");
  }
  Frame f = frames_.back();
  frames_.pop_back();
  std::size_t size = f.container->as_array().size();
  if (f.index < size) {
    if (buffered_)
      throw DecodeError(msg::invalid_length(
          size, f.index == 1 ? std::string("1 element in sequence") : std::to_string(f.index) + " elements in sequence"));
    throw DecodeError(msg::invalid_length(size, "fewer elements in array"));
  }
}

// Same as begin_array, but for '{', and it fails as "a map".
void Source::begin_object() {
  if (text_mode_) {
    Text& t = *t_;
    if (peek() != Type::Object) fail_invalid_type("a map");
    t.enter();
    ++t.i;
    t.first.push_back(1);
    return;
  }
  const Value& v = take_value();
  frames_.push_back(Frame{&v, 0});
}

// Leaves the ':' pending, so the member's value must be read next through a method that calls
// colon_step. The name may be a view into scratch, which reading an escaped string value then
// overwrites. Tree mode gives members in stored order, which is sorted, or arrival order for raw
// objects.
bool Source::next_key(std::string_view& name) {
  if (text_mode_) {
    Text& t = *t_;
    t.colon_step();  // a value that was never read: nothing to do here
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing an object");
    char c = t.b[t.i];
    if (c == '}') return false;
    if (t.first.back()) {
      t.first.back() = 0;
    } else {
      if (c != ',') throw t.peek_err("expected `,` or `}`");
      ++t.i;
      t.ws();
      if (t.i >= t.n) throw t.peek_err("EOF while parsing a value");
      c = t.b[t.i];
      if (c == '}') throw t.peek_err("trailing comma");
    }
    if (c != '"') throw t.peek_err("key must be a string");
    ++t.i;
    name = t.parse_str();
    t.colon = true;
    return true;
  }
  Frame& f = frames_.back();
  const Object& o = f.container->as_object();
  if (f.index < o.size()) {
    const Member& m = o.members()[f.index++];
    name = m.name;
    next_ = &m.value;
    return true;
  }
  next_ = nullptr;
  return false;
}

// Text mode must stand at '}', and a ',' there is reported as a trailing comma. Tree mode pops the
// frame without checking for unread members, unlike end_array.
void Source::end_object() {
  if (text_mode_) {
    Text& t = *t_;
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing an object");
    char c = t.b[t.i];
    if (c == '}') {
      ++t.i;
      ++t.depth;
      t.first.pop_back();
      return;
    }
    if (c == ',') throw t.peek_err("trailing comma");
    throw t.peek_err("trailing characters");
  }
  frames_.pop_back();
}

// Only valid in text mode, since it uses t_ directly. It never throws and consumes at most one
// ']', or one ',' with the whitespace after it.
void Source::soft_end_array() {
  Text& t = *t_;
  t.ws();
  if (t.i < t.n && t.b[t.i] == ']') {
    ++t.i;
  } else if (t.i < t.n && t.b[t.i] == ',') {
    ++t.i;
    t.ws();
  }
}

// Text mode only. It consumes a '}' if one follows the whitespace, and otherwise leaves the input
// as it is.
void Source::soft_end_object() {
  Text& t = *t_;
  t.ws();
  if (t.i < t.n && t.b[t.i] == '}') ++t.i;
}

// In text mode the error carries the position of the last byte read, just past the number or value
// that caused it.
void Source::fail(std::string message) {
  if (text_mode_) throw t_->err(std::move(message));
  throw DecodeError(std::move(message));
}

// In text mode the offending scalar is consumed so the message can describe it, and the position
// then falls just after it. Arrays and objects are named by kind only. Tree mode describes the
// pending value.
void Source::fail_invalid_type(std::string_view expecting) {
  if (!text_mode_) {
    if (!next_) throw DecodeError("no value to read");
    throw DecodeError(msg::invalid_type(msg::found_of(*next_), expecting));
  }
  Text& t = *t_;
  t.colon_step();
  t.ws();
  std::string found;
  int c = t.peekc();
  switch (c) {
    case 'n':
      ++t.i;
      t.ident("ull");
      found = "null";
      break;
    case 't':
      ++t.i;
      t.ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++t.i;
      t.ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      ++t.i;
      found = msg::found_string(t.parse_str());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = msg::found_number(t.scan_number());
        break;
      }
      throw t.peek_err("expected value");
  }
  throw t.err(msg::invalid_type(found, expecting));
}

// Adds the current text position to an error thrown without one, such as a plain
// DecodeError(message). Tree mode has no positions, and an error that already has one is kept.
void Source::fix_position(DecodeError& e) {
  if (!text_mode_ || e.has_position()) return;
  DecodeError p = t_->err(std::string());
  e.set_position(p.line(), p.column());
}

// After the top value only whitespace may follow. Anything else is "trailing characters".
void Source::finish() {
  if (!text_mode_) return;
  Text& t = *t_;
  t.ws();
  if (t.i < t.n) throw t.peek_err("trailing characters");
}

// Accepts either "name" or {"name": null} and returns the name's index in names. An unknown name
// gives otherwise when it is set, and an unknown-variant error when it is not.
// expected_value_error picks the error for input that is neither a string nor an object.
std::size_t Source::read_variant_name(std::span<const std::string_view> names, bool expected_value_error,
                                      std::optional<std::size_t> otherwise) {
  // Linear search: the first entry equal to the text wins.
  auto lookup = [&](std::string_view text) -> std::size_t {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == text) return k;
    if (otherwise) return *otherwise;
    fail(msg::unknown_variant(text, names));
  };
  Type ty;
  if (text_mode_) {
    Text& t = *t_;
    t.colon_step();
    t.ws();
    if (t.i >= t.n) throw t.peek_err("EOF while parsing a value");
    char c = t.b[t.i];
    if (c == '"') {
      ty = Type::String;
    } else if (c == '{') {
      // {"name": null}
      t.enter();
      // The object form opens a level like begin_object and closes it by hand below with ++depth.
      ++t.i;
      t.ws();
      if (t.i >= t.n) throw t.peek_err("EOF while parsing a value");
      if (t.b[t.i] != '"') fail_invalid_type("variant identifier");
      ++t.i;
      std::size_t idx = lookup(t.parse_str());
      t.colon = true;
      t.colon_step();
      // The single member's value must be null, and try_null consumes it.
      if (!try_null()) fail_invalid_type("unit");
      t.ws();
      if (t.i >= t.n) throw t.err("EOF while parsing an object");
      // Only the one member is allowed, so anything other than '}' after the null is an error.
      if (t.b[t.i] != '}') throw t.err("expected value");
      ++t.i;
      ++t.depth;
      return idx;
    } else {
      if (expected_value_error) throw t.peek_err("expected value");
      fail_invalid_type("variant identifier");
    }
  } else {
    if (!next_) throw DecodeError("no value to read");
    ty = next_->type();
    if (ty == Type::Object) {
      const Value& v = take_value();
      const Object& o = v.as_object();
      // Tree mode requires exactly one member, whose value must be null.
      if (o.size() != 1) throw DecodeError(msg::invalid_value("map", "map with a single key"));
      std::size_t idx = lookup(o.members()[0].name);
      if (!o.members()[0].value.is_null())
        throw DecodeError(msg::invalid_type(msg::found_of(o.members()[0].value), "unit"));
      return idx;
    }
    if (ty != Type::String) fail_invalid_type("variant identifier");
  }
  // The string form goes through read_string in both modes, so a tree value that is not a string
  // gets the same invalid-type error.
  return lookup(read_string("variant identifier"));
}

// ---------------------------------------------------------------------------
// parse
// ---------------------------------------------------------------------------

Value parse(std::string_view text) {
  // The whole text must be one value with only whitespace around it. Objects are normalized, with
  // sorted names and the last of each repeat kept.
  Source s(text);
  Value v = s.read_value();
  s.finish();
  return v;
}

// Only DecodeError is caught. Any other exception, such as an allocation failure, propagates to
// the caller.
std::optional<Value> try_parse(std::string_view text, DecodeError* error) {
  try {
    return parse(text);
  } catch (DecodeError& e) {
    if (error) *error = std::move(e);
    return std::nullopt;
  }
}

// Reads through read_value, so in tree mode the result is a copy, and buffered sources are
// normalized.
Value Decode<Value>::read(Source& s) { return s.read_value(); }

}  // namespace orvan::json
