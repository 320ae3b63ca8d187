#include "store/pg_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/events.hpp"
#include "core/host_time.hpp"
#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"

namespace orvan::store {

namespace {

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

// How often a wait of the migration session (its connection's making, a
// statement's reply, a pause) asks whether to end.
constexpr int kLockWaitSliceMs = 50;

// Reads what the server sent on `conn` without blocking; true once its
// reply to the statement sent is complete. Throws PgError when the
// connection broke, once what libpq received before the end is read: a
// reply complete there is read as any other, and the failure's text has
// the server's message ending the session (see pg_connection_error_text).
bool reply_complete(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_BAD && PQconsumeInput(conn)) return !PQisBusy(conn);
    if (!PQisBusy(conn)) return true;
    throw PgError(pg_connection_error_text(conn));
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

// Makes a connection to the settled target (see pg_connect_settled), with
// `interrupted` (the migration session's) waiting for the server in short
// slices and asking it between them: when it says so, the connection being
// made is let go and StoreOpenError names the step. libpq's own loop
// (PQconnectdb) is not used: the connection's notices are dropped from its
// start, before the first message of the server is read (a notice, or the
// FATAL message of a session ended right after the server said it was ready,
// would else reach libpq's default, the host's stderr). The host list is
// tried in turn, as libpq does (it moves on itself when an attempt fails);
// the connect timeout bounds each attempt, as libpq's does: one that runs
// out gives that host up and the rest of the list is tried on a connection
// of its own, the texts of the hosts given up on before the rest's.
// `own_setting` ("name=value", or empty) is a start-up setting of this
// session's own, given after the settled options (so after the string's):
// the server applies it before the session is ready. A server that does not
// know the setting (one older than the setting), or a pooler between that
// passes on no option it does not know, refuses the login naming it, each in
// its own words (quoted or not); the connection is then made again without
// it.
PGconn* connect_migration_session(const PgConnParams& params, const PgWaitInterrupted& interrupted,
                                  std::string_view own_setting = {}) {
    if (!params.unsettled.empty()) throw pg_connection_failure(params, params.unsettled);
    const ProcessGeneration owner = this_process();
    const HostList hosts(params);
    std::string timeout_option, settled_options;
    for (const auto& [k, v] : params.target) {
        if (k == "connect_timeout") timeout_option = v;
        if (k == "options") settled_options = v;
    }
    std::string own_options;  // the settled options, then `own_setting`; empty once refused
    if (!own_setting.empty())
        own_options = settled_options + (settled_options.empty() ? "-c " : " -c ") + std::string(own_setting);
    const std::string own_name(own_setting.substr(0, own_setting.find('=')));
    const auto fail = [&](PGconn* conn, std::string text) {
        if (conn) let_go(conn, owner);
        throw pg_connection_failure(params, text);
    };
    std::string earlier;   // what libpq said of the hosts given up on
    std::size_t first = 0;  // where in the list this connection's hosts start
    for (;;) {
        const HostList::Rest rest = hosts.from(first);
        std::vector<std::pair<std::string_view, const std::string*>> replaced;
        if (first > 0) replaced = {{"host", &rest.host}, {"hostaddr", &rest.hostaddr}, {"port", &rest.port}};
        if (!own_options.empty()) replaced.emplace_back("options", &own_options);
        const PgSettledArrays arrays(params, replaced);
        PGconn* conn = nullptr;
        {
            PgEnvironmentHidden hidden;
            conn = PQconnectStartParams(arrays.keys.data(), arrays.vals.data(), 0);
        }
        if (!conn) fail(nullptr, earlier + "out of memory");
        pg_drop_notices(conn);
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
        bool refused_own = false;  // the server refused `own_setting`
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
            if (state == PGRES_POLLING_OK) return conn;
            if (state == PGRES_POLLING_FAILED) {
                if (!own_options.empty() && std::strstr(PQerrorMessage(conn), own_name.c_str())) {
                    refused_own = true;
                    break;
                }
                fail(conn, earlier + PQerrorMessage(conn));
            }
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
            // Without `interrupted`, a wait in one piece (to the attempt's
            // end), as libpq's.
            pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            int slice = interrupted || p.fd < 0 ? kLockWaitSliceMs : -1;
            if (timeout > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                slice = static_cast<int>(std::clamp<long long>(left, 0, slice < 0 ? left : slice));
            }
            const int ready = ::poll(&p, p.fd >= 0 ? 1 : 0, slice);
            if (ready < 0 && errno != EINTR) {
                const char* why = ::strerrordesc_np(errno);  // the same words under every locale
                fail(conn, earlier + PQerrorMessage(conn) + "poll() failed: " + (why ? why : "unknown error") + "\n");
            }
            // The time the host's handlers run (below) is not the server's:
            // it is not counted against the attempt, so a server that
            // answered meanwhile is used, however many round trips its
            // login takes. Only their run is: the wait for the interpreter
            // lock before it, however long other host threads hold the
            // lock, is the attempt's.
            if (interrupted) {
                const auto host_before = host_time::total();
                if (interrupted()) {
                    let_go(conn, owner);
                    throw StoreOpenError("migrations: migration: dedicated connect: the wait was interrupted");
                }
                if (timeout > 0) deadline += host_time::total() - host_before;
            }
            if (ready <= 0 && p.fd >= 0) {
                if (timeout > 0 && Clock::now() >= deadline) break;
                continue;
            }
            PgEnvironmentHidden hidden;
            state = PQconnectPoll(conn);
        }
        if (refused_own) {
            // The same hosts again, without it.
            let_go(conn, owner);
            own_options.clear();
            continue;
        }
        // The attempt ran out of time: the next host, if any.
        earlier += PQerrorMessage(conn);
        earlier += "timeout expired\n";
        if (first + place + 1 >= hosts.size()) fail(conn, earlier);
        let_go(conn, owner);
        first += place + 1;
    }
}

}  // namespace

