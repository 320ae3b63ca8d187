#include "store/pg.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/events.hpp"
#include "store/store_error.hpp"

namespace orvan::store {

namespace {

constexpr std::string_view kEventTarget = "orvan_persist::store::pg";

// The session settings the engine's statements and row decoders rely on:
// instants written and read as ISO text in UTC, intervals in the server's
// own style, floats in their shortest exact form, bytea as hex, backslashes
// in literals taken as they are, text in UTF-8, and transactions that see
// what others committed before each statement (a transaction that waits on
// an advisory lock then reads what the lock's last holder wrote) and may
// write. Neither the server's configuration nor libpq's environment
// (PGDATESTYLE, PGTZ, PGCLIENTENCODING, PGOPTIONS, a service file) may
// change them. Timeouts and the search path stay the host's: the engine
// names its tables with their schemas, and a timeout ends a wait with an
// error, never with a wrong value.
struct SessionSetting {
    const char* name;   // as the server reports it
    const char* value;  // as the server reports it
};
constexpr SessionSetting kSessionSettings[] = {
    {"DateStyle", "ISO, YMD"},
    {"TimeZone", "UTC"},
    {"IntervalStyle", "postgres"},
    {"extra_float_digits", "1"},
    {"bytea_output", "hex"},
    {"standard_conforming_strings", "on"},
    {"client_encoding", "UTF8"},
    {"default_transaction_isolation", "read committed"},
    {"default_transaction_read_only", "off"},
};

// The settings as start-up options ("-c name=value", blanks escaped).
std::string session_startup_options() {
    std::string out;
    for (const auto& s : kSessionSettings) {
        if (!out.empty()) out += ' ';
        out += "-c ";
        out += s.name;
        out += '=';
        for (const char* c = s.value; *c; ++c) {
            if (*c == ' ' || *c == '\\') out += '\\';
            out += *c;
        }
    }
    return out;
}

// Sets on `conn` the session settings that differ from the engine's, in one
// round trip. The start-up options carry them all, but libpq sends
// PGDATESTYLE and PGTZ as start-up settings of their own, which the server
// applies after the options; of the settings the server reports, those that
// differ are set again. With `all`, every setting is set (a connection whose
// start-up options came from the connection string).
void pin_session_settings(PGconn* conn, bool all) {
    std::string script;
    for (const auto& s : kSessionSettings) {
        if (!all) {
            const char* now = PQparameterStatus(conn, s.name);
            if (!now || std::string_view(now) == s.value) continue;
        }
        script += "SET ";
        script += s.name;
        script += " TO '";
        script += s.value;
        script += "';";
    }
    if (!script.empty()) pg_exec_script(conn, script);
}

void ignore_notice(void*, const char*) {}

std::string trim_message(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    for (auto& c : s) {
        if (c == '\n') c = ' ';
    }
    return s;
}

// A multi-line libpq message cut before its DETAIL / HINT / CONTEXT lines
// (trim_message has joined the lines with blanks).
std::string without_detail(std::string s) {
    for (std::string_view tag : {" DETAIL:  ", " HINT:  ", " CONTEXT:  "}) {
        const auto at = s.find(tag);
        if (at != std::string::npos) s.erase(at);
    }
    return s;
}

// Builds the error of a failed result (or of a connection failure when the
// result is missing).
PgError result_error(PGconn* conn, const PGresult* res) {
    if (res) {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        if (state && primary) {
            const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
            if (!sev) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
            // The primary message only: the server's DETAIL and HINT lines
            // quote the failing row's contents (secrets, keys, signatures),
            // which must never reach an exception, an event or a log row.
            std::string text = std::string(sev ? sev : "ERROR") + ": " + primary;
            return PgError(text, state, primary);
        }
        const char* msg = PQresultErrorMessage(res);
        if (msg && *msg) return PgError(without_detail(trim_message(msg)));
    }
    return PgError(pg_connection_error_text(conn));
}

bool result_ok(const PGresult* res) {
    if (!res) return false;
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string pg_connection_error_text(PGconn* conn) {
    if (!conn) return "out of memory";
    std::string s = without_detail(trim_message(PQerrorMessage(conn)));
    return s.empty() ? "connection closed" : s;
}

PgError pg_result_error(PGconn* conn, const PGresult* res) { return result_error(conn, res); }

// ------------------------------------------------------------- parameters

PgParam::PgParam(double v) : value(pg_float_text(v)), type(701) {}

std::string pg_array_literal(const std::vector<std::string>& items) {
    std::size_t n = 2;
    for (const auto& item : items) n += item.size() + 3;
    std::string out;
    out.reserve(n);
    out.push_back('{');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

std::string pg_timestamptz_text(const Instant& t) {
    // The server keeps microseconds and would round the digits below them,
    // carrying ".9999995" into the next second (and 9999-12-31T23:59:59.9999995Z
    // into year 10000): they are dropped here instead.
    std::string text = t.truncate_to_micros().to_rfc3339();
    // Years 1 to 9999 are written as four digits, which the server reads
    // as they are.
    if (text.size() > 4 && text[0] != '+' && text[0] != '-' && text[4] == '-' && text.compare(0, 4, "0000") != 0) {
        return text;
    }
    // Other years: the server takes no sign and no year zero. Later years
    // are written with their digits alone; year zero and earlier ones as the
    // year before the common era ("0001 ... BC" is year zero). Instants
    // beyond the server's own range are then refused by the server with its
    // "timestamp out of range" error.
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    long long year = std::stoll(text.substr(i, end - i));
    if (text[0] == '-') year = -year;
    std::string rest = text.substr(end);          // "-MM-DDTHH:MM:SS[.f]Z"
    rest.back() = '+';
    rest += "00";
    char buf[32];
    if (year > 0) {
        std::snprintf(buf, sizeof buf, "%lld", year);
        return buf + rest;
    }
    std::snprintf(buf, sizeof buf, "%04lld", 1 - year);
    return buf + rest + " BC";
}

PgParam::PgParam(const Instant& t) : value(pg_timestamptz_text(t)), type(1184) {}

// ------------------------------------------------------------- dsn parsing

namespace {

// The modes libpq settles on for a connection with `dsn`: for each, the
// string's own, else that of its service (named in the string or by
// PGSERVICE, read from the service file), else libpq's environment
// (PGSSLMODE then PGREQUIRESSL, PGGSSENCMODE, PGCHANNELBINDING), else
// libpq's default. libpq itself works them out: a connection object is made
// with an option value it refuses (target_session_attrs), so its option
// checks fail before anything is looked up or opened, and its options are
// read back. Nothing when libpq could not gather the options (a service
// that is not defined, say): the connection attempt reports that itself.
struct SettledModes {
    std::optional<std::string> sslmode;
    std::optional<std::string> gssencmode;
    std::optional<std::string> channel_binding;
};

SettledModes settled_modes(const std::string& dsn) {
    // A password given here spares the password file a read.
    const char* keys[] = {"dbname", "password", "target_session_attrs", nullptr};
    const char* vals[] = {dsn.c_str(), "-", "-", nullptr};
    SettledModes modes;
    PGconn* conn = PQconnectStartParams(keys, vals, 1);
    if (!conn) return modes;
    if (PQconninfoOption* opts = PQconninfo(conn)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (!o->val) continue;
            const std::string_view k = o->keyword;
            if (k == "sslmode") modes.sslmode = o->val;
            else if (k == "gssencmode") modes.gssencmode = o->val;
            else if (k == "channel_binding") modes.channel_binding = o->val;
        }
        PQconninfoFree(opts);
    }
    PQfinish(conn);
    return modes;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> known) {
    return std::find(known.begin(), known.end(), value) != known.end();
}

// libpq's own words for a mode it does not know (an empty one too).
void check_mode(const char* option, const std::optional<std::string>& value,
                std::initializer_list<std::string_view> known) {
    if (value && !one_of(*value, known))
        throw PgError(std::string("invalid ") + option + " value: \"" + *value + "\"");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// How the keys that name a password end (libpq's, and other drivers' that
// a connection string of theirs may carry: "Pwd=", "passwd=", "pass=").
constexpr std::string_view kPasswordKeyEnds[] = {"password", "passwd", "pwd", "pass"};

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

// A stretch of a connection string that may hold a password: [begin, end),
// written after its key at `key` ("password=" and the like; `key` is
// `begin` for the user-info of a URL).
struct SecretSpan {
    std::size_t key;
    std::size_t begin;
    std::size_t end;
};

// Where the authority of a URL (or of what a URL with a mistyped scheme
// would be: "postgresql:/", "postgresql//", "POSTGRESQL://", "jdbc:...")
// begins: after its scheme, its colon and its slashes. `bare` tells a
// "word:" with no slash after it (which may as well be "user:").
struct Authority {
    std::size_t start = 0;
    bool bare = false;
};

Authority authority_of(std::string_view dsn) {
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    std::size_t i = 0;
    while (i < dsn.size() && scheme_char(dsn[i])) ++i;
    Authority a;
    if (i > 0 && i < dsn.size() && (dsn[i] == ':' || dsn[i] == '/')) {
        const bool colon = dsn[i] == ':';
        if (colon) ++i;
        const std::size_t slashes = i;
        while (i < dsn.size() && dsn[i] == '/') ++i;
        a.start = i;
        a.bare = colon && i == slashes;
    }
    return a;
}

// The password of a URL's user-info: the text after the first colon that
// follows the scheme, up to an '@' that ends it. libpq ends the user-info
// at the first '@' and a host name never holds one, but an unencoded
// password may; so both the last '@' before the query and the last '@' of
// all are taken to end a password (a stretch that is not one hides more
// than it must, never less). With no '@' at all, "user:password" after the
// slashes reads as a host and a port: where a port of the host list is not
// a number, all from the first port on may be a password (libpq reads a
// ',', '/' or '?' in it as the start of another host, the database or the
// query, and may quote what follows).
void user_info_spans(std::string_view dsn, std::vector<SecretSpan>& out) {
    const Authority authority = authority_of(dsn);
    std::vector<std::size_t> ats;
    if (const auto query = dsn.find('?'); query != std::string_view::npos) {
        if (const auto at = dsn.substr(0, query).rfind('@'); at != std::string_view::npos) ats.push_back(at);
    }
    if (const auto at = dsn.rfind('@'); at != std::string_view::npos) ats.push_back(at);
    for (const std::size_t at : ats) {
        if (at < authority.start) continue;
        const std::size_t colon = dsn.substr(0, at).find(':', authority.start);
        if (authority.bare && authority.start < at) {
            // "user:password@host" read as a scheme and the rest: all of
            // the rest may be the password ("app:pass:word@host").
            out.push_back({authority.start, authority.start, at});
        } else if (colon != std::string_view::npos && colon + 1 < at) {
            out.push_back({colon + 1, colon + 1, at});
        }
    }
    if (!ats.empty() || authority.start == 0 || authority.bare) return;
    const std::size_t end = std::min(dsn.find_first_of("/?", authority.start), dsn.size());
    std::optional<std::size_t> first_port;
    bool not_a_number = false;
    for (std::size_t host = authority.start; host <= end;) {
        const std::size_t host_end = std::min(dsn.find(',', host), end);
        std::size_t from = host;
        if (from < host_end && dsn[from] == '[') from = std::min(dsn.find(']', from), host_end);
        if (const std::size_t colon = dsn.substr(0, host_end).find(':', from); colon != std::string_view::npos) {
            if (!first_port) first_port = colon + 1;
            const std::string_view port = dsn.substr(colon + 1, host_end - colon - 1);
            not_a_number = not_a_number || port.find_first_not_of("0123456789") != std::string_view::npos;
        }
        host = host_end + 1;
    }
    if (first_port && not_a_number) out.push_back({*first_port, *first_port, dsn.size()});
}

// Whether a key names a password: "password", "passwd", "pwd" or "pass" at
// its end, in any case, percent-encoded or not ("sslpassword", "Pwd",
// "pass%77ord"). A key that only ends so hides more than it must.
bool names_password(std::string_view key) {
    std::string name = percent_decoded(key);
    for (auto& c : name) c = ascii_lower(c);
    return std::any_of(std::begin(kPasswordKeyEnds), std::end(kPasswordKeyEnds),
                       [&](std::string_view end) { return name.ends_with(end); });
}

// Whether a URL query's key (percent-encoded or not) names a connection
// option of libpq's: any other makes libpq refuse the string, quoting it.
bool names_connection_option(std::string_view key) {
    // Never destroyed: engine threads may still use it while the process exits.
    static const auto& options = *[] {
        auto* names = new std::unordered_set<std::string>{"ssl"};  // the query's alias of sslmode
        char* err = nullptr;
        if (PQconninfoOption* all = PQconninfoParse("", &err)) {
            for (PQconninfoOption* o = all; o->keyword; ++o) names->insert(o->keyword);
            PQconninfoFree(all);
        }
        if (err) PQfreemem(err);
        return names;
    }();
    return options.contains(percent_decoded(key));
}

// The value of every key that names a password, at the start or after '?',
// '&', ';' or a blank, with blanks around its '=' (a key=value string allows
// them). A value in single or double quotes ends at its closing quote
// (backslash escapes, or the quote doubled), one in braces at its closing
// brace ("}}" escapes one), a value in a URL's query at the next '&' that
// is followed by a connection option libpq knows and its '=' (libpq quotes
// any other word after an '&', which may be the rest of a password holding
// one), one after ';' at the next ';', any other at the next blank that is
// followed by a "key=" (a blank before a word without '=' is taken as part
// of it).
//
// Each value's end is looked up in tables made in one pass from the right,
// so many keys whose values run far ("?pwd={?pwd={...") cost no more than
// one.
void keyword_spans(std::string_view dsn, std::vector<SecretSpan>& out) {
    auto separator = [](char c) { return c == '?' || c == '&' || c == ';' || is_blank(c); };
    // next_amp[i]: the first '&' at i or after that is followed by a
    // connection option's "key="; next_semicolon[i]: the first ';'.
    // brace_close[i]: where a value in braces that goes on at i ends: past
    // the first run of '}' of odd length (a pair is one escaped '}').
    const std::size_t n = dsn.size();
    std::vector<std::size_t> next_amp(n + 1, n), next_semicolon(n + 1, n), brace_close(n + 1, n);
    for (std::size_t i = n, braces = 0, key_end = n; i-- > 0;) {
        // key_end: where the query key that would start at i + 1 ends.
        const bool option = dsn[i] == '&' && key_end < n && dsn[key_end] == '=' &&
                            names_connection_option(dsn.substr(i + 1, key_end - i - 1));
        if (dsn[i] == '&' || dsn[i] == '=') key_end = i;
        next_amp[i] = option ? i : next_amp[i + 1];
        next_semicolon[i] = dsn[i] == ';' ? i : next_semicolon[i + 1];
        braces = dsn[i] == '}' ? braces + 1 : 0;  // the run of '}' from i
        brace_close[i] = braces == 0 ? brace_close[i + 1] : braces % 2 ? i + braces : brace_close[i + braces];
    }
    for (std::size_t key = 0; key < dsn.size(); ++key) {
        const char before = key > 0 ? dsn[key - 1] : ' ';
        if (!separator(before)) continue;
        std::size_t i = key;
        while (i < dsn.size() && dsn[i] != '=' && !separator(dsn[i])) ++i;
        if (i == key || !names_password(dsn.substr(key, i - key))) continue;
        while (i < dsn.size() && is_blank(dsn[i])) ++i;
        if (i == dsn.size() || dsn[i] != '=') continue;
        ++i;
        while (i < dsn.size() && is_blank(dsn[i])) ++i;
        const std::size_t begin = i;
        std::size_t end = begin;
        const char open = end < dsn.size() ? dsn[end] : '\0';
        if (open == '{') {
            end = brace_close[std::min(end + 1, n)];
        } else if (open == '\'' || open == '"') {
            for (++end; end < dsn.size(); ++end) {
                if (dsn[end] == '\\' && end + 1 < dsn.size()) ++end;
                else if (dsn[end] == open && end + 1 < dsn.size() && dsn[end + 1] == open) ++end;
                else if (dsn[end] == open) break;
            }
            end = std::min(end + 1, dsn.size());
        } else if (before == '?' || before == '&') {
            end = next_amp[end];
        } else if (before == ';') {
            end = next_semicolon[end];
        } else {
            for (;;) {
                while (end < dsn.size() && !is_blank(dsn[end])) ++end;
                std::size_t word = end;
                while (word < dsn.size() && is_blank(dsn[word])) ++word;
                if (word == dsn.size()) break;
                std::size_t after = word;
                while (after < dsn.size() && !is_blank(dsn[after]) && dsn[after] != '=') ++after;
                std::size_t eq = after;
                while (eq < dsn.size() && is_blank(dsn[eq])) ++eq;
                if (eq < dsn.size() && dsn[eq] == '=') break;  // the next key
                end = after;
            }
        }
        if (end > begin) out.push_back({key, begin, end});
    }
}

// `spans` in order, overlapping ones joined.
std::vector<SecretSpan> joined_spans(std::vector<SecretSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::vector<SecretSpan> joined;
    for (const SecretSpan& s : spans) {
        if (!joined.empty() && s.begin < joined.back().end) joined.back().end = std::max(joined.back().end, s.end);
        else joined.push_back(s);
    }
    return joined;
}

// The stretches of `dsn` that may hold a password, in order, overlapping
// ones joined (so together they are never longer than `dsn`).
std::vector<SecretSpan> secret_spans(std::string_view dsn) {
    std::vector<SecretSpan> spans;
    user_info_spans(dsn, spans);
    keyword_spans(dsn, spans);
    return joined_spans(std::move(spans));
}

// The texts a connection string's passwords may be quoted as: each stretch
// that may hold one, as written and percent-decoded, and each stretch of the
// percent-decoded string (where "%20pwd%3D" reads as " pwd=").
std::vector<std::string> secret_texts(std::string_view dsn) {
    std::vector<std::string> out;
    auto add = [&](std::string_view text) {
        for (const auto& s : secret_spans(text)) {
            const std::string_view raw = text.substr(s.begin, s.end - s.begin);
            out.emplace_back(raw);
            std::string decoded = percent_decoded(raw);
            if (decoded != raw) out.push_back(std::move(decoded));
        }
    };
    add(dsn);
    if (const std::string decoded = percent_decoded(dsn); decoded != dsn) add(decoded);
    return out;
}

// `text` with each occurrence of `from` (left to right, never overlapping)
// replaced by `to`, found in one pass over each (Knuth-Morris-Pratt), so a
// repetitive text and pattern cost no more than any other.
std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty() || from.size() > text.size()) return std::string(text);
    std::vector<std::size_t> border(from.size(), 0);
    for (std::size_t i = 1, k = 0; i < from.size(); ++i) {
        while (k > 0 && from[i] != from[k]) k = border[k - 1];
        if (from[i] == from[k]) ++k;
        border[i] = k;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != from[k]) k = border[k - 1];
        if (text[i] == from[k]) ++k;
        if (k == from.size()) {
            const std::size_t start = i + 1 - from.size();
            out.append(text.substr(copied, start - copied));
            out.append(to);
            copied = i + 1;
            k = 0;
        }
    }
    out.append(text.substr(copied));
    return out;
}

constexpr std::string_view kRedacted = "***";

// `text` with each of `spans` (in order, not overlapping) replaced by "***".
std::string with_spans_hidden(std::string_view text, const std::vector<SecretSpan>& spans) {
    std::string out;
    std::size_t at = 0;
    for (const SecretSpan& s : spans) {
        out.append(text.substr(at, s.begin - at));
        out.append(kRedacted);
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

// The shortest piece of a password hidden wherever it shows (a shorter one
// is hidden where the text quotes it alone).
constexpr std::size_t kShortestHiddenPiece = 4;

}  // namespace

PgConnParams parse_pg_dsn(std::string_view dsn) {
    const std::string s(dsn);
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
    if (!opts) {
        std::string msg = err ? trim_message(err) : "out of memory";
        if (err) PQfreemem(err);
        throw PgError(msg);
    }
    PgConnParams p;
    SettledModes modes;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string_view k = o->keyword;
        if (k == "user") p.user = o->val;
        else if (k == "password") p.password = o->val;
        else if (k == "dbname") p.dbname = o->val;
        else if (k == "host") p.host = o->val;
        else if (k == "port") p.port = o->val;
        else if (k == "sslmode") modes.sslmode = o->val;
        else if (k == "gssencmode") modes.gssencmode = o->val;
        else if (k == "channel_binding") modes.channel_binding = o->val;
    }
    PQconninfoFree(opts);
    p.secrets = secret_texts(dsn);
    if (!p.password.empty()) p.secrets.push_back(p.password);
    {
        SettledModes settled = settled_modes(s);
        if (settled.sslmode) modes.sslmode = std::move(settled.sslmode);
        if (settled.gssencmode) modes.gssencmode = std::move(settled.gssencmode);
        if (settled.channel_binding) modes.channel_binding = std::move(settled.channel_binding);
    }
    // Only the first host and the first port are used.
    if (auto c = p.host.find(','); c != std::string::npos) p.host.resize(c);
    if (auto c = p.port.find(','); c != std::string::npos) p.port.resize(c);
    if (!p.port.empty()) {
        unsigned v = 0;
        auto r = std::from_chars(p.port.data(), p.port.data() + p.port.size(), v);
        if (r.ec != std::errc() || r.ptr != p.port.data() + p.port.size() || v == 0 || v > 65535) {
            throw PgError("invalid port number: \"" + p.port + "\"");
        }
    }
    check_mode("channel_binding", modes.channel_binding, {"disable", "prefer", "require"});
    check_mode("sslmode", modes.sslmode, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});
    check_mode("gssencmode", modes.gssencmode, {"disable", "prefer", "require"});
    p.sslmode = modes.sslmode.value_or("");
    p.gssencmode = modes.gssencmode.value_or("");
    p.channel_binding = modes.channel_binding.value_or("");
    if (p.user.empty()) {
        if (const char* u = std::getenv("USER")) p.user = u;
    }
    return p;
}

std::string redact_connection_string(std::string_view dsn) { return with_spans_hidden(dsn, secret_spans(dsn)); }

std::string redact_secrets_in(std::string_view text, const std::vector<std::string>& secrets) {
    // Every piece of two to four bytes of the secrets, and every end of two
    // and three: each test below looks one up per position of `text`, so
    // the work grows with the lengths of the text and of the secrets alone.
    std::unordered_set<std::string_view> pieces[kShortestHiddenPiece + 1];
    std::unordered_set<std::string_view> ends[kShortestHiddenPiece];
    for (const std::string_view s : secrets) {
        for (std::size_t n = 2; n <= kShortestHiddenPiece; ++n) {
            for (std::size_t i = 0; i + n <= s.size(); ++i) pieces[n].insert(s.substr(i, n));
            if (n < kShortestHiddenPiece && s.size() >= n) ends[n].insert(s.substr(s.size() - n));
        }
    }
    std::vector<bool> hidden(text.size(), false);
    auto hide = [&](std::size_t begin, std::size_t n) {
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(begin), n, true);
    };
    // Text in double quotes that is part of a password: a token the parser
    // could not decode, a piece it took for a port. (A longer one is hidden
    // piece by piece below.)
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        const std::size_t n = close - open - 1;
        if (n >= 2 && n < kShortestHiddenPiece && pieces[n].contains(text.substr(open + 1, n))) hide(open + 1, n);
        open = text.find('"', close + 1);
    }
    // A quoted text that begins with the end of a password (libpq ended the
    // user-info at an '@' the password holds and took the rest for a host).
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
        for (std::size_t n = kShortestHiddenPiece - 1; n >= 2; --n) {
            if (quote + 1 + n <= text.size() && ends[n].contains(text.substr(quote + 1, n))) {
                hide(quote + 1, n);
                break;
            }
        }
    }
    // Any longer piece of a password, wherever it shows (a host name the
    // parser cut out of an unencoded password, say): a run of pieces of
    // kShortestHiddenPiece bytes.
    for (std::size_t i = 0; i + kShortestHiddenPiece <= text.size(); ++i) {
        if (pieces[kShortestHiddenPiece].contains(text.substr(i, kShortestHiddenPiece))) hide(i, kShortestHiddenPiece);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) out.push_back(text[i]);
        else if (i == 0 || !hidden[i - 1]) out.append(kRedacted);
    }
    return out;
}

