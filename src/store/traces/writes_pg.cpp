// Batch writes and the feature update on PostgreSQL: multi-row INSERTs
// inside one transaction per table and batch on one pooled client. A batch
// takes several statements when it needs more than the 65535 parameters a
// statement carries; the event rows with their features go in statements of
// a few hundred rows, each sent while the rows of the next are being made.
//
// The multi-row inserts are prepared once per connection and row count and
// then only executed, which spares the server parsing and planning a
// statement of thousands of parameters for every batch. A connection keeps
// at most kMaxPreparedPerKind of each kind; other row counts are sent as
// unnamed statements. A connection whose statement has gone (the session was
// reset, or a new connection took the old one's place) answers 26000, and
// the insert is run again from BEGIN with the statement prepared anew.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/json_numbers.hpp"
#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"
#include "store/pg_decode.hpp"
#include "store/traces/detail.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgTransaction;

namespace {

constexpr std::uint32_t kInt4Max = 2147483647u;

// Class key of the per-trace feature update lock (two-key advisory lock
// space, apart from the single-key locks).
constexpr std::int32_t kFeatureLockClass = 0x46454154;  // "FEAT"

StoreError range_error(std::string_view member, std::uint32_t value) {
    return StoreError::backend(std::string(member) + " " + std::to_string(value) +
                               " exceeds 2147483647, the largest signed 32-bit value the PostgreSQL INT "
                               "column holds");
}

// Appends "(" $first .. $(first+n-1) ")" with no blanks (without the ")"
// when not `close`).
void append_placeholders(std::string& sql, std::size_t first, std::size_t n, bool close = true) {
    sql.push_back('(');
    for (std::size_t k = 0; k < n; ++k) {
        if (k) sql.push_back(',');
        sql.push_back('$');
        sql += std::to_string(first + k);
    }
    if (close) sql.push_back(')');
}

// ------------------------------------------------- prepared multi-row inserts

constexpr std::size_t kMaxPreparedPerKind = 16;
constexpr std::size_t kMaxCachedConnections = 1024;
constexpr std::size_t kMaxParams = 65535;
constexpr std::string_view kUndefinedPreparedStatement = "26000";
constexpr std::string_view kDuplicatePreparedStatement = "42P05";

// Statements prepared on each connection, keyed by the connection and its
// server process (a connection opened later at the same address has another).
class PreparedCache {
public:
    bool has(PGconn* conn, const std::string& name) {
        std::lock_guard lock(mu_);
        auto it = conns_.find(conn);
        return it != conns_.end() && it->second.pid == PQbackendPID(conn) && it->second.names.count(name);
    }
    // Whether another statement of `kind` may be prepared on the connection.
    bool room(PGconn* conn, std::string_view kind) {
        std::lock_guard lock(mu_);
        auto it = conns_.find(conn);
        if (it == conns_.end() || it->second.pid != PQbackendPID(conn)) return true;
        std::size_t n = 0;
        for (const auto& name : it->second.names) n += name.starts_with(kind);
        return n < kMaxPreparedPerKind;
    }
    void add(PGconn* conn, const std::string& name) {
        std::lock_guard lock(mu_);
        Entry& e = entry(conn);
        if (e.pid != PQbackendPID(conn)) e = Entry{PQbackendPID(conn), {}};
        e.names.insert(name);
    }
    void forget(PGconn* conn, const std::string& name) {
        std::lock_guard lock(mu_);
        if (auto it = conns_.find(conn); it != conns_.end()) it->second.names.erase(name);
    }
    // The connection holds exactly `names`.
    void reset(PGconn* conn, std::unordered_set<std::string> names) {
        std::lock_guard lock(mu_);
        entry(conn) = Entry{PQbackendPID(conn), std::move(names)};
    }

private:
    struct Entry {
        int pid = 0;
        std::unordered_set<std::string> names;
    };
    // The connection's entry, made when missing. Entries of closed
    // connections are never removed one by one; past a bound they all go (a
    // connection still holding a statement the cache forgot answers 42P05,
    // which puts it back).
    Entry& entry(PGconn* conn) {
        if (conns_.size() >= kMaxCachedConnections && !conns_.count(conn)) conns_.clear();
        return conns_[conn];
    }
    std::mutex mu_;
    std::unordered_map<PGconn*, Entry> conns_;
};

// Per process: a forked child has connections of its own, and a parent
// thread may have held the parent's cache at the fork.
PreparedCache& prepared_cache() {
    static NeverDestroyed<PerProcess<PreparedCache>> cache;
    return cache->get();
}

// The cache and the connection disagreed about a statement (it vanished, or
// it was already there); the cache now agrees and the transaction, which the
// failure aborted, is to be begun anew.
struct StalePrepared {};

// Column types of each row's parameters, as the table declares them (0 for
// text): the types the server infers for a parameter sent without one.
constexpr Oid kEventParamTypes[] = {0, 0, 0, 0, 0, 23, 1184, 0, 0, 0, 0, 3802, 23, 23, 701, 0, 0,
                                    16, 0, 16, 20, 0, 0, 0, 0, 0, 1184, 0, 0, 0, 0, 0, 0, 0};
// With features: the event row's types, then the int4 index of the row's
// trace in the statement's array of features.
constexpr auto kFeaturedEventParamTypes = [] {
    std::array<Oid, std::size(kEventParamTypes) + 1> types{};
    std::copy(std::begin(kEventParamTypes), std::end(kEventParamTypes), types.begin());
    types.back() = 23;
    return types;
}();
constexpr Oid kJsonbArrayOid = 3807;
constexpr Oid kFeaturedEventTailTypes[] = {kJsonbArrayOid};
// The model-call columns, then the agent and time of the call's event and
// the payload of the event row the call came with (when it is compared).
constexpr Oid kLlmCallParamTypes[] = {0, 0, 0, 20, 0, 23, 23, 1184, 701, 0, 0, 0, 0, 0, 23,
                                      23, 23, 23, 701, 0, 0, 23, 23, 0, 0, 0, 0, 1184, 3802, 0};
constexpr std::string_view kLlmCallValueTypes[] = {
    "text", "text", "text", "int8", "text", "int4", "int4", "timestamptz", "float8", "text",
    "text", "text", "text", "text", "int4", "int4", "int4", "int4", "float8", "text",
    "text", "int4", "int4", "text", "text", "text", "text", "timestamptz", "jsonb", "text"};
static_assert(std::size(kLlmCallValueTypes) == std::size(kLlmCallParamTypes));

// Makes sure the connection has the multi-row insert `sql` of `rows` rows
// prepared, and returns its name; nothing when the insert is to be sent
// unnamed instead (more parameters than a statement carries, or the
// connection already holds its share of statements of `kind`). PgError on
// failure, and StalePrepared when the connection already had the statement
// though the cache did not know it.
std::optional<std::string> prepared_insert(const PgClient& client, std::string_view kind,
                                           std::span<const Oid> row_types, std::span<const Oid> tail_types,
                                           std::size_t rows, const std::string& sql, std::size_t params) {
    PGconn* conn = client.raw();
    std::string name = std::string(kind) + std::to_string(rows);
    PreparedCache& cache = prepared_cache();
    if (cache.has(conn, name)) return name;
    if (params > kMaxParams || !cache.room(conn, kind)) return std::nullopt;
    std::vector<Oid> types;
    types.reserve(params);
    for (std::size_t r = 0; r < rows; ++r) types.insert(types.end(), row_types.begin(), row_types.end());
    types.insert(types.end(), tail_types.begin(), tail_types.end());
    PgResult res(PQprepare(conn, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
    if (!res.get() || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        PgError err = store::pg_result_error(conn, res.get());
        if (err.sqlstate() != kDuplicatePreparedStatement) throw err;
        cache.add(conn, name);
        throw StalePrepared{};
    }
    cache.add(conn, name);
    return name;
}

// Sends the prepared insert `name` with `params` without waiting for it; its
// result is read with insert_result before the connection takes anything
// else. PgError when it cannot be sent, or when the binder refuses a value
// (the checks every statement's parameters go through).
void send_insert(const PgClient& client, const std::string& name, const std::vector<PgParam>& params) {
    const store::PgBoundParams bound(params);
    if (!PQsendQueryPrepared(client.raw(), name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                             bound.formats.data(), 0))
        throw store::pg_result_error(client.raw(), nullptr);
}

// The result of the insert `name` sent last (its rows affected, and the rows
// it returned); PgError on failure, and StalePrepared when the connection
// turned out not to have the statement.
PgResult insert_result(const PgClient& client, const std::string& name) {
    PGconn* conn = client.raw();
    PgResult res(PQgetResult(conn));
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
    if (!res.get() || (PQresultStatus(res.get()) != PGRES_COMMAND_OK && PQresultStatus(res.get()) != PGRES_TUPLES_OK)) {
        PgError err = store::pg_result_error(conn, res.get());
        if (err.sqlstate() == kUndefinedPreparedStatement) {
            prepared_cache().forget(conn, name);
            throw StalePrepared{};
        }
        throw err;
    }
    return res;
}

// Executes the multi-row insert `sql` of `rows` rows inside the client's open
// transaction and returns its result; PgError on failure, and
// StalePrepared when the connection turned out not to have, or to have
// already, the statement the cache expected.
PgResult execute_insert(const PgClient& client, std::string_view kind, std::span<const Oid> row_types,
                        std::span<const Oid> tail_types, std::size_t rows, const std::string& sql,
                        const std::vector<PgParam>& params) {
    const auto name = prepared_insert(client, kind, row_types, tail_types, rows, sql, params.size());
    if (!name) return client.query(sql, params);
    send_insert(client, *name, params);
    return insert_result(client, *name);
}

// Set once a server refused LZ4 as its TOAST compression (a build without
// it); from then on transactions keep the server's default.
std::atomic<bool> lz4_refused{false};
constexpr std::string_view kInvalidParameterValue = "22023";

// Begins a transaction in the slot with `begin`, and with `lz4` also has the
// values it compresses (features, a few kilobytes each) compressed with LZ4,
// about twice as fast as the default method and read back the same; a server
// built without LZ4 keeps its default. Failures are the driver's PgError.
void begin_maybe_lz4(std::optional<PgTransaction>& tx, const PgClient& client, std::string_view begin, bool lz4) {
    if (lz4 && !lz4_refused.load(std::memory_order_relaxed)) {
        try {
            tx.emplace(client, std::string(begin) + "; SET LOCAL default_toast_compression = 'lz4'");
            return;
        } catch (const PgError& e) {
            if (e.sqlstate() != kInvalidParameterValue) throw;
            lz4_refused.store(true, std::memory_order_relaxed);
            PQclear(PQexec(client.raw(), "ROLLBACK"));
        }
    }
    tx.emplace(client, begin);
}

// The inserts' plans never depend on the values: the server plans each
// prepared insert once, instead of planning it anew for its first few runs
// (about 100 ms for a statement of a thousand rows).
constexpr std::string_view kBegin = "BEGIN; SET LOCAL plan_cache_mode = force_generic_plan";

// Begins a transaction in the slot (rolling back what it still holds), so an
// insert can begin anew; `lz4` as for begin_maybe_lz4 (the event rows'
// features).
void begin_tx(std::optional<PgTransaction>& tx, const PgClient& client, bool lz4 = false) {
    tx.reset();  // rolls back what is still open
    try {
        begin_maybe_lz4(tx, client, kBegin, lz4);
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("begin tx: ") + e.what());
    }
}

// Begins the transaction anew after the connection and the statement cache
// disagreed, with the cache then holding exactly the statements the
// connection has: one disagreement costs one new beginning, however many
// statements the insert takes.
void begin_anew(std::optional<PgTransaction>& tx, const PgClient& client, bool lz4) {
    begin_tx(tx, client, lz4);
    try {
        const PgResult res = client.query("SELECT name FROM pg_prepared_statements", {});
        std::unordered_set<std::string> names;
        for (int r = 0; r < res.size(); ++r) names.emplace(res[r].raw(0));
        prepared_cache().reset(client.raw(), std::move(names));
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("begin tx: ") + e.what());
    }
}

// One multi-row insert of a batch: `rows` rows (from the row `first` of the
// insert's list on), their parameters in row order, then those of
// `tail_types`.
struct InsertStatement {
    std::size_t first = 0;
    std::size_t rows = 0;
    std::string sql;
    std::vector<PgParam> params;
};

// The most rows one insert of `cols` parameters a row (and `tail` more)
// takes: a statement carries at most 65535 parameters, and a larger batch
// is written by several statements in the same transaction.
constexpr std::size_t rows_per_statement(std::size_t cols, std::size_t tail = 0) { return (kMaxParams - tail) / cols; }

// Rows of each statement of a featured insert while its parts keep coming;
// what is left at the end goes in statements of falling powers of two, so a
// connection prepares a handful of statements whatever the batch sizes.
constexpr std::size_t kStreamRows = 256;
static_assert(kStreamRows <= rows_per_statement(35, 1));

std::uint64_t affected(std::int64_t n) { return static_cast<std::uint64_t>(n < 0 ? 0 : n); }

// The statements of one table that an insert runs in its transaction, with
// what runs before them after every BEGIN (locks, or making the statements
// anew), what reads the rows each returned, and where the rows they stored
// are counted.
struct StatementGroup {
    std::string_view table;
    std::string_view kind;
    std::span<const Oid> row_types;
    std::span<const Oid> tail_types;
    const std::vector<InsertStatement>* statements = nullptr;
    std::function<void()> before;
    std::uint64_t* stored = nullptr;
    std::function<void(const InsertStatement&, const PgResult&)> returned;
};

// Runs the statements of groups[from..] in order inside the open transaction
// `tx`, setting each group's count of rows stored; when the connection and
// the statement cache disagreed, the transaction is begun anew and every
// group runs again from the first, the counts of all set anew. Failures as
// StoreError "insert <table>: {}".
void insert_in_tx(const PgClient& client, std::optional<PgTransaction>& tx, bool lz4,
                  std::span<const StatementGroup> groups, std::size_t from = 0) {
    for (int attempt = 0;; ++attempt) {
        std::string_view table;
        try {
            for (std::size_t g = from; g < groups.size(); ++g) {
                const StatementGroup& group = groups[g];
                table = group.table;
                if (group.before) group.before();
                std::uint64_t stored = 0;
                for (const InsertStatement& st : *group.statements) {
                    const PgResult res =
                        execute_insert(client, group.kind, group.row_types, group.tail_types, st.rows, st.sql, st.params);
                    stored += affected(res.affected_rows());
                    if (group.returned) group.returned(st, res);
                }
                *group.stored = stored;
            }
            return;
        } catch (const PgError& e) {
            throw store::pg_failure<StoreError>(e, "insert " + std::string(table) + ": " + e.what());
        } catch (const StalePrepared&) {
            if (attempt == 2)
                throw StoreError::backend("insert " + std::string(table) + ": prepared statement out of step");
            begin_anew(tx, client, lz4);
            from = 0;
        }
    }
}

// The columns a featured event insert returns of each row it stored: the
// identity of an LLM_CALL row (its model call's), NULLs for other rows.
constexpr std::string_view kReturnedCallEvent =
    " RETURNING CASE WHEN event_type = 'LLM_CALL' THEN agent_id_hash END, "
    "CASE WHEN event_type = 'LLM_CALL' THEN trace_id END, CASE WHEN event_type = 'LLM_CALL' THEN thought_id END, "
    "CASE WHEN event_type = 'LLM_CALL' THEN attempt_index END, CASE WHEN event_type = 'LLM_CALL' THEN ts END";

// The event insert of rows [begin, end) of `rows`; each row binds its
// payload's text beside the jsonb column where jsonb would give the payload
// back in another text (column 34: the scrub signature covers the text as
// written). With `traces` each row also binds its trace's features (column
// 35), and the statement returns the LLM_CALL rows it stored
// (kReturnedCallEvent).
InsertStatement event_statement(const std::vector<TraceEventRow>& rows, std::size_t begin, std::size_t end,
                                const std::vector<TraceFeatureRows>* traces) {
    const std::size_t cols = traces ? 35 : 34;
    const std::size_t n = end - begin;
    InsertStatement st;
    st.first = begin;
    st.rows = n;
    std::string& sql = st.sql;
    std::vector<PgParam>& params = st.params;
    sql.reserve(std::max<std::size_t>(2048, 600 + n * 210));
    sql += "INSERT INTO rozerivir.trace_events (";
    sql += detail::kEventInsertColumns;
    sql += ", payload_text";
    if (traces) sql += ", extracted_features";
    sql += ") VALUES ";
    params.reserve(n * cols + 1);
    // The trace of row `begin` and how many of its rows come from there on.
    std::size_t trace = 0, left = 0;
    if (traces) {
        std::size_t skip = begin;
        while (trace < traces->size() && (*traces)[trace].rows <= skip) skip -= (*traces)[trace++].rows;
        left = trace < traces->size() ? (*traces)[trace].rows - skip : 0;
    }
    const std::size_t first_trace = trace;
    for (std::size_t k = 0; k < n; ++k) {
        const TraceEventRow& r = rows[begin + k];
        if (k) sql.push_back(',');
        if (traces) {
            append_placeholders(sql, cols * k + 1, cols - 1, false);
            sql += ",($" + std::to_string(cols * n + 1) + "::jsonb[])[$" + std::to_string(cols * (k + 1)) + "])";
        } else {
            append_placeholders(sql, cols * k + 1, cols);
        }
        if (r.attempt_index > kInt4Max) throw range_error("attempt_index", r.attempt_index);
        const AuditColumns audit = derive_audit_columns(r);
        params.emplace_back(r.trace_id);
        params.emplace_back(r.thought_id);
        params.emplace_back(r.task_id);
        params.emplace_back(r.step_point);
        params.emplace_back(event_type_text(r.event_type));
        params.emplace_back(static_cast<std::int32_t>(r.attempt_index));
        params.emplace_back(r.ts);
        params.emplace_back(r.agent_name);
        params.emplace_back(r.agent_id_hash);
        params.emplace_back(r.cognitive_state);
        params.emplace_back(trace_level_text(r.trace_level));
        std::string payload = detail::payload_text(r.payload);
        std::optional<std::string> payload_kept = json::jsonb_kept_text(r.payload, payload);
        params.push_back(PgParam::jsonb(std::move(payload)));
        params.emplace_back(detail::int4_count(r.cost_llm_calls));
        params.emplace_back(detail::int4_count(r.cost_tokens));
        params.emplace_back(r.cost_usd);
        params.emplace_back(r.signature);
        params.emplace_back(r.signing_key_id);
        params.emplace_back(r.signature_verified);
        params.emplace_back(r.schema_version);
        params.emplace_back(r.pii_scrubbed);
        params.emplace_back(audit.audit_sequence_number);
        params.emplace_back(audit.audit_entry_hash);
        params.emplace_back(audit.audit_signature);
        params.emplace_back(r.original_content_hash);
        params.emplace_back(r.scrub_signature);
        params.emplace_back(r.scrub_key_id);
        params.emplace_back(r.scrub_timestamp);
        params.emplace_back(r.agent_role);
        params.emplace_back(r.agent_template);
        params.emplace_back(r.deployment_domain);
        params.emplace_back(r.deployment_type);
        params.emplace_back(r.deployment_region);
        params.emplace_back(r.deployment_trust_mode);
        params.emplace_back(std::move(payload_kept));
        if (traces) {
            while (left == 0) left = (*traces)[++trace].rows;
            // The row's features: an element of the statement's array of its
            // traces' features (sent, and parsed by the server, once a trace).
            if ((*traces)[trace].features) params.emplace_back(static_cast<std::int32_t>(trace - first_trace + 1));
            else params.emplace_back();
            --left;
        }
    }
    if (traces) {
        std::vector<std::string> features;
        features.reserve(trace - first_trace + 1);
        for (std::size_t t = first_trace; t <= trace && t < traces->size(); ++t)
            features.push_back((*traces)[t].features.value_or("null"));
        params.push_back(PgParam::typed(store::pg_array_literal(features), kJsonbArrayOid));
    }
    sql += " ON CONFLICT (";
    sql += detail::kEventDedupColumns;
    sql += ") DO NOTHING";
    if (traces) sql += kReturnedCallEvent;
    return st;
}

// Marks in `written` (one flag per row of `rows`) the LLM_CALL rows of the
// statement `st` that it stored, read from the rows it returned
// (kReturnedCallEvent): of the statement's rows with the returned identity,
// the first (the others conflicted with it).
void mark_written_calls(const std::vector<TraceEventRow>& rows, const InsertStatement& st, const PgResult& res,
                        std::vector<char>& written) {
    if (written.size() < rows.size()) written.resize(rows.size());
    if (res.size() == 0) return;  // a batch sent again: no row stored
    using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::uint32_t, std::int64_t>;
    std::map<Key, std::size_t> first;
    for (std::size_t i = st.first; i < st.first + st.rows; ++i) {
        const TraceEventRow& r = rows[i];
        if (r.event_type == ReasoningEventType::LlmCall)
            first.try_emplace(Key(r.agent_id_hash, r.trace_id, r.thought_id, r.attempt_index, stored_micros(r.ts)), i);
    }
    if (written.size() < rows.size()) written.resize(rows.size());
    for (const store::PgRow row : res) {
        if (row.is_null(0)) continue;
        const auto agent = store::decode_pg_column<std::string>(row, 0);
        const auto trace = store::decode_pg_column<std::string>(row, 1);
        const auto thought = store::decode_pg_column<std::string>(row, 2);
        const auto attempt = store::decode_pg_column<std::int32_t>(row, 3);
        const auto ts = store::decode_pg_column<Instant>(row, 4);
        const auto it = first.find(Key(agent, trace, thought, static_cast<std::uint32_t>(attempt), stored_micros(ts)));
        if (it != first.end()) written[it->second] = 1;
    }
}

// The event insert of `rows` (without features) inside the client's open
// transaction, as many statements as its size needs. Returns the rows stored.
std::uint64_t insert_event_rows(const PgClient& client, std::optional<PgTransaction>& tx,
                                const std::vector<TraceEventRow>& rows) {
    constexpr std::size_t kStep = rows_per_statement(34);
    std::vector<InsertStatement> statements;
    for (std::size_t b = 0; b < rows.size(); b += kStep)
        statements.push_back(event_statement(rows, b, std::min(rows.size(), b + kStep), nullptr));
    std::uint64_t stored = 0;
    const StatementGroup events{"trace_events", "orvan_insert_events_", kEventParamTypes, {}, &statements, {}, &stored, {}};
    insert_in_tx(client, tx, false, {&events, 1});
    return stored;
}

void commit_events(std::optional<PgTransaction>& tx) {
    try {
        tx->commit();
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("commit: ") + e.what());
    }
}