PGconn* pg_connect_settled(const PgConnParams& params) { return connect_migration_session(params, {}); }

namespace {

// The migration session is idle between its statements: while it pauses
// between a migration's tries (up to 16 s), while the host's handlers run
// inside a wait, and from the moment the server says it is ready until its
// set-up is sent (the host's handlers run in the wait for the server's
// last login message too). A role's, the server's or the string's
// idle_session_timeout would end it there, and Engine() with it, though it
// is at work; so it has none, given as a start-up setting, which the server
// applies before it is ready and after the string's options and the role's
// and database's settings. Its set-up's first statement turns the timeout
// off again, for a session whose login refused the setting or whose pooler
// dropped it. Its idle moments inside a transaction (a handler that runs
// long while a migration holds its table locks) keep the server's
// idle_in_transaction_session_timeout: that bounds how long the service's
// requests may queue behind them.
constexpr std::string_view kNoIdleSessionEnd = "idle_session_timeout=0";

// How often the server checks, while the migration session runs a
// statement (a migration's wait for a table lock above all), that the
// engine's end of the connection is still open (PostgreSQL 14 and later).
constexpr const char* kClientCheckInterval = "1s";
constexpr int kClientCheckSince = 140000;
// The server version from which idle_session_timeout is known.
constexpr int kIdleSessionEndSince = 140000;

[[noreturn]] void fail_interrupted(std::string_view step) {
    throw StoreOpenError("migrations: migration: " + std::string(step) + ": the wait was interrupted");
}

// Waits for the reply to what was sent on `conn`, each of its results, and
// returns the last (throws PgError for the first that failed; with `raw`,
// returns that failed result instead). Between short waits `interrupted` is
// asked; when it says so, the wait ends with StoreOpenError naming `step`,
// and the caller closes the connection (see open_postgres_store): nothing
// more is sent on it, and the server rolls back what it had not committed.
PgResult await_reply(PGconn* conn, const PgWaitInterrupted& interrupted, std::string_view step, bool raw = false) {
    PgResult last;
    std::optional<PgResult> failed;
    for (;;) {
        while (!reply_complete(conn)) {
            wait_for_reply(conn, kLockWaitSliceMs);
            if (interrupted && interrupted()) fail_interrupted(step);
        }
        PGresult* res = PQgetResult(conn);
        if (!res) break;
        PgResult result(res);
        if (!failed && !pg_result_ok(res)) failed = result;
        last = std::move(result);
    }
    if (failed) {
        if (raw) return *failed;
        throw pg_result_error(conn, failed->get());
    }
    if (!last.get()) throw pg_result_error(conn, nullptr);
    return last;
}

// Engine()'s migration session: every statement it sends waits for its
// reply in short slices, asking `interrupted` between them (see
// await_reply), whatever it waits for on the server (a lock another session
// holds on a table a migration alters, a server or path that stopped
// answering).
class MigrationSession {
public:
    MigrationSession(PGconn* conn, PgWaitInterrupted interrupted) : conn_(conn), interrupted_(std::move(interrupted)) {}

