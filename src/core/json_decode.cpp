// Decode-error vocabulary and the helpers of the tagged readers.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/json.hpp"

namespace orvan::json {

std::optional<double> number_to_f64(std::string_view t);  // json.cpp

namespace msg {

// Builds "invalid type: <found>, expected <expected>"; for example, ("null", "a string") gives
// "invalid type: null, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(n);
  s += ", expected ";
  s += expected;
  return s;
}

// Joins variant names for an "expected" clause, each in backticks: one name alone, two as "`a` or
// `b`", three or more as "one of `a`, `b`, `c`". An empty list gives a fixed sentence instead.
std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  auto tick = [&](std::string_view n) {
    s += '`';
    s += n;
    s += '`';
  };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    s += " or ";
    tick(names[1]);
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      tick(names[i]);
    }
  }
  return s;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += text;
  s += "`, expected ";
  s += one_of(names);
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s += name;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s += name;
  s += '`';
  return s;
}

// For example, ("a tuple", 1) gives "a tuple with 1 element"; every other count, zero included,
// takes "elements".
std::string count_text(std::string_view expecting, std::size_t n) {
  std::string s(expecting);
  s += " with ";
  s += std::to_string(n);
  s += n == 1 ? " element" : " elements";
  return s;
}

// Describes a number for an error message. Text with no '.', 'e' or 'E' that converts in full to
// int64 (leading '-') or uint64 (otherwise) shows as "integer `N`"; anything else, including
// integers out of range, takes the floating-point form.
std::string found_number(std::string_view t) {
  bool integer = true;
  for (char c : t)
    if (c == '.' || c == 'e' || c == 'E') integer = false;
  if (integer) {
    if (!t.empty() && t[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      // For example, "-12" gives "integer `-12`", while "18446744073709551616" overflows uint64,
      // so from_chars fails and the text falls through to the floating-point form.
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return "integer `" + std::to_string(v) + "`";
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return "integer `" + std::to_string(v) + "`";
    }
  }
  auto d = number_to_f64(t);
  // When number_to_f64 gives no value, only the leading minus decides between negative and
  // positive infinity.
  double v = d ? *d : ((!t.empty() && t[0] == '-') ? -HUGE_VAL : HUGE_VAL);
  return "floating point `" + float_found_text(v) + "`";
}

std::string found_string(std::string_view text) {
  std::string s = "string \"";
  s.reserve(text.size() + 10);
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c == 0xC2 && i + 1 < text.size()) {  // C1 controls U+0080..U+009F
      unsigned char c2 = static_cast<unsigned char>(text[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        cp = c2;
        len = 2;
      }
    }
    if (cp == '"' || cp == '\\') {
      s += '\\';
      s += static_cast<char>(cp);
    } else if (cp == '\t') {
      s += "\\t";
    } else if (cp == '\r') {
      s += "\\r";
    } else if (cp == '\n') {
      s += "\\n";
    } else if (cp < 0x20 || cp == 0x7F || (len == 2 && cp >= 0x80 && cp <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      s += buf;
    } else {
      s.append(text.data() + i, len);
    }
    i += len;
  }
  s += '"';
  return s;
}

std::string found_of(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number: return found_number(v.number_text());
    case Type::String: return found_string(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  // Reached only when type_ holds a value outside the enumerators.
  return "value";
}

}  // namespace msg

namespace detail {

std::string count_text_cached(std::string_view expecting, std::size_t n) { return msg::count_text(expecting, n); }

// Null content completes the unit variant; any other content fails with an invalid-type error
// naming the expected form, for example "unit variant Mode::Off".
void read_unit_content(Source& s, std::string_view enum_name, std::string_view variant) {
  if (s.try_null()) return;
  std::string expecting = "unit variant ";
  expecting += enum_name;
  expecting += "::";
  expecting += variant;
  s.fail_invalid_type(expecting);
}

}  // namespace detail

}  // namespace orvan::json
