#include "store/pg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/events.hpp"
#include "core/json_numbers.hpp"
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

// The script that sets on `conn` the session settings that differ from the
// engine's (pin_session_settings runs it, in one round trip). The start-up
// options carry them all, but libpq sends PGDATESTYLE and PGTZ as start-up
// settings of their own, which the server applies after the options; of the
// settings the server reports, those that differ are set again. With `all`, every setting is set (a connection whose
// start-up options came from the connection string).
std::string pin_session_script(PGconn* conn, bool all) {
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
    return script;
}

void pin_session_settings(PGconn* conn, bool all) {
    const std::string script = pin_session_script(conn, all);
    if (!script.empty()) pg_exec_script(conn, script);
}

// Set when the server's message read on this thread ends the session
// (severity FATAL or PANIC): one sent while the connection was idle (the
// server shutting down, pg_terminate_backend) arrives as a notice, and the
// end of the stream may come some time after it.
thread_local bool tls_session_ended = false;

// Notices are dropped; one that ends the session is noted (see above).
void note_notice(void*, const PGresult* res) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) tls_session_ended = true;
}

}  // namespace

void pg_close(PGconn* conn) noexcept {
    if (!conn) return;
    // PQfinish says goodbye to the server before it closes the socket; in
    // non-blocking mode that message is left behind, never waited for, when
    // the path to the server has stopped taking data.
    static_cast<void>(PQsetnonblocking(conn, 1));
    PQfinish(conn);
}

namespace {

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

void PgConnParams::set(std::string_view key, std::string v) {
    for (auto& [k, old] : target) {
        if (k == key) {
            old = std::move(v);
            return;
        }
    }
    target.emplace_back(std::string(key), std::move(v));
}

namespace {

// What libpq settles for a connection with `dsn`: each option the string's
// own, else its service's (named in the string or by PGSERVICE, read from
// the service file), else libpq's environment's, else libpq's default (the
// OS user's name for the user, the password file in the home folder, the
// default socket folder for a string that names no host). libpq itself works
// them out: a connection object is made with an option value it refuses
// (the highest TLS version: the engine's connections never use TLS), so its
// option checks fail once everything is gathered and before anything is
// opened, and its options are read back. The engine's session options go
// first (the string's own replace them; a service's or PGOPTIONS never
// apply), and text is in UTF-8.
struct Settled {
    std::vector<std::pair<std::string, std::string>> options;
    std::string failure;  // libpq could not gather them (a service not defined, say)
};

constexpr const char* kRefusedTlsVersion = "-";

// The options libpq reads as paths of files or folders at each connection.
// A relative one is resolved against the working folder of the moment the
// string is settled, so that no later change of the working folder (a
// daemon's chdir) changes the file a connection reads. A service file is
// read only here, and a socket folder (a host) is always absolute.
// "system" as the root certificate names the system's store (libpq 16 on);
// "engine:key" as the key names an OpenSSL engine's key. Connections never
// use TLS, but they take these as settled all the same.
bool names_a_path(std::string_view key, std::string_view value) {
    if (value.empty() || value.front() == '/') return false;
    if (key == "passfile" || key == "sslcert" || key == "sslcrl" || key == "sslcrldir") return true;
    if (key == "sslrootcert") return value != "system";
    if (key == "sslkey") return value.find(':') == std::string_view::npos;
    return false;
}

std::string resolved_path(std::string value) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return value;  // no working folder: libpq fares no better
    std::string out = buf;
    if (out.back() != '/') out += '/';
    return out + value;
}

Settled settle(const std::string& dsn) {
    const std::string engine_options = session_startup_options();
    const char* keys[] = {"options", "client_encoding", "dbname", "ssl_max_protocol_version", nullptr};
    const char* vals[] = {engine_options.c_str(), "UTF8", dsn.c_str(), kRefusedTlsVersion, nullptr};
    Settled out;
    PGconn* conn = PQconnectStartParams(keys, vals, 1);
    if (!conn) {
        out.failure = "out of memory";
        return out;
    }
    // Any other failure is the string's own (an undefined service, a mode
    // libpq does not know): every connection reports it.
    if (PQstatus(conn) != CONNECTION_BAD) out.failure = "connection options could not be settled";
    else if (std::string error = pg_connection_error_text(conn); error.find("ssl_max_protocol_version") == std::string::npos)
        out.failure = std::move(error);
    std::string host, hostaddr;
    if (PQconninfoOption* opts = PQconninfo(conn)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (!o->val) continue;
            const std::string_view k = o->keyword;
            // An empty mode is one libpq refuses (checked with the others).
            if (!*o->val && k != "sslmode" && k != "gssencmode" && k != "channel_binding") continue;
            // The service's options are gathered already; the TLS version is
            // the refused one above.
            if (k == "service" || k == "ssl_max_protocol_version") continue;
            std::string v = o->val;
            if (k == "options" && v != engine_options) {
                // The string's own options, then the engine's settings, which
                // the server applies last.
                v += ' ';
                v += engine_options;
            }
            if (names_a_path(k, v)) v = resolved_path(std::move(v));
            if (k == "host") host = v;
            if (k == "hostaddr") hostaddr = v;
            out.options.emplace_back(std::string(k), std::move(v));
        }
        PQconninfoFree(opts);
    }
    // No host and no address: the socket folder libpq defaults to, named so
    // that no PGHOST set later takes its place.
    if (host.empty() && hostaddr.empty()) {
        const char* dir = PQhost(conn);
        if (dir && *dir) out.options.emplace_back("host", dir);
    }
    PQfinish(conn);
    return out;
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

}  // namespace