std::string redact_connection_string_in(std::string_view text, std::string_view dsn) {
    // The whole string, then the value of each "key=password" in a quoted
    // text (a host, socket folder or database name libpq or the server
    // quotes may carry one).
    std::string out = replaced_all(text, dsn, redact_connection_string(dsn));
    std::vector<SecretSpan> spans;
    for (std::size_t open = out.find('"'); open != std::string::npos;) {
        const std::size_t close = out.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::size_t before = spans.size();
        keyword_spans(std::string_view(out).substr(open + 1, close - open - 1), spans);
        for (std::size_t i = before; i < spans.size(); ++i) {
            spans[i].begin += open + 1;
            spans[i].end += open + 1;
        }
        open = out.find('"', close + 1);
    }
    return redact_secrets_in(with_spans_hidden(out, joined_spans(std::move(spans))), secret_texts(dsn));
}

std::size_t pg_pool_default_max_size() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    if (n < 1) n = 1;
    return static_cast<std::size_t>(n) * 2;
}

// ------------------------------------------------------------------ results

int PgColumnIndex::find(std::string_view name) const {
    std::call_once(built_, [this] {
        const int n = PQnfields(res_);
        by_name_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (const char* c = PQfname(res_, i)) by_name_.emplace(std::string_view(c), i);
        }
    });
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? -1 : it->second;
}

