// SQLite arm of the task store. Timestamps are bound and stored in the
// fixed-width "YYYY-MM-DDTHH:MM:SS.ffffffZ" form, so range and cursor
// conditions compare them as text.
#include <variant>

#include "core/never_destroyed.hpp"
#include "tasks/task_store.hpp"

namespace orvan::tasks {

namespace {

// Runs `fn` and throws whatever map_task_sqlite_error builds from a store::SqliteError and
// `context`. Any other exception passes through untouched, so with nested calls the innermost
// mapped that sees the SqliteError names the context.
template <class F>
auto mapped(std::string_view context, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const store::SqliteError& e) {
        throw map_task_sqlite_error(e, context);
    }
}

// The values of one row in their SQLite forms, prepared before the
// connection is taken.
struct RowValues {
    std::optional<std::string> context, outcome, images;
    std::string created_at, updated_at;
    std::optional<std::string> signed_at;
    std::string status;
    // Held as 0 or 1, since SQLite has no boolean column type.
    int updated_info_available;

    // signed_at is formatted only when the task has one; otherwise it stays std::nullopt.
    explicit RowValues(const Task& t)
        : context(encode_task_json(t.context)),
          outcome(encode_task_json(t.outcome)),
          images(encode_task_json(t.images)),
          created_at(format_sqlite_timestamp(t.created_at)),
          updated_at(format_sqlite_timestamp(t.updated_at)),
          signed_at(t.signed_at ? std::optional<std::string>(format_sqlite_timestamp(*t.signed_at)) : std::nullopt),
          status(as_sql_str(t.status)),
          updated_info_available(t.updated_info_available ? 1 : 0) {}

    // The order must match ?1 to ?18 of kInsertColumns, for example status as ?4, created_at as ?6
    // and images_json as ?18. `t` must be the task these values were built from, because its plain
    // fields are read from it directly.
    void bind(store::SqliteStatement& st, const Task& t) const {
        st.bind_all(t.task_id, t.channel_id, t.description, status, t.priority, created_at, updated_at,
                    t.parent_task_id, context, outcome, t.retry_count, t.signed_by, t.signature, signed_at,
                    updated_info_available, t.updated_info_content, t.agent_occurrence_id, images);
    }
};

// Shared by the upsert and the claim, each of which appends its own ON CONFLICT clause after the
// VALUES list.
constexpr std::string_view kInsertColumns =
    "INTO rozerivir_tasks (task_id, channel_id, description, status, priority, created_at, updated_at, "
    "parent_task_id, context_json, outcome_json, retry_count, signed_by, signature, signed_at, "
    "updated_info_available, updated_info_content, agent_occurrence_id, images_json) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// Reused by the claim's read-back and by sqlite_get_task.
const NeverDestroyed<std::string> kSelectById("SELECT " + std::string(kTaskColumns) + " FROM rozerivir_tasks WHERE task_id = ?1");

// Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back on failure.
template <class F>
auto in_write_tx(const store::SqliteGuard& guard, std::string_view begin_ctx, std::string_view commit_ctx, F&& body)
    -> decltype(body()) {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so a busy database fails here under
    // begin_ctx rather than partway through body.
    mapped(begin_ctx, [&] { guard.exec("BEGIN IMMEDIATE"); });
    try {
        auto result = body();
        try {
            // A failing COMMIT is rolled back and mapped under commit_ctx. The outer handler then
            // calls sqlite_rollback_if_open again and rethrows the mapped error.
            guard.exec("COMMIT");
        } catch (const store::SqliteError& e) {
            store::sqlite_rollback_if_open(guard.db());
            throw map_task_sqlite_error(e, commit_ctx);
        }
        store::sqlite_rollback_if_open(guard.db());
        return result;
    } catch (...) {
        // Any exception from body, mapped or not, rolls the transaction back and propagates
        // unchanged.
        store::sqlite_rollback_if_open(guard.db());
        throw;
    }
}

}  // namespace