// After a featured insert has committed: the traces whose rows do not all
// carry their features yet, as indexes into `traces`. Those are the traces
// with rows of the same (agent_id_hash, trace_id, thought_id) that this
// insert did not write: rows of earlier batches (conflicting or not), rows
// of an earlier trace of the same list, rows of a concurrent call. A trace
// that appears more than once is refreshed through its last occurrence only,
// so the latest features win. When any row of the batch conflicted, every
// trace is refreshed (which rows conflicted is not known); when the check
// itself fails, so are all it was to decide.
std::vector<std::size_t> traces_to_refresh(const PgClient& client, const std::vector<TraceFeatureRows>& traces,
                                           bool any_conflict) {
    struct Key {
        std::size_t last = 0;
        std::size_t rows = 0;
        bool repeated = false;
    };
    std::map<std::tuple<std::string_view, std::string_view, std::string_view>, Key> keys;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const auto& t = traces[i];
        auto [it, fresh] = keys.try_emplace({t.agent_id_hash, t.trace_id, t.thought_id});
        it->second.repeated = !fresh;
        it->second.last = i;
        it->second.rows += t.rows;
    }
    std::vector<std::size_t> out, unsure;
    for (const auto& [key, k] : keys) (k.repeated || any_conflict ? out : unsure).push_back(k.last);
    if (!unsure.empty()) {
        std::sort(unsure.begin(), unsure.end());
        std::vector<std::string> agents, trace_ids, thought_ids, counts;
        for (std::size_t i : unsure) {
            agents.push_back(traces[i].agent_id_hash);
            trace_ids.push_back(traces[i].trace_id);
            thought_ids.push_back(traces[i].thought_id);
            counts.push_back(std::to_string(keys.at({traces[i].agent_id_hash, traces[i].trace_id,
                                                     traces[i].thought_id}).rows));
        }
        static constexpr std::string_view kSql =
            "SELECT u.i FROM UNNEST($1::text[], $2::text[], $3::text[], $4::int8[]) WITH ORDINALITY "
            "AS u(agent_id_hash, trace_id, thought_id, n, i) "
            "WHERE (SELECT count(*) FROM rozerivir.trace_events AS e WHERE e.agent_id_hash = u.agent_id_hash "
            "AND e.trace_id = u.trace_id AND e.thought_id = u.thought_id) > u.n";
        try {
            PgResult res = client.query(kSql, {PgParam(store::pg_array_literal(agents)),
                                               PgParam(store::pg_array_literal(trace_ids)),
                                               PgParam(store::pg_array_literal(thought_ids)),
                                               PgParam(store::pg_array_literal(counts))});
            for (int r = 0; r < res.size(); ++r) {
                const std::string_view v = res[r].raw(0);
                std::size_t ordinal = 0;
                std::from_chars(v.data(), v.data() + v.size(), ordinal);
                if (ordinal >= 1 && ordinal <= unsure.size()) out.push_back(unsure[ordinal - 1]);
            }
        } catch (const PgError&) {
            out.insert(out.end(), unsure.begin(), unsure.end());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Takes the per-agent lock shared with the deletion (detail.hpp) for every
// agent of `agents`, in one order.
void lock_agents_shared(const PgClient& client, const std::vector<std::string>& agents) {
    static constexpr std::string_view kLockSql =
        "SELECT count(pg_advisory_xact_lock_shared($1::int4, s.h)) FROM "
        "(SELECT DISTINCT hashtext(a) AS h FROM UNNEST($2::text[]) AS a ORDER BY 1) AS s";
    client.query(kLockSql, {PgParam(detail::kAgentCallsLockClass), PgParam(store::pg_array_literal(agents))});
}

// How a model call's event row is looked up: by its whole identity (the
// key of the events' unique index trace_events_dedup) and through that
// index alone, whatever the planner knows. A planner that knows no
// statistics (a new store, or a table grown since it last looked) takes
// every index whose leading columns a look-up binds for one row, and picks
// among them by a hair: with the trace and time bound, the indexes on
// (trace_id, ts), (agent_id_hash, ts), (thought_id, ts) or (event_type, ts),
// which walk every row of the trace, the agent or the type at that instant.
// So the attempt and the time are bound as a pair of row comparisons (which
// only an index holding attempt_index before ts can take), and the rows are
// asked for in the order of those two columns: the events' unique index is
// then the one path that needs no sort, and the look-ups run with sorts
// disabled (detail::kPgLookupPlanning), which prices every other path out.
// (The time is also bound as such, for a table split by time into chunks,
// which the server then skips.)
constexpr std::string_view kEventLookup =
    "e.agent_id_hash = v.agent_id_hash AND e.trace_id = v.trace_id AND e.thought_id = v.thought_id "
    "AND e.event_type = 'LLM_CALL' AND (e.attempt_index, e.ts) >= (v.attempt_index, v.event_ts) "
    "AND (e.attempt_index, e.ts) <= (v.attempt_index, v.event_ts) AND e.ts = v.event_ts";
// A looked-up event row is the call's own when it holds the same payload
// bytes (and task). Both texts are compact with members sorted, so bytes
// differ only where numbers are spelt otherwise: jsonb's `=` compares
// numbers by value (1e5 = 100000, 1.50 = 1.5, -0.0 = 0.0), while its text
// keeps every spelling but the exponents and negative zeros it rewrites,
// and the text kept beside it (payload_text) is set exactly for those.
constexpr std::string_view kSamePayload =
    " AND e.payload::text = v.event_payload::text AND e.payload_text IS NOT DISTINCT FROM v.event_payload_text"
    " AND e.task_id IS NOT DISTINCT FROM v.task_id";
constexpr std::string_view kEventLookupOrder = " ORDER BY e.attempt_index, e.ts LIMIT 1";

// The model calls stored of some thoughts (arrays $1..$3: agent, trace and
// thought), each within a range of its attempts and event times (from
// attempt $4 at $5 to attempt $6 at $7): per thought, its ordinal and each
// call's attempt and event time. One range scan a thought of the model
// calls' unique index (trace_llm_calls_event), taken alone for the same
// reasons as kEventLookup (the subquery, fenced by OFFSET 0, asks for the
// order of that index); it reads only the calls stored in the range.
constexpr std::string_view kStoredCalls =
    "SELECT u.i, c.attempt_index, c.event_ts FROM UNNEST($1::text[], $2::text[], $3::text[], $4::int4[], "
    "$5::timestamptz[], $6::int4[], $7::timestamptz[]) WITH ORDINALITY AS u(agent_id_hash, trace_id, thought_id, "
    "first_attempt, first_ts, last_attempt, last_ts, i) "
    "CROSS JOIN LATERAL (SELECT c.attempt_index, c.event_ts FROM rozerivir.trace_llm_calls AS c "
    "WHERE c.agent_id_hash = u.agent_id_hash AND c.trace_id = u.trace_id AND c.thought_id = u.thought_id "
    "AND (c.attempt_index, c.event_ts) >= (u.first_attempt, u.first_ts) "
    "AND (c.attempt_index, c.event_ts) <= (u.last_attempt, u.last_ts) "
    "ORDER BY c.attempt_index, c.event_ts OFFSET 0) AS c";

// The event row a model call is stored beside.
enum class CallEvent {
    // The LLM_CALL row this transaction stored of the call's event key (the
    // event insert returned it): the call goes in without a look-up.
    Written,
    // The stored LLM_CALL row of the call's key when it holds the bytes
    // (payload and task) of the row the call came with, whoever stored it:
    // never another delivery's row with other data, whose call this is not.
    Alike,
    // Any stored LLM_CALL row of the call's event key.
    Stored,
};

// A model call to write, with the LLM_CALL row it came with (for Alike).
struct CallToWrite {
    const TraceLlmCallRow* call = nullptr;
    const TraceEventRow* event = nullptr;
};

// The model-call inserts of one kind in one transaction: the rows in the key
// order of their events (the order the events are locked and written in;
// several calls of one event in the order given, the first of them stored),
// each stored once per event and only beside its event row (`event`). A
// look-up finds the call's event row for one call after the other, among
// the rows of its trace at its time, whatever the statistics say.
struct CallsInsert {
    CallsInsert(const PgClient& client, CallEvent event) : client(client), event(event) {}

    // Makes the statements for `given` (replacing any made before).
    void set(std::vector<CallToWrite> given) {
        for (const CallToWrite& w : given) {
            if (w.call->parent_attempt_index > kInt4Max)
                throw range_error("parent_attempt_index", w.call->parent_attempt_index);
            if (w.call->attempt_index > kInt4Max) throw range_error("attempt_index", w.call->attempt_index);
        }
        order = std::move(given);
        std::stable_sort(order.begin(), order.end(), [](const CallToWrite& a, const CallToWrite& b) {
            return llm_call_key_less(*a.call, *b.call);
        });
        agents.clear();
        for (const CallToWrite& w : order)
            if (agents.empty() || agents.back() != w.call->agent_id_hash) agents.push_back(w.call->agent_id_hash);
        statements.clear();
        const std::size_t step = rows_per_statement(columns());
        for (std::size_t begin = 0; begin < order.size(); begin += step)
            statements.push_back(statement(begin, std::min(step, order.size() - begin)));
    }

    // The agents' locks against a concurrent deletion (shared among
    // inserts, in one order): statements that look for events run after
    // them, and see what a deletion that held them committed. Also the
    // planner setting the look-ups are planned with (detail::kPgLookupPlanning).
    void lock() const {
        try {
            lock_agents_shared(client, agents);
            client.query(detail::kPgLookupPlanning, {});
        } catch (const PgError& e) {
            throw store::pg_failure<StoreError>(e, std::string("insert trace_llm_calls: ") + e.what());
        }
    }

    // The statements, run after `before` (the locks, unless given).
    StatementGroup group(std::function<void()> before = {}) {
        static constexpr std::string_view kKinds[] = {"orvan_insert_written_calls_", "orvan_insert_event_calls_",
                                                      "orvan_insert_llm_calls_"};
        if (!before) before = [this] { lock(); };
        return {"trace_llm_calls", kKinds[static_cast<int>(event)], std::span<const Oid>(kLlmCallParamTypes, columns()),
                {}, &statements, std::move(before), &stored, {}};
    }

    const PgClient& client;
    CallEvent event;
    std::vector<CallToWrite> order;
    std::vector<std::string> agents;
    std::vector<InsertStatement> statements;
    std::uint64_t stored = 0;

private:
    // Parameters a row: the call's columns, its event's agent and time and,
    // for Alike, the payload of the event row it came with and the text kept
    // beside it (json::jsonb_kept_text).
    std::size_t columns() const { return std::size(kLlmCallParamTypes) - (event == CallEvent::Alike ? 0 : 2); }

    // The insert of rows [begin, begin + n) of `order`.
    InsertStatement statement(std::size_t begin, std::size_t n) const {
        const std::size_t cols = columns();
        const bool look_up = event != CallEvent::Written;
        InsertStatement st;
        st.first = begin;
        st.rows = n;
        std::string& sql = st.sql;
        std::vector<PgParam>& params = st.params;
        sql.reserve(std::max<std::size_t>(2048, 1900 + n * 190));
        sql += "INSERT INTO rozerivir.trace_llm_calls (";
        sql += detail::kLlmCallInsertColumns;
        sql += look_up ? ", agent_id_hash, event_ts) SELECT " : ", agent_id_hash, event_ts) VALUES ";
        if (look_up) {
            sql += detail::kLlmCallInsertColumns;
            sql += ", agent_id_hash, event_ts FROM (VALUES ";
        }
        params.reserve(n * cols);
        for (std::size_t k = 0; k < n; ++k) {
            const TraceLlmCallRow& r = *order[begin + k].call;
            if (k) {
                sql.push_back(',');
                append_placeholders(sql, cols * k + 1, cols, !look_up);
            } else if (look_up) {
                // The first row names the types, for statements sent
                // unprepared (a column of NULLs would be taken as text).
                sql.push_back('(');
                for (std::size_t c = 0; c < cols; ++c) {
                    if (c) sql.push_back(',');
                    sql += "$" + std::to_string(c + 1) + "::" + std::string(kLlmCallValueTypes[c]);
                }
            } else {
                append_placeholders(sql, 1, cols);
            }
            if (look_up) sql += "," + std::to_string(k) + ")";  // the row's place, see ORDER BY below
            params.emplace_back(r.trace_id);
            params.emplace_back(r.thought_id);
            params.emplace_back(r.task_id);
            params.emplace_back(r.parent_event_id);
            params.emplace_back(event_type_text(r.parent_event_type));
            params.emplace_back(static_cast<std::int32_t>(r.parent_attempt_index));
            params.emplace_back(static_cast<std::int32_t>(r.attempt_index));
            params.emplace_back(r.ts);
            params.emplace_back(r.duration_ms);
            params.emplace_back(r.handler_name);
            params.emplace_back(r.service_name);
            params.emplace_back(r.model);
            params.emplace_back(r.base_url);
            params.emplace_back(r.response_model);
            params.emplace_back(r.prompt_tokens);
            params.emplace_back(r.completion_tokens);
            params.emplace_back(r.prompt_bytes);
            params.emplace_back(r.completion_bytes);
            params.emplace_back(r.cost_usd);
            params.emplace_back(llm_call_status_name(r.status));
            params.emplace_back(r.error_class);
            params.emplace_back(r.attempt_count);
            params.emplace_back(r.retry_count);
            params.emplace_back(r.prompt_hash);
            params.emplace_back(r.prompt);
            params.emplace_back(r.response_text);
            params.emplace_back(r.agent_id_hash);
            params.emplace_back(r.event_ts);
            if (event == CallEvent::Alike) {
                const json::Value& payload = order[begin + k].event->payload;
                std::string text = detail::payload_text(payload);
                std::optional<std::string> kept = json::jsonb_kept_text(payload, text);
                params.push_back(PgParam::jsonb(std::move(text)));
                params.emplace_back(std::move(kept));
            }
        }
        if (look_up) {
            sql += ") AS v (";
            sql += detail::kLlmCallInsertColumns;
            sql += event == CallEvent::Alike ? ", agent_id_hash, event_ts, event_payload, event_payload_text, call_place)"
                                             : ", agent_id_hash, event_ts, call_place)";
            // The call's event row, for one call after the other (a lateral
            // subquery with a LIMIT is never merged into a join the planner
            // could order otherwise), found by the whole event identity
            // through the index that holds it: see kEventLookup.
            sql += " CROSS JOIN LATERAL (SELECT 1 AS found FROM rozerivir.trace_events AS e WHERE ";
            sql += kEventLookup;
            if (event == CallEvent::Alike)
                sql += kSamePayload;
            sql += kEventLookupOrder;
            sql += ") AS stored";
            // Of several calls of one event, the first given is the one
            // stored.
            sql += " ORDER BY v.call_place";
        }
        // The one unique index besides the primary key (whose call_id is new
        // for every row) is the call's identity; on a TimescaleDB hypertable
        // it also holds ts, so the statement names no conflict target.
        sql += " ON CONFLICT DO NOTHING";
        return st;
    }
};

// The calls of `given` whose identity has no call stored, in the order
// given: the calls stored in the range of each thought's given calls are
// read (kStoredCalls) and the given calls matched against them. PgError on
// failure.
std::vector<CallToWrite> missing_calls(const PgClient& client, std::vector<CallToWrite> given) {
    if (given.empty()) return given;
    for (const CallToWrite& w : given)
        if (w.call->attempt_index > kInt4Max) throw range_error("attempt_index", w.call->attempt_index);
    using Point = std::pair<std::uint32_t, std::int64_t>;  // attempt, event time (stored micros)
    // The thoughts of the given calls, in the order first met, each with the
    // range of its calls and, once read, the calls stored in that range.
    // Calls come grouped by thought: a call of the thought before it takes
    // no look-up.
    struct Thought {
        const TraceLlmCallRow* call;  // the first given (names the thought)
        Point first, last;
        const Instant* first_ts;
        const Instant* last_ts;
        std::vector<Point> stored;
    };
    const auto same_thought = [](const TraceLlmCallRow& a, const TraceLlmCallRow& b) {
        return a.thought_id == b.thought_id && a.trace_id == b.trace_id && a.agent_id_hash == b.agent_id_hash;
    };
    struct ThoughtHash {
        std::size_t operator()(const TraceLlmCallRow* r) const {
            const std::hash<std::string_view> h;
            return h(r->agent_id_hash) ^ (h(r->trace_id) * 31) ^ (h(r->thought_id) * 1009);
        }
    };
    const auto thought_eq = [&](const TraceLlmCallRow* a, const TraceLlmCallRow* b) { return same_thought(*a, *b); };
    std::unordered_map<const TraceLlmCallRow*, std::size_t, ThoughtHash, decltype(thought_eq)> index(
        given.size() / 4 + 1, ThoughtHash{}, thought_eq);
    std::vector<Thought> thoughts;
    std::vector<std::size_t> thought_of(given.size());  // per given call
    std::vector<Point> points(given.size());
    for (std::size_t k = 0; k < given.size(); ++k) {
        const TraceLlmCallRow& r = *given[k].call;
        const Point p{r.attempt_index, stored_micros(r.event_ts)};
        points[k] = p;
        std::size_t t;
        if (k && same_thought(*given[k - 1].call, r)) {
            t = thought_of[k - 1];
        } else {
            t = index.try_emplace(&r, thoughts.size()).first->second;
            if (t == thoughts.size()) thoughts.push_back({&r, p, p, &r.event_ts, &r.event_ts, {}});
        }
        thought_of[k] = t;
        Thought& range = thoughts[t];
        if (p < range.first) range.first = p, range.first_ts = &r.event_ts;
        if (range.last < p) range.last = p, range.last_ts = &r.event_ts;
    }
    std::vector<std::string> agents, trace_ids, thought_ids, first_attempts, first_times, last_attempts, last_times;
    for (const Thought& t : thoughts) {
        agents.emplace_back(t.call->agent_id_hash);
        trace_ids.emplace_back(t.call->trace_id);
        thought_ids.emplace_back(t.call->thought_id);
        first_attempts.push_back(std::to_string(t.first.first));
        first_times.push_back(store::pg_timestamptz_text(*t.first_ts));
        last_attempts.push_back(std::to_string(t.last.first));
        last_times.push_back(store::pg_timestamptz_text(*t.last_ts));
    }
    client.query(detail::kPgLookupPlanning, {});
    const PgResult res = client.query(
        kStoredCalls,
        {PgParam(store::pg_array_literal(agents)), PgParam(store::pg_array_literal(trace_ids)),
         PgParam(store::pg_array_literal(thought_ids)), PgParam(store::pg_array_literal(first_attempts)),
         PgParam(store::pg_array_literal(first_times)), PgParam(store::pg_array_literal(last_attempts)),
         PgParam(store::pg_array_literal(last_times))});
    for (const store::PgRow row : res) {
        const auto ordinal = store::decode_pg_column<std::int64_t>(row, 0);
        if (ordinal < 1 || static_cast<std::size_t>(ordinal) > thoughts.size()) continue;
        const auto attempt = store::decode_pg_column<std::int32_t>(row, 1);
        const auto ts = store::decode_pg_column<Instant>(row, 2);
        thoughts[static_cast<std::size_t>(ordinal) - 1].stored.emplace_back(static_cast<std::uint32_t>(attempt),
                                                                             stored_micros(ts));
    }
    // Each thought's calls come in the order of the index; sorted should
    // they not.
    for (Thought& t : thoughts)
        if (!std::is_sorted(t.stored.begin(), t.stored.end())) std::sort(t.stored.begin(), t.stored.end());
    std::vector<CallToWrite> out;
    for (std::size_t k = 0; k < given.size(); ++k) {
        const std::vector<Point>& stored = thoughts[thought_of[k]].stored;
        if (!std::binary_search(stored.begin(), stored.end(), points[k])) out.push_back(given[k]);
    }
    return out;
}

}  // namespace

EventInsertCounts pg_insert_trace_events(const store::PgStore& store, const std::vector<TraceEventRow>& rows) {
    if (rows.empty()) return {};
    PgClient client = store::pg_pool_get(store);
    std::optional<PgTransaction> tx;
    begin_tx(tx, client);
    const std::uint64_t inserted = insert_event_rows(client, tx, rows);
    commit_events(tx);
    return {inserted, rows.size() > inserted ? rows.size() - inserted : 0};
}

FeatureRowsInsert pg_insert_trace_events_with_features(const store::PgStore& store, const FeatureRowsSource& next) {
    constexpr std::string_view kKind = "orvan_insert_featured_events_";
    const std::string prefix = "insert trace_events: ";
    std::vector<TraceEventRow> rows;
    std::vector<TraceFeatureRows> traces;
    // Each model call with the index in `rows` of the LLM_CALL row it came
    // with (the rows move into `rows` as the parts come).
    std::vector<std::pair<const TraceLlmCallRow*, std::size_t>> calls;
    bool exhausted = false;
    const auto take = [&] {
        const std::optional<FeatureRowsPart> part = next();
        if (!part) {
            exhausted = true;
            return;
        }
        detail::check_feature_rows(*part->rows, *part->traces);
        if (part->calls) {
            const auto event_rows = detail::call_event_rows(*part->rows, *part->calls);
            for (std::size_t c = 0; c < event_rows.size(); ++c)
                if (event_rows[c]) calls.emplace_back(&(*part->calls)[c], rows.size() + *event_rows[c]);
        }
        rows.insert(rows.end(), std::make_move_iterator(part->rows->begin()),
                    std::make_move_iterator(part->rows->end()));
        traces.insert(traces.end(), part->traces->begin(), part->traces->end());
    };
    // No connection is taken before there are rows to write.
    while (rows.empty() && !exhausted) take();
    FeatureRowsInsert out;
    if (rows.empty()) return out;

    PgClient client = store::pg_pool_get(store);
    std::optional<PgTransaction> tx;
    begin_tx(tx, client, true);
    // Every statement built so far, kept to be run again from BEGIN when
    // the connection and the statement cache disagree.
    std::vector<InsertStatement> statements;
    std::size_t built = 0;               // rows already in statements
    std::optional<std::string> pending;  // the statement the server is running
    std::uint64_t inserted = 0;
    // Per row: an LLM_CALL row this transaction stored.
    std::vector<char> written;
    const StatementGroup events{"trace_events",
                                kKind,
                                kFeaturedEventParamTypes,
                                kFeaturedEventTailTypes,
                                &statements,
                                [&] { written.assign(rows.size(), 0); },
                                &inserted,
                                [&](const InsertStatement& st, const PgResult& res) {
                                    mark_written_calls(rows, st, res, written);
                                }};
    const auto note = [&](const InsertStatement& st, const PgResult& res) {
        inserted += affected(res.affected_rows());
        mark_written_calls(rows, st, res, written);
    };
    int restarts = 0;
    try {
        for (;;) {
            // The next statement is built (and its rows made) while the
            // server runs the one before.
            while (!exhausted && rows.size() - built < kStreamRows) take();
            const std::size_t left = rows.size() - built;
            if (left == 0) break;
            const std::size_t n = left >= kStreamRows ? kStreamRows : std::bit_floor(left);
            statements.push_back(event_statement(rows, built, built + n, &traces));
            built += n;
            const InsertStatement& st = statements.back();
            try {
                if (pending)
                    note(statements[statements.size() - 2], insert_result(client, *std::exchange(pending, std::nullopt)));
                if (auto name = prepared_insert(client, kKind, kFeaturedEventParamTypes, kFeaturedEventTailTypes,
                                                st.rows, st.sql, st.params.size())) {
                    send_insert(client, *name, st.params);
                    pending = std::move(name);
                } else {
                    note(st, client.query(st.sql, st.params));
                }
            } catch (const StalePrepared&) {
                // The failure ended the transaction: every statement so far
                // runs again in a new one.
                pending.reset();
                if (++restarts == 3) throw StoreError::backend(prefix + "prepared statement out of step");
                begin_anew(tx, client, true);
                insert_in_tx(client, tx, true, {&events, 1});
            }
        }
        if (pending) note(statements.back(), insert_result(client, *pending));
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, prefix + e.what());
    }
    // The model calls of the LLM_CALL rows, in the same transaction: those
    // of the rows it stored go in as they are; the others only beside a
    // stored row with the same bytes and while their key has no call (a
    // batch sent again restores the calls the store lost, and no call goes
    // with another delivery's row). Should the transaction begin anew, the
    // calls are sorted again by the rows the events' statements stored then.
    if (!calls.empty()) {
        CallsInsert own(client, CallEvent::Written), alike(client, CallEvent::Alike);
        const auto sort_calls = [&] {
            std::vector<CallToWrite> mine, others;
            for (const auto& [call, row] : calls)
                (row < written.size() && written[row] ? mine : others).push_back({call, &rows[row]});
            own.set(std::move(mine));
            // Of the others, only the calls whose identity has none stored
            // are looked up with their event's data: a batch sent again
            // reads the calls stored of its thoughts once, and sends none.
            alike.set(missing_calls(client, std::move(others)));
            // Only the look-ups need the agents' locks: no deletion sees the
            // events this transaction stored, nor their calls. A call found
            // stored before them may be deleted since, but only with its
            // event, which then has no call to be given.
            if (!alike.order.empty()) alike.lock();
        };
        const StatementGroup groups[] = {events, own.group(sort_calls), alike.group([] {})};
        insert_in_tx(client, tx, true, groups, 1);
        out.calls_inserted = own.stored + alike.stored;
    }
    commit_events(tx);
    out.counts = {inserted, rows.size() > inserted ? rows.size() - inserted : 0};
    out.stored_before = traces_to_refresh(client, traces, inserted < rows.size());
    return out;
}

