#include "store/pg_connect.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <cstdlib>
#include <optional>

#include "store/pg_statements.hpp"

namespace orvan::store {

namespace {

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

}  // namespace

// The start-up options carry the engine's settings, but libpq sends
// PGDATESTYLE and PGTZ as start-up settings of their own, which the server
// applies after the options: of the settings the server reports, those that
// differ are set again. With `all`, every setting is set (a connection whose
// start-up options came from the connection string).
std::string pg_pin_session_script(PGconn* conn, bool all) {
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

void pg_pin_session_settings(PGconn* conn, bool all) {
    const std::string script = pg_pin_session_script(conn, all);
    if (!script.empty()) pg_exec_script(conn, script);
}

namespace {

// Set when the server's message read on this thread ends the session (see
// pg_session_end_noted), with the message and the connection it came on.
struct SessionEnd {
    bool ended = false;
    const void* conn = nullptr;
    std::string message;
};
thread_local SessionEnd tls_session_end;

// Notices are dropped; one that ends the session is noted (see above).
void note_notice(void* conn, const PGresult* res) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
        const char* message = PQresultErrorMessage(res);
        tls_session_end = {true, conn, message ? message : ""};
    }
}

}  // namespace

void pg_drop_notices(PGconn* conn) {
    // A connection made at the address of one closed earlier inherits
    // nothing noted of it.
    pg_forget_session_end();
    PQsetNoticeReceiver(conn, note_notice, conn);
}
void pg_forget_session_end() noexcept {
    tls_session_end.ended = false;
    tls_session_end.conn = nullptr;
    tls_session_end.message.clear();
}
bool pg_session_end_noted() noexcept { return tls_session_end.ended; }

namespace {

// libpq's `text` of a failure on `conn`, with the server's message ending
// the session, where libpq received one: a connection that broke is first
// made to parse what it received before the end. A message that came while
// a statement was under way is that statement's error, and libpq adds it to
// its own text; one that came while none was (the session idle: an
// idle_session_timeout, pg_terminate_backend, a shutdown) is a notice,
// noted by note_notice, and added here.
std::string with_session_end(PGconn* conn, std::string text) {
    if (PQstatus(conn) == CONNECTION_BAD) static_cast<void>(PQisBusy(conn));
    if (text.empty()) text = PQerrorMessage(conn);
    if (tls_session_end.ended && tls_session_end.conn == conn) {
        const std::string said = pg_message_text(tls_session_end.message);
        if (!said.empty() && pg_message_text(text).find(said) == std::string::npos) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += tls_session_end.message;
        }
    }
    return text;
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

}  // namespace

std::string pg_message_text(std::string_view message) {
    return without_detail(trim_message(std::string(message).c_str()));
}

std::string pg_connection_error_text(PGconn* conn) {
    if (!conn) return "out of memory";
    std::string s = pg_message_text(with_session_end(conn, {}));
    return s.empty() ? "connection closed" : s;
}

std::string pg_connection_error_text(PGconn* conn, std::string_view message) {
    if (!conn) return pg_message_text(message);
    return pg_message_text(with_session_end(conn, std::string(message)));
}

PgError pg_connection_failure(const PgConnParams& params, std::string_view message, std::string sqlstate,
                              std::string primary) {
    std::string text = pg_message_text(message);
    if (text.empty()) text = "connection closed";
    return PgError(redact_secrets_in(text, params.secrets), std::move(sqlstate), std::move(primary));
}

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

// A password file libpq would ignore, saying so on stderr: one that is not
// a plain file, or that others than its owner may read or write. libpq then
// reads no password from it; a connection is made with a password file that
// names no file instead, which libpq passes over in silence, with the same
// outcome. A path below /dev/null names nothing.
constexpr const char* kNoPasswordFile = "/dev/null/.pgpass";

