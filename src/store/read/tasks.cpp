// Task classification and the task listing on PostgreSQL: one grouped page
// statement, then one statement for the traces of all the page's tasks.
#include "store/read/tasks.hpp"

#include <unordered_map>

#include "core/errors.hpp"

namespace orvan::read {

using store::PgParam;
using store::PgRow;

// The wire name from the enum table in tasks.hpp; for example, TaskClass::RealUserCli gives
// "real_user_cli".
std::string_view task_class_name(TaskClass c) noexcept { return json::enum_name(c); }

// The rules are tried in order and the first match wins, so overlaps resolve by position.
// "qa_wakeup_1" is QaEval because the qa_ test comes first. "discord_wakeup" is WakeupRitual
// because the wakeup test precedes the discord_ prefix. Matching is bytewise and case-sensitive,
// and an empty id falls through to Other.
TaskClass task_class_from_task_id(std::string_view id) noexcept {
    if (id.starts_with("qa_") || id.starts_with("qa-eval")) return TaskClass::QaEval;
    if (id.starts_with("real_user_discord_")) return TaskClass::RealUserDiscord;
    if (id.starts_with("real_user_cli_")) return TaskClass::RealUserCli;
    if (id.starts_with("real_user_api_")) return TaskClass::RealUserApi;
    if (id.find("wakeup") != std::string_view::npos) return TaskClass::WakeupRitual;
    if (id.starts_with("discord_")) return TaskClass::Discord;
    return TaskClass::Other;
}

// Returns a fixed SQL fragment that is spliced into the statement without parameters. In LIKE an
// unescaped underscore matches any single character, so each literal underscore is written as \_
// with ESCAPE '\'. The 'qa-eval%' pattern has no underscore and needs no escape. WakeupRitual uses
// position() so that "wakeup" anywhere in the id matches.
std::string_view task_class_predicate(TaskClass c) noexcept {
    switch (c) {
        case TaskClass::QaEval:
            return R"((task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'))";
        case TaskClass::Discord:
            return R"(task_id LIKE 'discord\_%' ESCAPE '\')";
        case TaskClass::RealUserDiscord:
            return R"(task_id LIKE 'real\_user\_discord\_%' ESCAPE '\')";
        case TaskClass::RealUserCli:
            return R"(task_id LIKE 'real\_user\_cli\_%' ESCAPE '\')";
        case TaskClass::RealUserApi:
            return R"(task_id LIKE 'real\_user\_api\_%' ESCAPE '\')";
        case TaskClass::WakeupRitual:
            return "position('wakeup' in task_id) > 0";
        case TaskClass::Other:
            break;
    }
    // Other is reached by breaking out of the switch: the id matches none of the six class
    // patterns. The negations are ANDed and the whole is parenthesized, so it stays one term when
    // joined with other conditions.
    return R"((task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND position('wakeup' in task_id) = 0))";
}

// Both decode through the json_fields tables in tasks.hpp.
TaskFilter parse_task_filter(std::string_view text) { return json::decode<TaskFilter>(text); }
TaskCursor parse_task_cursor(std::string_view text) { return json::decode<TaskCursor>(text); }

// Builds {"items": [...], "next_cursor": object or null} through encode_result. Each item's class
// is written by its name, and its traces are written through serialize_trace_summary in the order
// pg_list_tasks left them.
std::string encode_task_list_page(const TaskListPage& page) {
    return encode_result("TaskListPage", [&](json::Writer& w) {
        w.begin_object();
        w.key("items").begin_array();
        for (const TaskListItem& it : page.items) {
            w.begin_object();
            w.member("task_id", it.task_id);
            w.member("initial_observation", it.initial_observation);
            w.member("task_class", task_class_name(it.task_class));
            write_instant_member(w, "earliest_at", it.earliest_at);
            write_instant_member(w, "latest_at", it.latest_at);
            w.key("traces").begin_array();
            for (const TraceSummary& s : it.traces) serialize_trace_summary(w, s);
            w.end_array();
            w.end_object();
        }
        w.end_array();
        w.key("next_cursor");
        if (page.next_cursor) {
            w.begin_object();
            w.member("version", page.next_cursor->version);
            write_instant_member(w, "last_earliest_at", page.next_cursor->last_earliest_at);
            w.member("last_task_id", page.next_cursor->last_task_id);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    });
}

// Runs two statements on one pooled client. The first gets the grouped page of tasks; the second
// gets every trace of those tasks at once, and those traces are then handed out to the items.
TaskListPage pg_list_tasks(const store::PgStore& store, const TaskFilter& filter,
                           const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    check_page_limit(limit);
    store::PgClient client = read_pool_client(store);

    // The IS NOT NULL seed keeps events without a task out of the listing. It also makes conds
    // non-empty, so the joined text can follow both WHERE and AND directly.
    std::vector<std::string> conds{"task_id IS NOT NULL"};
    std::vector<PgParam> params;
    // Appends the value first, so its placeholder number is the new parameter count. With a time
    // window and an agent name, the conditions read ts >= $1, ts < $2, agent_name = $3.
    auto bind = [&](std::string_view format, PgParam v) {
        params.push_back(std::move(v));
        conds.push_back(fill(format, {"$" + std::to_string(params.size())}));
    };
    if (filter.time_window) {
        bind("ts >= {}", filter.time_window->since_param());
        bind("ts < {}", filter.time_window->until_param());
    }
    if (filter.agent_id_hash) bind("agent_id_hash = {}", PgParam(*filter.agent_id_hash));
    if (filter.agent_name) bind("agent_name = {}", PgParam(*filter.agent_name));
    if (filter.deployment_domain) bind("deployment_domain = {}", PgParam(*filter.deployment_domain));
    if (filter.task_class) conds.emplace_back(task_class_predicate(*filter.task_class));
    std::string conditions;  // "c1 AND c2 ..."; never empty
    for (std::size_t i = 0; i < conds.size(); ++i) {
        if (i) conditions += " AND ";
        conditions += conds[i];
    }

    // Only the outer page scan gets the keyset condition. It is built after the filter's
    // parameters, so any values it binds are numbered after theirs.
    std::string keyset;
    if (cursor) {
        check_cursor_version(cursor->version, cursor_version_text("TaskCursor"));
        keyset = "AND " + keyset_after(params, "e.ts", "e.task_id", cursor->last_earliest_at,
                                       {PgParam(cursor->last_task_id)});
    }
    // The limit is bound last, so its placeholder is the final parameter count; with no filter and
    // no cursor it is $1.
    params.emplace_back(limit);
    // The page's tasks first, without grouping the whole filtered table: the
    // matching events newest first from the cursor down, each kept when no
    // earlier matching event of its task precedes it, so that its (ts,
    // task_id) is the task's (MIN(ts), task_id) key. Only those tasks' events
    // are then grouped. The conditions are unqualified column tests: inside
    // the NOT EXISTS they resolve to `p`, outside to `e`.
    const std::string page_sql = fill(
        "WITH page AS ( SELECT DISTINCT ON (e.ts, e.task_id) e.task_id, e.ts FROM rozerivir.trace_events e WHERE {} "
        "{} AND NOT EXISTS ( SELECT 1 FROM rozerivir.trace_events p WHERE p.task_id = e.task_id AND p.ts < e.ts AND "
        "{} ) ORDER BY e.ts DESC, e.task_id DESC LIMIT {} ) SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS "
        "latest_at, MAX(payload->>'task_description') FILTER (WHERE event_type = 'THOUGHT_START') AS "
        "initial_observation FROM rozerivir.trace_events WHERE task_id IN ( SELECT task_id FROM page ) AND {} GROUP "
        "BY task_id ORDER BY earliest_at DESC, task_id DESC",
        {conditions, keyset, conditions, "$" + std::to_string(params.size()), conditions});
    // The conditions also restrict the aggregate. So earliest_at and latest_at span only the
    // task's matching events, and initial_observation is the largest task_description among its
    // matching THOUGHT_START events, or NULL if there are none. Rows come back in page order,
    // earliest_at then task_id, both descending.
    const store::PgResult rows = read_query(client, "list_tasks page", page_sql, params);

    TaskListPage page;
    // An empty page skips the trace statement and carries no cursor.
    if (rows.empty()) return page;
    page.items.reserve(static_cast<std::size_t>(rows.size()));
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.size()));
    for (const PgRow row : rows) {
        TaskListItem it;
        it.task_id = col<std::string>(row, "task_id");
        it.earliest_at = col<Instant>(row, "earliest_at");
        it.latest_at = col<Instant>(row, "latest_at");
        it.initial_observation = col<std::optional<std::string>>(row, "initial_observation");
        ids.push_back(it.task_id);
        page.items.push_back(std::move(it));
    }