PgConnParams parse_pg_dsn(std::string_view dsn) {
    const std::string s(dsn);
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
    if (!opts) {
        // libpq's text quotes the string, or the piece it stopped at.
        std::string text = unreadable_dsn_text(err ? err : "out of memory");
        if (err) PQfreemem(err);
        throw PgError(text);
    }
    PgConnParams p;
    std::string password, sslpassword, port;
    std::optional<std::string> sslmode, gssencmode, channel_binding;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string_view k = o->keyword;
        if (k == "password") password = o->val;
        else if (k == "sslpassword") sslpassword = o->val;
        else if (k == "port") port = o->val;
        else if (k == "sslmode") sslmode = o->val;
        else if (k == "gssencmode") gssencmode = o->val;
        else if (k == "channel_binding") channel_binding = o->val;
    }
    PQconninfoFree(opts);
    p.secrets = password_texts(dsn, password, sslpassword);
    {
        Settled settled = settle(s);
        p.target = std::move(settled.options);
        p.unsettled = std::move(settled.failure);
        for (const auto& [k, v] : p.target) {
            if (k == "sslmode") sslmode = v;
            else if (k == "gssencmode") gssencmode = v;
            else if (k == "channel_binding") channel_binding = v;
        }
    }
    // The string's first port is checked here, with the engine's words.
    if (auto c = port.find(','); c != std::string::npos) port.resize(c);
    try {
        if (!port.empty()) {
            unsigned v = 0;
            auto r = std::from_chars(port.data(), port.data() + port.size(), v);
            if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 || v > 65535) {
                throw PgError("invalid port number: \"" + port + "\"");
            }
        }
        check_mode("channel_binding", channel_binding, {"disable", "prefer", "require"});
        check_mode("sslmode", sslmode, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});
        check_mode("gssencmode", gssencmode, {"disable", "prefer", "require"});
    } catch (const PgError& e) {
        // A port or mode may be a piece of a password libpq read otherwise.
        throw PgError(redact_secrets_in(e.what(), p.secrets));
    }
    p.sslmode = sslmode.value_or("");
    p.gssencmode = gssencmode.value_or("");
    p.channel_binding = channel_binding.value_or("");
    // Every connection is plain (the opening refused a string that requires
    // encryption).
    p.set("sslmode", "disable");
    p.set("gssencmode", "disable");
    return p;
}

namespace {

// The settled options as libpq's keyword and value arrays (null-ended),
// pointing into `params`, with `replaced` given values of their own.
struct SettledArrays {
    std::vector<const char*> keys;
    std::vector<const char*> vals;

