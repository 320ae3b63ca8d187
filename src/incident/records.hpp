// Incident records: the incident itself, its severity and state vocabularies
// with the forward-only rank rule, the request and result records of the
// incident operations, their JSON forms, the row decoders of both backends
// and the translation of driver errors into IncidentError.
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

namespace orvan::incident {

// ---------------------------------------------------------------- vocabularies

enum class IncidentSeverity : std::uint8_t { Info, Warning, Error, Critical, Low, Medium, High };
enum class IncidentState : std::uint8_t { Open, Investigating, Resolved, Closed, Recurring };

}  // namespace orvan::incident

template <>
struct orvan::json::EnumTraits<orvan::incident::IncidentSeverity> {
    using E = orvan::incident::IncidentSeverity;
    static constexpr EnumItem<E> items[] = {
        {"info", E::Info},     {"warning", E::Warning}, {"error", E::Error}, {"critical", E::Critical},
        {"low", E::Low},       {"medium", E::Medium},   {"high", E::High},
    };
    // A severity that is neither a name nor a one-member object is refused
    // as "expected value", wherever a record or filter holds it.
    static constexpr bool expected_value_error = true;
};

template <>
struct orvan::json::EnumTraits<orvan::incident::IncidentState> {
    using E = orvan::incident::IncidentState;
    static constexpr EnumItem<E> items[] = {
        {"open", E::Open},         {"investigating", E::Investigating}, {"resolved", E::Resolved},
        {"closed", E::Closed},     {"recurring", E::Recurring},
    };
};

namespace orvan::incident {

std::optional<IncidentSeverity> parse_incident_severity(std::string_view text);
std::optional<IncidentState> parse_incident_state(std::string_view text);
std::string_view incident_severity_as_str(IncidentSeverity s);
std::string_view incident_state_as_str(IncidentState s);
// "Open", "Investigating", "Resolved", "Closed", "Recurring".
std::string_view incident_state_display(IncidentState s);
// Open 0, Investigating 1, Resolved 2, Closed 3, Recurring 0.
int incident_state_rank(IncidentState s);
// True exactly when the requested state ranks strictly above the current one.
bool is_legal_incident_transition(IncidentState current, IncidentState requested);

// Reads a JSON string holding an RFC 3339 date-time with an offset as UTC.
struct IncidentTimestamp {
    Instant read(json::Source& s) const;
};

// ---------------------------------------------------------------- records

inline constexpr std::size_t MAX_CORRELATION_KEYS = 32;
inline constexpr std::size_t MAX_CORRELATION_KEY_BYTES = 256;

struct Incident {
    std::string incident_id;
    std::string tenant_id;
    IncidentSeverity severity = IncidentSeverity::Info;
    std::string category;
    std::string title;
    std::optional<std::string> description;
    std::vector<std::string> correlation_keys;
    IncidentState state = IncidentState::Open;
    Instant first_seen_at;
    Instant last_seen_at;
    std::optional<Instant> resolved_at;
    std::optional<std::string> resolution_notes;
    std::int32_t occurrences = 1;
    std::optional<std::string> incident_type;
    std::optional<std::string> source_component;
    std::optional<std::string> handler_name;
    std::optional<std::string> exception_type;
    std::optional<std::string> stack_trace;
    std::optional<std::string> filename;
    std::optional<std::int32_t> line_number;
    std::optional<std::string> function_name;
    std::optional<std::string> impact;
    std::optional<std::string> urgency;
    std::optional<std::string> detection_method;