FeatureRowsInsert pg_insert_trace_events_with_features(const store::PgStore& store,
                                                       const std::vector<TraceEventRow>& rows,
                                                       const std::vector<TraceFeatureRows>& traces) {
    detail::check_feature_rows(rows, traces);
    std::vector<TraceEventRow> copy = rows;
    bool given = false;
    return pg_insert_trace_events_with_features(store, [&]() -> std::optional<FeatureRowsPart> {
        if (std::exchange(given, true)) return std::nullopt;
        return FeatureRowsPart{&copy, &traces};
    });
}

std::uint64_t pg_insert_llm_calls(const store::PgStore& store, const std::vector<TraceLlmCallRow>& rows) {
    if (rows.empty()) return 0;  // an empty VALUES list is not a statement
    std::vector<CallToWrite> given;
    given.reserve(rows.size());
    for (const TraceLlmCallRow& r : rows) given.push_back({&r, nullptr});
    PgClient client = store::pg_pool_get(store);
    std::optional<PgTransaction> tx;
    begin_tx(tx, client);
    CallsInsert calls(client, CallEvent::Stored);
    calls.set(std::move(given));
    const StatementGroup group = calls.group();
    insert_in_tx(client, tx, false, {&group, 1});
    try {
        tx->commit();
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("commit llm_calls: ") + e.what());
    }
    return calls.stored;
}