    SettledArrays(const PgConnParams& params,
                  const std::vector<std::pair<std::string_view, const std::string*>>& replaced = {}) {
        keys.reserve(params.target.size() + 1);
        vals.reserve(params.target.size() + 1);
        for (const auto& [k, v] : params.target) {
            keys.push_back(k.c_str());
            const std::string* value = &v;
            for (const auto& [rk, rv] : replaced)
                if (rk == k) value = rv;
            vals.push_back(value->c_str());
        }
        keys.push_back(nullptr);
        vals.push_back(nullptr);
    }
};

}  // namespace

PGconn* pg_connect_settled(const PgConnParams& params) {
    if (!params.unsettled.empty()) throw PgError(redact_secrets_in(params.unsettled, params.secrets));
    const SettledArrays arrays(params);
    PGconn* conn = nullptr;
    {
        PgEnvironmentHidden hidden;
        conn = PQconnectdbParams(arrays.keys.data(), arrays.vals.data(), 0);
    }
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        PgError e(redact_secrets_in(pg_connection_error_text(conn), params.secrets));
        if (conn) PQfinish(conn);
        throw e;
    }
    PQsetNoticeReceiver(conn, note_notice, nullptr);
    return conn;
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
// Returns false in `in_range` when free-form JSON may not hold it (see
// json::number_storable: beyond numeric's range, or printed back far longer).
std::size_t scan_json_number(std::string_view s, std::size_t i, bool& in_range) {
    const std::size_t start = i;
    const auto digits = [&] {
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    };
    if (i < s.size() && s[i] == '-') ++i;
    digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits();
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        digits();
    }
    in_range = json::number_storable(s.substr(start, i - start));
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
            if (!in_range) return {"22003", "holds a JSON number beyond PostgreSQL's numeric range or printed back far longer"};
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
            else pg_close(conn_);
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
    for (PGconn* c : idle) pg_close(c);
}

namespace {

constexpr std::string_view kStoreIdentitySql = "SELECT store_id::text FROM rozerivir.store_identity";

// The store's identity for Engine(): the one there, or, where the row is gone
// (deleted, the tables truncated to reset the store), a new one made in the
// same statement. Exactly one row whoever else claims at once: an opener
// whose insert meets a row committed since its snapshot takes that row's id
// (the no-op update locks it and returns it), so two openers agree. Writes
// nothing while the row is there.
constexpr std::string_view kClaimStoreIdentitySql =
    "WITH found AS (SELECT store_id FROM rozerivir.store_identity), "
    "made AS (INSERT INTO rozerivir.store_identity (singleton) SELECT TRUE WHERE NOT EXISTS (SELECT FROM found) "
    "ON CONFLICT (singleton) DO UPDATE SET store_id = rozerivir.store_identity.store_id RETURNING store_id) "
    "SELECT store_id::text FROM found UNION ALL SELECT store_id::text FROM made";

// Who `conn` reached, for the text of a refused connection.
std::string reached_text(PGconn* conn) {
    const char* db = PQdb(conn);
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return "database \"" + std::string(db ? db : "") + "\" at " + (host ? host : "") + ":" + (port ? port : "");
}

// The store identity `conn` reached holds, or nullopt where the database
// has none (no such table or schema, no row). Throws PgError for any other
// failure.
std::optional<std::string> identity_of(PGconn* conn, const PGresult* res) {
    if (!result_ok(res)) {
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const std::string_view code = state ? state : "";
        if (code == "42P01" || code == "3F000") return std::nullopt;  // undefined table, schema
        throw result_error(conn, res);
    }
    if (PQntuples(res) != 1 || PQgetisnull(res, 0, 0)) return std::nullopt;
    return std::string(PQgetvalue(res, 0, 0));
}

// The migration that makes the identity table.
constexpr std::string_view kStoreIdentityMigration = "store_identity";

// The store's identity claimed on `conn` (kClaimStoreIdentitySql), or nullopt
// where `scripts` make no identity table (some tests' sets). A table they
// made that is gone since (dropped by hand, its migration still recorded) is
// refused: the store would be left unchecked.
std::optional<std::string> claim_store_identity(PGconn* conn, const std::vector<Migration>& scripts) {
    // The plain read first: the claim's insert asks rights to write the
    // table of every role (even where it writes nothing) and waits for a
    // row another session is writing, which a store that has its identity
    // needs neither of.
    std::optional<std::string> identity =
        identity_of(conn, PgResult(PQexec(conn, std::string(kStoreIdentitySql).c_str())).get());
    if (identity) return identity;
    PgResult res(PQexec(conn, std::string(kClaimStoreIdentitySql).c_str()));
    if (!result_ok(res.get())) {
        const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
        if (state && std::string_view(state) == "42501")
            throw PgError("the store has no identity (its row was deleted, or its tables emptied, since it was "
                          "migrated) and this role may not give it one: open it once with a role that may insert "
                          "into and update rozerivir.store_identity",
                          state);
    }
    identity = identity_of(conn, res.get());
    const auto makes_it = [](const Migration& m) { return m.name == kStoreIdentityMigration; };
    if (!identity && std::any_of(scripts.begin(), scripts.end(), makes_it)) {
        throw PgError("the table rozerivir.store_identity that the store's migrations made is gone (its migration "
                      "is recorded as applied): make it again as that migration did, or restore the store's "
                      "database");
    }
    return identity;
}

}  // namespace