int PgRow::find_column(std::string_view name) const {
    if (index_) return index_->find(name);
    const int n = PQnfields(res_);
    for (int i = 0; i < n; ++i) {
        const char* c = PQfname(res_, i);
        if (c && name == c) return i;
    }
    return -1;
}

std::string_view PgRow::column_name(int col) const {
    const char* c = PQfname(res_, col);
    return c ? std::string_view(c) : std::string_view();
}

PgRow PgResult::row(int i) const {
    if (i < 0 || i >= size()) throw PgError("row index " + std::to_string(i) + " out of range");
    return PgRow(res_.get(), i, index_.get());
}

std::int64_t PgResult::affected_rows() const {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_.get());
    if (!t || !*t) return 0;
    return std::strtoll(t, nullptr, 10);
}

// -------------------------------------------------------------- statements

namespace {

thread_local const std::vector<std::string>* tls_suspect_arguments = nullptr;

constexpr Oid kJsonOid = 114;
constexpr Oid kJsonbOid = 3802;
constexpr Oid kJsonArrayOid = 199;
constexpr Oid kJsonbArrayOid = 3807;
// PostgreSQL's numeric limits: digits before the decimal point, and after.
constexpr std::int64_t kNumericMaxIntegerDigits = 131072;
constexpr std::int64_t kNumericMaxScale = 16383;
// The smallest exponent, either way, PostgreSQL refuses in a number's text,
// whatever its digits (zero included).
constexpr std::int64_t kNumericRefusedExponent = 1'073'741'823;

[[noreturn]] void refuse_param(std::size_t index, const char* sqlstate, std::string_view what) {
    std::string text;
    const auto* names = tls_suspect_arguments;
    if (names && !names->empty()) {
        text = names->size() == 1 ? "argument " : "arguments ";
        for (std::size_t i = 0; i < names->size(); ++i) {
            if (i) text += ", ";
            text += "'" + (*names)[i] + "'";
        }
        text += ": ";
    }
    text += "parameter $" + std::to_string(index + 1) + " ";
    text += what;
    throw PgError::refused_parameter(text, sqlstate);
}

// Checks one JSON number token starting at s[i]; returns the index after it.
// Returns false in `in_range` when PostgreSQL's numeric cannot hold it.
std::size_t scan_json_number(std::string_view s, std::size_t i, bool& in_range) {
    if (i < s.size() && s[i] == '-') ++i;
    std::int64_t int_digits = 0, int_significant = 0, frac_digits = 0, frac_leading_zeros = 0;
    bool seen_nonzero = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        ++int_digits;
        if (s[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_significant;
    }
    bool frac_nonzero = false;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            ++frac_digits;
            if (s[i] != '0') frac_nonzero = true;
            else if (!frac_nonzero) ++frac_leading_zeros;
        }
    }
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Past the refused size, more digits change no verdict.
            if (exponent < kNumericRefusedExponent) exponent = exponent * 10 + (s[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    (void)int_digits;
    const std::int64_t scale = frac_digits - exponent;
    std::int64_t integer_digits = 0;
    if (int_significant > 0) integer_digits = int_significant + exponent;
    else if (frac_nonzero) integer_digits = exponent - frac_leading_zeros;
    in_range = scale <= kNumericMaxScale && integer_digits <= kNumericMaxIntegerDigits &&
               exponent < kNumericRefusedExponent && exponent > -kNumericRefusedExponent;
    return i;
}

// Scans JSON text for a string holding a \u0000 escape and for numbers
// beyond numeric's range. Returns nullptr or the SQLSTATE and reason.
std::pair<const char*, const char*> json_param_problem(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] != '\\') continue;
                if (s.compare(i, 6, "\\u0000") == 0)
                    return {"22P05", "holds the JSON escape \\u0000, which PostgreSQL text cannot hold"};
                ++i;  // the escaped character
            }
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            bool in_range = true;
            i = scan_json_number(s, i, in_range);
            if (!in_range) return {"22003", "holds a JSON number beyond PostgreSQL's numeric range"};
        } else {
            ++i;
        }
    }
    return {nullptr, nullptr};
}

