// Strict UTF-8: the shortest form of each character, no surrogate, nothing
// past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan {

// Decodes the character at `p` (before `end`) into `cp` and returns its
// length in bytes, or 0 when the bytes there are no well-formed UTF-8 (an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut short or
// a stray continuation byte).
inline std::size_t decode_utf8_char(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) noexcept {
    const unsigned char c = p[0];
    std::size_t n;
    std::uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The length of the well-formed UTF-8 prefix of [p, p + n).
inline std::size_t utf8_valid_prefix(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char* const end = p + n;
    std::size_t i = 0;
    std::uint32_t cp;
    while (i < n) {
        const std::size_t len = decode_utf8_char(p + i, end, cp);
        if (len == 0) break;
        i += len;
    }
    return i;
}

}  // namespace orvan