PGconn* PgPool::connect() const {
    PGconn* conn = pg_connect_settled(params_);
    try {
        if (store_identity_.empty()) {
            pin_session_settings(conn, false);
            return conn;
        }
        // The settings and the identity in one round trip: a script whose
        // last result is the identity's (a failed SET skips the rest, and its
        // error is the result).
        std::string script = pin_session_script(conn, false);
        script += kStoreIdentitySql;
        PgResult res(PQexec(conn, script.c_str()));
        const std::optional<std::string> found = identity_of(conn, res.get());
        if (found == store_identity_) return conn;
        const std::string why = found ? "it holds another store (identity " + *found + ", not " + store_identity_ +
                                            "; a database made again or a store reset since, or another server's)"
                                      : "it holds no store identity (a database dropped and made again under "
                                        "the same name, one that was never migrated, or a store reset since)";
        const std::string reached = reached_text(conn);
        pg_close(conn);
        throw PgError::refused_store("refused: the " + reached + " is not the store Engine() migrated: " + why);
    } catch (const PgError& e) {
        if (e.not_the_store()) throw;
        pg_close(conn);
        throw PgError(redact_secrets_in(e.what(), params_.secrets), e.sqlstate(), e.primary());
    }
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
        // change) is parsed and dropped; the end of the stream fails the read,
        // and a FATAL notice ends the session even before it.
        tls_session_ended = false;
        if (!PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD) return true;
        static_cast<void>(PQisBusy(conn));
        if (tls_session_ended) return true;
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
        pg_close(idle);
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
    if (!healthy) pg_close(conn);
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
        throw pool_failure(StoreError::backend(std::string("pool get: ") + e.what()), e);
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

namespace {

// How often a wait for the migration lock asks whether to end.
constexpr int kLockWaitSliceMs = 50;

// Reads what the server sent on `conn` without blocking; true once its
// reply to the statement sent is complete. Throws PgError when the
// connection broke.
bool reply_complete(PGconn* conn) {
    if (!PQconsumeInput(conn)) throw PgError(pg_connection_error_text(conn));
    return !PQisBusy(conn);
}

// Waits until `conn` has its reply or `slice_ms` has passed (a signal
// delivered to this thread ends the wait early).
void wait_for_reply(PGconn* conn, int slice_ms) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd >= 0) static_cast<void>(::poll(&p, 1, slice_ms));
}

// Lets go of the migration connection `conn`, made by the process `owner`.
// There it is closed (pg_close). In another process (a child that a signal
// handler forked while Engine() waited, back in its copy of the wait) the
// session is the parent's and so is the socket, shared since the fork: the
// goodbye PQfinish sends would end the parent's session. The child's copy
// of the socket is first made /dev/null's, so PQfinish sends nothing to the
// server and closes that copy only (a shutdown() would reach the socket
// itself). Without a descriptor for /dev/null the connection is left as it
// is, never freed.
void let_go(PGconn* conn, ProcessGeneration owner) noexcept {
    if (!conn) return;
    if (owner == this_process()) {
        pg_close(conn);
        return;
    }
    if (const int sock = PQsocket(conn); sock >= 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return;
        int moved;
        do moved = ::dup3(null, sock, O_CLOEXEC);
        while (moved < 0 && (errno == EINTR || errno == EBUSY));
        ::close(null);
        if (moved < 0) return;
    }
    PQfinish(conn);
}

