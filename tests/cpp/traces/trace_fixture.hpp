// A trace store on either backend for the parametrised tests: an in-memory
// SQLite store, or a fresh PostgreSQL database (skipped without
// ORVAN_TEST_PG_DSN). Raw SQL helpers let tests inspect and corrupt rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../store/pg_test_support.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces::testing {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

inline Instant at(std::int64_t secs, std::uint32_t nanos = 0) { return Instant::from_unix(secs, nanos); }

inline TraceEventRow make_event(std::string trace, std::string thought, std::string agent,
                                ReasoningEventType type = ReasoningEventType::ThoughtStart,
                                std::uint32_t attempt = 0, Instant ts = at(1700000000)) {
    TraceEventRow r;
    r.trace_id = std::move(trace);
    r.thought_id = std::move(thought);
    r.agent_id_hash = std::move(agent);
    r.event_type = type;
    r.attempt_index = attempt;
    r.ts = ts;
    r.trace_level = TraceLevel::Detailed;
    r.payload = json::parse(R"({"step": 1})");
    r.signature = "sig";
    r.signing_key_id = "key-1";
    r.signature_verified = true;
    r.schema_version = "2.7.0";
    return r;
}

// A model call made in the LLM_CALL event of `agent` at `event_ts` (the
// call's own time is 5 ms later).
inline TraceLlmCallRow make_call(std::string trace, std::string thought, std::string agent = "agent",
                                 Instant event_ts = at(1700000000)) {
    TraceLlmCallRow c;
    c.trace_id = std::move(trace);
    c.thought_id = std::move(thought);
    c.parent_event_type = ReasoningEventType::AspdmaResult;
    c.ts = at(1700000000, 5000000);
    c.duration_ms = 12.5;
    c.handler_name = "h";
    c.service_name = "s";
    c.status = LlmCallStatus::Timeout;
    c.agent_id_hash = std::move(agent);
    c.event_ts = event_ts;
    return c;
}

// The LLM_CALL event row a model call was made in.
inline TraceEventRow call_event(const TraceLlmCallRow& c) {
    return make_event(c.trace_id, c.thought_id, c.agent_id_hash, ReasoningEventType::LlmCall, c.attempt_index,
                      c.event_ts);
}

class TraceStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres) {
            ORVAN_REQUIRE_PG();
            db_.emplace();
            pg_ = store::open_postgres_store(db_->dsn());
            backend_ = pg_;
        } else {
            sqlite_ = store::open_sqlite_store("sqlite::memory:", true);
            backend_ = sqlite_;
        }
    }
    void TearDown() override {
        backend_ = {};
        pg_.reset();
        sqlite_.reset();
        db_.reset();
    }

    bool pg() const { return GetParam() == Backend::Postgres; }
    // The table's name on this backend.
    std::string t(const std::string& table) const { return pg() ? "rozerivir." + table : table; }

    // Runs statements without parameters.
    void exec(const std::string& sql) {
        if (pg()) {
            store::pg_pool_get(*pg_).batch_execute(sql);
        } else {
            sqlite_->lock().exec(sql);
        }
    }

    // The first column of every row, as text (NULL as nullopt).
    std::vector<std::optional<std::string>> column(const std::string& sql) {
        std::vector<std::optional<std::string>> out;
        if (pg()) {
            auto client = store::pg_pool_get(*pg_);
            auto res = client.query(sql);
            for (const store::PgRow row : res)
                out.push_back(row.is_null(0) ? std::nullopt : std::optional<std::string>(std::string(row.raw(0))));
        } else {
            auto guard = sqlite_->lock();
            auto st = guard.prepare(sql);
            while (st.step()) {
                const unsigned char* txt = sqlite3_column_text(st.raw(), 0);
                out.push_back(txt ? std::optional<std::string>(reinterpret_cast<const char*>(txt)) : std::nullopt);
            }
        }
        return out;
    }
    std::optional<std::string> scalar(const std::string& sql) {
        auto c = column(sql);
        return c.empty() ? std::nullopt : c.front();
    }
    // Stores the events of `calls`, then the calls.
    std::uint64_t insert_calls_with_events(const std::vector<TraceLlmCallRow>& calls) {
        std::vector<TraceEventRow> events;
        for (const auto& c : calls) events.push_back(call_event(c));
        insert_trace_events(backend_, events);
        return insert_model_calls(backend_, calls);
    }
    // A bare model-call row written directly (no event).
    // A model call of `agent`'s event; without an agent, a call stored before
    // calls carried their event's identity.
    void put_call(const std::string& trace, const std::string& thought, const std::string& agent = "") {
        const std::string ts = "'2024-01-01T12:00:00+00:00'";
        exec("INSERT INTO " + t("trace_llm_calls") + " (trace_id, thought_id, ts, agent_id_hash, event_ts) VALUES ('" +
             trace + "', '" + thought + "', " + ts + ", " + (agent.empty() ? "NULL" : "'" + agent + "'") + ", " +
             (agent.empty() ? "NULL" : ts) + ")");
    }
    std::int64_t count(const std::string& table, const std::string& where = "TRUE") {
        return std::stoll(*scalar("SELECT COUNT(*) FROM " + t(table) + " WHERE " + where));
    }

    std::vector<StoredTraceEvent> page(std::int64_t after = 0, std::int64_t limit = 1000,
                                       std::optional<std::string> agent = std::nullopt) {
        return fetch_trace_events_page(backend_, after, limit, agent);
    }

    std::optional<store::testing::FreshPgDatabase> db_;
    std::shared_ptr<store::PgStore> pg_;
    std::shared_ptr<store::SqliteStore> sqlite_;
    store::StoreBackend backend_;
};

}  // namespace orvan::traces::testing
