// Settling and connecting: what a connection string names (parse_pg_dsn
// settles every option once, when a store is opened), the making of each
// connection to that target with the engine's session settings, its
// closing, and the text of every failure to connect, from which the
// string's password is hidden in one place (pg_connection_failure). Every
// other PostgreSQL file builds on this one.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/dsn_redaction.hpp"

namespace orvan::store {

// Where the PostgreSQL backend's events come from.
inline constexpr std::string_view kPgEventTarget = "orvan_persist::store::pg";

// A failure reported by libpq or by the server. `sqlstate()` is the
// five-character SQLSTATE code when the server sent an error, else empty.
class PgError : public std::runtime_error {
public:
    explicit PgError(const std::string& text, std::string sqlstate = {}, std::string primary = {})
        : std::runtime_error(text), sqlstate_(std::move(sqlstate)), primary_(std::move(primary)) {}
    const std::string& sqlstate() const { return sqlstate_; }
    bool from_server() const { return !sqlstate_.empty(); }
    // SQLSTATE class 22 (data exception), 23 (integrity constraint
    // violation) or 54 (program limit exceeded, e.g. an index row too
    // large): the server refused the input itself, and no retry of the same
    // statement can succeed.
    bool input_fault() const {
        if (sqlstate_.size() != 5) return false;
        const std::string_view cls = std::string_view(sqlstate_).substr(0, 2);
        return cls == "22" || cls == "23" || cls == "54";
    }
    // The server's primary message alone (no severity, no detail); for errors
    // that did not come from the server, the whole text.
    std::string primary() const { return primary_.empty() ? std::string(what()) : primary_; }
    // The binder refused a parameter before anything was sent (see
    // pg_check_params): the caller's value itself, never the server.
    bool refused_before_sending() const { return refused_before_sending_; }
    static PgError refused_parameter(const std::string& text, std::string sqlstate) {
        PgError e(text, std::move(sqlstate), text);
        e.refused_before_sending_ = true;
        return e;
    }
    // A connection that reached a database which is not the store (see
    // PgPool): no retry mends it while its cause lasts.
    bool not_the_store() const { return not_the_store_; }
    static PgError refused_store(const std::string& text) {
        PgError e(text);
        e.not_the_store_ = true;
        return e;
    }
    // No retry of the same call can succeed: the server refused the input
    // itself, or the database reached is not the store.
    bool permanent() const { return input_fault() || not_the_store_; }

private:
    std::string sqlstate_;
    std::string primary_;
    bool refused_before_sending_ = false;
    bool not_the_store_ = false;
};

// Where every connection of a store goes, settled once when the string is
// parsed. `target` holds every option libpq settled for the string (its own,
// its service's, libpq's environment's, libpq's defaults: hosts and host
// addresses, port, user, database, password, the password file's path,
// connect timeout, keepalives, options, application name, target session
// attributes, ...), as keyword and value, and every connection, the
// migration connection and each pooled one, in the process that opened the
// store and in every child it forks, is made with exactly these (see
// pg_connect_settled): nothing libpq's environment says later reaches them,
// and no user or service lookup is made again. A relative path (the
// password file's, the TLS files') is settled against the working folder of
// that moment, so a later chdir changes no file read. The password file is named,
// not read here: each connection reads it, so a password rotated there
// reaches new connections.
struct PgConnParams {
    std::vector<std::pair<std::string, std::string>> target;
    // libpq's text when it could not settle the options (a service that is
    // not defined, say): every connection fails with it.
    std::string unsettled;
    // The modes libpq settles on for the string. The opening refuses those
    // that require TLS or GSSAPI encryption; connections never use either,
    // and take the channel binding mode as settled here.
    std::string sslmode;
    std::string gssencmode;
    std::string channel_binding;
    // The texts the string's password may be shown as, hidden from the
    // texts of failed connections (see password_texts).
    PasswordTexts secrets;

