// Engine methods of the task store. JSON arguments are decoded with the
// interpreter lock held (a decode failure is a ValueError); store failures
// are TaskError values mapped in the family's style (backend -> Transient,
// conflict -> Conflict, not found -> NotFound, the rest -> Permanent, with
// the display text as message).
#include "ffi/method.hpp"

#include "tasks/task_store.hpp"

namespace {

namespace tasks = orvan::tasks;

// Packs the exception class and message into an ExceptionPlan and throws it as a PlannedError.
// Being [[noreturn]], it can be called inside a branch or catch block with no value to return
// after it.
[[noreturn]] void raise(orvan::ExcClass exc, std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = exc;
    plan.argument = std::move(text);
    throw orvan::ffi::PlannedError(std::move(plan));
}

// Only json::DecodeError is caught and rewritten as ValueError with the prefix, so a bad Task
// argument reads "Task decode: <reader's text>". Any other exception passes through unchanged.
template <class T>
T decode_arg(const std::string& text, std::string_view prefix) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(orvan::ExcClass::ValueError, std::string(prefix) + " decode: " + e.display());
    }
}

}  // namespace

// Reads and decodes the argument before the store is touched, so malformed JSON raises ValueError
// without any store call. The backend handle is copied into a local that the lambda captures by
// reference.
ORVAN_METHOD(task_upsert) {
    const std::string text = call.args().text("task_json");
    tasks::Task task = decode_arg<tasks::Task>(text, "Task");
    const auto backend = call.engine().backend;
    // call.blocking runs the lambda and returns before these locals go out of scope, which keeps
    // the reference captures and the move of task inside it valid.
    call.blocking(orvan::MapStyle::B, [&] { tasks::upsert_task(backend, std::move(task)); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(task_upsert,
                 "v1.5.9 — Idempotent upsert of a task row keyed on `task_id`.\n"
                 "Re-insert with same payload is a no-op; re-insert with\n"
                 "differing payload overwrites mutable columns and preserves\n"
                 "`created_at`.");

// Encoding runs inside the blocking lambda, but a failure there is parked in encode_error and an
// empty string is returned. It then surfaces after the call as RuntimeError "ClaimResult encode:
// ..." rather than as an exception leaving the lambda.
ORVAN_METHOD(task_try_claim_shared) {
    const std::string text = call.args().text("task_json");
    tasks::Task task = decode_arg<tasks::Task>(text, "Task");
    const auto backend = call.engine().backend;
    std::optional<std::string> encode_error;
    std::string out = call.blocking(orvan::MapStyle::B, [&] {
        tasks::ClaimResult result = tasks::try_claim_shared_task(backend, std::move(task));
        try {
            return tasks::claim_result_json(result);
        } catch (const std::exception& e) {
            encode_error = e.what();
            return std::string();
        }
    });
    // Whenever encoding failed, the placeholder empty string in out is discarded here.
    if (encode_error) raise(orvan::ExcClass::RuntimeError, "ClaimResult encode: " + *encode_error);
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(task_try_claim_shared,
                 "v1.5.9 — Atomic INSERT-OR-IGNORE claim keyed on `task_id`.\n"
                 "Returns a JSON-encoded ClaimResult shape:\n"
                 "`{\"outcome\": \"stored\" | \"already_claimed\", \"task\": <Task>}`.");

// A nullopt from the lambda means either no row or a failed encode. encode_error tells them apart,
// and to_py turns a remaining nullopt into None.
ORVAN_METHOD(task_get) {
    std::string task_id = call.args().text("task_id");
    const auto backend = call.engine().backend;
    std::optional<std::string> encode_error;
    std::optional<std::string> out = call.blocking(orvan::MapStyle::B, [&]() -> std::optional<std::string> {
        std::optional<tasks::Task> task = tasks::get_task(backend, std::move(task_id));
        if (!task) return std::nullopt;
        try {
            return orvan::json::to_json(*task);
        } catch (const std::exception& e) {
            encode_error = e.what();
            return std::nullopt;
        }
    });
    if (encode_error) raise(orvan::ExcClass::RuntimeError, "Task encode: " + *encode_error);
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(task_get,
                 "v1.5.9 — Read one task by id. Returns the JSON-encoded Task\n"
                 "or None when no matching row.");

// Everything is validated before the store call. The status text must parse as a TaskStatus, and
// outcome_json, when given, is parsed as a generic JSON value of any shape, not a typed struct.
ORVAN_METHOD(task_update_status) {
    std::string task_id = call.args().text("task_id");
    const std::string status_text = call.args().text("new_status");
    const std::optional<std::string> outcome_text = call.args().opt_text("outcome_json");
    const std::optional<tasks::TaskStatus> status = tasks::parse_status(status_text);
    // raise never returns, so *status below is only reached with a parsed value.
    if (!status) raise(orvan::ExcClass::ValueError, "unknown TaskStatus: " + status_text);
    std::optional<orvan::json::Value> outcome;
    // An absent outcome_json leaves outcome as nullopt, which is passed on to update_task_status
    // as is.
    if (outcome_text) {
        try {
            outcome = orvan::json::parse(*outcome_text);
        } catch (const orvan::json::DecodeError& e) {
            raise(orvan::ExcClass::ValueError, "outcome_json decode: " + e.display());
        }
    }
    const auto backend = call.engine().backend;
    // The boolean is the store's answer (false for a task id with no row), returned to the host as
    // True or False.
    const bool updated = call.blocking(orvan::MapStyle::B, [&] {
        return tasks::update_task_status(backend, std::move(task_id), *status, std::move(outcome));
    });
    return orvan::ffi::to_py_bool(updated);
}
ORVAN_METHOD_DOC(task_update_status,
                 "v1.5.9 — Focused status update + optional outcome merge.\n"
                 "`outcome_json` is the JSON-encoded value to merge into the\n"
                 "`outcome_json` column (None preserves the existing value).\n"
                 "Returns true when a row was updated; false on missing task\n"
                 "(no error — agent treats as \"stale id\").");

// Nothing is decoded here: the id text goes straight to delete_task, whose boolean is returned as
// is.
ORVAN_METHOD(task_delete) {
    std::string task_id = call.args().text("task_id");
    const auto backend = call.engine().backend;
    const bool deleted =
        call.blocking(orvan::MapStyle::B, [&] { return tasks::delete_task(backend, std::move(task_id)); });
    return orvan::ffi::to_py_bool(deleted);
}
ORVAN_METHOD_DOC(task_delete,
                 "v1.5.9 — Delete a task by id. Returns true if a row was\n"
                 "deleted, false on missing/already-deleted (idempotent).\n"
                 "FK-protected: children pointing at this row reject the\n"
                 "delete as Conflict.");

// The filter is required and decoded first. The cursor is decoded only when cursor_json is given,
// so None asks list_tasks for the first page. limit is passed on with no check here.
ORVAN_METHOD(task_list) {
    const std::string filter_text = call.args().text("filter_json");
    const std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    tasks::TaskFilter filter = decode_arg<tasks::TaskFilter>(filter_text, "TaskFilter");
    std::optional<tasks::TaskCursor> cursor;
    if (cursor_text) cursor = decode_arg<tasks::TaskCursor>(*cursor_text, "TaskCursor");
    const auto backend = call.engine().backend;
    std::optional<std::string> encode_error;
    std::string out = call.blocking(orvan::MapStyle::B, [&] {
        // Listing and encoding share one blocking window, and an encode failure takes the same
        // parked-error path, raising RuntimeError "TaskListPage encode: ...".
        tasks::TaskListPage page = tasks::list_tasks(backend, std::move(filter), std::move(cursor), limit);
        try {
            return orvan::json::to_json(page);
        } catch (const std::exception& e) {
            encode_error = e.what();
            return std::string();
        }
    });
    if (encode_error) raise(orvan::ExcClass::RuntimeError, "TaskListPage encode: " + *encode_error);
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(task_list,
                 "One page of task rows, most recently updated first, as JSON\n"
                 "{\"items\": [...], \"next_cursor\": {...}}; pass next_cursor back for the next page.");
