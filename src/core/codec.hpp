// Byte codecs: base64 (standard and URL-safe), lower-case hex and UUIDs.
//
// Base64 readers are strict: no white space, no foreign characters, the
// unused low bits of the last symbol must be zero, and the padding rule of
// the chosen mode holds.  Their fault texts:
//   "Invalid symbol {byte}, offset {offset}."      a character outside the
//                                                  alphabet, or "=" where no
//                                                  padding may stand
//   "Invalid last symbol {byte}, offset {offset}." last symbol carries bits
//                                                  that encode nothing
//   "Invalid input length: {n}"                    a lone symbol in the last
//                                                  group (n = symbols read)
//   "Invalid padding"                              padding missing, extra or
//                                                  forbidden in this mode
// {byte} is the character's value in decimal, {offset} its zero-based index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvan {

using Bytes = std::vector<uint8_t>;

// A decoded value or the decoder's fault text.
template <class T>
class CodecResult {
public:
    static CodecResult success(T v) { CodecResult r; r.value_ = std::move(v); return r; }
    static CodecResult failure(std::string msg) { CodecResult r; r.error_ = std::move(msg); return r; }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    // Fault text; empty when ok().
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

// ---- base64 ---------------------------------------------------------------

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::span<const uint8_t> data);
std::string base64_encode(std::string_view data);
// URL-safe alphabet ("-", "_"), with or without padding.
std::string base64url_encode(std::span<const uint8_t> data, bool pad = false);

// Standard alphabet, canonical "=" padding required.
CodecResult<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet, padding forbidden.
CodecResult<Bytes> base64url_decode_unpadded(std::string_view text);
// URL-safe alphabet, canonical "=" padding required.
CodecResult<Bytes> base64url_decode_padded(std::string_view text);
// Trace signatures: standard/padded, then URL-safe/unpadded, then
// URL-safe/padded; the first success wins.  When all three fail the fault
// is that of the last attempt.
CodecResult<Bytes> base64_decode_any_alphabet(std::string_view text);

// ---- UTF-8 ----------------------------------------------------------------

// Appends the UTF-8 form of a code point (1 to 4 bytes).  The caller passes a
// scalar value, at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

// ---- hex ------------------------------------------------------------------

// Lower-case, two digits per byte.
std::string hex_encode(std::span<const uint8_t> data);
std::string hex_encode(std::string_view data);
// Accepts digits of either case.  Faults: "Odd number of digits",
// "Invalid character {c} at position {i}".
CodecResult<Bytes> hex_decode(std::string_view text);

// ---- UUID -----------------------------------------------------------------

class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<uint8_t, 16>& b) : bytes_(b) {}

    // A new random (version 4, RFC 4122 variant) UUID from the operating
    // system's random source.
    static Uuid random_v4();

    // Accepted forms (hex digits in either case):
    //   32 digits                                  "67e5504410b1426f9247bb680e5fe0c8"
    //   hyphenated 8-4-4-4-12 (36 characters)      "67e55044-10b1-426f-9247-bb680e5fe0c8"
    //   hyphenated inside braces (38 characters)   "{67e55044-...}"
    //   "urn:uuid:" + hyphenated (45 characters)
    // Faults describe the problem in words (length, character, group).
    static CodecResult<Uuid> parse(std::string_view text);
    // The spellings PostgreSQL's uuid input reads (32 hex digits of either
    // case, a hyphen allowed after any group of four but the last, the whole
    // optionally inside braces) and the "urn:uuid:" form above: what a
    // caller may write for an id both backends keep as a UUID. nullopt for
    // any other text.
    static std::optional<Uuid> parse_any_spelling(std::string_view text);

    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    // 36-character lower-case hyphenated text.
    std::string to_string() const;
    // 32 lower-case digits.
    std::string to_simple_string() const;
    bool is_nil() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

// Fills the buffer from the operating system's random source; false only
// when the source fails.
bool os_random_bytes(std::span<uint8_t> out);

}  // namespace orvan
