// The PostgreSQL backend: a bounded pool of libpq connections, the pooled
// connection handle with statement and transaction helpers, and the store
// handle the engine holds.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/locale_free.hpp"
#include "core/per_process.hpp"
#include "core/stored_float.hpp"
#include "core/time.hpp"
#include "store/dsn_redaction.hpp"
#include "store/migrations.hpp"
#include "store/open_error.hpp"
#include "store/store_error.hpp"

namespace orvan {
class LocalSigner;
}

namespace orvan::store {

using Bytes = std::vector<std::uint8_t>;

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

// The error of `Family` for a failed statement, carrying `text`
// (statement_failure: the backend kind, never transient when the server
// refused the input itself); a value the binder refused before sending it
// is the caller's invalid argument (refused_input).
template <class Family>
Family pg_failure(const PgError& e, std::string text) {
    if (e.refused_before_sending()) return refused_input<Family>(std::move(text));
    return statement_failure<Family>(e.permanent(), std::move(text));
}

// `failure`, a family's error for a pooled connection that could not be had
// because of `cause`, marked permanent when no retry mends the cause (the
// database reached is not the store: see PgPool).
template <class Family>
Family pool_failure(Family failure, const std::exception& cause) {
    if (const auto* pg = dynamic_cast<const PgError*>(&cause); pg && pg->permanent()) failure.mark_permanent();
    if (const auto* d = dynamic_cast<const DomainError*>(&cause); d && d->permanent()) failure.mark_permanent();
    return failure;
}

// Parses a "postgresql://" / "postgres://" URL and settles its target.
// Throws PgError with the engine's own text for a string libpq cannot read
// (quoting nothing of it), or with libpq's text for a port, or a TLS, GSSAPI
// encryption or channel binding mode, it does not take (the password
// hidden).
PgConnParams parse_pg_dsn(std::string_view dsn);

// Makes one connection to the settled target, plain and in UTF-8, with the
// engine's session settings after the string's own options; libpq reads
// none of its environment variables meanwhile. Throws PgError (the
// password hidden).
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

// Migration lock key: the eight ASCII bytes "orvanpsr", most significant first.
inline constexpr std::int64_t kMigrationLockKey = 0x6f7276616e707372LL;

// Twice the number of configured processors (at least one processor assumed).
std::size_t pg_pool_default_max_size();

// ---------------------------------------------------------------- results

class PgResult;

// A result's column positions by name, built on the first lookup and shared
// by every row of the result. The first column of a repeated name wins.
class PgColumnIndex {
public:
    explicit PgColumnIndex(const PGresult* res) : res_(res) {}
    int find(std::string_view name) const;

private:
    const PGresult* res_;
    mutable std::once_flag built_;
    mutable std::unordered_map<std::string_view, int> by_name_;
};

// One row of a result. Valid while its PgResult lives.
class PgRow {
public:
    PgRow(const PGresult* res, int row, const PgColumnIndex* index = nullptr) : res_(res), row_(row), index_(index) {}
    const PGresult* result() const { return res_; }
    int row_index() const { return row_; }
    int column_count() const { return PQnfields(res_); }
    // Position of the column with exactly this name, or -1.
    int find_column(std::string_view name) const;
    std::string_view column_name(int col) const;
    Oid column_type(int col) const { return PQftype(res_, col); }
    bool is_binary(int col) const { return PQfformat(res_, col) == 1; }
    bool is_null(int col) const { return PQgetisnull(res_, row_, col) != 0; }
    std::string_view raw(int col) const {
        return {PQgetvalue(res_, row_, col), static_cast<std::size_t>(PQgetlength(res_, row_, col))};
    }

private:
    const PGresult* res_;
    int row_;
    const PgColumnIndex* index_;
};

// Owns a PGresult.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* r) : res_(r, &PQclear), index_(std::make_shared<PgColumnIndex>(r)) {}
    PGresult* get() const { return res_.get(); }
    int size() const { return res_ ? PQntuples(res_.get()) : 0; }
    bool empty() const { return size() == 0; }
    PgRow operator[](int i) const { return PgRow(res_.get(), i, index_.get()); }
    PgRow row(int i) const;  // throws PgError when out of range
    // Rows affected by an INSERT/UPDATE/DELETE (0 when not applicable).
    std::int64_t affected_rows() const;