    PGconn* conn() const { return conn_; }

    // Runs a script of statements without parameters; the last result.
    PgResult script(std::string_view sql, std::string_view step, bool raw = false) const {
        read_while_idle();
        if (!PQsendQuery(conn_, std::string(sql).c_str())) throw PgError(pg_connection_error_text(conn_));
        return await_reply(conn_, interrupted_, step, raw);
    }

    // Runs one statement with bound parameters (through the binder).
    PgResult statement(std::string_view sql, const std::vector<PgParam>& params, std::string_view step) const {
        const PgBoundParams bound(params);
        read_while_idle();
        if (!PQsendQueryParams(conn_, std::string(sql).c_str(), bound.count(), bound.types.data(),
                               bound.values.data(), bound.lengths.data(), bound.formats.data(), 0))
            throw PgError(pg_connection_error_text(conn_));
        return await_reply(conn_, interrupted_, step);
    }

    // Asks `interrupted` once.
    void check(std::string_view step) const {
        if (interrupted_ && interrupted_()) fail_interrupted(step);
    }

    // Waits `ms` milliseconds, asking `interrupted` as a reply's wait does.
    void pause(int ms, std::string_view step) const {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            static_cast<void>(::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, kLockWaitSliceMs))));
            check(step);
        }
    }

private:
    // Reads, without waiting, what the server sent since the last reply:
    // where it ended the session meanwhile (an idle timeout inside a
    // transaction while a handler ran, pg_terminate_backend), its message
    // saying why is then libpq's before the next statement is sent (over
    // TCP, the reset a closed server's end answers that statement with
    // discards what was not read), and is in the failure's text.
    void read_while_idle() const {
        if (PQstatus(conn_) == CONNECTION_BAD || !PQconsumeInput(conn_)) throw PgError(pg_connection_error_text(conn_));
    }

    PGconn* conn_;
    PgWaitInterrupted interrupted_;
};

// The session holding the migration lock of the session's database (its
// server process id), or NULL.
const std::string& lock_holder_sql() {
    static constexpr std::int64_t kKeyHigh = static_cast<std::uint64_t>(kMigrationLockKey) >> 32;
    static constexpr std::int64_t kKeyLow = static_cast<std::uint64_t>(kMigrationLockKey) & 0xffffffffu;
    static const std::string sql =
        "(SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = " +
        std::to_string(kKeyHigh) + " AND objid = " + std::to_string(kKeyLow) + " AND objsubid = 1 LIMIT 1)";
    return sql;
}

// What the migration session's set-up found.
struct SessionSetUp {
    long long lock_timeout_ms = 0;     // the session's lock_timeout (0: none)
    long long statement_timeout_ms = 0;  // the session's statement_timeout (0: none)
    bool locked = false;               // the migration lock was free, and is now the session's
    std::optional<int> holder;         // else the session that held it, where read
    bool history_table_found = false;  // the history table was there (false: not known)
};

