/*
 * Converts task records between their in-memory form, JSON text and the rows of the two storage
 * backends. Status text comes from the EnumTraits name table in both directions. Task, cursor and
 * page write their JSON member by member, while the claim result is built as a json::Value tree.
 * validate_task and check_task_json check a record before it is stored. The SQLite decoder reads
 * text columns and parses timestamps and JSON itself, while the PostgreSQL decoder uses typed
 * column reads. The two error mappers turn driver failures into TaskError kinds.
 */
#include "tasks/records.hpp"

#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"

namespace orvan::tasks {

// Uses the same json::enum_name as the JSON writer, so a status written to a column and a status
// written to JSON use the same text.
std::string_view as_sql_str(TaskStatus s) { return json::enum_name(s); }

// Walks the name table and needs an exact, case-sensitive match. For example, "Pending" gives
// nullopt, and the caller decides what that means.
std::optional<TaskStatus> parse_status(std::string_view text) {
    for (const auto& it : json::EnumTraits<TaskStatus>::items)
        if (it.name == text) return it.value;
    return std::nullopt;
}

// Serves as the reader for the timestamp fields of Task, TaskFilter and TaskCursor. A parse
// failure is raised as json::DecodeError, so it reports as a JSON decode failure and not as a
// TaskError.
Instant TaskTimestamp::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339(text);
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

// Optional members go through member_if, so absent ones are left out entirely rather than written
// as null. Timestamps are written as RFC 3339 text.
void Task::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("task_id", task_id);
    w.member("channel_id", channel_id);
    w.member("description", description);
    w.member("status", status);
    w.member("priority", priority);
    w.member("created_at", created_at.to_rfc3339());
    w.member("updated_at", updated_at.to_rfc3339());
    w.member_if("parent_task_id", parent_task_id);
    w.member_if("context", context);
    w.member_if("outcome", outcome);
    w.member("retry_count", retry_count);
    w.member_if("signed_by", signed_by);
    w.member_if("signature", signature);
    // signed_at needs its own check because the optional Instant has to be turned into text before
    // it can be written.
    if (signed_at) w.member("signed_at", signed_at->to_rfc3339());
    w.member("updated_info_available", updated_info_available);
    w.member_if("updated_info_content", updated_info_content);
    w.member("agent_occurrence_id", agent_occurrence_id);
    w.member_if("images", images);
    w.end_object();
}

void TaskCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("last_ts", last_ts.to_rfc3339());
    w.member("last_id", last_id);
    w.end_object();
}

// next_cursor is left out when the listing arm set none, which signals to the reader that there
// are no more pages.
void TaskListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("items", items);
    w.member_if("next_cursor", next_cursor);
    w.end_object();
}

// Any outcome other than Stored is written as "already_claimed".
std::string claim_result_json(const ClaimResult& result) {
    // The tree form sorts every object's members by name.
    json::Value out = json::Value::object(
        {{"outcome", result.outcome == ClaimOutcome::Stored ? "stored" : "already_claimed"},
         {"task", json::to_value(result.task)}});
    return json::to_compact(out);
}

// The emptiness checks run before the key-text checks, so an empty id reports "required" rather
// than a key-text error. A retry_count of -1 fails with "retry_count must be >= 0, got -1".
// priority is not range-checked here.
void validate_task(const Task& t) {
    if (t.task_id.empty()) throw TaskError::invalid_argument("task_id required");
    if (t.channel_id.empty()) throw TaskError::invalid_argument("channel_id required");
    if (t.description.empty()) throw TaskError::invalid_argument("description required");
    if (t.agent_occurrence_id.empty()) throw TaskError::invalid_argument("agent_occurrence_id required");
    check_key_text<TaskError>("task_id", t.task_id);
    check_key_text<TaskError>("channel_id", t.channel_id);
    check_key_text<TaskError>("agent_occurrence_id", t.agent_occurrence_id);
    // parent_task_id is checked only when it is present.
    if (t.parent_task_id) check_key_text<TaskError>("parent_task_id", *t.parent_task_id);
    if (t.retry_count < 0)
        throw TaskError::invalid_argument("retry_count must be >= 0, got " + std::to_string(t.retry_count));
    check_task_json("context", t.context);
    check_task_json("outcome", t.outcome);
    check_task_json("images", t.images);
}

