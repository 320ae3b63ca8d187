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

#include "core/events.hpp"
#include "core/per_process.hpp"

namespace orvan::store {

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
    if (!params.unsettled.empty()) throw pg_connection_failure(params, params.unsettled);
    const ProcessGeneration owner = this_process();
    const HostList hosts(params);
    std::string timeout_option;
    for (const auto& [k, v] : params.target)
        if (k == "connect_timeout") timeout_option = v;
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
        const PgSettledArrays arrays(params, replaced);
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
                pg_drop_notices(conn);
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
        if (!failure && !pg_result_ok(res)) failure = pg_result_error(conn, res);
        if (!have) {
            first = std::move(result);
            have = true;
        }
    }
    if (failure) throw *failure;
    if (!first.get()) throw pg_result_error(conn, nullptr);
    return first;
}

// Sets the migration session's settings: the engine's own, and the check
// for a closed client connection that ends the session (and its lock
// request) once the engine has let it go.
void set_up_migration_session(PGconn* conn, const PgWaitInterrupted& interrupted) {
    std::string script = pg_pin_session_script(conn, true);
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
        fail_migrations(StoreError::migration(std::string("dedicated connect: ") +
                                             pg_connection_failure(params, e.what()).what()));
    }

    // 4. The advisory lock (waits for any other migrating opener).
    try {
        take_migration_lock(conn, interrupted);
    } catch (const PgError& e) {
        fail_migrations(StoreError::migration(context_text("acquire advisory lock", e.sqlstate(), e.what())));
    }
    events::info(kPgEventTarget, "orvan-persist: migration phase begin (advisory lock acquired)",
                 {{"lock_id", static_cast<long long>(kMigrationLockKey)}});

    // 6. Migrations; 7. unlock whatever happened.
    std::optional<StoreError> failure;
    try {
        run_postgres_migrations(conn, scripts);
    } catch (const MigrationError& e) {
        failure = StoreError::migration(context_text("migrations", e.sqlstate(), e.what()));
    }
    // The store's identity, which every later connection checks (a set of
    // scripts that makes none, as some tests use, leaves them unchecked).
    if (!failure) {
        try {
            PgResult res(PQexec(conn, std::string(kPgStoreIdentitySql).c_str()));
            if (std::optional<std::string> identity = pg_store_identity_in(conn, res.get()))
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
    events::info(kPgEventTarget, "orvan-persist: migration phase complete");
    return store;
}

}  // namespace orvan::store
