// Opening a store: the migration session Engine() makes (its connection
// made in slices, host after host), the migration lock, the migrations and
// the store identity read on it, and every wait of those that the host's
// signal handlers may end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "store/migrations.hpp"
#include "store/open_error.hpp"
#include "store/pg_pool.hpp"

namespace orvan::store {

// Migration lock key: the eight ASCII bytes "orvanpsr", most significant first.
inline constexpr std::int64_t kMigrationLockKey = 0x6f7276616e707372LL;

// Asked, about every 50 ms, while the opening waits on the server (its own
// connection's making, its session set-up, the migration lock another
// session holds, each statement of the migrations, the store identity's
// read and the unlock): true ends the wait (the host's signal handler
// raised).
using PgWaitInterrupted = std::function<bool()>;

// Opens the store: parses the string and settles its target, creates the
// pool (no connection yet), then on one dedicated connection takes the
// migration advisory lock, runs the PostgreSQL migrations and releases the
// lock. Failures throw StoreOpenError with the constructor's texts
// ("connect: backend: ...", "migrations: migration: ..."); a wait that
// `interrupted` ended closes the migration connection at once and throws
// StoreOpenError as well. No cancel request, rollback or unlock is sent
// then (any could wait without bound on a server or path that stopped
// answering): the session has client_connection_check_interval set, so its
// server ends it, rolls back the migration it was running (each runs in one
// transaction, whole or not at all) and drops the lock, within about a
// second of the close.
//
// The lock is asked for with the session's set-up and, while another
// session holds it, again every few milliseconds on the server, never
// waited for in the server's queue (the host's signal handlers run with
// nothing of this process queued there); a lock_timeout of the session's
// bounds how long one other session may keep it. The opening is refused at
// once with StoreOpenBusy when the migration session of an Engine() that
// runs on this thread, this one inside it (a signal handler, or a child
// forked there), holds it: that Engine() waits for this one to return. The
// session has no idle_session_timeout, from its login on (see
// kNoIdleSessionEnd). Each migration waits at most a second for a table
// lock another session holds; it is then rolled back and tried again after
// a pause, so later requests for that table are not held up behind it for
// longer (a lock_timeout of the string's own that is shorter stays, and
// ends the opening).
std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn);
// The same with an explicit migration set (and, for tests, pool size), and
// what ends a wait for the migration lock.
std::shared_ptr<PgStore> open_postgres_store(std::string_view dsn, const std::vector<Migration>& scripts,
                                             std::optional<std::size_t> pool_max = std::nullopt,
                                             const PgWaitInterrupted& interrupted = {});

}  // namespace orvan::store
