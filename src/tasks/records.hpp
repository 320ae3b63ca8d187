// Task records: the task row, its status vocabulary, the listing records,
// the claim result, validation, JSON forms, the SQLite value forms, the row
// decoders of both backends and the translation of driver errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/pg.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::tasks {

enum class TaskStatus : std::uint8_t { Pending, Active, Completed, Failed, Cancelled, Deferred };

}  // namespace orvan::tasks

template <>
struct orvan::json::EnumTraits<orvan::tasks::TaskStatus> {
    using E = orvan::tasks::TaskStatus;
    static constexpr EnumItem<E> items[] = {
        {"pending", E::Pending}, {"active", E::Active},       {"completed", E::Completed},
        {"failed", E::Failed},   {"cancelled", E::Cancelled}, {"deferred", E::Deferred},
    };
};

namespace orvan::tasks {

std::string_view as_sql_str(TaskStatus s);
std::optional<TaskStatus> parse_status(std::string_view text);

// Reads a JSON string holding an RFC 3339 date-time with an offset as UTC.
struct TaskTimestamp {
    Instant read(json::Source& s) const;
};

struct Task {
    std::string task_id;
    std::string channel_id;
    std::string description;
    TaskStatus status = TaskStatus::Pending;
    std::int32_t priority = 0;
    Instant created_at;
    Instant updated_at;
    std::optional<std::string> parent_task_id;
    std::optional<json::Value> context;
    std::optional<json::Value> outcome;
    std::int32_t retry_count = 0;
    std::optional<std::string> signed_by;
    std::optional<std::string> signature;
    std::optional<Instant> signed_at;
    bool updated_info_available = false;
    std::optional<std::string> updated_info_content;
    std::string agent_occurrence_id;
    std::optional<json::Value> images;

    static constexpr std::string_view json_expecting = "struct Task";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("task_id", &Task::task_id),
            req("channel_id", &Task::channel_id),
            req("description", &Task::description),
            req("status", &Task::status),
            def("priority", &Task::priority, [] { return std::int32_t{0}; }),
            req("created_at", &Task::created_at, TaskTimestamp{}),
            req("updated_at", &Task::updated_at, TaskTimestamp{}),
            optd("parent_task_id", &Task::parent_task_id),
            optd("context", &Task::context),
            optd("outcome", &Task::outcome),
            def("retry_count", &Task::retry_count, [] { return std::int32_t{0}; }),
            optd("signed_by", &Task::signed_by),
            optd("signature", &Task::signature),
            optd("signed_at", &Task::signed_at, TaskTimestamp{}),
            def("updated_info_available", &Task::updated_info_available, [] { return false; }),
            optd("updated_info_content", &Task::updated_info_content),
            req("agent_occurrence_id", &Task::agent_occurrence_id),
            optd("images", &Task::images),
        };
    }
    // Compact, members in table order, absent optional members left out.
    void write_json(json::Writer& w) const;
};

struct TaskFilter {
    std::optional<std::string> agent_occurrence_id;
    std::optional<TaskStatus> status;
    std::optional<std::string> channel_id;
    std::optional<std::string> parent_task_id;
    std::optional<Instant> updated_after;
    std::optional<Instant> updated_before;

    static constexpr std::string_view json_expecting = "struct TaskFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            optd("agent_occurrence_id", &TaskFilter::agent_occurrence_id),
            optd("status", &TaskFilter::status),
            optd("channel_id", &TaskFilter::channel_id),
            optd("parent_task_id", &TaskFilter::parent_task_id),
            optd("updated_after", &TaskFilter::updated_after, TaskTimestamp{}),
            optd("updated_before", &TaskFilter::updated_before, TaskTimestamp{}),
        };
    }
};

struct TaskCursor {
    std::string version;
    Instant last_ts;
    std::string last_id;

    static constexpr std::string_view json_expecting = "struct TaskCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &TaskCursor::version),
            req("last_ts", &TaskCursor::last_ts, TaskTimestamp{}),
            req("last_id", &TaskCursor::last_id),
        };
    }
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kTaskCursorVersion = "v1";

struct TaskListPage {
    std::vector<Task> items;
    std::optional<TaskCursor> next_cursor;
    void write_json(json::Writer& w) const;
};

enum class ClaimOutcome : std::uint8_t { Stored, AlreadyClaimed };

struct ClaimResult {
    ClaimOutcome outcome = ClaimOutcome::Stored;
    Task task;
};

// {"outcome":...,"task":{...}} with every object's members in ascending
// byte order of their names, raw UTF-8, no white space.
std::string claim_result_json(const ClaimResult& result);

// Refuses empty ids and texts and a negative retry count (invalid argument).
void validate_task(const Task& task);

// ---------------------------------------------------------------- storage forms

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": fixed width, so text order is time order.
std::string format_sqlite_timestamp(const Instant& t);
// Text with "T" is RFC 3339 unchanged; otherwise SQLite's own UTC form.
// Failure: backend "datetime parse: {} (raw={})".
Instant parse_sqlite_timestamp(std::string_view text);
// Refuses (TaskError invalid argument) a context, outcome or images value
// holding a number free-form JSON may not hold (core/json_numbers.hpp).
void check_task_json(std::string_view field, const std::optional<json::Value>& value);
// Compact JSON text of a value (nullopt stays nullopt).
std::optional<std::string> encode_task_json(const std::optional<json::Value>& value);
// Failure: backend "json decode: {} (raw={})".
std::optional<json::Value> decode_task_json(const std::optional<std::string>& text);

Task sqlite_row_to_task(const store::SqliteRow& row);
Task pg_row_to_task(const store::PgRow& row);

TaskError map_task_sqlite_error(const store::SqliteError& e, std::string_view context);
TaskError map_task_pg_error(const store::PgError& e, std::string_view context);

}  // namespace orvan::tasks
