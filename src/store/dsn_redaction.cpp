#include "store/dsn_redaction.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace orvan::store {

namespace {

constexpr std::string_view kRedacted = "***";
constexpr auto npos = std::string_view::npos;

// The shortest piece of a secret hidden wherever it shows; a shorter one
// is hidden where a text quotes it alone (see redact_secrets_in).
constexpr std::size_t kShortestHiddenPiece = 4;

// Where libpq splits a URL into its parts (and a socket path into folders).
bool separator(char c) {
    return c == ':' || c == '@' || c == '/' || c == '?' || c == ',' || c == '&' || c == '=';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `s` with its "%XX" escapes decoded (others kept as they are).
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// `s` as a URL writes it: letters, digits and "-._~" as they are, every
// other byte as "%XX".
std::string percent_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || std::strchr("-._~", c)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

// `s` as a key=value string quotes a value: in single quotes, with '\'
// and '\'' escaped by a backslash.
std::string conninfo_quoted(std::string_view s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Where the authority of a URL libpq reads as one begins (past
// "postgresql://" or "postgres://"); npos for any other string.
std::size_t authority_start(std::string_view dsn) {
    for (const std::string_view prefix : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
        if (dsn.starts_with(prefix)) return prefix.size();
    }
    return npos;
}

// A URL as libpq splits it: the '@' that ends its user-info (the first
// '@' before any '/'; npos when there is none) and the '?' that begins its
// query (npos when there is none), both counted from the start of the
// authority.
struct UrlParts {
    std::string_view rest;  // from the authority on
    std::size_t user_info_end = npos;
    std::size_t query = npos;
};

UrlParts url_parts(std::string_view dsn, std::size_t start) {
    UrlParts u;
    u.rest = dsn.substr(start);
    const std::string_view rest = u.rest;
    if (const std::size_t i = rest.find_first_of("@/"); i != npos && rest[i] == '@') u.user_info_end = i;
    // The hosts, each with its port, joined by ','; a host in brackets is
    // read to its ']' whatever it holds (a '?' there begins no query).
    std::size_t i = u.user_info_end == npos ? 0 : u.user_info_end + 1;
    while (i < rest.size()) {
        if (rest[i] == '[') {
            const std::size_t close = rest.find(']', i + 1);
            if (close == npos) return u;  // not read by libpq
            i = close + 1;
        }
        i = std::min(rest.find_first_of("/?,", i), rest.size());
        if (i == rest.size() || rest[i] != ',') break;
        ++i;
    }
    // Then the database name, up to the query.
    u.query = rest.find('?', i);
    return u;
}

// The password the writer of a URL evidently meant where libpq read it
// otherwise. An '@' or a '/' a password holds unencoded makes libpq end the
// user-info early (at the first '@', or find none before the '/'), and take
// the rest of the password for a host, port or database name; a host name
// holds no '@', so the user-info meant runs to the last '@' before the
// query. A URL with no '@' at all before its query ("postgresql://app:pw")
// reads as a host and its port: then all of the authority after its first
// ':' is taken for the password, unless the string gives libpq a password
// of its own (then the writer meant a port).
std::optional<std::string_view> meant_password(std::string_view dsn, bool password_given) {
    const std::size_t start = authority_start(dsn);
    if (start == npos) return std::nullopt;
    const UrlParts u = url_parts(dsn, start);
    const std::string_view rest = u.rest;
    const std::size_t last_at = rest.substr(0, u.query).rfind('@');
    std::size_t colon = npos, end = npos;
    if (u.user_info_end != npos) {
        colon = rest.substr(0, u.user_info_end).find(':');
        end = last_at;
    } else if (!password_given) {
        end = last_at != npos ? last_at : std::min(rest.find_first_of("/?"), rest.size());
        // The colons of an IPv6 address in brackets are its own.
        const std::size_t host = !rest.empty() && rest[0] == '[' ? std::min(rest.find(']'), end) : 0;
        colon = rest.substr(0, end).find(':', host);
    }
    if (colon == npos || colon + 1 >= end) return std::nullopt;
    return rest.substr(colon + 1, end - colon - 1);
}

// Calls `f` with each value, as the string writes it, of the URL query's
// keys that read as `key` (percent-decoded). libpq has read the query: it
// is a list of "key=value" joined by '&'.
template <class F>
void query_values(const UrlParts& u, std::string_view key, F&& f) {
    if (u.query == npos) return;
    std::string_view query = u.rest.substr(u.query + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (const std::size_t eq = param.find('='); eq != npos && percent_decoded(param.substr(0, eq)) == key)
            f(param.substr(eq + 1));
        query = amp == npos ? std::string_view() : query.substr(amp + 1);
    }
}

std::uint32_t piece_at(std::string_view s, std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + i, sizeof v);
    return v;
}

// A set of four-byte pieces, open addressing in one array: a password of a
// megabyte makes a million pieces, each looked up once per byte of a text.
class PieceSet {
public:
    explicit PieceSet(std::size_t most) {
        std::size_t n = 16;
        while (n < 2 * most) n *= 2;
        slots_.assign(n, kEmpty);
    }
    void insert(std::uint32_t piece) {
        if (piece == kEmpty) {
            has_empty_ = true;
            return;
        }
        std::size_t i = slot(piece);
        while (slots_[i] != kEmpty && slots_[i] != piece) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = piece;
    }
    bool contains(std::uint32_t piece) const {
        if (piece == kEmpty) return has_empty_;
        for (std::size_t i = slot(piece);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == piece) return true;
            if (slots_[i] == kEmpty) return false;
        }
    }

private:
    static constexpr std::uint32_t kEmpty = 0;
    std::size_t slot(std::uint32_t piece) const {
        return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    std::vector<std::uint32_t> slots_;
    bool has_empty_ = false;
};

}  // namespace

std::string unrecognized_dsn_text(std::string_view dsn) {
    // The scheme as written ("mysql://", "sqlite:"): a plain word (a
    // letter, then letters, digits, '+', '-' or '.'), its ':' and up to two
    // '/'. A word before ':' alone is named only in a string without '@',
    // where it cannot be the user of "user:password@host".
    constexpr std::size_t kLongestScheme = 32;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t i = 0;
    while (i < dsn.size() && i <= kLongestScheme &&
           (letter(dsn[i]) || (i > 0 && ((dsn[i] >= '0' && dsn[i] <= '9') || dsn[i] == '+' || dsn[i] == '-' ||
                                         dsn[i] == '.'))))
        ++i;
    std::optional<std::string_view> scheme;
    if (i > 0 && i <= kLongestScheme && i < dsn.size() && dsn[i] == ':') {
        const std::size_t slashes = dsn.substr(i + 1, 2).find_first_not_of('/');
        const std::size_t n = slashes == npos ? std::min<std::size_t>(2, dsn.size() - i - 1) : slashes;
        if (n == 2 || dsn.find('@') == npos) scheme = dsn.substr(0, i + 1 + n);
    }
    return "unrecognized dsn scheme" + (scheme ? ": " + std::string(*scheme) : std::string()) +
           " (expected `postgresql://\xE2\x80\xA6`, `postgres://\xE2\x80\xA6`, `sqlite:///\xE2\x80\xA6`, "
           "or `sqlite::memory:`)";
}

std::string unreadable_dsn_text(std::string_view libpq_message) {
    // libpq's messages, by how they begin, in libpq's words without what
    // they quote.
    static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"invalid percent-encoded token", "invalid percent-encoded token"},
        {"forbidden value %00 in percent-encoded value", "forbidden value %00 in a percent-encoded value"},
        {"end of string reached when looking for matching \"]\"", "IPv6 host address without its closing \"]\""},
        {"IPv6 host address may not be empty", "empty IPv6 host address"},
        {"unexpected character", "unexpected character after an IPv6 host address (expected \":\" or \"/\")"},
        {"extra key/value separator", "extra key/value separator \"=\" in a query parameter"},
        {"missing key/value separator", "missing key/value separator \"=\" in a query parameter"},
        {"invalid URI query parameter", "query parameter that names no connection option"},
        {"invalid URI", "invalid URI"},
        {"invalid connection option", "key that names no connection option"},
        {"missing \"=\" after", "key without \"=\""},
        {"unterminated quoted string", "unterminated quoted value"},
        {"connection info string size exceeds", "more characters than libpq accepts"},
        {"out of memory", "out of memory while reading"},
    };
    for (const auto& [start, reason] : kReasons) {
        if (libpq_message.starts_with(start)) return std::string(reason) + " in the connection string";
    }
    return "libpq cannot read the connection string";
}