// When task_id already exists, every column except created_at is overwritten; the SET list leaves
// it out, so the first stored creation time is kept.
void sqlite_upsert_task(const store::SqliteStore& store, const Task& task) {
    static const NeverDestroyed<std::string> sql("INSERT " + std::string(kInsertColumns) +
        " ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, description = excluded.description, "
        "status = excluded.status, priority = excluded.priority, updated_at = excluded.updated_at, parent_task_id = "
        "excluded.parent_task_id, context_json = excluded.context_json, outcome_json = excluded.outcome_json, "
        "retry_count = excluded.retry_count, signed_by = excluded.signed_by, signature = excluded.signature, "
        "signed_at = excluded.signed_at, updated_info_available = excluded.updated_info_available, "
        "updated_info_content = excluded.updated_info_content, agent_occurrence_id = excluded.agent_occurrence_id, "
        "images_json = excluded.images_json");
    // Built before the job starts, so an encoding failure throws before the store is locked.
    const RowValues values(task);
    store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        return in_write_tx(guard, "upsert_task begin", "upsert_task commit", [&] {
            return mapped("upsert_task insert", [&] {
                auto st = guard.prepare(*sql);
                values.bind(st, task);
                // The change count goes back through the transaction and the job; the upsert
                // discards it.
                return st.execute();
            });
        });
    });
}

// The claim and its read-back share one transaction. The returned task is therefore the stored
// row: the caller's own on Stored, or the earlier claimant's on AlreadyClaimed.
ClaimResult sqlite_try_claim_shared_task(const store::SqliteStore& store, const Task& task) {
    // The conflict target is named so that only a taken task_id counts as a
    // lost race; a NOT NULL or CHECK failure surfaces with its own text.
    static const NeverDestroyed<std::string> sql("INSERT " + std::string(kInsertColumns) + " ON CONFLICT(task_id) DO NOTHING");
    const RowValues values(task);
    return store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        return in_write_tx(guard, "try_claim_shared_task begin", "try_claim_shared_task commit", [&] {
            ClaimResult result;
            const int changed = mapped("try_claim_shared_task insert", [&] {
                auto st = guard.prepare(*sql);
                values.bind(st, task);
                return st.execute();
            });
            // DO NOTHING changes 0 rows when task_id is taken. For example, a second claim of "t1"
            // gets 0 and reports AlreadyClaimed.
            result.outcome = changed != 0 ? ClaimOutcome::Stored : ClaimOutcome::AlreadyClaimed;
            result.task = mapped("try_claim_shared_task readback", [&] {
                auto st = guard.prepare(*kSelectById);
                st.bind_all(task.task_id);
                // A missing row becomes an error under the readback context, which rolls back the
                // transaction, including a fresh insert.
                if (!st.step()) throw store::SqliteError("Query returned no rows", SQLITE_NOTFOUND);
                return sqlite_row_to_task(st.row());
            });
            return result;
        });
    });
}

// Returns std::nullopt when no row has the id.
std::optional<Task> sqlite_get_task(const store::SqliteStore& store, const std::string& task_id) {
    return store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        try {
            return mapped("get_task query", [&] {
                auto st = guard.prepare(*kSelectById);
                st.bind_all(task_id);
                if (!st.step()) return std::optional<Task>();
                return std::optional<Task>(sqlite_row_to_task(st.row()));
            });
        } catch (const TaskError& e) {
            // Every failure of the read, decoding included, is reported under
            // the query's context.
            if (e.kind() == TaskError::Kind::Backend && e.detail().rfind("get_task query: ", 0) != 0)
                throw TaskError::backend("get_task query: " + e.detail());
            // Errors of other kinds, and backend details that already carry the prefix, are
            // rethrown as they are, so the prefix is never doubled.
            throw;
        }
    });
}

bool sqlite_update_task_status(const store::SqliteStore& store, const std::string& task_id, TaskStatus status,
                               const Instant& now, const std::optional<json::Value>& outcome) {
    // When outcome_text binds as NULL, COALESCE(?3, outcome_json) keeps the stored outcome, so a
    // status change without an outcome does not clear it.
    const std::optional<std::string> outcome_text = encode_task_json(outcome);
    const std::string now_text = format_sqlite_timestamp(now);
    return store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        return mapped("update_task_status exec", [&] {
            auto st = guard.prepare(
                "UPDATE rozerivir_tasks SET status = ?1, updated_at = ?2, outcome_json = COALESCE(?3, outcome_json) "
                "WHERE task_id = ?4");
            st.bind_all(as_sql_str(status), now_text, outcome_text, task_id);
            // Returns false when no row has task_id. The status is written whatever its prior
            // value.
            return st.execute() > 0;
        });
    });
}

