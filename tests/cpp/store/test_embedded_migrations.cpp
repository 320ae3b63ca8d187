// The embedded migration sets, applied in full on both backends.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/time.hpp"
#include "pg_test_support.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

using namespace orvan::store;
using orvan::store::testing::FreshPgDatabase;

namespace {

std::vector<int> versions(const std::vector<Migration>& m) {
    std::vector<int> out;
    for (const auto& x : m) out.push_back(x.version);
    return out;
}

const std::vector<int> kPostgresVersions = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
const std::vector<int> kSqliteVersions = {1, 3, 4, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 36, 37};

}  // namespace

TEST(EmbeddedMigrations, SetsAreComplete) {
    EXPECT_EQ(versions(embedded_migrations(MigrationBackend::Postgres)), kPostgresVersions);
    EXPECT_EQ(versions(embedded_migrations(MigrationBackend::Sqlite)), kSqliteVersions);
    EXPECT_EQ(embedded_migrations(MigrationBackend::Postgres)[0].name, "trace_events");
}

TEST(EmbeddedMigrations, SqliteFullSet) {
    for (bool in_memory : {true, false}) {
        char tmpl[] = "/tmp/orvan-store-full.XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string dsn = in_memory ? "sqlite::memory:" : "sqlite:///" + dir + "/full.db";
        {
            auto store = open_sqlite_store(dsn, in_memory);
            auto g = store->lock();
            auto st = g.prepare("SELECT version FROM orvan_persist_schema_history ORDER BY version");
            std::vector<int> got;
            while (st.step()) got.push_back(st.row().get<std::int32_t>(0));
            EXPECT_EQ(got, kSqliteVersions);
        }
        if (!in_memory) {
            auto store = open_sqlite_store(dsn, false);  // reopen: nothing to apply
            auto g = store->lock();
            EXPECT_EQ(run_sqlite_migrations(g.db(), embedded_migrations(MigrationBackend::Sqlite)).applied.size(), 0u);
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(EmbeddedMigrations, PostgresFullSetTwiceInOneCluster) {
    ORVAN_REQUIRE_PG();
    // The second database finds the reader role present and only grants.
    FreshPgDatabase first, second;
    for (const auto* db : {&first, &second}) {
        auto store = open_postgres_store(db->dsn());
        auto c = pg_pool_get(*store);
        auto r = c.query("SELECT version FROM orvan_persist_schema_history ORDER BY version");
        std::vector<int> got;
        for (auto row : r) got.push_back(std::stoi(std::string(row.raw(0))));
        EXPECT_EQ(got, kPostgresVersions);
        EXPECT_EQ(r.size(), static_cast<int>(kPostgresVersions.size()));
    }
    auto again = open_postgres_store(first.dsn());
    auto c = pg_pool_get(*again);
    EXPECT_EQ(std::string(c.query("SELECT count(*)::text FROM orvan_persist_schema_history")[0].raw(0)),
              std::to_string(kPostgresVersions.size()));
    EXPECT_EQ(std::string(c.query("SELECT count(*)::text FROM pg_roles WHERE rolname = 'rozerivir_reader'")[0].raw(0)),
              "1");
}

// Times written by the SQLite column defaults (CURRENT_TIMESTAMP and
// strftime('%Y-%m-%d %H:%M:%f', 'now'), both UTC without an offset) must read
// back through the row decoders' timestamp reader as the stored instant, not
// as the time of reading.
TEST(EmbeddedMigrations, SqliteDefaultTimesReadBackAsStored) {
    auto store = open_sqlite_store("sqlite::memory:", true);
    auto g = store->lock();
    auto st = g.prepare("SELECT length(CURRENT_TIMESTAMP), length(strftime('%Y-%m-%d %H:%M:%f', 'now'))");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::int64_t>(0), 19);  // YYYY-MM-DD HH:MM:SS
    EXPECT_EQ(st.row().get<std::int64_t>(1), 23);  // YYYY-MM-DD HH:MM:SS.SSS
    const struct {
        const char* stored;
        const char* want;
    } cases[] = {
        {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
        {"2024-01-02 03:04:05.678", "2024-01-02T03:04:05.678Z"},
        {"2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05.678Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvan::parse_sqlite_timestamp(c.stored).value().to_rfc3339(), c.want) << c.stored;
    }
}