// The first problem of the elements of a json[] or jsonb[] array literal
// (pg_array_literal's form: elements quoted, '"' and '\\' escaped; an
// unquoted element or NULL is taken as it stands).
std::pair<const char*, const char*> json_array_param_problem(std::string_view s) {
    std::string element;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '}' || c == ',' || c == ' ') {
            ++i;
            continue;
        }
        element.clear();
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                element.push_back(s[i]);
            }
            ++i;
        } else {
            for (; i < s.size() && s[i] != ',' && s[i] != '}'; ++i) element.push_back(s[i]);
            if (element == "NULL") continue;
        }
        if (auto problem = json_param_problem(element); problem.first) return problem;
    }
    return {nullptr, nullptr};
}

}  // namespace

bool pg_numeric_holds(std::string_view number_text) {
    bool in_range = true;
    (void)scan_json_number(number_text, 0, in_range);
    return in_range;
}

PgSuspectArguments::PgSuspectArguments(std::vector<std::string> names)
    : names_(std::move(names)), saved_(tls_suspect_arguments) {
    tls_suspect_arguments = &names_;
}

PgSuspectArguments::~PgSuspectArguments() { tls_suspect_arguments = saved_; }

void pg_check_params(const std::vector<PgParam>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const PgParam& p = params[i];
        if (p.binary || !p.value) continue;
        const std::string& v = *p.value;
        if (v.find('\0') != std::string::npos)
            refuse_param(i, "22021", "holds U+0000, which PostgreSQL text cannot hold");
        if (p.type == kJsonOid || p.type == kJsonbOid) {
            auto [state, reason] = json_param_problem(v);
            if (state) refuse_param(i, state, reason);
        } else if (p.type == kJsonArrayOid || p.type == kJsonbArrayOid) {
            auto [state, reason] = json_array_param_problem(v);
            if (state) refuse_param(i, state, reason);
        }
    }
}

