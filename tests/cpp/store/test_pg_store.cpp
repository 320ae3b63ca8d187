// PostgreSQL backend: opening texts, the migration lock, the runner on
// PostgreSQL and the pool. Runs against the throwaway cluster named by
// ORVAN_TEST_PG_DSN.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../run_in_child.hpp"
#include "core/events.hpp"
#include "pg_test_support.hpp"
#include "store/pg.hpp"
#include "store/pg_decode.hpp"

using namespace orvan::store;
using orvan::store::testing::FreshPgDatabase;

namespace {

Migration mig(int version, std::string name, std::string sql) {
    return Migration{version, std::move(name), std::move(sql)};
}

std::string open_error(const std::string& dsn, const std::vector<Migration>& scripts) {
    try {
        open_postgres_store(dsn, scripts);
    } catch (const StoreOpenError& e) {
        return e.what();
    }
    return "";
}

std::vector<std::pair<int, std::string>> history(const PgStore& store) {
    auto c = pg_pool_get(store);
    auto r = c.query("SELECT version, checksum FROM orvan_persist_schema_history ORDER BY version");
    std::vector<std::pair<int, std::string>> out;
    for (auto row : r) out.emplace_back(std::stoi(std::string(row.raw(0))), std::string(row.raw(1)));
    return out;
}

bool advisory_lock_free(const std::string& dsn) {
    PGconn* c = PQconnectdb(dsn.c_str());
    PGresult* r = PQexec(c, "SELECT pg_try_advisory_lock(8030611246391784306)");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    PQfinish(c);
    return ok;
}

}  // namespace

TEST(PgOpen, LockKeyAndPoolSize) {
    EXPECT_EQ(kMigrationLockKey, 8030611246391784306LL);  // "orvanpsr"
    EXPECT_GE(pg_pool_default_max_size(), 2u);
    EXPECT_EQ(pg_pool_default_max_size() % 2, 0u);
}

TEST(PgOpen, FailureTexts) {
    ORVAN_REQUIRE_PG();
    const auto bad_url = open_error("postgresql://[::1/db", {});
    EXPECT_EQ(bad_url.rfind("connect: backend: dsn parse: ", 0), 0u) << bad_url;

    // The pool does not connect at open time: a dead port fails only in the
    // dedicated connection.
    const auto dead = open_error("postgresql://postgres@127.0.0.1:1/postgres", {});
    EXPECT_EQ(dead.rfind("migrations: migration: dedicated connect: ", 0), 0u) << dead;

    FreshPgDatabase db;
    const auto tls = open_error(db.dsn() + "?sslmode=require", {});
    EXPECT_EQ(tls.rfind("migrations: migration: dedicated connect: ", 0), 0u) << tls;

    const auto syntax = open_error(db.dsn(), {mig(1, "ok", "CREATE TABLE ok1 (id INT);"),
                                              mig(2, "bad", "CREATE TABLE ok2 (id INT);\nCREATE TABLEX broken;")});
    EXPECT_EQ(syntax.rfind("migrations: migration: migrations: [42601] error applying migration V2__bad: ", 0), 0u)
        << syntax;
    EXPECT_TRUE(advisory_lock_free(db.dsn()));
}