std::uint64_t pg_update_features_batch(const store::PgStore& store, const std::vector<FeatureUpdate>& entries) {
    if (entries.empty()) return 0;
    std::vector<std::string> trace_ids, thought_ids, agents, features, lock_keys;
    trace_ids.reserve(entries.size());
    thought_ids.reserve(entries.size());
    agents.reserve(entries.size());
    features.reserve(entries.size());
    lock_keys.reserve(entries.size());
    for (const auto& e : entries) {
        trace_ids.push_back(e.trace_id);
        thought_ids.push_back(e.thought_id);
        agents.push_back(e.agent_id_hash);
        features.push_back(json::to_compact(e.features));
        lock_keys.push_back(e.agent_id_hash + "/" + e.trace_id + "/" + e.thought_id);
    }
    PgClient client = store::pg_pool_get(store);
    // A row that already holds the same features is left as it is: a batch
    // sent again recomputes the features its rows were stored with, and
    // rewriting them would add a row version per row for nothing.
    static constexpr std::string_view kSql =
        "UPDATE rozerivir.trace_events AS t SET extracted_features = u.features "
        "FROM (SELECT UNNEST($1::text[]) AS trace_id, UNNEST($2::text[]) AS thought_id, "
        "UNNEST($3::text[]) AS agent_id_hash, UNNEST($4::jsonb[]) AS features) AS u "
        "WHERE t.trace_id = u.trace_id AND t.thought_id = u.thought_id AND t.agent_id_hash = u.agent_id_hash "
        "AND t.extracted_features IS DISTINCT FROM u.features";
    // Updates of the same trace run one at a time, each seeing every row
    // committed before it began: without that, two calls that each stored
    // other rows of one trace could leave it with the features of both.
    // The locks are taken in one order, so two updates never wait for each
    // other's locks.
    static constexpr std::string_view kLockSql =
        "SELECT count(pg_advisory_xact_lock($1::int4, s.h)) FROM "
        "(SELECT DISTINCT hashtext(k) AS h FROM UNNEST($2::text[]) AS k ORDER BY 1) AS s";
    // Every updated row receives its own copy of its trace's features, which
    // the server compresses row by row: with LZ4 where it has it.
    try {
        std::optional<PgTransaction> tx;
        begin_maybe_lz4(tx, client, "BEGIN", true);
        lock_agents_shared(client, agents);
        client.query(kLockSql, {PgParam(kFeatureLockClass), PgParam(store::pg_array_literal(lock_keys))});
        const auto updated = static_cast<std::uint64_t>(client.execute(
            kSql, {PgParam(store::pg_array_literal(trace_ids)), PgParam(store::pg_array_literal(thought_ids)),
                   PgParam(store::pg_array_literal(agents)),
                   PgParam::typed(store::pg_array_literal(features), kJsonbArrayOid)}));
        tx->commit();
        return updated;
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("update_features_batch: ") + e.what());
    }
}

}  // namespace orvan::traces
