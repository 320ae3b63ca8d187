#include "ffi/py.hpp"

#include "ffi/py_text.hpp"

#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvan::ffi {

namespace {

// Length of the run of ASCII bytes at `p`, eight at a time.
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char* q = p;
    while (end - q >= 8) {
        std::uint64_t word;
        std::memcpy(&word, q, 8);
        if (word & 0x8080808080808080ULL) break;
        q += 8;
    }
    while (q < end && *q < 0x80) ++q;
    return static_cast<std::size_t>(q - p);
}

}  // namespace

PyObject* to_py_in_one_allocation(std::string& text) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    Py_ssize_t chars = 0;
    std::uint32_t widest = 0;
    for (const unsigned char* p = begin; p < end;) {
        const std::size_t run = ascii_run(p, end);
        if (run > 0) {
            chars += static_cast<Py_ssize_t>(run);
            p += run;
            continue;
        }
        std::uint32_t cp;
        const std::size_t n = decode_utf8_char(p, end, cp);
        if (n == 0) return to_py(text);  // raises the decoder's own error
        if (cp > widest) widest = cp;
        ++chars;
        p += n;
    }
    // Text of ASCII alone is decoded in one allocation already; so is a
    // single character.
    if (widest < 0x80 || chars < 2) return to_py(text);

    if (widest <= 0xFF) {
        // Latin-1: every character is one byte, written at or before where
        // its UTF-8 form began, so the text turns into it in place.
        char* out = text.data();
        Py_ssize_t w = 0;
        for (const unsigned char* p = begin; p < end;) {
            std::uint32_t cp;
            p += decode_utf8_char(p, end, cp);
            out[w++] = static_cast<char>(cp);
        }
        return check(PyUnicode_DecodeLatin1(out, w, nullptr));
    }

    // Wider: a str of `chars` copies of the widest character has the final
    // size and width; it is new and not shared yet, so its characters may be
    // written in place.
    Ref widest_char = Ref::check(PyUnicode_FromOrdinal(static_cast<int>(widest)));
    Ref str = Ref::check(PySequence_Repeat(widest_char.get(), chars));
    Py_ssize_t i = 0;
    for (const unsigned char* p = begin; p < end; ++i) {
        std::uint32_t cp;
        p += decode_utf8_char(p, end, cp);
        if (cp != widest && PyUnicode_WriteChar(str.get(), i, cp) != 0) throw PyErrSet{};
    }
    return str.release();
}

}  // namespace orvan::ffi