    struct iterator {
        const PGresult* res;
        int i;
        const PgColumnIndex* index;
        PgRow operator*() const { return PgRow(res, i, index); }
        iterator& operator++() { ++i; return *this; }
        bool operator!=(const iterator& o) const { return i != o.i; }
    };
    iterator begin() const { return {res_.get(), 0, index_.get()}; }
    iterator end() const { return {res_.get(), size(), index_.get()}; }

private:
    std::shared_ptr<PGresult> res_;
    std::shared_ptr<const PgColumnIndex> index_;
};

// --------------------------------------------------------------- parameters

// The text an instant is bound with as a timestamptz parameter, truncated to
// the microsecond (never rounded up): RFC 3339 for years 1 to 9999, the
// server's own year forms (five or more digits, or a "BC" year) otherwise.
std::string pg_timestamptz_text(const Instant& t);

// A PostgreSQL array literal of the given texts ("{\"a\",\"b\"}"): every
// element quoted, '"' and '\\' escaped. Bound as $n::text[] or $n::jsonb[].
std::string pg_array_literal(const std::vector<std::string>& items);

// A float4 or float8 value in the server's own text forms: the shortest
// digits that read back as it, "NaN", "Infinity" or "-Infinity"; a negative
// zero is sent as 0 (see without_negative_zero).
template <class F>
std::string pg_float_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return shortest_text(without_negative_zero(v));
}

// One bound statement parameter (never pasted into the SQL text).
struct PgParam {
    std::optional<std::string> value;  // nullopt: SQL NULL
    Oid type = 0;                      // 0: let the server infer it
    bool binary = false;

    PgParam() = default;  // NULL
    PgParam(std::nullopt_t) {}
    PgParam(std::string_view text) : value(std::string(text)) {}
    PgParam(const std::string& text) : value(text) {}
    PgParam(const char* text) : value(std::string(text)) {}
    // Integers go as int4 when they fit its type, else as int8.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    PgParam(I v) : value(std::to_string(v)), type(sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>) ? 23 : 20) {}
    PgParam(bool v) : value(v ? "t" : "f"), type(16) {}
    PgParam(double v);
    PgParam(const Bytes& v) : value(std::string(v.begin(), v.end())), type(17), binary(true) {}
    PgParam(const Instant& t);  // timestamptz
    template <class T>
    PgParam(const std::optional<T>& v) : PgParam(v ? PgParam(*v) : PgParam()) {}

    // A text value sent with an explicit type, e.g. json or jsonb.
    static PgParam typed(std::string_view text, Oid type_oid) {
        PgParam p(text);
        p.type = type_oid;
        return p;
    }
    static PgParam json(std::string_view text) { return typed(text, 114); }
    static PgParam jsonb(std::string_view text) { return typed(text, 3802); }
};

// -------------------------------------------------------------------- pool

class PgPool;

// A number of the calling thread that no other thread of the process ever
// has (unlike std::thread::id, which a new thread may reuse).
std::uint64_t pg_thread_serial() noexcept;

// The pool's state of the calling process (see PerProcess).
template <class T>
using PgPerProcess = PerProcess<T>;

// A connection taken from the pool (RAII). Goes back to the pool when
// destroyed if it is healthy and idle; a connection left inside a
// transaction or broken is closed instead. One that was taken in another
// process (a forked child releasing what its parent held at the fork) is
// left alone.
class PgClient {
public:
    PgClient() = default;
    PgClient(std::shared_ptr<PgPool> pool, PGconn* conn, std::uint64_t holder = pg_thread_serial())
        : pool_(std::move(pool)), conn_(conn), holder_(holder), process_(this_process()) {}
    ~PgClient();
    PgClient(PgClient&& o) noexcept
        : pool_(std::move(o.pool_)), conn_(o.conn_), holder_(o.holder_), process_(o.process_) {
        o.conn_ = nullptr;
    }
    PgClient& operator=(PgClient&& o) noexcept;
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;

    explicit operator bool() const { return conn_ != nullptr; }
    PGconn* raw() const { return conn_; }

