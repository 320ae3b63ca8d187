// Numbers and letters read and written the same under every locale the host
// process may set. The C library's conversions (strtod, printf's %g and %f,
// streams, tolower and the other <cctype> tests) take the decimal point, the
// digit grouping and the case of letters from the locale: under de_DE "0.25"
// reads as 0 and 0.25 prints as "0,25"; under tr_TR tolower('I') is 'I'.
// The engine reads and writes numbers through these instead.
#pragma once

#include <charconv>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvan {

// The shortest text that reads back as `v`: "0.25", "30", "1e+300", "-0",
// "inf", "-inf", "nan".
template <class F>
std::string shortest_text(F v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace locale_free_detail {

// Whether a decimal text whose value lies beyond a type's range lies above
// it rather than below: whether its first significant digit stands at a
// positive power of ten.
inline bool beyond_above(std::string_view text) {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    long long before_point = 0, first = -1, digits = 0;
    bool point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            point = true;
            continue;
        }
        if (first < 0 && text[i] != '0') first = digits;
        ++digits;
        if (!point) ++before_point;
    }
    long long exponent = 0;
    if (i < text.size()) {
        std::string_view e = text.substr(i + 1);
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec == std::errc::result_out_of_range)
            return e[0] != '-';
    }
    return first >= 0 && before_point - first - 1 + exponent > 0;
}

}  // namespace locale_free_detail

// The number `text` spells whole, in decimal or exponent form ("0.25",
// "-1e-3", also "inf" and "nan"), rounded to nearest; nullopt for anything
// else: an empty text, blanks, a leading '+', a hexadecimal form or trailing
// characters. A value beyond the type's range reads as strtod reads it: the
// infinity of its sign above the largest value, the zero of its sign below
// the smallest.
template <class F>
std::optional<F> parse_decimal(std::string_view text) {
    F v{};
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ptr != end) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        v = locale_free_detail::beyond_above(text) ? std::numeric_limits<F>::infinity() : F(0);
        return text[0] == '-' ? -v : v;
    }
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Holds this thread in the C locale while alive, then gives it back the
// locale it had. For library code the engine calls that reads numbers
// through the C library: SQLite's JSON functions read a number with strtod,
// so that under de_DE json_extract('[0.25]', '$[0]') is 0.0. Only the
// calling thread changes: the host's other threads and the locale it set
// for the process stay as they are.
class CLocaleScope {
public:
    CLocaleScope() noexcept : previous_(c_locale() ? ::uselocale(c_locale()) : nullptr) {}
    ~CLocaleScope() {
        if (previous_) ::uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t c_locale() noexcept {
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));  // never freed
        return c;
    }
    locale_t previous_;
};

}  // namespace orvan