// An absent value always passes. A present value is scanned for numbers that are refused in
// free-form stored JSON.
void check_task_json(std::string_view field, const std::optional<json::Value>& value) {
    if (value) json::check_stored_numbers<TaskError>(field, *value);
}

// ---------------------------------------------------------------- storage forms

std::string format_sqlite_timestamp(const Instant& t) { return t.to_rfc3339_micros(); }

// Text without 'T' is read as SQLite's own form. For example, "YYYY-MM-DD HH:MM:SS" has its first
// space replaced and "+00:00" appended, giving "YYYY-MM-DDTHH:MM:SS+00:00". Text with 'T' is
// parsed as it stands, so it must carry its own offset.
Instant parse_sqlite_timestamp(std::string_view text) {
    std::string candidate(text);
    if (candidate.find('T') == std::string::npos) {
        const auto space = candidate.find(' ');
        if (space != std::string::npos) candidate[space] = 'T';
        candidate += "+00:00";
    }
    TimeParseResult r = parse_rfc3339(candidate);
    // The message quotes the original column text, not the rewritten candidate.
    if (!r.ok()) throw TaskError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

// The value is already in memory at this point, so an encoding failure is reported as internal
// rather than backend.
std::optional<std::string> encode_task_json(const std::optional<json::Value>& value) {
    if (!value) return std::nullopt;
    try {
        return json::to_compact(*value);
    } catch (const std::exception& e) {
        throw TaskError::internal(std::string("json encode: ") + e.what());
    }
}

// Text that cannot be parsed comes from the store, so the failure is backend and the raw text is
// appended to help locate the bad row.
std::optional<json::Value> decode_task_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const json::DecodeError& e) {
        throw TaskError::backend("json decode: " + e.display() + " (raw=" + *text + ")");
    }
}

namespace {

// Rewraps a column read failure so that the message names the column it came from.
template <class T>
T sq_get(const store::SqliteRow& row, std::string_view col) {
    try {
        return row.get<T>(col);
    } catch (const store::SqliteError& e) {
        throw TaskError::backend("decode " + std::string(col) + ": " + e.what());
    }
}

// Strips a leading "decode column <name>: " so the rewrapped message does not name the column
// twice. For example, "decode column priority: bad int" becomes "bad int", and pg_get then reports
// "decode priority: bad int". Text without that prefix, or without the ": " after it, passes
// through unchanged.
std::string pg_reason(const std::string& text) {
    static constexpr std::string_view lead = "decode column ";
    if (text.compare(0, lead.size(), lead) == 0) {
        const auto colon = text.find(": ", lead.size());
        if (colon != std::string::npos) return text.substr(colon + 2);
    }
    return text;
}

template <class T>
T pg_get(const store::PgRow& row, std::string_view col) {
    try {
        return store::pg_read_column<T>(row, store::PgColumn(col));
    } catch (const store::PgDecodeError& e) {
        throw TaskError::backend("decode " + std::string(col) + ": " + pg_reason(e.what()));
    }
}

// Unlike parse_status, an unknown stored status is an error here, raised as a backend failure that
// quotes the text.
TaskStatus status_of(const std::string& text) {
    auto s = parse_status(text);
    if (!s) throw TaskError::backend("unknown status: " + text);
    return *s;
}

}  // namespace

