// JSON writers: canonical bytes, compact text, float layouts, Writer.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"

namespace orvan::json {

// ---------------------------------------------------------------------------
// Floats
// ---------------------------------------------------------------------------

namespace {

// Shortest round-trip digits of a finite, non-zero value: digits without
// sign or point, and the decimal exponent of the first digit.
template <class F>
void shortest_digits(F v, char* digits, int& ndig, int& exp10) {
  char buf[64];
  // With no precision given, to_chars in scientific form yields the shortest digits that read back
  // as v. For example, 0.0015 gives "1.5e-03", which becomes digits "15" and exp10 -3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') ++p;
  ndig = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndig++] = *p;
    ++p;
  }
  // Trailing zeros are not significant (to_chars gives none, but be safe).
  while (ndig > 1 && digits[ndig - 1] == '0') --ndig;
  ++p;  // 'e'
  int e = 0;
  // to_chars writes a sign on every exponent ("e+05"), and from_chars accepts no leading '+', so
  // it is stepped over. Leading zeros read as usual, so "05" gives 5.
  std::from_chars(*p == '+' ? p + 1 : p, end, e);
  exp10 = e;
}

// Lays out digits: fixed for lo <= E <= hi, else d[.ddd]e<sign>E.
template <class F>
void layout(F v, int lo, int hi, bool plus_sign, std::string& out) {
  // The sign comes from signbit, so -0.0 is written as "-0.0". The zero test runs before
  // shortest_digits, which needs a non-zero value.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  char d[32];
  int n = 0, e = 0;
  shortest_digits(std::fabs(v), d, n, e);
  // Fixed layout when the first digit's exponent lies in [lo, hi]. For example, digits "15" with
  // e=2 give "150.0", digits "12345" with e=1 give "12.345", and digits "15" with e=-3 give
  // "0.0015". A ".0" is added only when every digit falls before the point, so the text still
  // reads as a float.
  if (e >= lo && e <= hi) {
    if (e >= 0) {
      if (n <= e + 1) {
        out.append(d, n);
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        out.append(d, e + 1);
        out.push_back('.');
        out.append(d + e + 1, n - e - 1);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d, n);
    }
    return;
  }
  // Exponent form, d[.ddd]e[sign]E. For example, 1.5e20 under write_f64's hi of 15 gives
  // "1.5e+20"; under float_found_text it gives "1.5e20".
  out.push_back(d[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d + 1, n - 1);
  }
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
    e = -e;
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(e);
}

}  // namespace

// Doubles switch to exponent form below 1e-5 and from 1e16. NaN and the infinities have no JSON
// spelling, so they are written as null.
void write_f64(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  layout(v, -5, 15, true, out);
}

void write_f32(float v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Floats carry fewer digits, so the fixed range is narrower: 1e-6 up to below 1e13.
  layout(v, -6, 12, true, out);
}

std::string format_f64(double v) {
  std::string s;
  write_f64(v, s);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  write_f32(v, s);
  return s;
}

// Never uses an exponent, so 1e300 prints as "1" followed by 300 zeros. Zero prints as "0" or
// "-0", and a whole value gets no ".0".
std::string format_f64_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) return out + "0";
  char d[32];
  int n = 0, e = 0;
  shortest_digits(std::fabs(v), d, n, e);
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d, n);
  } else if (n <= e + 1) {
    out.append(d, n);
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
  } else {
    out.append(d, e + 1);
    out.push_back('.');
    out.append(d + e + 1, n - e - 1);
  }
  return out;
}

namespace msg {
std::string float_found_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s;
  // Same layout as write_f64 but with no '+' in the exponent, and NaN and the infinities are
  // spelled out rather than written as null.
  layout(v, -5, 15, false, s);
  return s;
}
}  // namespace msg

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void put_u_escape(unsigned cp, std::string& out) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(b, 6);
}

