// Cursor-paged read of trace_events: rows after an event id, ascending,
// optionally of one agent.
#include <string>

#include "store/traces/detail.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

using store::PgError;
using store::PgParam;
using store::SqliteError;

// Takes a client from the pool first, so a pool failure is reported as "pool: …" before any SQL is
// built. Rows come back in ascending event_id, so a caller pages by passing the last returned
// event_id as the next after_event_id. For example, after_event_id 0 and limit 100 gives up to 100
// rows with ids above 0, and the next call starts after the last of them.
std::vector<StoredTraceEvent> pg_fetch_trace_events_page(const store::PgStore& store, std::int64_t after_event_id,
                                                         std::int64_t limit,
                                                         const std::optional<std::string>& agent_id_hash) {
    store::PgClient client;
    try {
        client = store.pool->get();
    } catch (const PgError& e) {
        throw store::pool_failure(StoreError::backend(std::string("pool: ") + e.what()), e);
    }
    // pg_page_columns() swaps the payload column for the stored payload text where there is one,
    // so PostgreSQL pages return the payload as written.
    std::string sql = "SELECT " + detail::pg_page_columns() + " FROM rozerivir.trace_events ";
    std::vector<PgParam> params;
    // The placeholders are numbered by how many parameters there are: the limit is $3 with an
    // agent filter and $2 without one, matching the order of params.
    if (agent_id_hash) {
        sql += "WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC LIMIT $3";
        params = {PgParam(after_event_id), PgParam(*agent_id_hash), PgParam(limit)};
    } else {
        sql += "WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2";
        params = {PgParam(after_event_id), PgParam(limit)};
    }
    store::PgResult result;
    try {
        result = client.query(sql, params);
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("fetch_trace_events_page: ") + e.what());
    }
    std::vector<StoredTraceEvent> out;
    out.reserve(static_cast<std::size_t>(result.size()));
    for (const store::PgRow row : result) out.push_back(pg_row_to_trace_event_row(row));
    return out;
}

// The guard is held for the whole call, so the statement is prepared, bound and stepped under one
// lock. Each stage has its own error prefix ("prepare", "query map", "row map"), which shows where
// a read failed.
std::vector<StoredTraceEvent> sqlite_fetch_trace_events_page(const store::SqliteStore& store,
                                                             std::int64_t after_event_id, std::int64_t limit,
                                                             const std::optional<std::string>& agent_id_hash) {
    store::SqliteGuard guard = store.lock();
    const std::string sql =
        "SELECT " + std::string(detail::kPageColumns) +
        (agent_id_hash ? " FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3"
                       : " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2");
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.db(), sql);
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("prepare: ") + e.what());
    }
    try {
        // The placeholder count is checked before binding. The limit is then bound at index
        // `expected`, which is ?3 with an agent filter and ?2 without one.
        const int expected = agent_id_hash ? 3 : 2;
        const int count = sqlite3_bind_parameter_count(st->raw());
        if (count != expected)
            throw SqliteError("Wrong number of parameters passed to query. Got " + std::to_string(expected) +
                              ", needed " + std::to_string(count));
        st->bind(1, after_event_id);
        if (agent_id_hash) st->bind(2, *agent_id_hash);
        st->bind(expected, limit);
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("query map: ") + e.what());
    }
    std::vector<StoredTraceEvent> out;
    try {
        while (st->step()) out.push_back(sqlite_row_to_trace_event_row(st->row()));
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("row map: ") + e.what());
    }
    return out;
}

// Dispatches on the backend variant: a PgStore pointer goes to the PostgreSQL read, and anything
// else is taken as the SQLite store.
std::vector<StoredTraceEvent> fetch_trace_events_page(const store::StoreBackend& backend, std::int64_t after_event_id,
                                                      std::int64_t limit,
                                                      const std::optional<std::string>& agent_id_hash) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_fetch_trace_events_page(**pg, after_event_id, limit, agent_id_hash);
    return sqlite_fetch_trace_events_page(*std::get<std::shared_ptr<store::SqliteStore>>(backend), after_event_id,
                                          limit, agent_id_hash);
}

}  // namespace orvan::traces