PgResult pg_exec_params(PGconn* conn, std::string_view sql, const std::vector<PgParam>& params,
                        bool binary_results) {
    pg_check_params(params);
    const std::string text(sql);
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        types[i] = p.type;
        values[i] = p.value ? p.value->data() : nullptr;
        lengths[i] = p.value ? static_cast<int>(p.value->size()) : 0;
        formats[i] = p.binary ? 1 : 0;
    }
    PGresult* res = PQexecParams(conn, text.c_str(), static_cast<int>(params.size()),
                                 params.empty() ? nullptr : types.data(),
                                 params.empty() ? nullptr : values.data(),
                                 params.empty() ? nullptr : lengths.data(),
                                 params.empty() ? nullptr : formats.data(), binary_results ? 1 : 0);
    PgResult holder(res);
    if (!result_ok(res)) throw result_error(conn, res);
    return holder;
}

void pg_exec_script(PGconn* conn, std::string_view sql) {
    const std::string text(sql);
    PgResult holder(PQexec(conn, text.c_str()));
    if (!result_ok(holder.get())) throw result_error(conn, holder.get());
}

void PgClient::release() noexcept {
    if (conn_) {
        // In a forked child, a connection its parent held at the fork is
        // the parent's session: neither closed nor pooled here.
        if (process_ == this_process()) {
            if (pool_) pool_->put_back(conn_, holder_);
            else PQfinish(conn_);
        }
        conn_ = nullptr;
    }
}