// Decodes one UTF-8 sequence at s[i] (lead byte >= 0x80). Invalid input
// gives U+FFFD for one byte.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = u(i);
  std::size_t avail = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (u(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode overlong forms below
  // 0x80.
  if (c >= 0xC2 && c <= 0xDF && avail >= 2 && cont(i + 1)) {
    unsigned cp = ((c & 0x1F) << 6) | (u(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && avail >= 3 && cont(i + 1) && cont(i + 2)) {
    unsigned cp = ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
    // The 0x800 floor refuses overlong three-byte forms. UTF-16 surrogate values are refused as
    // well.
    if (cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && avail >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    unsigned cp = ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
    // The 0x10000 floor refuses overlong four-byte forms. The ceiling keeps the result within
    // Unicode, since lead 0xF4 can still reach 0x13FFFF.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  // Only the lead byte is consumed. A stray continuation byte (0x80 to 0xBF) matches no branch, so
  // each byte of a broken sequence becomes its own U+FFFD.
  i += 1;
  return 0xFFFD;
}

}  // namespace

void write_canonical_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0, run = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: put_u_escape(c, out); break;
      }
    } else {
      unsigned cp = decode_utf8(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u_escape(0xD800 + (cp >> 10), out);
        put_u_escape(0xDC00 + (cp & 0x3FF), out);
      } else {
        put_u_escape(cp, out);
      }
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void write_compact_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Compact text escapes only control bytes, quote and backslash. UTF-8, DEL and any invalid
    // bytes pass through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: put_u_escape(c, out); break;
    }
    // The escaped byte is already written, so the next run starts after it.
    run = i + 1;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

namespace {

template <bool Canonical>
void write_tree(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    // A number is written with its stored text, so exponents and other spellings stay exactly as
    // given.
    case Type::Number: out += v.number_text(); return;
    case Type::String:
      if constexpr (Canonical)
        write_canonical_string(v.as_string(), out);
      else
        write_compact_string(v.as_string(), out);
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_tree<Canonical>(e, out);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& o = v.as_object();
      // A raw-order object is not written directly. A copy is normalized and written in its place,
      // leaving o itself unchanged.
      if (o.raw_order()) {
        Object copy = o;
        copy.normalize();
        write_tree<Canonical>(Value(std::move(copy)), out);
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& m : o) {
        if (!first) out.push_back(',');
        first = false;
        if constexpr (Canonical)
          write_canonical_string(m.name, out);
        else
          write_compact_string(m.name, out);
        out.push_back(':');
        write_tree<Canonical>(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_canonical(const Value& value, std::string& out) { write_tree<true>(value, out); }

std::string canonical(const Value& value) {
  std::string out;
  // Reserving space only avoids early regrowth. Output of any length is still produced.
  out.reserve(256);
  write_canonical(value, out);
  return out;
}

std::string canonical_for_signing(const Value& value) {
  std::string out;
  out.reserve(256);
  if (!value.is_object()) {
    write_canonical(value, out);
    return out;
  }
  const Object& o = value.as_object();
  // Only the top-level "signature" and "signature_pqc" members are dropped, so the signed bytes
  // exclude the signatures themselves. Nested members of the same names stay. A copy is made only
  // when one of them is present.
  if (!o.contains("signature") && !o.contains("signature_pqc")) {
    write_canonical(value, out);
    return out;
  }
  Object copy = o;
  copy.erase("signature");
  copy.erase("signature_pqc");
  write_canonical(Value(std::move(copy)), out);
  return out;
}

void write_compact(const Value& value, std::string& out) { write_tree<false>(value, out); }

std::string to_compact(const Value& value) {
  std::string out;
  out.reserve(128);
  write_compact(value, out);
  return out;
}

std::string Value::dump() const { return to_compact(*this); }

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

Writer& Writer::begin_object() {
  // need_comma_ is cleared after an opening bracket and set after each value or closing bracket.
  // That flag is the state sep() is given for the next item.
  sep();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  // Closing brackets call no sep(). The caller must pair each begin with its end; Writer keeps no
  // stack to check them.
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  sep();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  sep();
  write_compact_string(name, out_);
  out_.push_back(':');
  // Cleared so that the value following the ':' gets no separator.
  need_comma_ = false;
  return *this;
}

Writer& Writer::null() {
  sep();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  sep();
  // 24 bytes holds the longest 64-bit text: 20 characters, either "-9223372036854775808" or the
  // largest unsigned value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::f64(double v) {
  sep();
  write_f64(v, out_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::f32(float v) {
  sep();
  write_f32(v, out_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  sep();
  write_compact_string(s, out_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::value(const Value& v) {
  sep();
  write_compact(v, out_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  sep();
  // The text is appended unchecked, so the caller must pass exactly one complete JSON value.
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace orvan::json
