// Small helpers shared by the crypto tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::crypto::testing {

// Decodes hex two characters per byte, high nibble first, in either letter case; for example
// "0aFF" gives {0x0a, 0xff}. It throws invalid_argument on an odd length or on any non-hex
// character.
inline std::vector<std::uint8_t> unhex(std::string_view s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    if (s.size() % 2) throw std::invalid_argument("odd hex");
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
    return out;
}

// Fixed-size form of unhex that throws unless exactly N bytes come out, so "abcd" is accepted only
// when N is 2.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view s) {
    auto v = unhex(s);
    if (v.size() != N) throw std::invalid_argument("hex length");
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

}  // namespace orvan::crypto::testing