PgClient::~PgClient() { release(); }

PgClient& PgClient::operator=(PgClient&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = o.conn_;
        holder_ = o.holder_;
        process_ = o.process_;
        o.conn_ = nullptr;
    }
    return *this;
}

PgResult PgClient::query(std::string_view sql, const std::vector<PgParam>& params, bool binary_results) const {
    return pg_exec_params(conn_, sql, params, binary_results);
}

std::optional<PgRow> PgClient::query_opt(PgResult& holder, std::string_view sql,
                                         const std::vector<PgParam>& params) const {
    holder = query(sql, params);
    if (holder.size() > 1) throw PgError("query returned more than one row");
    if (holder.empty()) return std::nullopt;
    return holder[0];
}

std::int64_t PgClient::execute(std::string_view sql, const std::vector<PgParam>& params) const {
    return query(sql, params).affected_rows();
}

void PgClient::batch_execute(std::string_view sql) const { pg_exec_script(conn_, sql); }

PgTransaction::PgTransaction(const PgClient& client, std::string_view begin_sql) : conn_(client.raw()) {
    pg_exec_script(conn_, begin_sql);
}

PgTransaction::~PgTransaction() {
    if (!done_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        PGresult* r = PQexec(conn_, "ROLLBACK");
        PQclear(r);
    }
}

void PgTransaction::commit() {
    done_ = true;
    // COMMIT of a failed transaction reports success with the tag ROLLBACK.
    PgResult r(PQexec(conn_, "COMMIT"));
    if (!result_ok(r.get())) throw result_error(conn_, r.get());
    const char* tag = PQcmdStatus(r.get());
    if (tag && std::string_view(tag) == "ROLLBACK") throw PgError("transaction was rolled back");
}

void PgTransaction::rollback() {
    done_ = true;
    pg_exec_script(conn_, "ROLLBACK");
}

// --------------------------------------------------------------------- pool

bool pg_nesting_check_from_env() {
    const char* v = std::getenv("ORVAN_POOL_NESTING_CHECK");
    return v && *v && std::string_view(v) != "0";
}

std::shared_ptr<PgPool> PgPool::create(PgConnParams params, std::size_t max_size, std::optional<bool> check_nesting) {
    if (max_size == 0) max_size = 1;
    const bool check = check_nesting.value_or(pg_nesting_check_from_env());
    // A forked child that lets go of the pool closes only the connections
    // it opened itself (see PgPerProcess).
    return std::shared_ptr<PgPool>(new PgPool(std::move(params), max_size, check));
}

void PgPool::nested_checkout(std::size_t held) const {
    const std::string text = "pooled connection requested by a thread that already holds " +
                             std::to_string(held) + " of this pool's " + std::to_string(max_size_) +
                             " connections (nested checkout)";
    try {
        events::error(kEventTarget, "orvan-persist: nested pooled connection checkout", {{"error", text}});
    } catch (...) {
    }
    throw EngineInvariantFault(text);
}

std::uint64_t pg_thread_serial() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