// Sets the migration session's settings (the engine's own; the check for a
// closed client connection that ends the session, and what it waits for,
// once the engine has let it go) and, in the same round trip, asks for the
// migration lock once and looks for the history table. The session's
// lock_timeout is the string's options' or the server's configuration's.
// It has no idle_session_timeout, from its start (see kNoIdleSessionEnd),
// and from this set-up on where the start-up setting did not reach the
// server.
SessionSetUp set_up_migration_session(const MigrationSession& session) {
    PGconn* conn = session.conn();
    std::string script;
    if (PQserverVersion(conn) >= kIdleSessionEndSince) script += "SET idle_session_timeout TO 0;";
    script += pg_pin_session_script(conn, true);
    if (PQserverVersion(conn) >= kClientCheckSince) {
        script += "SET client_connection_check_interval TO '";
        script += kClientCheckInterval;
        script += "';";
    }
    // The try is made before the history table is looked for; a table seen
    // missing may have been made meanwhile by the session that held the lock,
    // and is looked for again once the lock is held.
    script += "SELECT (extract(epoch FROM current_setting('lock_timeout')::interval) * 1000)::int8, "
              "(extract(epoch FROM current_setting('statement_timeout')::interval) * 1000)::int8, t.locked, "
              "NULL::int4, "
              "to_regclass('" + std::string(kPostgresHistoryTable) + "') IS NOT NULL "
              "FROM (SELECT pg_try_advisory_lock(" + std::to_string(kMigrationLockKey) + ") AS locked OFFSET 0) t";
    const PgResult res = session.script(script, "dedicated connect");
    SessionSetUp out;
    if (res.size() != 1) return out;
    out.lock_timeout_ms = std::strtoll(PQgetvalue(res.get(), 0, 0), nullptr, 10);
    out.statement_timeout_ms = std::strtoll(PQgetvalue(res.get(), 0, 1), nullptr, 10);
    out.locked = std::string_view(PQgetvalue(res.get(), 0, 2)) == "t";
    if (!PQgetisnull(res.get(), 0, 3)) out.holder = std::atoi(PQgetvalue(res.get(), 0, 3));
    out.history_table_found = std::string_view(PQgetvalue(res.get(), 0, 4)) == "t";
    return out;
}

// The store's identity for Engine() where its row is gone (deleted, the
// tables truncated to reset the store): a new one made in the same
// statement. Exactly one row whoever else claims at once: an opener whose
// insert meets a row committed since its snapshot takes that row's id (the
// no-op update locks it and returns it), so two openers agree.
constexpr std::string_view kClaimStoreIdentitySql =
    "WITH found AS (SELECT store_id FROM rozerivir.store_identity), "
    "made AS (INSERT INTO rozerivir.store_identity (singleton) SELECT TRUE WHERE NOT EXISTS (SELECT FROM found) "
    "ON CONFLICT (singleton) DO UPDATE SET store_id = rozerivir.store_identity.store_id RETURNING store_id) "
    "SELECT store_id::text FROM found UNION ALL SELECT store_id::text FROM made";

// The migration that makes the identity table.
constexpr std::string_view kStoreIdentityMigration = "store_identity";

// The store's identity on the session: the one there, else one claimed
// (kClaimStoreIdentitySql); nullopt where `scripts` make no identity table
// (some tests' sets). A table they made that is gone since (dropped by
// hand, its migration still recorded) is refused: the store would be left
// unchecked. Both statements wait in the session's slices: the claim may
// wait for a row another session is writing.
std::optional<std::string> claim_store_identity(const MigrationSession& session,
                                                const std::vector<Migration>& scripts) {
    constexpr std::string_view kStep = "store identity";
    PGconn* conn = session.conn();
    // The plain read first: the claim's insert asks rights to write the
    // table of every role (even where it writes nothing), which a store
    // that has its identity does not need.
    std::optional<std::string> identity =
        pg_store_identity_in(conn, session.script(kPgStoreIdentitySql, kStep, true).get());
    if (identity) return identity;
    const PgResult res = session.script(kClaimStoreIdentitySql, kStep, true);
    if (!pg_result_ok(res.get())) {
        const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
        if (state && std::string_view(state) == "42501")
            throw PgError("the store has no identity (its row was deleted, or its tables emptied, since it was "
                          "migrated) and this role may not give it one: open it once with a role that may insert "
                          "into and update rozerivir.store_identity",
                          state);
    }
    identity = pg_store_identity_in(conn, res.get());
    const auto makes_it = [](const Migration& m) { return m.name == kStoreIdentityMigration; };
    if (!identity && std::any_of(scripts.begin(), scripts.end(), makes_it)) {
        throw PgError("the table rozerivir.store_identity that the store's migrations made is gone (its migration "
                      "is recorded as applied): make it again as that migration did, or restore the store's "
                      "database");
    }
    return identity;
}

