/*
 * Encodes and strictly decodes base64 in the standard and URL-safe alphabets, encodes and decodes
 * hex, writes UTF-8, and parses, prints and randomly creates 16-byte UUIDs. All base64 entry
 * points share one encoder and one decoder, set by alphabet, by a padding flag or mode, and by a
 * 256-entry reverse table built at compile time. Hex decoding and UUID parsing share hex_value for
 * digits and describe_char for fault texts, and UUID printing reuses hex_encode.
 */
#include "core/codec.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace orvan {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Maps each byte value to its 6-bit symbol value, or kInvalid outside the alphabet. '=' is in
// neither alphabet, so the decoder tests for it before using the table.
struct DecodeTable {
    uint8_t v[256];
    constexpr explicit DecodeTable(const char* alphabet) : v{} {
        for (auto& x : v) x = kInvalid;
        for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUrlTable(kUrlAlphabet);

enum class Padding { Canonical, None };

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    // Room for a fully padded result: 5 bytes reserve (5+2)/3*4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Each full group of three bytes forms a 24-bit number, cut into four 6-bit indexes from
        // the high end.
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // A one-byte tail gives two symbols and two pads, a two-byte tail three symbols and one pad;
    // the bits past the data are zero, as the decoder demands.
    const size_t rest = data.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t{data[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::string invalid_symbol(uint8_t byte, size_t offset) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Strict decoder.  Symbols are read in groups of four; "=" may only stand in
// the third or fourth place of the final group and nothing but "=" may follow
// it.  The checks run in this order: foreign or misplaced characters, a lone
// symbol in the last group, the padding rule of the mode, and finally the
// unused low bits of the last symbol.
CodecResult<Bytes> decode(std::string_view text, const DecodeTable& table, Padding mode) {
    using R = CodecResult<Bytes>;
    size_t symbols = 0;      // data symbols before any padding
    size_t pads = 0;
    size_t first_pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b == kPad) {
            // Padding fills a group, so it can only take the third or fourth
            // place of the group the data symbols started.
            const size_t place = (symbols + pads) % 4;
            // '=' in the first or second place fails, e.g. "Q=" at offset 1. A third '=' after two
            // lands in place 0 and is reported at the first '=', e.g. "QQ===" at offset 2.
            if (place < 2) return R::failure(invalid_symbol(b, pads > 0 ? first_pad : i));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // A data symbol after padding fails, so all data symbols come first and the second pass
        // can read text[0..symbols) directly.
        if (pads > 0) return R::failure(invalid_symbol(kPad, first_pad));
        if (table.v[b] == kInvalid) return R::failure(invalid_symbol(b, i));
        ++symbols;
    }
    // One symbol holds only six bits, too few for a byte, so a lone symbol fails in every mode.
    if (symbols % 4 == 1) return R::failure("Invalid input length: " + std::to_string(symbols));
    // Canonical mode needs symbols plus pads to fill whole groups: "QQ" fails but "QQ==" passes.
    // The unpadded mode rejects any '='.
    if (mode == Padding::Canonical) {
        if ((symbols + pads) % 4 != 0 || (symbols % 4 == 0 && pads != 0)) return R::failure("Invalid padding");
    } else if (pads != 0) {
        return R::failure("Invalid padding");
    }

    Bytes out;
    out.reserve(symbols / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    // Bits gather six at a time; once eight are held, the top byte is emitted and the rest kept.
    // For "QQ==": Q is 16, so 16<<6|16 = 1040 gives byte 1040>>4 = 65 and leaves four zero bits.
    for (size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | table.v[static_cast<uint8_t>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits encode nothing and must be zero, so each byte string has
    // exactly one accepted text.
    if (bits > 0 && acc != 0) {
        // With "QR==" the four leftover bits are 1, so it fails naming the last symbol and offset
        // 1.
        const size_t last = symbols - 1;
        return R::failure("Invalid last symbol " + std::to_string(static_cast<uint8_t>(text[last])) +
                          ", offset " + std::to_string(last) + ".");
    }
    return R::success(std::move(out));
}

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Value of one hex digit of either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character quoted for a message: 'g', '\n', '\u{c3}'.
std::string describe_char(char c) {
    // Named escapes come first, then printable ASCII is quoted as is. Any other byte, including
    // each byte of multi-byte UTF-8, is shown by its hex value.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\0': return "'\\0'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        default: break;
    }
    if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
}

}  // namespace

// ---- base64 -----------------------------------------------------------------

std::string base64_encode(std::span<const uint8_t> data) { return encode(data, kStdAlphabet, true); }
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
std::string base64url_encode(std::span<const uint8_t> data, bool pad) { return encode(data, kUrlAlphabet, pad); }

CodecResult<Bytes> base64_decode(std::string_view text) { return decode(text, kStdTable, Padding::Canonical); }
CodecResult<Bytes> base64url_decode_unpadded(std::string_view text) {
    return decode(text, kUrlTable, Padding::None);
}
CodecResult<Bytes> base64url_decode_padded(std::string_view text) {
    return decode(text, kUrlTable, Padding::Canonical);
}

CodecResult<Bytes> base64_decode_any_alphabet(std::string_view text) {
    if (auto r = base64_decode(text)) return r;
    if (auto r = base64url_decode_unpadded(text)) return r;
    return base64url_decode_padded(text);
}

// ---- UTF-8 ------------------------------------------------------------------

void append_utf8(std::string& out, char32_t cp) {
    // The code point's range picks the length: below 0x80 one byte, below 0x800 two, below 0x10000
    // three, else four. The lead byte carries the top bits and each continuation byte six more.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- hex --------------------------------------------------------------------

std::string hex_encode(std::span<const uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes its high-nibble digit, then its low-nibble digit, e.g. 0xA7 becomes "a7".
    out.resize(data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

CodecResult<Bytes> hex_decode(std::string_view text) {
    using R = CodecResult<Bytes>;
    // Length is checked before characters, so "abc" reports odd length whatever its digits. Every
    // character is then checked before any byte is built, so no partial output is produced.
    if (text.size() % 2 != 0) return R::failure("Odd number of digits");
    for (size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0)
            return R::failure("Invalid character " + describe_char(text[i]) + " at position " + std::to_string(i));
    }
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return R::success(std::move(out));
}

// ---- UUID -------------------------------------------------------------------

bool os_random_bytes(std::span<uint8_t> out) {
    // getrandom may return fewer bytes than asked, so the loop resumes where it stopped. An
    // interrupted call is retried, any other error gives false, and an empty span returns true
    // without a call.
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

Uuid Uuid::random_v4() {
    std::array<uint8_t, 16> b{};
    if (!os_random_bytes(b)) {
        // The kernel's random source does not fail once the system has
        // booted; there is no sound way to continue without it.
        std::fprintf(stderr, "orvan-persist: operating-system random source failed\n");
        std::abort();
    }
    // Sets byte 6's high nibble to 4 and byte 8's top two bits to 10, leaving the other 122 bits
    // random.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

CodecResult<Uuid> Uuid::parse(std::string_view text) {
    using R = CodecResult<Uuid>;
    std::string_view body = text;
    size_t base = 0;  // position of `body` inside `text`, for messages
    bool hyphenated = true;
    // Length alone selects the form. Braced and urn texts have their frame checked, then their
    // inner 36 characters are read as hyphenated text, with base added to reported positions.
    switch (text.size()) {
        case 32:
            hyphenated = false;
            break;
        case 36:
            break;
        case 38:
            if (text.front() != '{' || text.back() != '}')
                return R::failure("invalid UUID: a 38-character UUID must be enclosed in braces");
            body = text.substr(1, 36);
            base = 1;
            break;
        case 45:
            if (text.substr(0, 9) != "urn:uuid:")
                return R::failure("invalid UUID: a 45-character UUID must start with \"urn:uuid:\"");
            body = text.substr(9);
            base = 9;
            break;
        default:
            return R::failure("invalid UUID length: expected 32, 36, 38 or 45 characters, found " +
                              std::to_string(text.size()));
    }

    std::array<uint8_t, 16> bytes{};
    size_t nibble = 0;
    if (hyphenated) {
        // Outside the four hyphen places every character must be a hex digit. nibble counts digits
        // only, so 32 digits fill 16 bytes, with even nibbles going to the high half.
        static constexpr size_t kGroupEnds[] = {8, 13, 18, 23};  // hyphen positions
        for (size_t i = 0; i < body.size(); ++i) {
            const char ch = body[i];
            const bool hyphen_place = i == kGroupEnds[0] || i == kGroupEnds[1] || i == kGroupEnds[2] ||
                                      i == kGroupEnds[3];
            if (hyphen_place) {
                if (ch != '-')
                    return R::failure("invalid UUID: expected '-' at position " + std::to_string(base + i) +
                                      ", found " + describe_char(ch));
                continue;
            }
            const int v = hex_value(ch);
            if (v < 0)
                return R::failure("invalid UUID: expected a hexadecimal digit at position " +
                                  std::to_string(base + i) + ", found " + describe_char(ch));
            bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
            ++nibble;
        }
    } else {
        // Without hyphens the digit index is the nibble index, so digit i fills the high half of
        // byte i/2 when i is even.
        for (size_t i = 0; i < body.size(); ++i) {
            const int v = hex_value(body[i]);
            if (v < 0)
                return R::failure("invalid UUID: expected a hexadecimal digit at position " + std::to_string(i) +
                                  ", found " + describe_char(body[i]));
            bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | (v << (i % 2 ? 0 : 4)));
        }
    }
    return R::success(Uuid(bytes));
}

std::optional<Uuid> Uuid::parse_any_spelling(std::string_view text) {
    // The urn form goes through parse, so its hyphens must sit in the standard places.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        auto r = parse(text);
        return r ? std::optional<Uuid>(r.value()) : std::nullopt;
    }
    std::string_view body = text;
    if (!body.empty() && body.front() == '{') {
        if (body.size() < 2 || body.back() != '}') return std::nullopt;
        body = body.substr(1, body.size() - 2);
    }
    std::array<uint8_t, 16> bytes{};
    std::size_t at = 0;
    // Reads exactly sixteen digit pairs. After every second byte except the last, one optional '-'
    // is skipped, so hyphens can follow only a group of four digits, never twice in a row; any
    // leftover text fails.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (at + 2 > body.size()) return std::nullopt;
        const int hi = hex_value(body[at]), lo = hex_value(body[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        at += 2;
        if (i % 2 == 1 && i + 1 < bytes.size() && at < body.size() && body[at] == '-') ++at;
    }
    if (at != body.size()) return std::nullopt;
    return Uuid(bytes);
}

std::string Uuid::to_simple_string() const { return hex_encode(bytes_); }

// Splits the 32 digits into groups of 8-4-4-4-12.
std::string Uuid::to_string() const {
    const std::string h = to_simple_string();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

// True only when all sixteen bytes are zero.
bool Uuid::is_nil() const {
    for (uint8_t b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace orvan