bool sqlite_delete_task(const store::SqliteStore& store, const std::string& task_id) {
    return store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        return mapped("delete_task exec", [&] {
            auto st = guard.prepare("DELETE FROM rozerivir_tasks WHERE task_id = ?1");
            st.bind_all(task_id);
            // Returns true only when a row was removed; deleting an absent id is not an error.
            return st.execute() > 0;
        });
    });
}

// Builds the WHERE clause and its parameters together: add appends a value and names it by its
// 1-based position, so the ?N placeholders always match the binding order used below.
TaskListPage sqlite_list_tasks(const store::SqliteStore& store, const TaskFilter& f,
                               const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    // A bound value: text, or the integer of the limit.
    struct Param {
        Param(std::string t) : text(std::move(t)) {}
        Param(std::int64_t n) : integer(n) {}
        std::optional<std::string> text;
        // Ignored when text is set; the bind loop checks text first.
        std::int64_t integer = 0;
    };
    std::vector<std::string> conds;
    std::vector<Param> params;
    auto add = [&](const std::string& lead, Param p) {
        params.push_back(std::move(p));
        // For example, with the agent and status filters set, conds become "agent_occurrence_id =
        // ?1" and "status = ?2".
        conds.push_back(lead + "?" + std::to_string(params.size()));
    };
    if (f.agent_occurrence_id) add("agent_occurrence_id = ", *f.agent_occurrence_id);
    if (f.status) add("status = ", std::string(as_sql_str(*f.status)));
    if (f.channel_id) add("channel_id = ", *f.channel_id);
    if (f.parent_task_id) add("parent_task_id = ", *f.parent_task_id);
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("updated_at ") + b.sql_operator() + " ", format_sqlite_timestamp(b.at));
    };
    if (f.updated_after) time_bound(BoundCmp::GreaterEqual, *f.updated_after);
    if (f.updated_before) time_bound(BoundCmp::LessEqual, *f.updated_before);
    // finer marks a cursor time below microsecond resolution. In that case a plain time bound is
    // enough and last_id is not used.
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        check_cursor_version(*cursor);
        time_bound(BoundCmp::Less, cursor->last_ts);
    } else if (cursor) {
        check_cursor_version(*cursor);
        // Otherwise ties on updated_at break on task_id. The row-value comparison keeps only rows
        // after the cursor in DESC, DESC order: cursor (T, "b") admits (T, "a") and anything
        // earlier than T, but not (T, "b") itself.
        params.push_back(format_sqlite_timestamp(cursor->last_ts));
        params.push_back(cursor->last_id);
        conds.push_back("(updated_at, task_id) < (?" + std::to_string(params.size() - 1) + ", ?" +
                        std::to_string(params.size()) + ")");
    }
    // The limit is always the last parameter, so its placeholder number is params.size() when the
    // ORDER BY is built.
    params.push_back(limit);
    std::string where;
    for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
    // Keeps the statement valid when there are no filters and no cursor.
    if (where.empty()) where = "1=1";
    const std::string sql = "SELECT " + std::string(kTaskColumns) + " FROM rozerivir_tasks WHERE " + where +
                            " ORDER BY updated_at DESC, task_id DESC LIMIT ?" + std::to_string(params.size());

    return store::run_sqlite_job<TaskError>([&] {
        auto guard = store.lock();
        // Prepared outside the query lambda so the statement lives on for the row loop.
        auto st = mapped("list_tasks prepare", [&] { return guard.prepare(sql); });
        bool more = mapped("list_tasks query", [&] {
            int i = 0;
            for (const auto& p : params) {
                // Indexes are 1-based and follow the order of params, matching the numbers that
                // add assigned.
                if (p.text)
                    st.bind(++i, *p.text);
                else
                    st.bind(++i, p.integer);
            }
            return st.step();
        });
        TaskListPage page;
        while (more) {
            page.items.push_back(sqlite_row_to_task(st.row()));
            // Each step error is mapped, while a decoding failure in sqlite_row_to_task propagates
            // as thrown.
            more = mapped("list_tasks row", [&] { return st.step(); });
        }
        // A full page gets a cursor from its last row even when no rows remain, so the next call
        // may return an empty page; a short page marks the end. With limit 0 the page is empty and
        // no cursor is set.
        if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
            const Task& last = page.items.back();
            page.next_cursor = TaskCursor{std::string(kTaskCursorVersion), last.updated_at, last.task_id};
        }
        return page;
    });
}

}  // namespace orvan::tasks