    // Sets `key` (replacing its settled value).
    void set(std::string_view key, std::string value);
};

// Parses a "postgresql://" / "postgres://" URL and settles its target.
// Throws PgError with the engine's own text for a string libpq cannot read
// (quoting nothing of it), or with libpq's text for a port, or a TLS, GSSAPI
// encryption or channel binding mode, it does not take (the password
// hidden).
PgConnParams parse_pg_dsn(std::string_view dsn);

// Makes one connection to the settled target, plain and in UTF-8, with the
// engine's session settings after the string's own options; libpq reads
// none of its environment variables meanwhile, and the connection's notices
// are dropped from the first message the server sends (pg_drop_notices), so
// none reaches libpq's default, the host's stderr. Throws PgError (the
// password hidden). Defined in pg_open.cpp, beside the migration session's
// connect, whose steps it takes.
PGconn* pg_connect_settled(const PgConnParams& params);

// Closes a connection without waiting on the server: the goodbye message is
// sent only if the socket takes it at once (a server or a path that stopped
// answering holds nothing up).
void pg_close(PGconn* conn) noexcept;

// While one lives, libpq finds none of its environment variables (PGHOST,
// PGDATABASE, PGSERVICE, PGOPTIONS, ...) set on the calling thread.
class PgEnvironmentHidden {
public:
    PgEnvironmentHidden() noexcept;
    ~PgEnvironmentHidden();
    PgEnvironmentHidden(const PgEnvironmentHidden&) = delete;
    PgEnvironmentHidden& operator=(const PgEnvironmentHidden&) = delete;
};

// libpq's or the server's message on one line, cut before its DETAIL, HINT
// and CONTEXT lines (those may quote a row's contents).
std::string pg_message_text(std::string_view message);

// Text of a connection-level failure (libpq's message, trimmed). Where the
// connection broke, what libpq received before the end is parsed first, and
// the server's message ending the session ("FATAL:  terminating connection
// due to ...") is in the text wherever libpq received it, on its own or
// after libpq's words.
std::string pg_connection_error_text(PGconn* conn);
// The same with `message` (a result's, made by libpq) for libpq's message.
std::string pg_connection_error_text(PGconn* conn, std::string_view message);

// The error every caller shows for a failure to connect to `params`' target,
// to settle its options or to set up a session there: `message` (libpq's or
// the server's) as pg_message_text gives it ("connection closed" when it
// says nothing), with every piece of the string's password hidden.
PgError pg_connection_failure(const PgConnParams& params, std::string_view message, std::string sqlstate = {},
                              std::string primary = {});

// The settled options as libpq's keyword and value arrays (null-ended),
// pointing into `params`, with `replaced` given values of their own. A
// password file libpq would ignore and say so on the host's stderr (not a
// plain file, or open to others than its owner), checked at each
// connection, is replaced by one that names no file: libpq reads no
// password from either, and passes the latter over in silence.
struct PgSettledArrays {
    std::vector<const char*> keys;
    std::vector<const char*> vals;

    explicit PgSettledArrays(const PgConnParams& params,
                             const std::vector<std::pair<std::string_view, const std::string*>>& replaced = {});
};

// The script that sets on `conn` the engine's session settings that differ
// from what the server reports (all of them with `all`), in one round trip;
// empty when none differs.
std::string pg_pin_session_script(PGconn* conn, bool all);
// Runs that script (throws PgError).
void pg_pin_session_settings(PGconn* conn, bool all);

// Notices on `conn` are dropped from now on; one that ends the session is
// noted for the calling thread (pg_session_end_noted), and its text kept
// for the failure that follows (pg_connection_error_text). Set on every
// connection as soon as it is made, before any of its messages is read.
void pg_drop_notices(PGconn* conn);
// Whether a message read on this thread since pg_forget_session_end ended
// the session (severity FATAL or PANIC): one sent while the connection was
// idle (the server shutting down, pg_terminate_backend) arrives as a
// notice, and the end of the stream may come some time after it. Every
// connection's making and every pooled connection's checkout forgets what
// was noted on the thread before.
void pg_forget_session_end() noexcept;
bool pg_session_end_noted() noexcept;

}  // namespace orvan::store