TEST(PgMigrations, FreshReopenTamperMissing) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    std::vector<Migration> scripts = {
        mig(1, "first", "CREATE SCHEMA s1;\nCREATE TABLE s1.t (id INT PRIMARY KEY);"),
        // Carries its own transaction statements.
        mig(3, "third", "BEGIN;\nCREATE TABLE s1.u (id INT);\nINSERT INTO s1.u VALUES (1);\nCOMMIT;\n"),
    };
    orvan::events::CaptureSink sink(orvan::events::Level::Info);
    auto store = open_postgres_store(db.dsn(), scripts);
    auto h = history(*store);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], std::make_pair(1, std::to_string(scripts[0].checksum())));
    EXPECT_EQ(h[1], std::make_pair(3, std::to_string(scripts[1].checksum())));
    auto begin = sink.find("orvan-persist: migration phase begin (advisory lock acquired)");
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->field("lock_id"), "8030611246391784306");
    EXPECT_TRUE(sink.find("orvan-persist: migration phase complete"));

    // Reopen: nothing applied (the insert would otherwise add a second row).
    store = open_postgres_store(db.dsn(), scripts);
    {
        auto c = pg_pool_get(*store);
        EXPECT_EQ(std::string(c.query("SELECT count(*)::text FROM s1.u")[0].raw(0)), "1");
    }
    EXPECT_EQ(history(*store).size(), 2u);

    const std::string pre = "migrations: migration: migrations: ";
    auto edited = scripts;
    edited[0].sql += " ";
    EXPECT_EQ(open_error(db.dsn(), edited),
              pre + "applied migration V1__first is different than filesystem one V1__first");
    EXPECT_EQ(open_error(db.dsn(), {scripts[1]}), pre + "migration V1__first is missing from the filesystem");
    {
        auto c = pg_pool_get(*store);
        c.execute("INSERT INTO orvan_persist_schema_history VALUES (2, 'ghost', 'x', '1')");
    }
    EXPECT_EQ(open_error(db.dsn(), scripts), pre + "migration V2__ghost is missing from the filesystem");
    EXPECT_TRUE(advisory_lock_free(db.dsn()));
}

TEST(PgMigrations, ConcurrentOpenersMigrateOnce) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    // Not re-runnable: a second application would fail on the existing table.
    const std::vector<Migration> scripts = {
        mig(1, "slow", "CREATE TABLE once_only (id INT);\nSELECT pg_sleep(0.5);"),
    };
    auto open = [&] { return open_postgres_store(db.dsn(), scripts); };
    auto a = std::async(std::launch::async, open);
    auto b = std::async(std::launch::async, open);
    auto sa = a.get();
    auto sb = b.get();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(history(*sa).size(), 1u);
}

TEST(PgPool, BoundedFifoAndDiscardsUnhealthyConnections) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {}, 2);
    auto& pool = *store->pool;
    EXPECT_EQ(pool.size(), 0u);  // lazy
    auto c1 = pg_pool_get(*store);
    // Taken by another thread: one thread never holds two connections.
    auto c2 = std::async(std::launch::async, [&] { return pg_pool_get(*store); }).get();
    EXPECT_EQ(pool.size(), 2u);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto c3 = pg_pool_get(*store);
        got = true;
        EXPECT_EQ(std::string(c3.query("SELECT current_setting('TimeZone')")[0].raw(0)), "UTC");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got.load());
    {
        auto released = std::move(c1);
    }
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(pool.size(), 2u);

    // A connection returned inside a transaction is closed, not reused.
    c2.batch_execute("BEGIN");
    c2 = PgClient();
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle_count(), 1u);

    // A connection the server dropped is closed, not reused.
    {
        auto doomed = pg_pool_get(*store);
        const std::string pid(doomed.query("SELECT pg_backend_pid()::text")[0].raw(0));
        ASSERT_EQ(orvan::store::testing::admin_exec("SELECT pg_terminate_backend(" + pid + ")", db.dsn()), "");
        EXPECT_THROW(doomed.query("SELECT 1"), PgError);
    }
    EXPECT_EQ(pool.size(), 0u);

    // A transaction helper rolls back unless committed.
    auto c = pg_pool_get(*store);
    c.batch_execute("CREATE TABLE tx_t (id INT)");
    {
        PgTransaction tx(c);
        c.execute("INSERT INTO tx_t VALUES ($1)", {PgParam(std::int32_t{1})});
    }
    {
        PgTransaction tx(c);
        c.execute("INSERT INTO tx_t VALUES ($1)", {PgParam(std::int32_t{2})});
        tx.commit();
    }
    EXPECT_EQ(std::string(c.query("SELECT string_agg(id::text, ',') FROM tx_t")[0].raw(0)), "2");
}

static std::string pid_of(const PgClient& c) {
    return std::string(c.query("SELECT pg_backend_pid()::text")[0].raw(0));
}

// A busy phase takes `n` connections of `pool` at once and gives them back,
// oldest first; returns their server process ids in the order taken.
static std::vector<std::string> take_all_then_return(PgPool& pool, int n) {
    std::vector<PgClient> busy;
    std::vector<std::string> pids;
    for (int i = 0; i < n; ++i) {
        busy.push_back(pool.get());
        pids.push_back(pid_of(busy.back()));
    }
    for (auto& c : busy) c = PgClient();
    return pids;
}