// ---- The migration lock's holders on this thread ------------------------
//
// The migration sessions that Engine() calls on this thread hold or ask for
// (by their server process ids), and, in a forked child, those of the
// thread that forked it, as they were at the fork. An Engine() that finds
// the lock held by one of them runs inside that session's Engine(), on the
// same thread: in a signal handler the outer Engine() runs while it waits,
// or in a child forked there that its parent waits for. The outer one
// cannot go on until the inner one returns, so the inner one is refused at
// once. A session of another thread goes on by itself: its lock is waited
// for.

struct LockHolder {
    int pid;              // the session's server process id
    std::uint64_t thread;  // pg_thread_serial() of the thread that runs its Engine()
};

struct LockHolders {
    std::mutex mutex;
    std::vector<LockHolder> held;
};

LockHolders& lock_holders() {
    static NeverDestroyed<LockHolders> holders;  // a fork may take its lock
    return *holders;
}

std::mutex& lock_holders_mutex() { return lock_holders().mutex; }

// Notes the session `pid` of the calling thread while one lives.
class LockHolderNoted {
public:
    explicit LockHolderNoted(int pid) : pid_(pid) {
        static const bool across_forks = [] {
            lock_across_forks<lock_holders_mutex>();
            return true;
        }();
        static_cast<void>(across_forks);
        std::lock_guard lock(lock_holders().mutex);
        lock_holders().held.push_back({pid_, pg_thread_serial()});
    }
    ~LockHolderNoted() {
        std::lock_guard lock(lock_holders().mutex);
        auto& held = lock_holders().held;
        const std::uint64_t me = pg_thread_serial();
        const auto it = std::find_if(held.begin(), held.end(), [&](const LockHolder& h) { return h.pid == pid_ && h.thread == me; });
        if (it != held.end()) held.erase(it);
    }
    LockHolderNoted(const LockHolderNoted&) = delete;
    LockHolderNoted& operator=(const LockHolderNoted&) = delete;

    // Whether the session `pid` runs in an Engine() of the calling thread.
    static bool on_this_thread(int pid) {
        std::lock_guard lock(lock_holders().mutex);
        const auto& held = lock_holders().held;
        const std::uint64_t me = pg_thread_serial();
        return std::any_of(held.begin(), held.end(), [&](const LockHolder& h) { return h.pid == pid && h.thread == me; });
    }

private:
    int pid_;
};

// How long one of the migration session's waits for the migration lock
// runs on the server, and how often it asks for the lock there: from
// kLockTryMinMs, while the lock passes quickly from one holder to the
// next, to kLockTryMaxMs, once one holder has kept it for a while (a tenth
// of that time). Under a statement_timeout a wait's pauses on the server
// add up to at most a share of it (1 / kStatementTimeoutShare), so that the
// timeout never ends one; where that leaves no room for a pause, each
// statement asks once and the pause is made here, between statements.
constexpr int kLockWaitMs = 50;
constexpr int kLockTryMinMs = 2;
constexpr int kLockTryMaxMs = 20;
constexpr int kStatementTimeoutShare = 4;

