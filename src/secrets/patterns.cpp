// Regular expressions of the filter catalogue: the Unicode rewrite of the
// Perl classes, find-all with the empty-match rule, and replacement.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "secrets/store.hpp"

namespace orvan::secrets {

namespace {

constexpr std::string_view kWordClass = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
constexpr std::string_view kSpaceClass = R"(\t\n\v\f\r \x{85}\p{Z})";
constexpr char32_t kMaxCodePoint = 0x10FFFF;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The complement of a class (given as the inside of a bracket) as class
// items "\x{a}-\x{b}", so that it can stand inside another bracket, where
// the regex engine takes no negated multi-property class. It is computed
// from the engine's own Unicode tables: every scalar value is laid out in
// one text and the runs the class matches are read back.
std::string complement_items(std::string_view class_body) {
    std::string all;
    all.reserve(4 * 1024 * 1024 + 512 * 1024);
    std::vector<std::uint32_t> offset_cp;  // code point at each start byte, by position order
    std::vector<std::size_t> starts;
    starts.reserve(0x110000);
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
        if (is_surrogate(c)) continue;
        starts.push_back(all.size());
        offset_cp.push_back(static_cast<std::uint32_t>(c));
        append_utf8(all, c);
    }
    std::vector<bool> member(kMaxCodePoint + 1, false);
    RE2 re("([" + std::string(class_body) + "]+)", RE2::Quiet);
    if (!re.ok()) throw std::logic_error("class does not compile: " + re.error());
    re2::StringPiece rest(all);
    re2::StringPiece run;
    while (RE2::FindAndConsume(&rest, re, &run)) {
        const std::size_t from = static_cast<std::size_t>(run.data() - all.data());
        const std::size_t to = from + run.size();
        auto it = std::lower_bound(starts.begin(), starts.end(), from);
        for (std::size_t i = static_cast<std::size_t>(it - starts.begin()); i < starts.size() && starts[i] < to; ++i)
            member[offset_cp[i]] = true;
    }
    std::string out;
    auto hex = [](char32_t c) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
        return std::string(buf);
    };
    char32_t c = 0;
    while (c <= kMaxCodePoint) {
        if (member[c] || is_surrogate(c)) {
            ++c;
            continue;
        }
        char32_t end = c;
        while (end + 1 <= kMaxCodePoint && !member[end + 1] && !is_surrogate(end + 1)) ++end;
        out += hex(c);
        if (end != c) out += "-" + hex(end);
        c = end + 1;
    }
    return out;
}

const std::string& non_word_items() {
    static const std::string items = complement_items(kWordClass);
    return items;
}

const std::string& non_space_items() {
    static const std::string items = complement_items(kSpaceClass);
    return items;
}

}  // namespace

std::string unicode_pattern(std::string_view p) {
    // \d, \w, \s and their negations become Unicode classes, outside and
    // inside brackets alike. Inside a bracket a negation has to be spelled
    // out as the items of its complement: \D as \P{Nd}, \W and \S as the
    // code point ranges outside the word or space class. Text between \Q and
    // \E is literal and copied unchanged.
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char n = p[i + 1];
            if (!in_class && n == 'Q') {
                const auto end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            std::string_view positive;
            bool negated = false;
            switch (n) {
                case 'd': positive = R"(\p{Nd})"; break;
                case 'D': positive = R"(\p{Nd})"; negated = true; break;
                case 'w': positive = kWordClass; break;
                case 'W': positive = kWordClass; negated = true; break;
                case 's': positive = kSpaceClass; break;
                case 'S': positive = kSpaceClass; negated = true; break;
                default: break;
            }
            ++i;
            if (positive.empty()) {
                out += c;
                out += n;
            } else if (!in_class) {
                out += negated ? "[^" : "[";
                out += positive;
                out += ']';
            } else if (!negated) {
                out += positive;
            } else if (n == 'D') {
                out += R"(\P{Nd})";
            } else {
                out += n == 'W' ? non_word_items() : non_space_items();
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '^') {
                out += '^';
                ++j;
            }
            // A ']' right after the opening is a literal.
            if (j < p.size() && p[j] == ']') {
                out += ']';
                ++j;
            }
            i = j - 1;
            continue;
        }
        if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            // A POSIX class such as [:alpha:] is copied whole.
            const auto end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(p.substr(i, end + 2 - i));
                i = end + 1;
                continue;
            }
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

namespace {

std::size_t next_char_boundary(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size() + 1;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

std::vector<std::string> find_all_texts(std::string_view pattern, std::string_view text, std::string* error) {
    RE2 re(unicode_pattern(pattern), RE2::Quiet);
    if (!re.ok()) {
        if (error) *error = re.error();
        throw std::invalid_argument(re.error());
    }
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    const re2::StringPiece whole(text.data(), text.size());
    while (pos <= text.size()) {
        re2::StringPiece m;
        if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        const std::size_t end = start + m.size();
        if (m.empty() && last_end && *last_end == start) {
            pos = next_char_boundary(text, start);
            continue;
        }
        out.emplace_back(m.data(), m.size());
        last_end = end;
        pos = end;
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement) {
    std::string out;
    if (needle.empty()) {
        out.reserve(text.size() + replacement.size() * (text.size() + 1));
        std::size_t i = 0;
        out.append(replacement);
        while (i < text.size()) {
            const std::size_t n = next_char_boundary(text, i);
            out.append(text.substr(i, n - i));
            out.append(replacement);
            i = n;
        }
        return out;
    }
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(needle, from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace orvan::secrets
