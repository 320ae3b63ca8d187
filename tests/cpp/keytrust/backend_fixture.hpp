// A migrated store per test on either backend ("sqlite": in memory, "pg": a
// fresh database on the throwaway cluster), plus small SQL helpers for
// arranging rows and reading them back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../store/pg_test_support.hpp"
#include "store/backend.hpp"

namespace orvan::testing {

class BackendTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (pg()) {
            ORVAN_REQUIRE_PG();
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
    }

    bool pg() const { return GetParam() == "pg"; }
    const store::StoreBackend& backend() const { return backend_; }
    const store::PgStore& pg_store() const { return *std::get<std::shared_ptr<store::PgStore>>(backend_); }
    const store::SqliteStore& sqlite_store() const {
        return *std::get<std::shared_ptr<store::SqliteStore>>(backend_);
    }

    // The table name on this backend: `pg_schema` "." name, or `sqlite_name`.
    std::string table(std::string_view pg_schema, std::string_view name, std::string_view sqlite_name = {}) const {
        if (pg()) return std::string(pg_schema) + "." + std::string(name);
        return std::string(sqlite_name.empty() ? name : sqlite_name);
    }
    std::string keys_table() const { return table("rozerivir", "federation_keys"); }

    // A time `seconds` from now as this backend's SQL expression (PostgreSQL
    // timestamptz, SQLite RFC 3339 text with "+00:00").
    std::string time_expr(long long seconds) const {
        const std::string s = (seconds < 0 ? "" : "+") + std::to_string(seconds) + " seconds";
        if (pg()) return "(NOW() + interval '" + s + "')";
        return "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '" + s + "')";
    }

    void exec(const std::string& sql) const {
        if (pg()) {
            store::pg_pool_get(pg_store()).execute(sql);
        } else {
            sqlite_store().lock().exec(sql);
        }
    }

    // First column of the first row as text (NULL and no row give nullopt).
    std::optional<std::string> scalar(const std::string& sql) const {
        if (pg()) {
            auto r = store::pg_pool_get(pg_store()).query(sql);
            if (r.empty() || r[0].is_null(0)) return std::nullopt;
            return std::string(r[0].raw(0));
        }
        auto guard = sqlite_store().lock();
        auto st = guard.prepare(sql);
        if (!st.step()) return std::nullopt;
        return st.row().get<std::optional<std::string>>(0);
    }

    long long count(const std::string& table_name, const std::string& where = "TRUE") const {
        return std::stoll(*scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + table_name + " WHERE " + where));
    }

    // A directory key row; `valid_until_seconds` relative to now, `scrub_key`
    // defaults to the key itself.
    void insert_key(const std::string& key_id, std::optional<long long> valid_until_seconds = std::nullopt,
                    const std::string& scrub_key = {}) const {
        const std::string vu = valid_until_seconds ? time_expr(*valid_until_seconds) : "NULL";
        const std::string scrub = scrub_key.empty() ? key_id : scrub_key;
        const std::string hash = pg() ? "'\\x00'::bytea" : "X'00'";
        const std::string from = pg() ? "NOW()" : "'2024-01-01T00:00:00+00:00'";
        exec("INSERT INTO " + keys_table() +
             " (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, valid_until, "
             "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
             "scrub_timestamp, persist_row_hash) VALUES ('" +
             key_id + "', 'AAAA', 'hybrid', 'agent', 'agent-1', " + from + ", " + vu + ", '{}', " + hash +
             ", 'sig', '" + scrub + "', " + from + ", 'h')");
    }

private:
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace orvan::testing

#define ORVAN_BOTH_BACKENDS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "pg"), ::orvan::testing::backend_name)