    // Groups all events of the page's tasks by trace, without the listing's filter. task_id is not
    // a grouping key, so it is taken as MAX under its own name. Rows arrive ordered by task, then
    // by depth with depthless traces last, then by start time.
    const std::string trace_sql = fill(
        "SELECT MAX(task_id) AS _tg_task_id, {}, MAX(pv_thought_depth) AS _tg_depth FROM {} WHERE task_id = "
        "ANY($1::text[]) GROUP BY "
        "trace_id ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC",
        {TRACE_SUMMARY_COLUMNS, TRACE_SUMMARY_SOURCE});
    // The ids travel as one array literal bound to $1, so one statement serves the whole page.
    const store::PgResult traces =
        read_query(client, "list_tasks traces", trace_sql, {PgParam(store::pg_array_literal(ids))});
    std::unordered_map<std::string, std::vector<TraceSummary>> by_task;
    by_task.reserve(ids.size());
    for (const PgRow row : traces) {
        std::string task = col<std::string>(row, "_tg_task_id");
        TraceSummary s = pg_row_to_trace_summary(row);
        // Appending in row order keeps each task's list in the statement's depth-then-start order.
        by_task[std::move(task)].push_back(std::move(s));
    }
    // Each list is moved into its item, and an item with no traces keeps an empty list. The class
    // is derived from the id here rather than read from the database.
    for (TaskListItem& it : page.items) {
        auto found = by_task.find(it.task_id);
        if (found != by_task.end()) {
            it.traces = std::move(found->second);
            by_task.erase(found);
        }
        it.task_class = task_class_from_task_id(it.task_id);
    }
    // A full page yields a cursor at its last item, whose (earliest_at, task_id) is the keyset the
    // next call resumes below. A short page ends the listing. With limit 50, 50 items give a
    // cursor and 49 give none.
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
        const TaskListItem& last = page.items.back();
        page.next_cursor = TaskCursor{"v1", last.earliest_at, last.task_id};
    }
    return page;
}

std::string list_tasks_pg_arm(const store::PgStore& store, const TaskFilter& filter,
                              const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    return encode_task_list_page(pg_list_tasks(store, filter, cursor, limit));
}

std::string sqlite_list_tasks(const store::SqliteStore&, const TaskFilter&, const std::optional<TaskCursor>&,
                              std::int64_t) {
    sqlite_not_implemented(sqlite_text::kListTasks);
}

std::string list_tasks(const store::StoreBackend& backend, const TaskFilter& filter,
                       const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    // Picks the arm by the backend's kind; both arms return the page as JSON text.
    return dispatch(
        backend, [&](const store::PgStore& s) { return list_tasks_pg_arm(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_list_tasks(s, filter, cursor, limit); });
}

}  // namespace orvan::read