bool password_file_ignored(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// The password file libpq reads for a connection given no password and no
// password file of its own: .pgpass in the home folder (HOME, else the
// user's entry in the system's user database); empty when there is none.
std::string default_password_file() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.pgpass";
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir) + "/.pgpass";
    return {};
}

// The password file the string names as libpq settles it: the string's own
// passfile (given empty too), else its service's (named in the string or by
// PGSERVICE), else PGPASSFILE (set empty too), resolved; empty when none is
// named or the one named is empty, where libpq reads the home folder's.
// libpq itself gathers it, with a user and a password given, so that it
// looks up no user and reads no password file meanwhile.
std::string named_password_file(const std::string& dsn) {
    const char* keys[] = {"user", "dbname", "password", "ssl_max_protocol_version", nullptr};
    const char* vals[] = {"-", dsn.c_str(), "-", kRefusedTlsVersion, nullptr};
    std::string passfile;
    if (PGconn* conn = PQconnectStartParams(keys, vals, 1)) {
        if (PQconninfoOption* opts = PQconninfo(conn)) {
            for (PQconninfoOption* o = opts; o->keyword; ++o)
                if (std::strcmp(o->keyword, "passfile") == 0 && o->val) passfile = o->val;
            PQconninfoFree(opts);
        }
        PQfinish(conn);
    }
    if (names_a_path("passfile", passfile)) passfile = resolved_path(std::move(passfile));
    return passfile;
}

Settled settle(const std::string& dsn) {
    const std::string engine_options = session_startup_options();
    // libpq would read the password file here too, for nothing (no password
    // it reads there is shown), and say on stderr when it ignores it: it is
    // given one that names no file, and the file a connection reads is
    // worked out as libpq does.
    const std::string named_passfile = named_password_file(dsn);
    const char* keys[] = {"options", "client_encoding", "dbname", "ssl_max_protocol_version", "passfile", nullptr};
    const char* vals[] = {engine_options.c_str(), "UTF8", dsn.c_str(), kRefusedTlsVersion, kNoPasswordFile, nullptr};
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
    bool password_given = false;
    if (PQconninfoOption* opts = PQconninfo(conn)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (!o->val) continue;
            const std::string_view k = o->keyword;
            // An empty mode is one libpq refuses (checked with the others).
            if (!*o->val && k != "sslmode" && k != "gssencmode" && k != "channel_binding") continue;
            // The service's options are gathered already; the TLS version is
            // the refused one above.
            if (k == "service" || k == "ssl_max_protocol_version" || k == "passfile") continue;
            if (k == "password") password_given = true;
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
    // The password file: the one named, else (no password given) the home
    // folder's, as libpq settles it.
    std::string passfile = named_passfile;
    if (passfile.empty() && !password_given) passfile = default_password_file();
    if (!passfile.empty()) out.options.emplace_back("passfile", std::move(passfile));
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
        throw pg_connection_failure(p, e.what());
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

PgSettledArrays::PgSettledArrays(const PgConnParams& params,
                                 const std::vector<std::pair<std::string_view, const std::string*>>& replaced) {
    keys.reserve(params.target.size() + 1);
    vals.reserve(params.target.size() + 1);
    // libpq reads the password file only when no password is given; one it
    // would ignore with a word on stderr is checked here, at each
    // connection (a file mended or remade later is read again).
    bool password_given = false;
    for (const auto& [k, v] : params.target)
        if (k == "password" && !v.empty()) password_given = true;
    for (const auto& [k, v] : params.target) {
        keys.push_back(k.c_str());
        const std::string* value = &v;
        for (const auto& [rk, rv] : replaced)
            if (rk == k) value = rv;
        if (k == "passfile" && !password_given && password_file_ignored(*value)) {
            vals.push_back(kNoPasswordFile);
            continue;
        }
        vals.push_back(value->c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
}

// pg_connect_settled: see pg_open.cpp (the connection is made in steps, as
// the migration session's is).

}  // namespace orvan::store