TEST(PgPool, SequentialCallsReuseTheMostRecentlyReturnedConnection) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto params = parse_pg_dsn(db.dsn());
    auto pool = PgPool::create(params, 4, false);
    // A busy phase opens every connection; they come back oldest first.
    const auto pids = take_all_then_return(*pool, 4);
    ASSERT_EQ(pool->idle_count(), 4u);
    // One caller alone afterwards keeps getting the warm one it just returned.
    for (int i = 0; i < 6; ++i) {
        PgClient c = pool->get();
        EXPECT_EQ(pid_of(c), pids.back()) << "call " << i;
    }
    EXPECT_EQ(pool->size(), 4u);
}

TEST(PgPool, IdleConnectionsTheServerClosedAreReplacedBeforeTheyAreHandedOut) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto params = parse_pg_dsn(db.dsn());
    auto pool = PgPool::create(params, 4, false);
    const auto pids = take_all_then_return(*pool, 4);
    ASSERT_EQ(pool->idle_count(), 4u);
    // The server ends the three most recently returned sessions (waiting
    // until their processes are gone).
    for (int i = 1; i < 4; ++i)
        ASSERT_EQ(orvan::store::testing::admin_exec("SELECT pg_terminate_backend(" + pids[i] + ", 10000)", db.dsn()),
                  "");
    // Every connection handed out works: the closed ones were replaced, the
    // open one kept, and the count is unchanged.
    std::vector<PgClient> busy;
    std::vector<std::string> now;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(pool->get());
        now.push_back(pid_of(busy.back()));
    }
    EXPECT_EQ(std::count(now.begin(), now.end(), pids[0]), 1);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(std::count(now.begin(), now.end(), pids[i]), 0) << pids[i];
    EXPECT_EQ(pool->size(), 4u);
    busy.clear();
    EXPECT_EQ(pool->idle_count(), 4u);
}

TEST(PgPool, AForkedChildHasAPoolOfItsOwnAndLeavesTheParentsSessionsAlone) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto pool = PgPool::create(parse_pg_dsn(db.dsn()), 3, false);
    const auto parent_pids = take_all_then_return(*pool, 3);
    ASSERT_EQ(pool->idle_count(), 3u);
    // Every connection is held when the child is forked (here by this
    // thread), and another thread waits in line for one: the child is bound
    // by neither.
    std::vector<PgClient> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->get());
    std::thread waiter([&] { PgClient c = pool->get(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it queue
    const int child = orvan::test::run_in_child([&] {
        if (pool->size() != 0 || pool->idle_count() != 0 || pool->held_by_this_thread() != 0) return 1;
        std::vector<PgClient> own;
        for (int i = 0; i < 3; ++i) {
            own.push_back(pool->get());
            const std::string pid = pid_of(own.back());
            if (std::find(parent_pids.begin(), parent_pids.end(), pid) != parent_pids.end()) return 2;
        }
        own.clear();
        if (pool->idle_count() != 3) return 3;
        // The connections the parent held at the fork go nowhere here.
        held.clear();
        if (pool->idle_count() != 3 || pool->size() != 3) return 4;
        // Letting go of the pool closes the child's own sessions only.
        pool.reset();
        return 0;
    });
    EXPECT_EQ(child, 0);
    // The parent's sessions are all there and answer.
    held.clear();
    waiter.join();
    EXPECT_EQ(pool->idle_count(), 3u);
    auto again = take_all_then_return(*pool, 3);
    std::sort(again.begin(), again.end());
    auto before = parent_pids;
    std::sort(before.begin(), before.end());
    EXPECT_EQ(again, before);
    // No other session of the parent's ended, and the child's are gone
    // (closed by the child, or by its exit).
    auto sorted = parent_pids;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return std::stol(a) < std::stol(b); });
    std::string expected;
    for (const auto& p : sorted) expected += (expected.empty() ? "" : ",") + p;
    std::string others;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        PGconn* c = PQconnectdb(db.dsn().c_str());
        PGresult* r = PQexec(c, "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
        others = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        if (others == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(others, expected);
}

TEST(PgPool, PoolGetFailureText) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    // Point the pool at a database that does not exist.
    auto params = parse_pg_dsn(db.dsn());
    params.set("dbname", "no_such_database_here");
    store->pool = PgPool::create(params, 2);
    try {
        pg_pool_get(*store);
        FAIL() << "expected a failure";
    } catch (const orvan::StoreError& e) {
        EXPECT_EQ(e.display().rfind("backend: pool get: ", 0), 0u) << e.display();
    }
    EXPECT_EQ(store->pool->size(), 0u);
}

TEST(PgPool, SecondCheckoutOnOneThreadIsAFaultWithTheNestingCheck) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto params = parse_pg_dsn(db.dsn());
    store->pool = PgPool::create(params, 2, true);
    {
        PgClient first = store->pool->get();
        EXPECT_EQ(store->pool->held_by_this_thread(), 1u);
        EXPECT_THROW(store->pool->get(), orvan::EngineInvariantFault);
        // Another thread may still take the pool's other connection.
        auto other = std::async(std::launch::async, [&] { return store->pool->get().raw() != nullptr; });
        EXPECT_TRUE(other.get());
        // A connection moved to a new owner is still counted for its holder.
        PgClient moved = std::move(first);
        EXPECT_THROW(store->pool->get(), orvan::EngineInvariantFault);
    }
    EXPECT_EQ(store->pool->held_by_this_thread(), 0u);
    { PgClient again = store->pool->get(); }

    // Without the check a second checkout is served (the pool has room).
    store->pool = PgPool::create(params, 2, false);
    PgClient a = store->pool->get();
    PgClient b = store->pool->get();
    EXPECT_EQ(store->pool->held_by_this_thread(), 2u);
}

