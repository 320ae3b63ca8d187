// PostgreSQL arm of the task store.
#include "core/never_destroyed.hpp"
#include "store/pg_decode.hpp"
#include "tasks/task_store.hpp"

namespace orvan::tasks {

namespace {

// Any exception from the pool becomes a backend TaskError, passed to pool_failure together with
// the original exception.
store::PgClient checkout(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(TaskError::backend(std::string("pool: ") + e.what()), e);
    }
}

// Runs fn and converts only store::PgError through map_task_pg_error, labelled with context. Other
// exceptions pass through unchanged, and the return type follows fn's.
template <class F>
auto mapped(std::string_view context, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const store::PgError& e) {
        throw map_task_pg_error(e, context);
    }
}

// An absent value becomes a default parameter. The status update's COALESCE relies on this to keep
// the stored outcome. Present values are sent as compact jsonb text.
store::PgParam jsonb(const std::optional<json::Value>& v) {
    if (!v) return store::PgParam();
    return store::PgParam::jsonb(json::to_compact(*v));
}

// The order of these parameters must match $1..$18 in kInsertColumns. Every instant is truncated
// to microseconds, so the bound value matches what PostgreSQL timestamps hold.
std::vector<store::PgParam> row_params(const Task& t) {
    std::optional<Instant> signed_at;
    if (t.signed_at) signed_at = t.signed_at->truncate_to_micros();
    return {
        t.task_id,
        t.channel_id,
        t.description,
        as_sql_str(t.status),
        t.priority,
        t.created_at.truncate_to_micros(),
        t.updated_at.truncate_to_micros(),
        t.parent_task_id,
        jsonb(t.context),
        jsonb(t.outcome),
        t.retry_count,
        t.signed_by,
        t.signature,
        signed_at,
        t.updated_info_available,
        t.updated_info_content,
        t.agent_occurrence_id,
        jsonb(t.images),
    };
}

// Shared by the claim readback and get_task.
const NeverDestroyed<std::string> kSelectById("SELECT " + std::string(kTaskColumns) + " FROM rozerivir.tasks WHERE task_id = $1");

constexpr std::string_view kInsertColumns =
    "INSERT INTO rozerivir.tasks (task_id, channel_id, description, status, priority, created_at, updated_at, "
    "parent_task_id, context_json, outcome_json, retry_count, signed_by, signature, signed_at, "
    "updated_info_available, updated_info_content, agent_occurrence_id, images_json) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18)";

// A failed COMMIT. The deferred parent link is checked there, so a missing
// parent fails at this point: that is the input's fault and no retry mends
// it, so integrity and data faults keep the text but are never backend
// (transient) failures.
TaskError commit_error(const store::PgError& e) {
    const std::string detail = "commit: " + e.primary();
    const std::string& state = e.sqlstate();
    if (state == "23503" || state == "23505") return TaskError::conflict(detail);
    // Other integrity (class 23) and data-exception (class 22) states are faults in the input. For
    // example, "23502" becomes invalid_argument, and everything else becomes backend.
    if (state.rfind("23", 0) == 0 || state.rfind("22", 0) == 0) return TaskError::invalid_argument(detail);
    return TaskError::backend(detail);
}

}  // namespace

// The conflict branch overwrites every column except task_id and created_at, so created_at keeps
// the value from the first insert.
void pg_upsert_task(const store::PgStore& store, const Task& task) {
    static const NeverDestroyed<std::string> sql(std::string(kInsertColumns) +
        " ON CONFLICT (task_id) DO UPDATE SET channel_id = EXCLUDED.channel_id, description = EXCLUDED.description, "
        "status = EXCLUDED.status, priority = EXCLUDED.priority, updated_at = EXCLUDED.updated_at, parent_task_id = "
        "EXCLUDED.parent_task_id, context_json = EXCLUDED.context_json, outcome_json = EXCLUDED.outcome_json, "
        "retry_count = EXCLUDED.retry_count, signed_by = EXCLUDED.signed_by, signature = EXCLUDED.signature, "
        "signed_at = EXCLUDED.signed_at, updated_info_available = EXCLUDED.updated_info_available, "
        "updated_info_content = EXCLUDED.updated_info_content, agent_occurrence_id = EXCLUDED.agent_occurrence_id, "
        "images_json = EXCLUDED.images_json");
    store::PgClient client = checkout(store);
    // This is a single statement with no explicit transaction, and the affected-row count is
    // ignored.
    mapped("upsert_task", [&] { return client.execute(*sql, row_params(task)); });
}

