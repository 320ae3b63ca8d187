// Regular expressions of the filter catalogue: the Unicode rewrite of the
// Perl classes, find-all with the empty-match rule, and replacement.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>

#include "core/codec.hpp"
#include "core/never_destroyed.hpp"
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
    static const NeverDestroyed<std::string> items(complement_items(kWordClass));
    return *items;
}

const std::string& non_space_items() {
    static const NeverDestroyed<std::string> items(complement_items(kSpaceClass));
    return *items;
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

// Calls f(start, end) for the successive non-overlapping matches of the
// pattern: each search resumes where the previous match ended, and an empty
// match right there is skipped. The regex engine steps through the text byte
// by byte, and \B holds between the bytes of one character: a match that does
// not begin and end on character boundaries is no match, and the search
// moves on to the next character.
template <class F>
void for_each_match(std::string_view pattern, std::string_view text, std::string* error, F&& f) {
    RE2 re(unicode_pattern(pattern), RE2::Quiet);
    if (!re.ok()) {
        if (error) *error = re.error();
        throw std::invalid_argument(re.error());
    }
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    const re2::StringPiece whole(text.data(), text.size());
    while (pos <= text.size()) {
        re2::StringPiece m;
        if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        const std::size_t end = start + m.size();
        if (!on_char_boundary(text, start) || !on_char_boundary(text, end) ||
            (m.empty() && last_end && *last_end == start)) {
            pos = next_char_boundary(text, start);
            continue;
        }
        f(start, end);
        last_end = end;
        pos = end;
    }
}

}  // namespace

std::vector<std::string> find_all_texts(std::string_view pattern, std::string_view text, std::string* error) {
    std::vector<std::string> out;
    for_each_match(pattern, text, error,
                   [&](std::size_t start, std::size_t end) { out.emplace_back(text.substr(start, end - start)); });
    return out;
}

std::vector<std::string> find_distinct_texts(std::string_view pattern, std::string_view text, std::string* error) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for_each_match(pattern, text, error, [&](std::size_t start, std::size_t end) {
        if (seen.insert(text.substr(start, end - start)).second) out.emplace_back(text.substr(start, end - start));
    });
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

constexpr std::uint64_t kHashBase = 1099511628211ULL;

std::uint64_t hash_of(const char* p, std::size_t n) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < n; ++i) h = h * kHashBase + static_cast<unsigned char>(p[i]);
    return h;
}

std::uint64_t power_of_base(std::size_t n) {
    std::uint64_t top = 1;
    for (std::size_t i = 0; i < n; ++i) top *= kHashBase;
    return top;
}

// Calls f(at, h) with the hash of each window text[at, at + len), left to
// right (0 < len <= text.size()), until f returns false; returns whether it
// went through every window.
template <class F>
bool for_each_window_hash(std::string_view text, std::size_t len, F&& f) {
    const std::uint64_t top = power_of_base(len - 1);
    std::uint64_t h = hash_of(text.data(), len);
    for (std::size_t at = 0;; ++at) {
        if (!f(at, h)) return false;
        if (at + len >= text.size()) return true;
        h = (h - top * static_cast<unsigned char>(text[at])) * kHashBase + static_cast<unsigned char>(text[at + len]);
    }
}

// Calls f(at, i) for every occurrence (overlapping ones included) of each
// needle in `text`, until f returns false; returns whether it went through
// all of them. One rolling-hash pass per distinct needle length, a hash hit
// confirmed byte for byte; within a length, by increasing `at`, so each
// needle's occurrences come in the order of the text. Empty needles and
// needles longer than the text have none.
template <class F>
bool for_each_occurrence(std::string_view text, const std::vector<std::string_view>& needles, F&& f) {
    std::map<std::size_t, std::vector<std::size_t>> by_length;
    for (std::size_t i = 0; i < needles.size(); ++i) by_length[needles[i].size()].push_back(i);
    for (const auto& group : by_length) {
        // Named copies: a lambda below uses them (clang takes no structured
        // binding into a lambda).
        const std::size_t len = group.first;
        const std::vector<std::size_t>& ids = group.second;
        if (len == 0 || len > text.size()) continue;
        std::unordered_multimap<std::uint64_t, std::size_t> wanted;
        std::vector<std::uint64_t> filter(1u << 14, 0);  // 2^20 bits on the hash's top bits
        for (std::size_t id : ids) {
            const std::uint64_t h = hash_of(needles[id].data(), len);
            wanted.emplace(h, id);
            filter[h >> 50] |= 1ULL << ((h >> 44) & 63);
        }
        const bool all = for_each_window_hash(text, len, [&](std::size_t at, std::uint64_t h) {
            if (!(filter[h >> 50] & (1ULL << ((h >> 44) & 63)))) return true;
            auto [lo, hi] = wanted.equal_range(h);
            for (auto it = lo; it != hi; ++it) {
                if (std::memcmp(text.data() + at, needles[it->second].data(), len) != 0) continue;
                if (!f(at, it->second)) return false;
            }
            return true;
        });
        if (!all) return false;
    }
    return true;
}