std::size_t PgPool::held_by_this_thread() const {
    Local& l = local();
    std::lock_guard lock(l.mutex);
    auto it = l.holders.find(pg_thread_serial());
    return it == l.holders.end() ? 0 : it->second;
}

PgPool::Local::~Local() {
    for (PGconn* c : idle) PQfinish(c);
}

PGconn* PgPool::connect() const {
    const std::string host = params_.host.empty() ? std::string(kPgDefaultSocketDirs) : params_.host;
    std::vector<const char*> keys;
    std::vector<const char*> vals;
    auto add = [&](const char* k, const std::string& v) {
        if (!v.empty()) {
            keys.push_back(k);
            vals.push_back(v.c_str());
        }
    };
    add("host", host);
    add("port", params_.port);
    add("user", params_.user);
    add("password", params_.password);
    add("dbname", params_.dbname);
    const std::string disable = "disable", utf8 = "UTF8", options = session_startup_options();
    add("sslmode", disable);
    add("gssencmode", disable);
    // The mode the string settled on (the opening refused "require"), not
    // one libpq's environment names later.
    add("channel_binding", params_.channel_binding);
    add("client_encoding", utf8);
    add("options", options);
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), vals.data(), 0);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        PgError e(redact_secrets_in(pg_connection_error_text(conn), params_.secrets));
        if (conn) PQfinish(conn);
        throw e;
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    try {
        pin_session_settings(conn, false);
    } catch (const PgError& e) {
        PQfinish(conn);
        throw PgError(redact_secrets_in(e.what(), params_.secrets), e.sqlstate(), e.primary());
    }
    return conn;
}

namespace {

// Whether the server has closed an idle connection (a restart, a failover,
// pg_terminate_backend, idle_session_timeout): whatever it sent since (its
// FATAL message, then the end of the stream) is read without blocking, and
// libpq marks the connection bad once it meets the end. A connection with
// nothing to read is taken to be open.
bool closed_by_server(PGconn* conn) {
    for (int round = 0; round < 4; ++round) {
        pollfd p{PQsocket(conn), POLLIN, 0};
        if (p.fd < 0) return true;
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return PQstatus(conn) == CONNECTION_BAD;
        // A message the server sent unasked (its FATAL notice, a parameter
        // change) is parsed and dropped; the end of the stream fails the read.
        if (!PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD) return true;
        static_cast<void>(PQisBusy(conn));
    }
    return PQstatus(conn) == CONNECTION_BAD;
}

}  // namespace

PgClient PgPool::get() {
    const std::uint64_t me = pg_thread_serial();
    Local& l = local();
    std::unique_lock lock(l.mutex);
    if (check_nesting_) {
        auto it = l.holders.find(me);
        if (it != l.holders.end() && it->second > 0) {
            const std::size_t held = it->second;
            lock.unlock();
            nested_checkout(held);
        }
    }
    const std::uint64_t ticket = l.next_ticket++;
    l.cv.wait(lock, [&] { return ticket == l.serving && (!l.idle.empty() || l.total < max_size_); });
    ++l.serving;
    ++l.holders[me];
    PGconn* idle = nullptr;
    if (!l.idle.empty()) {
        // The most recently returned connection first: a caller working
        // alone after a busy phase keeps one warm connection (and its
        // server-side caches) instead of cycling through all of them.
        idle = l.idle.back();
        l.idle.pop_back();
    } else {
        ++l.total;
    }
    l.cv.notify_all();
    lock.unlock();
    if (idle) {
        if (!closed_by_server(idle)) return PgClient(shared_from_this(), idle, me);
        // A fresh connection takes the closed one's place in the count.
        PQfinish(idle);
    }
    try {
        return PgClient(shared_from_this(), connect(), me);
    } catch (...) {
        lock.lock();
        --l.total;
        if (--l.holders[me] == 0) l.holders.erase(me);
        l.cv.notify_all();
        throw;
    }
}

void PgPool::put_back(PGconn* conn, std::uint64_t holder) {
    const bool healthy = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (!healthy) PQfinish(conn);
    Local& l = local();
    std::lock_guard lock(l.mutex);
    if (healthy) l.idle.push_back(conn);
    else --l.total;
    auto it = l.holders.find(holder);
    if (it != l.holders.end() && --it->second == 0) l.holders.erase(it);
    l.cv.notify_all();
}

std::size_t PgPool::size() const {
    Local& l = local();
    std::lock_guard lock(l.mutex);
    return l.total;
}

std::size_t PgPool::idle_count() const {
    Local& l = local();
    std::lock_guard lock(l.mutex);
    return l.idle.size();
}

PgClient pg_pool_get(const PgStore& store) {
    try {
        return store.pool->get();
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("pool get: ") + e.what());
    }
}

// -------------------------------------------------------------- migrations

namespace {

class PgMigrationTarget : public MigrationTarget {
public:
    explicit PgMigrationTarget(PGconn* conn) : conn_(conn) {}

    void ensure_history_table() override {
        try {
            pg_exec_script(conn_, "CREATE TABLE IF NOT EXISTS " + std::string(kPostgresHistoryTable) +
                                      "(version INT4 PRIMARY KEY, name VARCHAR(255), "
                                      "applied_on VARCHAR(255), checksum VARCHAR(255));");
        } catch (const PgError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what(), e.sqlstate());
        }
    }

    std::vector<AppliedMigration> applied_migrations() override {
        std::vector<AppliedMigration> out;
        try {
            PgResult r = pg_exec_params(conn_, "SELECT version, name, applied_on, checksum FROM " +
                                                   std::string(kPostgresHistoryTable) +
                                                   " ORDER BY version ASC;",
                                        {});
            for (PgRow row : r) {
                AppliedMigration a;
                a.version = static_cast<std::int32_t>(std::strtol(PQgetvalue(r.get(), row.row_index(), 0), nullptr, 10));
                a.name = std::string(row.raw(1));
                a.applied_on = std::string(row.raw(2));
                const std::string_view cs = row.raw(3);
                auto res = std::from_chars(cs.data(), cs.data() + cs.size(), a.checksum);
                if (row.is_null(3) || cs.empty() || res.ec != std::errc() || res.ptr != cs.data() + cs.size()) {
                    throw MigrationError("error getting applied migrations: invalid checksum \"" +
                                         std::string(cs) + "\" for version " + std::to_string(a.version));
                }
                out.push_back(std::move(a));
            }
        } catch (const PgError& e) {
            throw MigrationError(std::string("error getting applied migrations: ") + e.what(), e.sqlstate());
        }
        return out;
    }