// RETURNING yields a row only when the insert took place. An empty result means the id already
// existed, and the readback then returns the existing row, not the task that was passed in.
// Insert, readback and commit share one transaction.
ClaimResult pg_try_claim_shared_task(const store::PgStore& store, const Task& task) {
    static const NeverDestroyed<std::string> insert(std::string(kInsertColumns) + " ON CONFLICT (task_id) DO NOTHING RETURNING task_id");
    store::PgClient client = checkout(store);
    std::unique_ptr<store::PgTransaction> tx;
    try {
        tx = std::make_unique<store::PgTransaction>(client, "START TRANSACTION");
    } catch (const std::exception& e) {
        throw TaskError::backend(std::string("begin tx: ") + e.what());
    }
    const store::PgResult inserted =
        mapped("try_claim_shared_task insert", [&] { return client.query(*insert, row_params(task)); });
    ClaimResult result;
    result.outcome = inserted.empty() ? ClaimOutcome::AlreadyClaimed : ClaimOutcome::Stored;
    const store::PgResult back = mapped("try_claim_shared_task readback", [&] {
        store::PgResult r = client.query(*kSelectById, {task.task_id});
        // Any count other than one is thrown as a PgError, so mapped turns it into a TaskError.
        if (r.size() != 1) throw store::PgError("query returned an unexpected number of rows");
        return r;
    });
    result.task = pg_row_to_task(back[0]);
    try {
        // A failed commit goes through commit_error, and any other exception becomes a backend
        // error.
        tx->commit();
    } catch (const store::PgError& e) {
        throw commit_error(e);
    } catch (const std::exception& e) {
        throw TaskError::backend(std::string("commit: ") + e.what());
    }
    return result;
}

std::optional<Task> pg_get_task(const store::PgStore& store, const std::string& task_id) {
    store::PgClient client = checkout(store);
    const store::PgResult res = mapped("get_task", [&] {
        store::PgResult r = client.query(*kSelectById, {task_id});
        // Zero rows give nullopt below, and more than one row is an error.
        if (r.size() > 1) throw store::PgError("query returned more than one row");
        return r;
    });
    if (res.empty()) return std::nullopt;
    return pg_row_to_task(res[0]);
}

bool pg_update_task_status(const store::PgStore& store, const std::string& task_id, TaskStatus status,
                           const Instant& now, const std::optional<json::Value>& outcome) {
    store::PgClient client = checkout(store);
    const std::int64_t n = mapped("update_task_status", [&] {
        // n is the number of affected rows, so an unknown id returns false.
        return client.execute(
            "UPDATE rozerivir.tasks SET status = $1, updated_at = $2, outcome_json = COALESCE($3, outcome_json) "
            "WHERE task_id = $4",
            {as_sql_str(status), now, jsonb(outcome), task_id});
    });
    return n > 0;
}

bool pg_delete_task(const store::PgStore& store, const std::string& task_id) {
    store::PgClient client = checkout(store);
    const std::int64_t n =
        mapped("delete_task", [&] { return client.execute("DELETE FROM rozerivir.tasks WHERE task_id = $1", {task_id}); });
    return n > 0;
}

TaskListPage pg_list_tasks(const store::PgStore& store, const TaskFilter& f, const std::optional<TaskCursor>& cursor,
                           std::int64_t limit) {
    std::vector<std::string> conds;
    std::vector<store::PgParam> params;
    // Each parameter is pushed before its placeholder is numbered, so placeholders count from $1.
    // For example, a status and channel filter gives "status = $1 AND channel_id = $2", with the
    // limit as $3.
    auto add = [&](const std::string& lead, store::PgParam p) {
        params.push_back(std::move(p));
        conds.push_back(lead + "$" + std::to_string(params.size()));
    };
    if (f.agent_occurrence_id) add("agent_occurrence_id = ", *f.agent_occurrence_id);
    if (f.status) add("status = ", as_sql_str(*f.status));
    if (f.channel_id) add("channel_id = ", *f.channel_id);
    if (f.parent_task_id) add("parent_task_id = ", *f.parent_task_id);
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("updated_at ") + b.sql_operator() + " ", b.at.truncate_to_micros());
    };
    if (f.updated_after) time_bound(BoundCmp::GreaterEqual, *f.updated_after);
    if (f.updated_before) time_bound(BoundCmp::LessEqual, *f.updated_before);
    // When micros_bound flags the cursor instant as finer, only a time bound is needed. Otherwise
    // the cursor becomes a (updated_at, task_id) tuple bound. Both branches check the cursor
    // version first.
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        check_cursor_version(*cursor);
        time_bound(BoundCmp::Less, cursor->last_ts);
    } else if (cursor) {
        check_cursor_version(*cursor);
        params.push_back(cursor->last_ts.truncate_to_micros());
        params.push_back(cursor->last_id);
        // The tuple comparison follows ORDER BY updated_at DESC, task_id DESC, so the next page
        // starts strictly after the last returned row, even when updated_at values are equal.
        conds.push_back("(updated_at, task_id) < ($" + std::to_string(params.size() - 1) + ", $" +
                        std::to_string(params.size()) + ")");
    }
    params.push_back(limit);
    std::string where;
    for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
    // With no conditions, "WHERE TRUE" keeps the statement valid.
    if (where.empty()) where = "TRUE";
    const std::string sql = "SELECT " + std::string(kTaskColumns) + " FROM rozerivir.tasks WHERE " + where +
                            " ORDER BY updated_at DESC, task_id DESC LIMIT $" + std::to_string(params.size());

    store::PgClient client = checkout(store);
    const store::PgResult res = mapped("list_tasks", [&] { return client.query(sql, params); });
    TaskListPage page;
    for (int i = 0; i < res.size(); ++i) page.items.push_back(pg_row_to_task(res[i]));
    // Only a full page produces a cursor. If the rows run out exactly at the limit, a cursor is
    // still returned, and the next call gets an empty page without one.
    if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
        const Task& last = page.items.back();
        page.next_cursor = TaskCursor{std::string(kTaskCursorVersion), last.updated_at, last.task_id};
    }
    return page;
}

}  // namespace orvan::tasks