bool has_brace(std::string_view s) { return s.find_first_of("{}") != std::string_view::npos; }

std::size_t grown_size(std::size_t size, std::size_t count, std::size_t removed, std::size_t added) {
    using Wide = unsigned __int128;
    const Wide grown = static_cast<Wide>(size) - static_cast<Wide>(count) * removed + static_cast<Wide>(count) * added;
    return grown > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(grown);
}

}  // namespace

// As long as no match text is empty or holds a brace, an occurrence never
// straddles a placeholder (each begins with "{" and ends with "}"); as long
// as, besides, no match text occurs inside a placeholder put in before it,
// the replacements of the ordered scans are exactly the occurrences in the
// original text that no earlier replacement has covered, taken left to
// right. Those are found up front in one pass per needle length, and the
// text is written once at the end. The occurrences are counted before any is
// listed: past one per two bytes of the text (needles of many lengths that
// overlap themselves, such as runs of one letter, can have several per byte)
// none is listed, and the replacements run one after the other from the
// start, which needs no memory beyond the texts themselves; a replacement
// that would pass the bound is then refused on its count alone.
// Each placeholder that goes into the text is checked for the later match
// texts (a rolling hash per needle length over the placeholder alone); from
// the first match text found in one, or the first empty or braced one, the
// text is written out and the remaining replacements run one after the
// other.
OrderedReplacement::OrderedReplacement(std::string_view text, std::vector<std::string_view> needles, std::size_t limit)
    : text_(text), needles_(std::move(needles)), limit_(limit), size_(text.size()) {
    direct_until_ = needles_.size();
    for (std::size_t i = 0; i < needles_.size(); ++i) {
        if (needles_[i].empty() || has_brace(needles_[i])) {
            direct_until_ = i;
            break;
        }
    }
    // Starts are held in 32 bits.
    if (text_.size() > std::numeric_limits<std::uint32_t>::max()) direct_until_ = 0;
    const std::vector<std::string_view> direct(needles_.begin(),
                                               needles_.begin() + static_cast<std::ptrdiff_t>(direct_until_));
    const std::size_t budget = text_.size() / 2 + 4096;
    std::vector<std::size_t> listed(direct.size(), 0);
    std::size_t total = 0;
    if (!for_each_occurrence(text_, direct, [&](std::size_t, std::size_t i) {
            ++listed[i];
            return ++total <= budget;
        })) {
        direct_until_ = 0;
        return;
    }
    first_.assign(direct.size() + 1, 0);
    for (std::size_t i = 0; i < direct.size(); ++i) first_[i + 1] = first_[i] + listed[i];
    starts_.resize(total);
    std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
    for_each_occurrence(text_, direct, [&](std::size_t at, std::size_t i) {
        starts_[next[i]++] = static_cast<std::uint32_t>(at);
        return true;
    });
    // Each needle keeps, at the front of its own run of starts, those it takes.
    counts_.assign(direct.size(), 0);
    placeholders_.resize(direct.size());
    std::vector<bool> taken(text_.size(), false);
    for (std::size_t i = 0; i < direct.size(); ++i) {
        const std::size_t len = direct[i].size();
        std::size_t free_from = 0;
        std::size_t kept = first_[i];
        for (std::size_t j = first_[i]; j < first_[i + 1]; ++j) {
            const std::size_t at = starts_[j];
            if (at < free_from) continue;
            bool clear = true;
            for (std::size_t k = at; k < at + len && clear; ++k) clear = !taken[k];
            if (!clear) continue;
            for (std::size_t k = at; k < at + len; ++k) taken[k] = true;
            starts_[kept++] = static_cast<std::uint32_t>(at);
            free_from = at + len;
        }
        counts_[i] = kept - first_[i];
    }
    for (std::size_t i = 1; i < direct.size(); ++i) {
        by_length_[direct[i].size()].emplace(hash_of(direct[i].data(), direct[i].size()), i);
    }
}