// The connect timeout libpq takes from the option's `value`, in seconds (0:
// none): an integer, blanks around it allowed, below 2 taken as 2 (a
// rounding may not leave hardly any time), 0 or less none. Nullopt for a
// value libpq refuses.
std::optional<int> connect_timeout_seconds(const std::string& value) {
    std::size_t at = 0;
    while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) ++at;
    if (at < value.size() && value[at] == '+') ++at;
    int n = 0;
    const char* begin = value.data() + at;
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || ptr == begin) return std::nullopt;
    for (const char* c = ptr; c != end; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c))) return std::nullopt;
    if (n <= 0) return 0;
    return std::max(n, 2);
}

// The settled list of hosts, as libpq reads it: the hosts (or, without
// them, the host addresses), each with the address and port of its place
// (one port for all, or one each).
class HostList {
public:
    explicit HostList(const PgConnParams& params) {
        for (const auto& [k, v] : params.target) {
            if (k == "host") host_ = split(v);
            else if (k == "hostaddr") hostaddr_ = split(v);
            else if (k == "port") port_ = split(v);
        }
        size_ = std::max<std::size_t>({1, host_.size(), hostaddr_.size()});
    }

    std::size_t size() const { return size_; }

    // Where in the list from `from` on the host libpq is connecting to
    // stands (its name, or address, and port as PQhost and PQport give
    // them); `from` when none matches.
    std::size_t place_of(PGconn* conn, std::size_t from) const {
        const char* host = PQhost(conn);
        const char* port = PQport(conn);
        for (std::size_t i = from; i < size_; ++i) {
            const std::string& name = !item(host_, i).empty() ? item(host_, i) : item(hostaddr_, i);
            const std::string& its_port = port_.size() == 1 ? port_[0] : item(port_, i);
            if (host && name == host && (its_port.empty() || (port && its_port == port))) return i;
        }
        return from;
    }

    // The options that name the list from its place `first` on.
    struct Rest {
        std::string host, hostaddr, port;
    };
    Rest from(std::size_t first) const {
        return {join(host_, first), join(hostaddr_, first), port_.size() == 1 ? port_[0] : join(port_, first)};
    }

private:
    static std::vector<std::string> split(const std::string& v) {
        std::vector<std::string> out;
        if (v.empty()) return out;
        std::size_t start = 0;
        for (std::size_t comma; (comma = v.find(',', start)) != std::string::npos; start = comma + 1)
            out.push_back(v.substr(start, comma - start));
        out.push_back(v.substr(start));
        return out;
    }
    static const std::string& item(const std::vector<std::string>& list, std::size_t i) {
        static const std::string none;
        return i < list.size() ? list[i] : none;
    }
    static std::string join(const std::vector<std::string>& list, std::size_t first) {
        std::string out;
        for (std::size_t i = first; i < list.size(); ++i) {
            if (i > first) out += ',';
            out += list[i];
        }
        return out;
    }

    std::vector<std::string> host_, hostaddr_, port_;
    std::size_t size_ = 1;
};

// Which attempt a connection being made is at: the socket (a new one for
// each address tried) and the host.
struct Attempt {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string host, port;
    bool operator==(const Attempt&) const = default;
};

Attempt attempt_of(PGconn* conn) {
    Attempt a;
    struct stat st {};
    if (const int sock = PQsocket(conn); sock >= 0 && ::fstat(sock, &st) == 0) {
        a.dev = st.st_dev;
        a.ino = st.st_ino;
    }
    if (const char* h = PQhost(conn)) a.host = h;
    if (const char* p = PQport(conn)) a.port = p;
    return a;
}