    // Runs one statement with bound parameters (extended protocol). With
    // `binary_results` every column comes back in binary format.
    PgResult query(std::string_view sql, const std::vector<PgParam>& params = {},
                   bool binary_results = false) const;
    // Exactly one row or nothing.
    std::optional<PgRow> query_opt(PgResult& holder, std::string_view sql,
                                   const std::vector<PgParam>& params = {}) const;
    // Runs one statement and returns the number of affected rows.
    std::int64_t execute(std::string_view sql, const std::vector<PgParam>& params = {}) const;
    // Runs a script of several statements without parameters (simple protocol).
    void batch_execute(std::string_view sql) const;

private:
    void release() noexcept;

    std::shared_ptr<PgPool> pool_;
    PGconn* conn_ = nullptr;
    std::uint64_t holder_ = 0;  // pg_thread_serial() of the thread that took it
    ProcessGeneration process_ = 0;  // the process that took it (see this_process)
};

// The binder refuses, before anything is sent, what the server would cut
// or reject: a text parameter holding U+0000 (libpq would end the text
// there), and a json/jsonb parameter (or an element of a json[]/jsonb[]
// one) with a "\u0000" escape or a number free-form JSON may not hold (see
// json::number_storable). Every statement sent with
// parameters goes through it: pg_exec_params, and whatever sends them
// otherwise calls pg_check_params first. The PgError carries SQLSTATE 22021, 22P05 or 22003 (class 22, so
// families report it as the caller's fault) and names the host arguments
// that hold such text, when the call shell has noted any (below), else the
// parameter's position.
//
// While one lives, the host arguments of the running call on this thread
// whose text holds U+0000 or a "\u0000" escape are `names`.
class PgSuspectArguments {
public:
    explicit PgSuspectArguments(std::vector<std::string> names);
    ~PgSuspectArguments();
    PgSuspectArguments(const PgSuspectArguments&) = delete;
    PgSuspectArguments& operator=(const PgSuspectArguments&) = delete;

private:
    std::vector<std::string> names_;
    const std::vector<std::string>* saved_;
};

// Throws the binder's PgError when `params` holds a value PostgreSQL cannot
// take as it is (see above).
void pg_check_params(const std::vector<PgParam>& params);

// Runs `sql` on a raw connection; throws PgError on failure.
PgResult pg_exec_params(PGconn* conn, std::string_view sql, const std::vector<PgParam>& params,
                        bool binary_results = false);
void pg_exec_script(PGconn* conn, std::string_view sql);
// Text of a connection-level failure (libpq's message, trimmed).
std::string pg_connection_error_text(PGconn* conn);
// The error of a failed result (of the connection when `res` is null), with
// the same text and SQLSTATE the calls above report.
PgError pg_result_error(PGconn* conn, const PGresult* res);

// An explicit transaction on a pooled connection: BEGIN on construction,
// ROLLBACK on destruction unless committed.
class PgTransaction {
public:
    explicit PgTransaction(const PgClient& client, std::string_view begin_sql = "BEGIN");
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void commit();
    void rollback();

private:
    PGconn* conn_;
    bool done_ = false;
};

// Bounded pool. Connections are opened lazily on demand, idle ones are
// handed out oldest first, and waiters are served in arrival order. There
// are no time-outs.
//
// The pool knows which thread holds each connection. A thread that already
// holds one and asks for another could wait forever once every connection
// is held that way, so with the nesting check on such a request fails at
// once with EngineInvariantFault (an internal fault) and an error event.
// The check is on when the environment variable ORVAN_POOL_NESTING_CHECK is
// set to a non-empty value other than "0" at pool creation (the test suite
// sets it), or when `check_nesting` says so.
//
// Each process has a pool of its own. A forked child shares its parent's
// connections' sockets: a message it sent or read there would mix with the
// parent's, and closing one (PQfinish says goodbye to the server) would end
// the parent's session. So in a child the pool starts empty, with its own
// lock, and opens its own connections; the parent's connections and lock
// are never touched there (a parent thread may have held the lock at the
// fork), and the parent's pool goes on as before.
//
// A pool told the store's identity (the one row of rozerivir.store_identity
// that Engine() read after migrating) checks it on every connection it
// makes, in the same round trip as the session's settings: a connection to
// a database without it (dropped and made again under the same name,
// another server's reached through a host list) or with another one (a
// store migrated separately) is closed, and the request fails with a
// PgError marked not_the_store. Nothing sticks: the next request connects
// again, and works once the store's database is the one reached.
class PgPool : public std::enable_shared_from_this<PgPool> {
public:
    static std::shared_ptr<PgPool> create(PgConnParams params, std::size_t max_size,
                                          std::optional<bool> check_nesting = std::nullopt);