    static constexpr std::string_view json_expecting = "struct Incident";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("incident_id", &Incident::incident_id),
            req("tenant_id", &Incident::tenant_id),
            req("severity", &Incident::severity),
            req("category", &Incident::category),
            req("title", &Incident::title),
            opt("description", &Incident::description),
            req("correlation_keys", &Incident::correlation_keys),
            req("state", &Incident::state),
            req("first_seen_at", &Incident::first_seen_at, IncidentTimestamp{}),
            req("last_seen_at", &Incident::last_seen_at, IncidentTimestamp{}),
            opt("resolved_at", &Incident::resolved_at, IncidentTimestamp{}),
            opt("resolution_notes", &Incident::resolution_notes),
            req("occurrences", &Incident::occurrences),
            optd("incident_type", &Incident::incident_type),
            optd("source_component", &Incident::source_component),
            optd("handler_name", &Incident::handler_name),
            optd("exception_type", &Incident::exception_type),
            optd("stack_trace", &Incident::stack_trace),
            optd("filename", &Incident::filename),
            optd("line_number", &Incident::line_number),
            optd("function_name", &Incident::function_name),
            optd("impact", &Incident::impact),
            optd("urgency", &Incident::urgency),
            optd("detection_method", &Incident::detection_method),
        };
    }
    // Members in field order; absent optional members left out.
    void write_json(json::Writer& w) const;
};

struct IncidentTransition {
    std::string incident_id;
    IncidentState new_state = IncidentState::Open;
    std::optional<std::string> resolution_notes;

    static constexpr std::string_view json_expecting = "struct IncidentTransition";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("incident_id", &IncidentTransition::incident_id),
            req("new_state", &IncidentTransition::new_state),
            optd("resolution_notes", &IncidentTransition::resolution_notes),
        };
    }
};

struct IncidentFilter {
    std::string tenant_id;
    std::optional<IncidentState> state;
    std::optional<IncidentSeverity> severity;
    std::optional<std::string> category;
    std::vector<std::string> has_correlation_keys;
    std::optional<Instant> first_seen_after;
    std::optional<Instant> first_seen_before;

    static constexpr std::string_view json_expecting = "struct IncidentFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("tenant_id", &IncidentFilter::tenant_id),
            optd("state", &IncidentFilter::state),
            optd("severity", &IncidentFilter::severity),
            optd("category", &IncidentFilter::category),
            def("has_correlation_keys", &IncidentFilter::has_correlation_keys,
                [] { return std::vector<std::string>{}; }),
            optd("first_seen_after", &IncidentFilter::first_seen_after, IncidentTimestamp{}),
            optd("first_seen_before", &IncidentFilter::first_seen_before, IncidentTimestamp{}),
        };
    }
};

struct IncidentCursor {
    std::string version;
    Instant last_ts;
    std::string last_id;

    static constexpr std::string_view json_expecting = "struct IncidentCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &IncidentCursor::version),
            req("last_ts", &IncidentCursor::last_ts, IncidentTimestamp{}),
            req("last_id", &IncidentCursor::last_id),
        };
    }
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kIncidentCursorVersion = "v1";

struct IncidentListPage {
    std::vector<Incident> items;
    std::optional<IncidentCursor> next_cursor;
    void write_json(json::Writer& w) const;
};

struct IncidentRef {
    std::string incident_id;
    IncidentSeverity severity = IncidentSeverity::Info;
    std::string category;
    IncidentState state = IncidentState::Open;
    Instant last_seen_at;
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------- storage forms

// SQLite column text of a timestamp: text holding "T" is read as RFC 3339
// unchanged; otherwise SQLite's own "YYYY-MM-DD HH:MM:SS[.fff]" UTC form.
// Failure: backend "datetime parse: {} (raw={})".
Instant parse_sqlite_timestamp(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, six digits, finer part dropped).
std::string format_sqlite_timestamp(const Instant& t);

// The 24 field columns of a result row, found by name.
Incident sqlite_row_to_incident(const store::SqliteRow& row);
Incident pg_row_to_incident(const store::PgRow& row);

// The UUID column `col` as 36-character lower-case text; failure: backend
// "decode <col>: {}".
std::string pg_read_uuid_text(const store::PgRow& row, std::string_view col);

// The reason of a failed PostgreSQL column read, without the reader's own
// "decode column <label>: " lead.
std::string pg_decode_reason(const std::string& text);

// Driver errors as incident errors. The context names the failed step.
IncidentError map_incident_sqlite_error(std::string_view context, const store::SqliteError& e);
IncidentError map_incident_pg_error(const store::PgError& e, std::string_view context);

}  // namespace orvan::incident