// Makes the migration connection as pg_connect_settled does, waiting for
// the server in short slices and asking `interrupted` between them: when it
// says so, the connection being made is let go and StoreOpenError names the
// step. libpq's own loop waits in one piece. The host list is tried in
// turn, as libpq does (it moves on itself when an attempt fails); the
// connect timeout bounds each attempt, as libpq's does: one that runs out
// gives that host up and the rest of the list is tried on a connection of
// its own, the texts of the hosts given up on before the rest's.
PGconn* connect_migration_session(const PgConnParams& params, const PgWaitInterrupted& interrupted) {
    if (!interrupted) return pg_connect_settled(params);
    if (!params.unsettled.empty()) throw PgError(redact_secrets_in(params.unsettled, params.secrets));
    const ProcessGeneration owner = this_process();
    const HostList hosts(params);
    std::string timeout_option;
    for (const auto& [k, v] : params.target)
        if (k == "connect_timeout") timeout_option = v;
    const auto fail = [&](PGconn* conn, std::string text) {
        if (conn) let_go(conn, owner);
        text = without_detail(trim_message(text.c_str()));
        throw PgError(redact_secrets_in(text.empty() ? "connection closed" : text, params.secrets));
    };
    std::string earlier;   // what libpq said of the hosts given up on
    std::size_t first = 0;  // where in the list this connection's hosts start
    for (;;) {
        const HostList::Rest rest = hosts.from(first);
        std::vector<std::pair<std::string_view, const std::string*>> replaced;
        if (first > 0) replaced = {{"host", &rest.host}, {"hostaddr", &rest.hostaddr}, {"port", &rest.port}};
        const SettledArrays arrays(params, replaced);
        PGconn* conn = nullptr;
        {
            PgEnvironmentHidden hidden;
            conn = PQconnectStartParams(arrays.keys.data(), arrays.vals.data(), 0);
        }
        if (!conn) fail(nullptr, earlier + "out of memory");
        if (PQstatus(conn) == CONNECTION_BAD) fail(conn, earlier + PQerrorMessage(conn));
        int timeout = 0;
        if (!timeout_option.empty()) {
            const std::optional<int> seconds = connect_timeout_seconds(timeout_option);
            if (!seconds)
                fail(conn, earlier + PQerrorMessage(conn) + "invalid integer value \"" + timeout_option +
                               "\" for connection option \"connect_timeout\"\n");
            timeout = *seconds;
        }
        using Clock = std::chrono::steady_clock;
        std::optional<Attempt> attempt;
        Clock::time_point deadline;
        std::size_t place = 0;  // the host being tried, from `first`
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
            if (state == PGRES_POLLING_OK) {
                PQsetNoticeReceiver(conn, note_notice, nullptr);
                return conn;
            }
            if (state == PGRES_POLLING_FAILED) fail(conn, earlier + PQerrorMessage(conn));
            if (timeout > 0) {
                // Each attempt (a host, one of its addresses) has the whole
                // timeout.
                Attempt now = attempt_of(conn);
                if (attempt != now) {
                    attempt = std::move(now);
                    deadline = Clock::now() + std::chrono::seconds(timeout);
                    place = hosts.place_of(conn, first + place) - first;
                }
            }
            int slice = kLockWaitSliceMs;
            if (timeout > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                slice = static_cast<int>(std::clamp<long long>(left, 0, slice));
            }
            pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            const int ready = ::poll(&p, p.fd >= 0 ? 1 : 0, slice);
            if (ready < 0 && errno != EINTR) {
                const char* why = ::strerrordesc_np(errno);  // the same words under every locale
                fail(conn, earlier + PQerrorMessage(conn) + "poll() failed: " + (why ? why : "unknown error") + "\n");
            }
            if (interrupted()) {
                let_go(conn, owner);
                throw StoreOpenError("migrations: migration: dedicated connect: the wait was interrupted");
            }
            if (ready <= 0 && p.fd >= 0) {
                if (timeout > 0 && Clock::now() >= deadline) break;
                continue;
            }
            PgEnvironmentHidden hidden;
            state = PQconnectPoll(conn);
        }
        // The attempt ran out of time: the next host, if any.
        earlier += PQerrorMessage(conn);
        earlier += "timeout expired\n";
        if (first + place + 1 >= hosts.size()) fail(conn, earlier);
        let_go(conn, owner);
        first += place + 1;
    }
}

// How often the server checks, while the migration session runs a
// statement (its wait for the lock above all), that the engine's end of the
// connection is still open (PostgreSQL 14 and later).
constexpr const char* kClientCheckInterval = "1s";
constexpr int kClientCheckSince = 140000;

