// A migrated store per test on either backend (SQLite in memory, or a fresh
// PostgreSQL database on the throwaway cluster), two directory keys, and
// helpers to enqueue rows and to bend their stored times.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../store/pg_test_support.hpp"
#include "store/backend.hpp"
#include "store/outbound/outbound.hpp"

namespace orvan::outbound::testing {

// The parameter is "sqlite" or "pg", and each test gets its own store, so no rows carry over
// between tests.
class OutboundTest : public ::testing::TestWithParam<std::string> {
protected:
    // Both keys are inserted before each test because requests name them as sender and
    // destination, and unknown keys are refused.
    void SetUp() override {
        if (pg()) {
            ORVAN_REQUIRE_PG();
            // The fresh database has to exist before the store opens on its DSN.
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
        insert_key("key-a");
        insert_key("key-b");
    }

    bool pg() const { return GetParam() == "pg"; }
    const store::StoreBackend& backend() const { return backend_; }
    // On PostgreSQL the queue lives in the rozerivir schema; SQLite uses the bare name.
    std::string table() const { return pg() ? "rozerivir.edge_outbound_queue" : "edge_outbound_queue"; }

    void exec(const std::string& sql) const {
        if (pg()) {
            // backend_ holds the PostgreSQL pool as alternative 0 and the SQLite store as
            // alternative 1. std::get on the other alternative throws std::bad_variant_access.
            store::pg_pool_get(*std::get<0>(backend_)).execute(sql);
        } else {
            std::get<1>(backend_)->lock().exec(sql);
        }
    }

    // First column of the first row as text; nullopt for NULL or no row.
    std::optional<std::string> scalar(const std::string& sql) const {
        if (pg()) {
            auto r = store::pg_pool_get(*std::get<0>(backend_)).query(sql);
            // No row and a NULL first column both give nullopt.
            if (r.empty() || r[0].is_null(0)) return std::nullopt;
            return std::string(r[0].raw(0));
        }
        auto guard = std::get<1>(backend_)->lock();
        auto st = guard.prepare(sql);
        if (!st.step()) return std::nullopt;
        // On SQLite, a NULL reads into the optional as empty, and no row returned nullopt just
        // above.
        return st.row().get<std::optional<std::string>>(0);
    }

    void insert_key(const std::string& key_id) const {
        // A one-byte hash literal in each backend's blob syntax.
        const std::string hash = pg() ? "'\\x00'::bytea" : "X'00'";
        // PostgreSQL takes the server clock, and SQLite gets fixed text in its stored time form.
        const std::string ts = pg() ? "NOW()" : "'2024-01-01T00:00:00+00:00'";
        // scrub_key_id names the key itself, so no other key row is needed.
        exec("INSERT INTO " + std::string(pg() ? "rozerivir." : "") +
             "federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
             "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
             "scrub_timestamp, persist_row_hash) VALUES ('" +
             key_id + "', 'AAAA', 'hybrid', 'agent', 'a', " + ts + ", '{}', " + hash + ", 'sig', '" + key_id +
             "', " + ts + ", 'h')");
    }

    static Sha256 sha(std::uint8_t fill) {
        Sha256 h;
        // Every byte is fill. Requests use sha(7), so sha(8) never matches a stored body hash.
        h.fill(fill);
        return h;
    }

    EnqueueRequest request(bool requires_ack = false, std::int32_t max_attempts = 3, std::int64_t ttl = 3600) const {
        EnqueueRequest r;
        r.sender_key_id = "key-a";
        r.destination_key_id = "key-b";
        r.message_type = "edge.msg";
        r.edge_schema_version = "1.0";
        r.envelope_bytes = {1, 2, 3};
        r.body_sha256 = sha(7);
        r.body_size_bytes = 3;
        r.requires_ack = requires_ack;
        r.max_attempts = max_attempts;
        r.ttl_seconds = ttl;
        // Five seconds in the past, so a fresh row is due at once and claim_all picks it up.
        r.next_attempt_after = Instant::now().plus_seconds(-5).value();
        // The 30-second timeout is set only with requires_ack, because an acknowledged request
        // without a timeout is refused.
        if (requires_ack) r.ack_timeout_seconds = 30;
        return r;
    }

    std::string enqueue(bool requires_ack = false, std::int32_t max_attempts = 3, std::int64_t ttl = 3600) const {
        return enqueue_outbound(backend_, request(requires_ack, max_attempts, ttl));
    }

    OutboundRow row(const std::string& id) const {
        auto r = outbound_status(backend_, id);
        // An unknown id records a test failure and returns an empty row, so the test can still
        // report its other checks.
        EXPECT_TRUE(r.has_value()) << id;
        return r ? *r : OutboundRow{};
    }

    // Sets a timestamp column of one row to `t`, written in the backend's
    // own stored form.
    void set_time(const std::string& id, const std::string& column, const Instant& t) const {
        const std::string value = pg() ? "'" + t.to_rfc3339() + "'::timestamptz" : "'" + sqlite_time_text(t) + "'";
        exec("UPDATE " + table() + " SET " + column + " = " + value + " WHERE queue_id = '" + id + "'");
    }

    // Claims everything due and returns the claimed rows.
    std::vector<OutboundRow> claim_all(std::int64_t lease = 60) const {
        // One batch of up to 100 rows, all claimed by worker-1.
        return claim_pending_outbound(backend_, 100, lease, "worker-1");
    }

    FailureReport failure(const std::string& id, const Instant& next = Instant::now()) const {
        // Class "net", detail "timeout" and transport "http"; the next attempt defaults to now.
        return FailureReport{id, "net", "timeout", "http", next};
    }

private:
    // Declared before backend_, so the store is destroyed first and the fresh database outlives
    // every connection to it.
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

// Names each instantiation after its parameter.
inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace orvan::outbound::testing

// Instantiates a suite once with "sqlite" and once with "pg".
#define ORVAN_OUTBOUND_BOTH_BACKENDS(Suite)                                    \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "pg"), \
                             ::orvan::outbound::testing::backend_name)