// Reads all columns first and parses created_at, updated_at and the JSON columns afterwards. A
// column read error is therefore reported before those parse errors. signed_at is the exception:
// it is parsed as soon as it is read.
Task sqlite_row_to_task(const store::SqliteRow& row) {
    Task t;
    t.task_id = sq_get<std::string>(row, "task_id");
    t.channel_id = sq_get<std::string>(row, "channel_id");
    t.description = sq_get<std::string>(row, "description");
    t.status = status_of(sq_get<std::string>(row, "status"));
    t.priority = sq_get<std::int32_t>(row, "priority");
    const std::string created = sq_get<std::string>(row, "created_at");
    const std::string updated = sq_get<std::string>(row, "updated_at");
    t.parent_task_id = sq_get<std::optional<std::string>>(row, "parent_task_id");
    const auto context = sq_get<std::optional<std::string>>(row, "context_json");
    const auto outcome = sq_get<std::optional<std::string>>(row, "outcome_json");
    t.retry_count = sq_get<std::int32_t>(row, "retry_count");
    t.signed_by = sq_get<std::optional<std::string>>(row, "signed_by");
    t.signature = sq_get<std::optional<std::string>>(row, "signature");
    if (auto signed_at = sq_get<std::optional<std::string>>(row, "signed_at"))
        t.signed_at = parse_sqlite_timestamp(*signed_at);
    // The flag is stored as an integer, and any nonzero value reads as true.
    t.updated_info_available = sq_get<std::int64_t>(row, "updated_info_available") != 0;
    t.updated_info_content = sq_get<std::optional<std::string>>(row, "updated_info_content");
    t.agent_occurrence_id = sq_get<std::string>(row, "agent_occurrence_id");
    const auto images = sq_get<std::optional<std::string>>(row, "images_json");
    t.created_at = parse_sqlite_timestamp(created);
    t.updated_at = parse_sqlite_timestamp(updated);
    t.context = decode_task_json(context);
    t.outcome = decode_task_json(outcome);
    t.images = decode_task_json(images);
    return t;
}

// Relies on typed column reads for the timestamps, booleans and JSON, so no text parsing happens
// here. status is read first, so a bad status is the first error reported.
Task pg_row_to_task(const store::PgRow& row) {
    Task t;
    t.status = status_of(pg_get<std::string>(row, "status"));
    t.task_id = pg_get<std::string>(row, "task_id");
    t.channel_id = pg_get<std::string>(row, "channel_id");
    t.description = pg_get<std::string>(row, "description");
    t.priority = pg_get<std::int32_t>(row, "priority");
    t.created_at = pg_get<Instant>(row, "created_at");
    t.updated_at = pg_get<Instant>(row, "updated_at");
    t.parent_task_id = pg_get<std::optional<std::string>>(row, "parent_task_id");
    t.context = pg_get<std::optional<json::Value>>(row, "context_json");
    t.outcome = pg_get<std::optional<json::Value>>(row, "outcome_json");
    t.retry_count = pg_get<std::int32_t>(row, "retry_count");
    t.signed_by = pg_get<std::optional<std::string>>(row, "signed_by");
    t.signature = pg_get<std::optional<std::string>>(row, "signature");
    t.signed_at = pg_get<std::optional<Instant>>(row, "signed_at");
    t.updated_info_available = pg_get<bool>(row, "updated_info_available");
    t.updated_info_content = pg_get<std::optional<std::string>>(row, "updated_info_content");
    t.agent_occurrence_id = pg_get<std::string>(row, "agent_occurrence_id");
    t.images = pg_get<std::optional<json::Value>>(row, "images_json");
    return t;
}

// ---------------------------------------------------------------- driver errors

TaskError map_task_sqlite_error(const store::SqliteError& e, std::string_view context) {
    // Only the primary result code, the low byte of the extended code, is compared, so every
    // constraint subtype is caught here. A message containing "FOREIGN KEY" becomes conflict, and
    // any other constraint becomes invalid_argument.
    const std::string text = e.what();
    std::string detail = std::string(context) + ": " + text;
    if ((e.code() & 0xff) == SQLITE_CONSTRAINT) {
        if (text.find("FOREIGN KEY") != std::string::npos) return TaskError::conflict(std::move(detail));
        return TaskError::invalid_argument(std::move(detail));
    }
    return store::sqlite_failure<TaskError>(e, std::move(detail));
}

// Server errors are classified by their standard SQLSTATE: foreign-key (23503) and unique (23505)
// violations become conflict, and check violations (23514) become invalid_argument. Other server
// errors go to pg_failure. Errors raised on the client side are backend and carry the full what()
// text.
TaskError map_task_pg_error(const store::PgError& e, std::string_view context) {
    const std::string ctx(context);
    if (e.from_server()) {
        const std::string msg = e.primary();
        if (e.sqlstate() == "23503") return TaskError::conflict(ctx + " FK: " + msg);
        if (e.sqlstate() == "23505") return TaskError::conflict(ctx + " UNIQUE: " + msg);
        if (e.sqlstate() == "23514") return TaskError::invalid_argument(ctx + " CHECK: " + msg);
        return store::pg_failure<TaskError>(e, ctx + ": " + msg);
    }
    return TaskError::backend(ctx + ": " + e.what());
}

}  // namespace orvan::tasks