// Takes the migration lock on the session (set up by
// set_up_migration_session, whose one try found it held).
// The lock is asked for again and again, never waited for in the server's
// queue: between its requests, while the host's signal handlers run,
// nothing of this process is queued there, so an Engine() opened by such a
// handler (or by a child it forks) can take the lock while the outer one
// waits. The requests are made on the server, kLockWaitMs at a time (one
// statement, so the session is at work, never idle, and the lock passes
// on within a few milliseconds of its holder letting go), and the host's
// handlers run between and during those statements. Ends when `interrupted`
// says to stop, or once one session has held the lock for the session's
// own lock_timeout (if any) since this one saw it there: a wait behind many
// brief holders, one after another, is not cut short. A holder's time is
// counted up to the end of the last try that saw it (the try's length as
// the server measured it): time spent here since then (a host's handler
// that ran long, the process not scheduled) counts only once another try
// has found the lock still held.
// Throws StoreOpenBusy when the lock is held by a migration session whose
// Engine() this one runs inside (see LockHolders).
void take_migration_lock(const MigrationSession& session, const SessionSetUp& set_up) {
    constexpr std::string_view kStep = "acquire advisory lock";
    using Clock = std::chrono::steady_clock;
    const std::string key = std::to_string(kMigrationLockKey);
    const long long lock_timeout_ms = set_up.lock_timeout_ms;
    const long long statement_timeout_ms = set_up.statement_timeout_ms;
    std::optional<int> holder = set_up.holder;
    std::optional<int> seen = holder;  // the holder seen since `since`
    auto since = Clock::now();
    auto seen_at = since;  // when the last try that saw `holder` there ended
    // The set-up's try reads no holder (its lookup, planned in every new
    // session, would cost each open): when it found the lock taken, the
    // first statement here asks once, without a pause, and reads it.
    bool look = !holder;
    for (;;) {
        if (holder && LockHolderNoted::on_this_thread(*holder))
            throw StoreOpenBusy(
                "migrations: migration: acquire advisory lock: the migration lock of this database is held by an "
                "Engine() that has not returned, on this thread (or on the thread that forked this process): a "
                "signal handler it runs, or a child forked there, opened this engine inside it; open the engine "
                "once that Engine() has returned");
        if (holder != seen) {
            seen = holder;
            since = seen_at;
        }
        const long long held = std::chrono::duration_cast<std::chrono::milliseconds>(seen_at - since).count();
        if (lock_timeout_ms > 0 && held >= lock_timeout_ms)
            throw PgError("ERROR: the migration lock stayed held by one other session (server process " +
                              (seen ? std::to_string(*seen) : std::string("unknown")) + ") for lock_timeout (" +
                              std::to_string(lock_timeout_ms) + " ms)",
                          "55P03");
        const long long wait = lock_timeout_ms > 0 ? std::min<long long>(kLockWaitMs, lock_timeout_ms - held)
                                                   : kLockWaitMs;
        const long long every = std::clamp<long long>(held / 10, kLockTryMinMs, kLockTryMaxMs);
        long long tries = std::max<long long>(1, wait / (every + 1));  // a try costs about 1 ms more
        if (statement_timeout_ms > 0)
            tries = std::min(tries, statement_timeout_ms / kStatementTimeoutShare / (every + 1));
        const bool looking = std::exchange(look, false);
        if (looking) tries = 0;
        // A try, then up to `tries` more, each after a pause of `every`;
        // the holder when the last failed, and how long the statement ran.
        const std::string sql =
            "WITH RECURSIVE w(n, locked) AS (SELECT 0, pg_try_advisory_lock(" + key +
            ") UNION ALL SELECT w.n + 1, pg_try_advisory_lock(" + key + ") FROM w, LATERAL pg_sleep(" +
            std::to_string(every) + " / 1000.0 + 0 * w.n) z WHERE NOT w.locked AND w.n < " + std::to_string(tries) +
            ") SELECT l.locked, CASE WHEN l.locked THEN NULL ELSE " + lock_holder_sql() +
            " END, (extract(epoch FROM clock_timestamp() - statement_timestamp()) * 1000)::int8 "
            "FROM (SELECT bool_or(locked) AS locked FROM w) l";
        session.check(kStep);
        const auto sent = Clock::now();
        const PgResult res = session.script(sql, kStep);
        if (res.size() == 1 && std::string_view(PQgetvalue(res.get(), 0, 0)) == "t") return;
        holder.reset();
        if (res.size() == 1 && !PQgetisnull(res.get(), 0, 1)) holder = std::atoi(PQgetvalue(res.get(), 0, 1));
        const long long ran = res.size() == 1 ? std::strtoll(PQgetvalue(res.get(), 0, 2), nullptr, 10) : 0;
        seen_at = std::min(Clock::now(), sent + std::chrono::milliseconds(std::max(0LL, ran)));
        if (tries == 0 && !looking) session.pause(static_cast<int>(every), kStep);
    }
}

