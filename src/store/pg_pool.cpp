#include "store/pg_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/events.hpp"

namespace orvan::store {

std::size_t pg_pool_default_max_size() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    if (n < 1) n = 1;
    return static_cast<std::size_t>(n) * 2;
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
    if (!pg_result_ok(r.get())) throw pg_result_error(conn_, r.get());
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
        events::error(kPgEventTarget, "orvan-persist: nested pooled connection checkout", {{"error", text}});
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

// Who `conn` reached, for the text of a refused connection.
std::string reached_text(PGconn* conn) {
    const char* db = PQdb(conn);
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return "database \"" + std::string(db ? db : "") + "\" at " + (host ? host : "") + ":" + (port ? port : "");
}

}  // namespace

std::optional<std::string> pg_store_identity_in(PGconn* conn, const PGresult* res) {
    if (!pg_result_ok(res)) {
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const std::string_view code = state ? state : "";
        if (code == "42P01" || code == "3F000") return std::nullopt;  // undefined table, schema
        throw pg_result_error(conn, res);
    }
    if (PQntuples(res) != 1 || PQgetisnull(res, 0, 0)) return std::nullopt;
    return std::string(PQgetvalue(res, 0, 0));
}

PGconn* PgPool::connect() const {
    PGconn* conn = pg_connect_settled(params_);
    try {
        if (store_identity_.empty()) {
            pg_pin_session_settings(conn, false);
            return conn;
        }
        // The settings and the identity in one round trip: a script whose
        // last result is the identity's (a failed SET skips the rest, and its
        // error is the result).
        std::string script = pg_pin_session_script(conn, false);
        script += kPgStoreIdentitySql;
        PgResult res(PQexec(conn, script.c_str()));
        const std::optional<std::string> found = pg_store_identity_in(conn, res.get());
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
        throw pg_connection_failure(params_, e.what(), e.sqlstate(), e.primary());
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
        pg_forget_session_end();
        if (!PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD) return true;
        static_cast<void>(PQisBusy(conn));
        if (pg_session_end_noted()) return true;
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
}  // namespace orvan::store