TEST(PgErrors, ServerErrorsCarryThePrimaryMessageOnly) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    c.batch_execute("CREATE TABLE leak_t (secret text CHECK (secret = 'ok'))");
    try {
        c.execute("INSERT INTO leak_t VALUES ($1)", {PgParam("hunter2-ciphertext")});
        FAIL() << "expected a check violation";
    } catch (const PgError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: new row for relation \"leak_t\" violates check constraint \"leak_t_secret_check\"");
        EXPECT_EQ(e.sqlstate(), "23514");
        EXPECT_TRUE(e.input_fault());
        // What the host would see: a style-A family's backend token and
        // warning event, a style-B family's Permanent with the same text.
        const auto a = orvan::plan_style_a(pg_failure<orvan::FederationError>(e, std::string("insert: ") + e.what()));
        EXPECT_EQ(a.exc, orvan::ExcClass::RuntimeError);
        EXPECT_EQ(a.argument, "federation_backend");
        ASSERT_EQ(a.events.size(), 1u);
        EXPECT_EQ(a.events[0].error.find("hunter2"), std::string::npos) << a.events[0].error;
        const auto b = orvan::plan_style_b(pg_failure<orvan::SecretsError>(e, std::string("insert: ") + e.what()));
        EXPECT_EQ(b.exc, orvan::ExcClass::Permanent);
        EXPECT_EQ(b.argument, std::string("backend: insert: ") + e.what());
    }
    for (const char* state : {"08006", "40P01", "55P03"}) {
        const auto b = orvan::plan_style_b(pg_failure<orvan::SecretsError>(PgError("x", state), "x"));
        EXPECT_EQ(b.exc, orvan::ExcClass::Transient) << state;
    }
    // The binder refuses text the server would cut, before sending it.
    try {
        c.execute("INSERT INTO leak_t VALUES ($1)", {PgParam(std::string("o\0k", 3))});
        FAIL() << "expected a refusal";
    } catch (const PgError& e) {
        EXPECT_EQ(std::string(e.what()), "parameter $1 holds U+0000, which PostgreSQL text cannot hold");
        EXPECT_EQ(e.sqlstate(), "22021");
        EXPECT_TRUE(e.input_fault());
        // Refused before sending: the family's invalid argument, in every
        // family (the store core's is a ValueError).
        EXPECT_TRUE(e.refused_before_sending());
        const auto a = orvan::plan_style_b(pg_failure<orvan::SecretsError>(e, "insert: x"));
        EXPECT_EQ(a.exc, orvan::ExcClass::Permanent);
        EXPECT_EQ(a.argument, "invalid argument: insert: x");
        const auto s = pg_failure<orvan::StoreError>(e, "insert: x");
        EXPECT_EQ(s.display(), "invalid argument: insert: x");
        EXPECT_EQ(s.exception_class(), orvan::ExcClass::ValueError);
    }
    // The same SQLSTATE from the server stays a backend failure.
    EXPECT_FALSE(PgError("x", "22021").refused_before_sending());
    EXPECT_EQ(orvan::plan_style_b(pg_failure<orvan::SecretsError>(PgError("x", "22021"), "insert: x")).argument,
              "backend: insert: x");
    EXPECT_EQ(std::string(c.query("SELECT count(*)::text FROM leak_t")[0].raw(0)), "0");
    for (const char* state : {"08006", "40001", "40P01", "53300", "55P03", "57014", "5", "540", ""}) {
        EXPECT_FALSE(PgError("x", state).input_fault()) << state;
    }
    for (const char* state : {"22001", "23505", "54000", "54001", "54011", "54023"}) {
        EXPECT_TRUE(PgError("x", state).input_fault()) << state;
    }
}