// How long one of a migration's statements may wait for a table lock
// another session holds (and so hold every later request for that table
// queued behind its own) before the migration is rolled back and tried
// again. Each try waits twice as long as the one before, up to the last
// bound, so that a migration also gets through a steady run of overlapping
// long reads (no single one of which holds the table for long); between
// tries it pauses as long as the try before, at least kMigrationRetryPauseMs,
// so that the tables it waits for are free at least half the time.
constexpr int kMigrationLockTimeoutMs = 1000;
constexpr int kMigrationLockTimeoutMaxMs = 16000;
constexpr int kMigrationRetryPauseMs = 500;

// Whether a migration rolled back for `sqlstate` is tried again: its wait
// for a table lock ran out, or the server chose it as a deadlock's victim
// (a session holding one table it waits for asked for another it holds).
bool lock_conflict(const std::string& sqlstate) { return sqlstate == "55P03" || sqlstate == "40P01"; }

class PgMigrationTarget : public MigrationTarget {
public:
    // `own_lock_timeout`: each migration runs under kMigrationLockTimeoutMs
    // (growing at each try) and is tried again when that runs out;
    // otherwise the session's own lock_timeout (the string's or the
    // server's) stays, and ends the opening when it runs out.
    // `history_table_found`: the set-up saw the history table there.
    PgMigrationTarget(const MigrationSession& session, bool own_lock_timeout, bool history_table_found)
        : session_(session), own_lock_timeout_(own_lock_timeout), history_table_found_(history_table_found) {}