    void apply(const Migration& m, const std::string& applied_on) override {
        try {
            // Scripts that carry their own BEGIN/COMMIT run unchanged inside
            // this transaction: the server only warns about the nesting.
            pg_exec_script(conn_, "BEGIN");
            pg_exec_script(conn_, m.sql);
            pg_exec_params(conn_,
                           "INSERT INTO " + std::string(kPostgresHistoryTable) +
                               " (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)",
                           {PgParam(m.version), PgParam(m.name), PgParam(applied_on),
                            PgParam(std::to_string(m.checksum()))});
            if (PQtransactionStatus(conn_) != PQTRANS_IDLE) pg_exec_script(conn_, "COMMIT");
        } catch (const PgError& e) {
            if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
            throw MigrationError("error applying migration " + m.display() + ": " + e.what(), e.sqlstate());
        }
    }

private:
    PGconn* conn_;
};

// "{context}: [{sqlstate}] {text}" when the failure came from the server,
// else "{context}: {text}".
std::string context_text(std::string_view context, const std::string& sqlstate, std::string_view text) {
    std::string out(context);
    out += ": ";
    if (!sqlstate.empty()) {
        out += "[" + sqlstate + "] ";
    }
    out += text;
    return out;
}

[[noreturn]] void fail_connect(const StoreError& e) { throw StoreOpenError("connect: " + e.display()); }
[[noreturn]] void fail_migrations(const StoreError& e) { throw StoreOpenError("migrations: " + e.display()); }

// TLS is not available to this engine's connections: a string that
// requires it (itself, through its service or through libpq's environment)
// cannot be served.
bool requires_tls(const std::string& sslmode) {
    return sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full";
}

}  // namespace

MigrationReport run_postgres_migrations(pg_conn* conn, const std::vector<Migration>& scripts) {
    PgMigrationTarget target(conn);
    return run_migrations(target, scripts);
}

std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn) {
    return open_postgres_store(dsn, embedded_migrations(MigrationBackend::Postgres));
}

std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn, const std::vector<Migration>& scripts,
                                             std::optional<std::size_t> pool_max) {
    // 1. Parse.
    PgConnParams params;
    try {
        params = parse_pg_dsn(dsn);
    } catch (const PgError& e) {
        // The parser quotes the string, or parts of it, in its text.
        fail_connect(StoreError::backend("dsn parse: " + redact_connection_string_in(e.what(), dsn)));
    }
    // 2. The pool (connections open on first demand).
    auto store = std::make_shared<PgStore>();
    store->dsn = std::string(dsn);
    try {
        store->pool = PgPool::create(params, pool_max.value_or(pg_pool_default_max_size()));
    } catch (const std::exception& e) {
        fail_connect(StoreError::backend(std::string("pool create: ") + e.what()));
    }

    // 3. The dedicated migration connection, with every parameter of the
    // string, in plaintext: a string that requires what these connections
    // cannot give (itself, through its service or through libpq's
    // environment) fails before any connection opens.
    if (requires_tls(params.sslmode)) {
        fail_migrations(StoreError::migration(
            "dedicated connect: error performing TLS handshake: no TLS implementation is available"));
    }
    if (params.gssencmode == "require") {
        fail_migrations(StoreError::migration(
            "dedicated connect: GSSAPI encryption required, but no GSSAPI encryption is available"));
    }
    if (params.channel_binding == "require") {
        fail_migrations(StoreError::migration(
            "dedicated connect: channel binding required, but no TLS implementation is available"));
    }
    std::string full(dsn);
    PGconn* conn = nullptr;
    {
        // The engine's session options unless the string names its own (a
        // service file or PGOPTIONS never reach them); plain connections
        // in UTF-8; everything else comes from the string.
        const std::string options = session_startup_options();
        const char* keys[] = {"options", "dbname", "sslmode", "gssencmode", "client_encoding", nullptr};
        const char* vals[] = {options.c_str(), full.c_str(), "disable", "disable", "UTF8", nullptr};
        conn = PQconnectdbParams(keys, vals, 1);
    }
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        std::string text = pg_connection_error_text(conn);
        if (conn) PQfinish(conn);
        fail_migrations(StoreError::migration("dedicated connect: " + redact_connection_string_in(text, dsn)));
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    struct Closer {
        PGconn* c;
        ~Closer() { PQfinish(c); }
    } closer{conn};
    // The settings the migrations rely on, whatever the string's options,
    // PGDATESTYLE or PGTZ said.
    try {
        pin_session_settings(conn, true);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration("dedicated connect: " + redact_connection_string_in(e.what(), dsn)));
    }

    // 4. The advisory lock (waits for any other migrating opener).
    try {
        pg_exec_params(conn, "SELECT pg_advisory_lock($1)", {PgParam(kMigrationLockKey)});
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration(context_text("acquire advisory lock", e.sqlstate(), e.what())));
    }
    events::info(kEventTarget, "orvan-persist: migration phase begin (advisory lock acquired)",
                 {{"lock_id", static_cast<long long>(kMigrationLockKey)}});

    // 6. Migrations; 7. unlock whatever happened.
    std::optional<StoreError> failure;
    try {
        run_postgres_migrations(conn, scripts);
    } catch (const MigrationError& e) {
        failure = StoreError::migration(context_text("migrations", e.sqlstate(), e.what()));
    }
    try {
        pg_exec_params(conn, "SELECT pg_advisory_unlock($1)", {PgParam(kMigrationLockKey)});
    } catch (const PgError&) {
        // The server drops the lock with the connection anyway.
    }
    if (failure) fail_migrations(*failure);
    events::info(kEventTarget, "orvan-persist: migration phase complete");
    return store;
}

}  // namespace orvan::store