PasswordTexts password_texts(std::string_view dsn, std::string_view password, std::string_view sslpassword) {
    PasswordTexts out;
    // Each text once, however many times (and spellings) the string repeats it.
    std::unordered_set<std::string> seen_plain, seen_escaped;
    auto add = [&](std::vector<std::string>& to, std::string s) {
        auto& seen = &to == &out.plain ? seen_plain : seen_escaped;
        if (!s.empty() && seen.insert(s).second) to.push_back(std::move(s));
    };
    const std::size_t start = authority_start(dsn);
    const bool is_url = start != npos;
    const UrlParts url = is_url ? url_parts(dsn, start) : UrlParts{};
    for (const auto& option : {std::pair{std::string_view("password"), password},
                               std::pair{std::string_view("sslpassword"), sslpassword}}) {
        // Plain names: clang 14 lets no lambda capture a structured binding.
        const std::string_view key = option.first;
        const std::string_view value = option.second;
        if (value.empty()) continue;
        add(out.plain, std::string(value));
        add(out.escaped, percent_encoded(value));
        add(out.escaped, conninfo_quoted(value));
        if (!is_url) continue;
        // As the string writes it: in the user-info, or as the value of a
        // query key (percent-encoded as the writer chose).
        auto written = [&](std::string_view raw) {
            if (percent_decoded(raw) == value) add(out.escaped, std::string(raw));
        };
        if (key == "password" && url.user_info_end != npos) {
            const std::string_view user_info = url.rest.substr(0, url.user_info_end);
            if (const std::size_t colon = user_info.find(':'); colon != npos) written(user_info.substr(colon + 1));
        }
        query_values(url, key, written);
    }
    if (const auto meant = meant_password(dsn, !password.empty())) {
        add(out.plain, percent_decoded(*meant));
        add(out.escaped, std::string(*meant));
    }
    return out;
}

