// The pool: a bounded set of connections to the settled target per process,
// handed out in arrival order to one holder each (PgClient), checked for the
// store's identity as they are made, with transactions on a pooled
// connection, and the store handle the engine holds.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/per_process.hpp"
#include "store/pg_connect.hpp"
#include "store/pg_statements.hpp"
#include "store/store_error.hpp"

namespace orvan {
class LocalSigner;
}

namespace orvan::store {

// `failure`, a family's error for a pooled connection that could not be had
// because of `cause`, marked permanent when no retry mends the cause (the
// database reached is not the store: see PgPool).
template <class Family>
Family pool_failure(Family failure, const std::exception& cause) {
    if (const auto* pg = dynamic_cast<const PgError*>(&cause); pg && pg->permanent()) failure.mark_permanent();
    if (const auto* d = dynamic_cast<const DomainError*>(&cause); d && d->permanent()) failure.mark_permanent();
    return failure;
}

// Twice the number of configured processors (at least one processor assumed).
std::size_t pg_pool_default_max_size();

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

// Takes a pooled connection; a failure throws StoreError Backend
// "pool get: {}" (permanent when the database reached is not the store).
PgClient pg_pool_get(const PgStore& store);

// The statement that reads the store's identity (the one row of
// rozerivir.store_identity), and the identity in its result `res` on `conn`:
// nullopt where the database has none (no such table or schema, no row).
// Throws PgError for any other failure.
inline constexpr std::string_view kPgStoreIdentitySql = "SELECT store_id::text FROM rozerivir.store_identity";
std::optional<std::string> pg_store_identity_in(PGconn* conn, const PGresult* res);

}  // namespace orvan::store
