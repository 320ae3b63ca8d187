// Regular expressions of the filter catalogue: the Unicode rewrite of the
// Perl classes, find-all with the empty-match rule, and replacement.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include "core/codec.hpp"
#include "secrets/store.hpp"
#include "secrets/unicode_word_class.hpp"

namespace orvan::secrets {

namespace {

// The Unicode word class: alphabetic code points (letters, letter numbers and
// the other alphabetic symbols, which the regex engine has no property for),
// marks, decimal digits, connector punctuation and the two joiners.
constexpr std::string_view kWordClass =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})" ORVAN_OTHER_ALPHABETIC_SYMBOLS;
constexpr std::string_view kSpaceClass = R"(\t\n\v\f\r \x{85}\p{Z})";
constexpr char32_t kMaxCodePoint = 0x10FFFF;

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

bool on_char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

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
        // The regex engine steps through the text byte by byte, and \B holds
        // between the bytes of one character: a match that does not begin and
        // end on character boundaries is no match.
        if (!on_char_boundary(text, start) || !on_char_boundary(text, end) ||
            (m.empty() && last_end && *last_end == start)) {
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
    out.reserve(text.size() + (replacement.size() > needle.size() ? replacement.size() - needle.size() : 0) * 4);
    std::size_t from = 0;
    while (true) {
        // glibc's memmem (two-way search) keeps a scan of a long text fast
        // even where the needle's first byte is common.
        const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

namespace {

// Start offsets of every occurrence (overlapping ones included) of each
// needle in `text`, in increasing order. One rolling-hash pass per distinct
// needle length; a hash hit is confirmed byte for byte.
std::vector<std::vector<std::size_t>> occurrences(std::string_view text, const std::vector<std::string_view>& needles) {
    constexpr std::uint64_t kBase = 1099511628211ULL;
    std::vector<std::vector<std::size_t>> out(needles.size());
    std::map<std::size_t, std::vector<std::size_t>> by_length;
    for (std::size_t i = 0; i < needles.size(); ++i) by_length[needles[i].size()].push_back(i);
    auto hash_of = [&](const char* p, std::size_t n) {
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < n; ++i) h = h * kBase + static_cast<unsigned char>(p[i]);
        return h;
    };
    for (const auto& [len, ids] : by_length) {
        if (len == 0 || len > text.size()) continue;
        std::unordered_multimap<std::uint64_t, std::size_t> wanted;
        std::vector<std::uint64_t> filter(1u << 14, 0);  // 2^20 bits on the hash's top bits
        for (std::size_t id : ids) {
            const std::uint64_t h = hash_of(needles[id].data(), len);
            wanted.emplace(h, id);
            filter[h >> 50] |= 1ULL << ((h >> 44) & 63);
        }
        std::uint64_t top = 1;  // kBase^(len-1)
        for (std::size_t i = 1; i < len; ++i) top *= kBase;
        std::uint64_t h = hash_of(text.data(), len);
        for (std::size_t at = 0;; ++at) {
            if (filter[h >> 50] & (1ULL << ((h >> 44) & 63))) {
                auto [lo, hi] = wanted.equal_range(h);
                for (auto it = lo; it != hi; ++it)
                    if (std::memcmp(text.data() + at, needles[it->second].data(), len) == 0)
                        out[it->second].push_back(at);
            }
            if (at + len >= text.size()) break;
            h = (h - top * static_cast<unsigned char>(text[at])) * kBase + static_cast<unsigned char>(text[at + len]);
        }
    }
    return out;
}

bool has_brace(std::string_view s) { return s.find_first_of("{}") != std::string_view::npos; }

}  // namespace

std::string replace_in_order(std::string_view text, const std::vector<std::string>& needles_in_order,
                             const std::vector<std::string>& replacements) {
    // Each replacement acts on the text as the earlier ones left it. When no
    // match text is empty or holds a brace, an occurrence can never straddle
    // a placeholder (each begins with "{" and ends with "}"); when, besides,
    // no match text occurs inside an earlier placeholder, the replacements
    // of the ordered scans are exactly the occurrences in the original text
    // that no earlier replacement has covered, taken left to right. Those are
    // found in one pass per needle length and the text is written once.
    // Otherwise the scans run one after the other.
    const std::size_t count = std::min(needles_in_order.size(), replacements.size());
    bool direct = count > 0;
    std::string placeholders;
    std::vector<std::string_view> needles;
    std::set<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& needle = needles_in_order[i];
        if (needle.empty() || has_brace(needle) ||
            (!placeholders.empty() &&
             ::memmem(placeholders.data(), placeholders.size(), needle.data(), needle.size()) != nullptr)) {
            direct = false;
            break;
        }
        placeholders += replacements[i];  // each ends with "}", so no needle spans two
        needles.push_back(needle);
        lengths.insert(needle.size());
    }
    if (!direct || lengths.size() >= count) {
        std::string current(text);
        for (std::size_t i = 0; i < count; ++i) {
            std::string next = replace_all(current, needles_in_order[i], replacements[i]);
            wipe(current);
            current = std::move(next);
        }
        return current;
    }
    const auto found = occurrences(text, needles);
    std::vector<bool> taken(text.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> chosen;  // (start, index of the substitution)
    for (std::size_t i = 0; i < needles.size(); ++i) {
        const std::size_t len = needles[i].size();
        std::size_t free_from = 0;
        for (std::size_t at : found[i]) {
            if (at < free_from) continue;
            bool clear = true;
            for (std::size_t k = at; k < at + len && clear; ++k) clear = !taken[k];
            if (!clear) continue;
            for (std::size_t k = at; k < at + len; ++k) taken[k] = true;
            chosen.emplace_back(at, i);
            free_from = at + len;
        }
    }
    std::sort(chosen.begin(), chosen.end());
    std::string out;
    out.reserve(text.size() + chosen.size() * 64);
    std::size_t from = 0;
    for (const auto& [at, i] : chosen) {
        out.append(text.substr(from, at - from));
        out.append(replacements[i]);
        from = at + needles[i].size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace orvan::secrets