TEST(PgParams, InstantsAreBoundTruncatedToTheMicrosecond) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    using orvan::Instant;
    // The server would round these up: into the next second, and into year 10000.
    const struct {
        Instant t;
        const char* server_text;
    } cases[] = {
        {*Instant::from_civil(2026, 1, 1, 0, 0, 0, 999'999'900), "2026-01-01 00:00:00.999999+00"},
        {*Instant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'500), "9999-12-31 23:59:59.999999+00"},
        {*Instant::from_civil(0, 1, 1, 0, 0, 0, 999), "0001-01-01 00:00:00+00 BC"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.t.to_rfc3339());
        auto r = c.query("SELECT $1::timestamptz::text AS txt", {PgParam(k.t)});
        EXPECT_EQ(std::string(r[0].raw(0)), k.server_text);
    }
}

TEST(PgParams, InstantsOfEveryYearTheServerHoldsRoundTrip) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    using orvan::Instant;
    const struct {
        std::int64_t year;
        const char* server_text;  // as the server prints it back (UTC, ISO)
    } cases[] = {
        {9999, "9999-12-31 23:59:59.5+00"},
        {1, "0001-12-31 23:59:59.5+00"},
        {10000, "10000-12-31 23:59:59.5+00"},
        {262143, "262143-12-31 23:59:59.5+00"},  // the last year an instant holds
        {0, "0001-12-31 23:59:59.5+00 BC"},
        {-4712, "4713-12-31 23:59:59.5+00 BC"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.year);
        const Instant t = *Instant::from_civil(k.year, 12, 31, 23, 59, 59, 500'000'000);
        for (bool binary : {false, true}) {
            auto r = c.query("SELECT $1::timestamptz AS ts, $1::timestamptz::text AS txt", {PgParam(t)}, binary);
            EXPECT_EQ(decode_pg_column<Instant>(r[0], "ts"), t);
            if (!binary) {
                EXPECT_EQ(std::string(r[0].raw(1)), k.server_text);
            }
        }
    }
    // Beyond the server's range the statement fails with the server's own
    // clear error, never with a misread value.
    {
        const auto early = Instant::from_civil(-5000, 6, 1, 0, 0, 0);
        ASSERT_TRUE(early);
        try {
            c.query("SELECT $1::timestamptz", {PgParam(*early)});
            FAIL() << "expected a failure";
        } catch (const PgError& e) {
            EXPECT_NE(std::string(e.what()).find("timestamp out of range"), std::string::npos) << e.what();
        }
    }
}

TEST(PgErrors, ServerErrorKeepsStateAndPrimaryMessageButNoDetail) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    c.execute("CREATE TABLE t (id int PRIMARY KEY)", {});
    c.execute("INSERT INTO t VALUES (1)", {});
    try {
        c.execute("INSERT INTO t VALUES (1)", {});
        FAIL() << "duplicate insert succeeded";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "23505");
        EXPECT_EQ(e.primary(), "duplicate key value violates unique constraint \"t_pkey\"");
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: duplicate key value violates unique constraint \"t_pkey\"");
    }
    EXPECT_EQ(PgError("connection lost").primary(), "connection lost");
}