std::string redact_secrets_in(std::string_view text, const PasswordTexts& password) {
    // Every piece of kShortestHiddenPiece bytes to hide, as a number, and
    // the short texts hidden where a text quotes them: one lookup each per
    // position of `text`, so the work grows with the lengths of the text
    // and of the password's texts alone.
    std::size_t total = 0;
    for (const auto* texts : {&password.plain, &password.escaped}) {
        for (const std::string& s : *texts) total += s.size();
    }
    PieceSet pieces(total);
    std::unordered_set<std::string_view> short_parts;
    for (const std::string_view s : password.plain) {
        for (std::size_t i = 0; i + kShortestHiddenPiece <= s.size(); ++i) pieces.insert(piece_at(s, i));
        if (s.size() < kShortestHiddenPiece) {
            short_parts.insert(s);
            continue;
        }
        for (std::size_t i = 0; i < s.size();) {
            std::size_t j = i;
            while (j < s.size() && !separator(s[j])) ++j;
            if (j - i >= 2 && j - i < kShortestHiddenPiece) short_parts.insert(s.substr(i, j - i));
            i = j + 1;
        }
    }
    for (const std::string_view s : password.escaped) {
        // The pieces that hold a byte of an escape (a '%' and its two hex
        // digits, a backslash, a quote) within their kShortestHiddenPiece
        // bytes: "%3Dab" shows "3Dab", which the plain text "=ab" does not.
        for (std::size_t i = 0, last_escape = npos, escape_end = npos; i < s.size(); ++i) {
            if (s[i] == '%') escape_end = i + 2;
            if (s[i] == '\\' || s[i] == '\'' || (escape_end != npos && i <= escape_end)) last_escape = i;
            if (i + 1 >= kShortestHiddenPiece && last_escape != npos && last_escape + kShortestHiddenPiece > i)
                pieces.insert(piece_at(s, i + 1 - kShortestHiddenPiece));
        }
    }
    // What is hidden is whole characters: a piece that begins or ends
    // inside a UTF-8 sequence (a piece of the password met within a name
    // that shares its bytes) takes in the rest of that sequence, so no byte
    // of a character partly hidden shows and what is left stays UTF-8.
    std::vector<bool> hidden(text.size(), false);
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    auto hide = [&](std::size_t begin, std::size_t n) {
        std::size_t end = begin + n;
        for (int k = 0; k < 3 && begin > 0 && continuation(begin); ++k) --begin;
        for (int k = 0; k < 3 && end < text.size() && continuation(end); ++k) ++end;
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(begin), end - begin, true);
    };
    for (std::size_t i = 0; i + kShortestHiddenPiece <= text.size(); ++i) {
        if (pieces.contains(piece_at(text, i))) hide(i, kShortestHiddenPiece);
    }
    if (!short_parts.empty()) {
        for (std::size_t open = text.find('"'); open != npos;) {
            const std::size_t close = text.find('"', open + 1);
            if (close == npos) break;
            if (const std::size_t n = close - open - 1; n < kShortestHiddenPiece &&
                                                        short_parts.contains(text.substr(open + 1, n)))
                hide(open + 1, n);
            for (std::size_t i = open + 1; i <= close;) {
                std::size_t j = i;
                while (j < close && !separator(text[j])) ++j;
                if (j - i < kShortestHiddenPiece && short_parts.contains(text.substr(i, j - i))) hide(i, j - i);
                i = j + 1;
            }
            open = text.find('"', close + 1);
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) out.push_back(text[i]);
        else if (i == 0 || !hidden[i - 1]) out.append(kRedacted);
    }
    return out;
}

}  // namespace orvan::store