// Waits for the reply to what was sent on `conn`, each of its results, and
// returns the first (throws PgError for the first that failed). Between
// short waits `interrupted` is asked; when it says so, the wait ends with
// StoreOpenError naming `step`, and the caller closes the connection (see
// open_postgres_store): nothing more is sent on it.
PgResult await_reply(PGconn* conn, const PgWaitInterrupted& interrupted, std::string_view step) {
    PgResult first;
    std::optional<PgError> failure;
    for (bool have = false;;) {
        while (!reply_complete(conn)) {
            wait_for_reply(conn, kLockWaitSliceMs);
            if (interrupted && interrupted())
                throw StoreOpenError("migrations: migration: " + std::string(step) + ": the wait was interrupted");
        }
        PGresult* res = PQgetResult(conn);
        if (!res) break;
        PgResult result(res);
        if (!failure && !result_ok(res)) failure = result_error(conn, res);
        if (!have) {
            first = std::move(result);
            have = true;
        }
    }
    if (failure) throw *failure;
    if (!first.get()) throw result_error(conn, nullptr);
    return first;
}

// Sets the migration session's settings: the engine's own, and the check
// for a closed client connection that ends the session (and its lock
// request) once the engine has let it go.
void set_up_migration_session(PGconn* conn, const PgWaitInterrupted& interrupted) {
    std::string script = pin_session_script(conn, true);
    if (PQserverVersion(conn) >= kClientCheckSince) {
        script += "SET client_connection_check_interval TO '";
        script += kClientCheckInterval;
        script += "';";
    }
    if (!PQsendQuery(conn, script.c_str())) throw PgError(pg_connection_error_text(conn));
    static_cast<void>(await_reply(conn, interrupted, "dedicated connect"));
}

// Takes the migration lock on `conn`, waiting while another session holds
// it, until `interrupted` says to stop (see await_reply).
void take_migration_lock(PGconn* conn, const PgWaitInterrupted& interrupted) {
    static constexpr std::string_view kLock = "SELECT pg_advisory_lock($1)";
    const std::string key = std::to_string(kMigrationLockKey);
    const Oid type = 20;  // int8
    const char* value = key.c_str();
    if (!PQsendQueryParams(conn, std::string(kLock).c_str(), 1, &type, &value, nullptr, nullptr, 0))
        throw PgError(pg_connection_error_text(conn));
    static_cast<void>(await_reply(conn, interrupted, "acquire advisory lock"));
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
                                             std::optional<std::size_t> pool_max,
                                             const PgWaitInterrupted& interrupted) {
    // 1. Parse, and settle where every connection goes.
    PgConnParams params;
    try {
        params = parse_pg_dsn(dsn);
    } catch (const PgError& e) {
        // Its text quotes nothing of the string but what hides the password.
        fail_connect(StoreError::backend(std::string("dsn parse: ") + e.what()));
    }
    // 2. The pool (connections open on first demand).
    auto store = std::make_shared<PgStore>();
    store->dsn = std::string(dsn);
    try {
        store->pool = PgPool::create(params, pool_max.value_or(pg_pool_default_max_size()));
    } catch (const std::exception& e) {
        fail_connect(StoreError::backend(std::string("pool create: ") + e.what()));
    }

    // 3. The dedicated migration connection, to the same target as the
    // pool's, in plaintext: a string that requires what these connections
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
    PGconn* conn = nullptr;
    try {
        conn = connect_migration_session(params, interrupted);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration(std::string("dedicated connect: ") + e.what()));
    }
    struct Closer {
        PGconn* c;
        ProcessGeneration owner = this_process();
        ~Closer() { let_go(c, owner); }
    } closer{conn};
    // The settings the migrations rely on, whatever the string's options,
    // PGDATESTYLE or PGTZ said.
    try {
        set_up_migration_session(conn, interrupted);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration("dedicated connect: " + redact_secrets_in(e.what(), params.secrets)));
    }

    // 4. The advisory lock (waits for any other migrating opener).
    try {
        take_migration_lock(conn, interrupted);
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
    // The store's identity, which every later connection checks, made anew
    // where its row was lost.
    if (!failure) {
        try {
            if (std::optional<std::string> identity = claim_store_identity(conn, scripts))
                store->pool->expect_store_identity(std::move(*identity));
        } catch (const PgError& e) {
            failure = StoreError::migration(context_text("store identity", e.sqlstate(), e.what()));
        }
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
