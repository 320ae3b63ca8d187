// The task axis of the read side: the classification of a task by its id
// and the keyset-paged task listing, each task carrying the summaries of its
// traces.  These records live in `read` and are distinct from the task rows
// of the tasks domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "store/backend.hpp"
#include "store/read/foundation.hpp"
#include "store/read/traces.hpp"

namespace orvan::read {

enum class TaskClass : std::uint8_t {
    QaEval,
    Discord,
    RealUserDiscord,
    RealUserCli,
    RealUserApi,
    WakeupRitual,
    Other,
};

}  // namespace orvan::read

namespace orvan::json {
template <>
struct EnumTraits<read::TaskClass> {
    static constexpr EnumItem<read::TaskClass> items[] = {
        {"qa_eval", read::TaskClass::QaEval},
        {"discord", read::TaskClass::Discord},
        {"real_user_discord", read::TaskClass::RealUserDiscord},
        {"real_user_cli", read::TaskClass::RealUserCli},
        {"real_user_api", read::TaskClass::RealUserApi},
        {"wakeup_ritual", read::TaskClass::WakeupRitual},
        {"other", read::TaskClass::Other},
    };
};
}  // namespace orvan::json

namespace orvan::read {

// "qa_eval", "discord", "real_user_discord", "real_user_cli",
// "real_user_api", "wakeup_ritual", "other".
std::string_view task_class_name(TaskClass c) noexcept;

// The class of a task id, by ordered byte rules: "qa_" / "qa-eval" prefixes,
// the three "real_user_*_" prefixes, "wakeup" anywhere, "discord_" prefix,
// else other.
TaskClass task_class_from_task_id(std::string_view task_id) noexcept;

// The SQL predicate over `task_id` that selects a class's tasks.
std::string_view task_class_predicate(TaskClass c) noexcept;

struct TaskFilter {
    std::optional<TimeWindow> time_window;
    std::optional<std::string> agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> deployment_domain;
    std::optional<TaskClass> task_class;

    static constexpr std::string_view json_expecting = "struct TaskFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("time_window", &TaskFilter::time_window),
            opt("agent_id_hash", &TaskFilter::agent_id_hash),
            opt("agent_name", &TaskFilter::agent_name),
            opt("deployment_domain", &TaskFilter::deployment_domain),
            opt("task_class", &TaskFilter::task_class),
        };
    }
};

struct TaskCursor {
    std::string version;
    Instant last_earliest_at;
    std::string last_task_id;

    static constexpr std::string_view json_expecting = "struct TaskCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &TaskCursor::version),
            req("last_earliest_at", &TaskCursor::last_earliest_at, InstantReader{}),
            req("last_task_id", &TaskCursor::last_task_id),
        };
    }
};

// Strict readers of the host's texts; json::DecodeError.
TaskFilter parse_task_filter(std::string_view text);
TaskCursor parse_task_cursor(std::string_view text);

struct TaskListItem {
    std::string task_id;
    std::optional<std::string> initial_observation;
    TaskClass task_class = TaskClass::Other;
    Instant earliest_at;
    Instant latest_at;
    std::vector<TraceSummary> traces;
};

struct TaskListPage {
    std::vector<TaskListItem> items;
    std::optional<TaskCursor> next_cursor;
};
// Compact JSON ("TaskListPage encode: {}" on a writer fault).
std::string encode_task_list_page(const TaskListPage& page);

TaskListPage pg_list_tasks(const store::PgStore& store, const TaskFilter& filter,
                           const std::optional<TaskCursor>& cursor, std::int64_t limit);
// Arms: the page as JSON text.
std::string list_tasks_pg_arm(const store::PgStore& store, const TaskFilter& filter,
                              const std::optional<TaskCursor>& cursor, std::int64_t limit);
std::string sqlite_list_tasks(const store::SqliteStore& store, const TaskFilter& filter,
                              const std::optional<TaskCursor>& cursor, std::int64_t limit);
std::string list_tasks(const store::StoreBackend& backend, const TaskFilter& filter,
                       const std::optional<TaskCursor>& cursor, std::int64_t limit);

}  // namespace orvan::read
