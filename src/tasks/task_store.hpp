// The task store: idempotent upsert, atomic shared claim, single-row reads,
// status updates and deletion, and keyset-paged listing, once per backend.
// Every operation throws TaskError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/backend.hpp"
#include "tasks/records.hpp"

namespace orvan::tasks {

void upsert_task(const store::StoreBackend& backend, Task task);
ClaimResult try_claim_shared_task(const store::StoreBackend& backend, Task task);
std::optional<Task> get_task(const store::StoreBackend& backend, std::string task_id);
// `outcome` absent keeps the stored outcome; true when a row was updated.
bool update_task_status(const store::StoreBackend& backend, std::string task_id, TaskStatus status,
                        std::optional<json::Value> outcome);
bool delete_task(const store::StoreBackend& backend, std::string task_id);
TaskListPage list_tasks(const store::StoreBackend& backend, TaskFilter filter, std::optional<TaskCursor> cursor,
                        std::int64_t limit);

// The arms (validation is done by the dispatchers above).
void pg_upsert_task(const store::PgStore& store, const Task& task);
void sqlite_upsert_task(const store::SqliteStore& store, const Task& task);
ClaimResult pg_try_claim_shared_task(const store::PgStore& store, const Task& task);
ClaimResult sqlite_try_claim_shared_task(const store::SqliteStore& store, const Task& task);
std::optional<Task> pg_get_task(const store::PgStore& store, const std::string& task_id);
std::optional<Task> sqlite_get_task(const store::SqliteStore& store, const std::string& task_id);
bool pg_update_task_status(const store::PgStore& store, const std::string& task_id, TaskStatus status,
                           const Instant& now, const std::optional<json::Value>& outcome);
bool sqlite_update_task_status(const store::SqliteStore& store, const std::string& task_id, TaskStatus status,
                               const Instant& now, const std::optional<json::Value>& outcome);
bool pg_delete_task(const store::PgStore& store, const std::string& task_id);
bool sqlite_delete_task(const store::SqliteStore& store, const std::string& task_id);
TaskListPage pg_list_tasks(const store::PgStore& store, const TaskFilter& filter,
                           const std::optional<TaskCursor>& cursor, std::int64_t limit);
TaskListPage sqlite_list_tasks(const store::SqliteStore& store, const TaskFilter& filter,
                               const std::optional<TaskCursor>& cursor, std::int64_t limit);

// The column list every task statement selects, in table order.
inline constexpr std::string_view kTaskColumns =
    "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, "
    "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, "
    "agent_occurrence_id, images_json";

// Shared by both listing arms: the limit and cursor checks.
void check_list_limit(std::int64_t limit);
void check_cursor_version(const TaskCursor& cursor);

}  // namespace orvan::tasks