OrderedReplacement::~OrderedReplacement() { wipe(current_); }

void OrderedReplacement::note_later_needles_in(std::string_view placeholder, std::size_t applied) {
    for (const auto& group : by_length_) {
        const std::size_t len = group.first;
        const auto& wanted = group.second;
        if (len > placeholder.size()) break;
        for_each_window_hash(placeholder, len, [&](std::size_t at, std::uint64_t h) {
            auto [lo, hi] = wanted.equal_range(h);
            for (auto it = lo; it != hi; ++it) {
                const std::size_t m = it->second;
                if (m > applied && m < direct_until_ &&
                    std::memcmp(placeholder.data() + at, needles_[m].data(), len) == 0)
                    direct_until_ = m;
            }
            return true;
        });
    }
}

std::string OrderedReplacement::written_out() const {
    std::string out;
    out.reserve(size_);
    // The next start of each applied needle, the leftmost first: (index in
    // starts_, needle).
    using Head = std::pair<std::size_t, std::size_t>;
    auto later = [this](const Head& x, const Head& y) { return starts_[x.first] > starts_[y.first]; };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (std::size_t i = 0; i < std::min(applied_, counts_.size()); ++i) {
        if (counts_[i] > 0) heads.emplace(first_[i], i);
    }
    std::size_t from = 0;
    while (!heads.empty()) {
        const auto [j, i] = heads.top();
        heads.pop();
        const std::size_t at = starts_[j];
        out.append(text_.substr(from, at - from));
        out.append(placeholders_[i]);
        from = at + needles_[i].size();
        if (j + 1 < first_[i] + counts_[i]) heads.emplace(j + 1, i);
    }
    out.append(text_.substr(from));
    return out;
}

void OrderedReplacement::apply_next(std::string_view placeholder) {
    if (applied_ >= needles_.size()) throw std::logic_error("OrderedReplacement: no match text left");
    const std::size_t i = applied_;
    if (!sequential_ && i >= direct_until_) {
        sequential_ = true;
        if (std::any_of(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(std::min(i, counts_.size())),
                        [](std::size_t c) { return c > 0; })) {
            current_ = written_out();
            written_ = true;
        }
        // The lists have served their turn.
        std::vector<std::uint32_t>().swap(starts_);
        std::vector<std::string>().swap(placeholders_);
    }
    const std::string_view needle = needles_[i];
    if (!sequential_) {
        const std::size_t grown = grown_size(size_, counts_[i], needle.size(), placeholder.size());
        if (grown > limit_) throw TextTooLarge(grown);
        size_ = grown;
        if (counts_[i] > 0) {
            placeholders_[i] = std::string(placeholder);
            note_later_needles_in(placeholder, i);
        }
        ++applied_;
        return;
    }
    const std::string_view current = written_ ? std::string_view(current_) : text_;
    std::size_t count = 0;
    if (needle.empty()) {
        for (std::size_t k = 0; k < current.size(); ++k) count += on_char_boundary(current, k) ? 1 : 0;
        ++count;
    } else {
        for (std::size_t from = 0;;) {
            const void* hit = ::memmem(current.data() + from, current.size() - from, needle.data(), needle.size());
            if (hit == nullptr) break;
            ++count;
            from = static_cast<std::size_t>(static_cast<const char*>(hit) - current.data()) + needle.size();
        }
    }
    const std::size_t grown = grown_size(current.size(), count, needle.size(), placeholder.size());
    if (grown > limit_) throw TextTooLarge(grown);
    if (count > 0) {
        std::string next = replace_all(current, needle, placeholder);
        wipe(current_);
        current_ = std::move(next);
        written_ = true;
        size_ = current_.size();
    }
    ++applied_;
}

std::string OrderedReplacement::take() {
    if (!sequential_) return written_out();
    if (written_) return std::move(current_);
    return std::string(text_);
}

std::string replace_in_order(std::string_view text, const std::vector<std::string>& needles_in_order,
                             const std::vector<std::string>& replacements) {
    const std::size_t count = std::min(needles_in_order.size(), replacements.size());
    std::vector<std::string_view> needles(needles_in_order.begin(),
                                          needles_in_order.begin() + static_cast<std::ptrdiff_t>(count));
    OrderedReplacement r(text, std::move(needles), std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < count; ++i) r.apply_next(replacements[i]);
    return r.take();
}

}  // namespace orvan::secrets
