/*
 * Sends each task operation to the PostgreSQL or SQLite arm, depending on which store the backend
 * variant holds, after running the argument checks shared by both arms. Writes validate the whole
 * task, reads, updates and deletes require only a non-empty id, and listing checks the limit here.
 * The cursor version is checked inside the listing arms. update_task_status takes the current time
 * once, truncated to microseconds, and passes it to the arm.
 */
#include "tasks/task_store.hpp"

#include <variant>

namespace orvan::tasks {

namespace {

// Returns null when the variant holds anything other than a PgStore. Each dispatcher tries this
// first and falls back to SQLite.
const store::PgStore* pg_of(const store::StoreBackend& b) {
    auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&b);
    return p ? p->get() : nullptr;
}
// std::get throws std::bad_variant_access if the variant holds some other alternative.
const store::SqliteStore& sqlite_of(const store::StoreBackend& b) {
    return *std::get<std::shared_ptr<store::SqliteStore>>(b);
}
void require_id(const std::string& task_id) {
    if (task_id.empty()) throw TaskError::invalid_argument("task_id required");
}

}  // namespace

// Rejects a limit of 0 or 10001, for example, with the value included in the message.
void check_list_limit(std::int64_t limit) {
    if (limit < 1 || limit > 10000)
        throw TaskError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
}

void check_cursor_version(const TaskCursor& cursor) {
    if (cursor.version != kTaskCursorVersion)
        throw TaskError::invalid_argument("TaskCursor version " + cursor.version + " unsupported");
}

// Validation runs before any backend is touched, so an invalid task never reaches a store.
void upsert_task(const store::StoreBackend& backend, Task task) {
    validate_task(task);
    if (auto* pg = pg_of(backend)) return pg_upsert_task(*pg, task);
    sqlite_upsert_task(sqlite_of(backend), task);
}

ClaimResult try_claim_shared_task(const store::StoreBackend& backend, Task task) {
    validate_task(task);
    if (auto* pg = pg_of(backend)) return pg_try_claim_shared_task(*pg, task);
    return sqlite_try_claim_shared_task(sqlite_of(backend), task);
}

std::optional<Task> get_task(const store::StoreBackend& backend, std::string task_id) {
    require_id(task_id);
    if (auto* pg = pg_of(backend)) return pg_get_task(*pg, task_id);
    return sqlite_get_task(sqlite_of(backend), task_id);
}

bool update_task_status(const store::StoreBackend& backend, std::string task_id, TaskStatus status,
                        std::optional<json::Value> outcome) {
    require_id(task_id);
    check_task_json("outcome", outcome);
    // One instant serves the whole row, and it is truncated to the microsecond precision the arms
    // store.
    const Instant now = Instant::now().truncate_to_micros();
    if (auto* pg = pg_of(backend)) return pg_update_task_status(*pg, task_id, status, now, outcome);
    return sqlite_update_task_status(sqlite_of(backend), task_id, status, now, outcome);
}

bool delete_task(const store::StoreBackend& backend, std::string task_id) {
    require_id(task_id);
    if (auto* pg = pg_of(backend)) return pg_delete_task(*pg, task_id);
    return sqlite_delete_task(sqlite_of(backend), task_id);
}

TaskListPage list_tasks(const store::StoreBackend& backend, TaskFilter filter, std::optional<TaskCursor> cursor,
                        std::int64_t limit) {
    // Only the limit is checked here. The cursor version is checked by each arm when a cursor is
    // given.
    check_list_limit(limit);
    if (auto* pg = pg_of(backend)) return pg_list_tasks(*pg, filter, cursor, limit);
    return sqlite_list_tasks(sqlite_of(backend), filter, cursor, limit);
}

}  // namespace orvan::tasks