    // Sets the identity every later connection checks (before the pool is
    // shared: Engine() calls it once, after migrating).
    void expect_store_identity(std::string identity) { store_identity_ = std::move(identity); }

    // Waits (without limit) for a free slot and returns a connection.
    // Throws PgError when a new connection cannot be made.
    PgClient get();

    std::size_t max_size() const { return max_size_; }
    std::size_t size() const;       // connections open or being opened
    std::size_t idle_count() const;
    bool checks_nesting() const { return check_nesting_; }
    // Connections the calling thread holds from this pool.
    std::size_t held_by_this_thread() const;

private:
    friend class PgClient;
    PgPool(PgConnParams params, std::size_t max_size, bool check_nesting)
        : params_(std::move(params)), max_size_(max_size), check_nesting_(check_nesting) {}
    PGconn* connect() const;
    void put_back(PGconn* conn, std::uint64_t holder);
    [[noreturn]] void nested_checkout(std::size_t held) const;

    // One process's connections and the lock and queue that hand them out.
    struct Local {
        ~Local();  // closes the idle connections
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<PGconn*> idle;
        std::size_t total = 0;
        std::unordered_map<std::uint64_t, std::size_t> holders;  // thread serial -> connections held
        std::uint64_t next_ticket = 0;
        std::uint64_t serving = 0;
    };
    Local& local() const { return local_.get(); }

    PgConnParams params_;
    std::string store_identity_;  // empty: not checked
    std::size_t max_size_;
    bool check_nesting_ = false;
    mutable PgPerProcess<Local> local_;
};

// ------------------------------------------------------------------- store

// Holder of the optional local signing identity, shared by readers.
class LocalSignerSlot {
public:
    std::shared_ptr<LocalSigner> get() const {
        std::shared_lock lock(mutex_);
        return signer_;
    }
    void set(std::shared_ptr<LocalSigner> signer) {
        std::unique_lock lock(mutex_);
        signer_ = std::move(signer);
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<LocalSigner> signer_;
};

struct PgStore {
    std::string dsn;
    std::shared_ptr<PgPool> pool;
    LocalSignerSlot local_signer;
};

// Whether ORVAN_POOL_NESTING_CHECK asks for the nesting check.
bool pg_nesting_check_from_env();

// Asked, about every 50 ms, while the opening waits on the server (its own
// connection's making, its session set-up, another session's migration
// lock): true ends the wait (the host's signal handler raised).
using PgWaitInterrupted = std::function<bool()>;

// Opens the store: parses the string and settles its target, creates the
// pool (no connection yet), then on one dedicated connection takes the
// migration advisory lock, runs the PostgreSQL migrations and releases the
// lock. Failures throw StoreOpenError with the constructor's texts
// ("connect: backend: ...", "migrations: migration: ..."); a wait that
// `interrupted` ended closes the migration connection at once, migrates
// nothing and throws StoreOpenError as well. No cancel request and no
// unlock is sent then (either could wait without bound on a server or path
// that stopped answering): the session has client_connection_check_interval
// set, so its server ends it, and its place in the lock's queue or a lock
// granted meanwhile, within about a second of the close.
std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn);
// The same with an explicit migration set (and, for tests, pool size), and
// what ends a wait for the migration lock.
std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn, const std::vector<Migration>& scripts,
                                             std::optional<std::size_t> pool_max = std::nullopt,
                                             const PgWaitInterrupted& interrupted = {});

// Takes a pooled connection; a failure throws StoreError Backend
// "pool get: {}" (permanent when the database reached is not the store).
PgClient pg_pool_get(const PgStore& store);

}  // namespace orvan::store