    void ensure_history_table() override {
        if (history_table_found_) return;
        try {
            // Looked for first: a role that may only read the store has no
            // right to create in the schema, even a table that is there.
            const PgResult found =
                session_.statement("SELECT to_regclass($1) IS NOT NULL", {PgParam(std::string(kPostgresHistoryTable))},
                                   kStep);
            if (found.size() == 1 && std::string_view(PQgetvalue(found.get(), 0, 0)) == "t") return;
            session_.script("CREATE TABLE IF NOT EXISTS " + std::string(kPostgresHistoryTable) +
                                "(version INT4 PRIMARY KEY, name VARCHAR(255), "
                                "applied_on VARCHAR(255), checksum VARCHAR(255));",
                            kStep);
        } catch (const PgError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what(), e.sqlstate());
        }
    }

    std::vector<AppliedMigration> applied_migrations() override {
        std::vector<AppliedMigration> out;
        try {
            PgResult r = session_.statement("SELECT version, name, applied_on, checksum FROM " +
                                                std::string(kPostgresHistoryTable) + " ORDER BY version ASC;",
                                            {}, kStep);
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

    // Records the script and runs it in one transaction: a stop (the host's
    // signal) closes the session, and the server rolls the whole of it back.
    void apply(const Migration& m, const std::string& applied_on) override {
        PGconn* conn = session_.conn();
        for (int timeout_ms = kMigrationLockTimeoutMs;; timeout_ms = std::min(2 * timeout_ms, kMigrationLockTimeoutMaxMs)) {
            try {
                session_.script(own_lock_timeout_
                                    ? "BEGIN; SET LOCAL lock_timeout TO '" + std::to_string(timeout_ms) + "ms'"
                                    : std::string("BEGIN"),
                                kStep);
                // The record first: scripts that carry their own BEGIN and
                // end in their own COMMIT run unchanged inside this
                // transaction (the server only warns about the nesting), and
                // their COMMIT then commits the record with them.
                session_.statement("INSERT INTO " + std::string(kPostgresHistoryTable) +
                                       " (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)",
                                   {PgParam(m.version), PgParam(m.name), PgParam(applied_on),
                                    PgParam(std::to_string(m.checksum()))},
                                   kStep);
                session_.script(m.sql, kStep);
                if (PQtransactionStatus(conn) != PQTRANS_IDLE) session_.script("COMMIT", kStep);
                return;
            } catch (const PgError& e) {
                if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
                    try {
                        session_.script("ROLLBACK", kStep);
                    } catch (const PgError&) {
                        // The server rolls back with the connection anyway.
                    }
                }
                if (!own_lock_timeout_ || !lock_conflict(e.sqlstate()))
                    throw MigrationError("error applying migration " + m.display() + ": " + e.what(), e.sqlstate());
                events::info(kPgEventTarget,
                             "orvan-persist: migration rolled back after waiting for a table lock; trying again",
                             {{"migration", m.display()}, {"lock_timeout_ms", timeout_ms}, {"sqlstate", e.sqlstate()}});
                session_.pause(std::max(timeout_ms, kMigrationRetryPauseMs), kStep);
            }
        }
    }

private:
    static constexpr std::string_view kStep = "migrations";
    const MigrationSession& session_;
    bool own_lock_timeout_;
    bool history_table_found_;
};

}  // namespace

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
        conn = connect_migration_session(params, interrupted, kNoIdleSessionEnd);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration(std::string("dedicated connect: ") + e.what()));
    }
    struct Closer {
        PGconn* c;
        ProcessGeneration owner = this_process();
        ~Closer() { let_go(c, owner); }
    } closer{conn};
    const MigrationSession session(conn, interrupted);
    // The settings the migrations rely on, whatever the string's options,
    // PGDATESTYLE or PGTZ said, and the first ask for the lock.
    const LockHolderNoted noted(PQbackendPID(conn));
    SessionSetUp set_up;
    try {
        set_up = set_up_migration_session(session);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration(std::string("dedicated connect: ") +
                                             pg_connection_failure(params, e.what()).what()));
    }

    // 4. The advisory lock (waits for any other migrating opener).
    if (!set_up.locked) {
        try {
            take_migration_lock(session, set_up);
        } catch (const PgError& e) {
            fail_migrations(StoreError::migration(context_text("acquire advisory lock", e.sqlstate(), e.what())));
        }
    }
    events::info(kPgEventTarget, "orvan-persist: migration phase begin (advisory lock acquired)",
                 {{"lock_id", static_cast<long long>(kMigrationLockKey)}});

    // 6. Migrations; 7. unlock whatever happened.
    std::optional<StoreError> failure;
    try {
        PgMigrationTarget target(session, set_up.lock_timeout_ms == 0, set_up.history_table_found);
        run_migrations(target, scripts);
    } catch (const MigrationError& e) {
        failure = StoreError::migration(context_text("migrations", e.sqlstate(), e.what()));
    }
    // The store's identity, which every later connection checks, made anew
    // where its row was lost.
    if (!failure) {
        try {
            if (std::optional<std::string> identity = claim_store_identity(session, scripts))
                store->pool->expect_store_identity(std::move(*identity));
        } catch (const PgError& e) {
            failure = StoreError::migration(context_text("store identity", e.sqlstate(), e.what()));
        }
    }
    try {
        session.statement("SELECT pg_advisory_unlock($1)", {PgParam(kMigrationLockKey)}, "release advisory lock");
    } catch (const PgError&) {
        // The server drops the lock with the connection anyway.
    }
    if (failure) fail_migrations(*failure);
    events::info(kPgEventTarget, "orvan-persist: migration phase complete");
    return store;
}

}  // namespace orvan::store
