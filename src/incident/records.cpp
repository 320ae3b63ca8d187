/*
 * Maps incident states and severities between enum values and stored tokens, writes incident
 * records as JSON, and turns SQLite and PostgreSQL rows and driver errors into Incident values and
 * IncidentError. The two tables below are indexed by enum value, so a lookup by enum is one array
 * access and parsing is a linear search over the tokens. Both row decoders check the state and
 * severity tokens and the correlation-key JSON, and report a failing column as a backend error
 * "decode <column>: <reason>", so both arms give the same shape of message.
 */
#include "incident/records.hpp"

#include <array>

#include "core/codec.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"

namespace orvan::incident {

namespace {

// One row per state: the stored token, the text used in messages, and a rank that orders forward
// transitions.
struct StateInfo {
    IncidentState state;
    std::string_view token;
    std::string_view display;
    int rank;
};
// Position here must equal the enum value, since info() indexes by static_cast; Recurring sits
// last but shares rank 0 with Open, so neither can move to the other and both can move to any
// higher rank.
constexpr std::array<StateInfo, 5> kStates{{
    {IncidentState::Open, "open", "Open", 0},
    {IncidentState::Investigating, "investigating", "Investigating", 1},
    {IncidentState::Resolved, "resolved", "Resolved", 2},
    {IncidentState::Closed, "closed", "Closed", 3},
    {IncidentState::Recurring, "recurring", "Recurring", 0},
}};
// Indexed by enum value both ways: parsing returns the position found, as_str reads the position
// given, so reordering the tokens changes the stored text of every severity.
constexpr std::array<std::string_view, 7> kSeverities{"info", "warning", "error", "critical",
                                                      "low",  "medium",  "high"};

const StateInfo& info(IncidentState s) { return kStates[static_cast<std::size_t>(s)]; }

}  // namespace

// Exact, case-sensitive match against the seven tokens; "Info" or any other text gives nullopt,
// which the row decoders turn into a backend error.
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text) {
    for (std::size_t i = 0; i < kSeverities.size(); ++i)
        if (kSeverities[i] == text) return static_cast<IncidentSeverity>(i);
    return std::nullopt;
}

std::optional<IncidentState> parse_incident_state(std::string_view text) {
    for (const auto& s : kStates)
        if (s.token == text) return s.state;
    return std::nullopt;
}

std::string_view incident_severity_as_str(IncidentSeverity s) { return kSeverities[static_cast<std::size_t>(s)]; }
std::string_view incident_state_as_str(IncidentState s) { return info(s).token; }
std::string_view incident_state_display(IncidentState s) { return info(s).display; }
int incident_state_rank(IncidentState s) { return info(s).rank; }

// Strictly higher rank only: Open(0) to Investigating(1) passes, Investigating to Investigating
// fails (1 > 1 is false), Closed(3) can go nowhere, and Open to Recurring fails since both are 0.
bool is_legal_incident_transition(IncidentState current, IncidentState requested) {
    return incident_state_rank(requested) > incident_state_rank(current);
}

// A parse failure is rethrown as json::DecodeError with the parser's message, so it surfaces like
// any other decode error.
Instant IncidentTimestamp::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339(text);
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

// ---------------------------------------------------------------- writers

void Incident::write_json(json::Writer& w) const {
    // Optional fields go through member_if and are left out when absent; resolved_at is written
    // only when set, and all times as RFC 3339 text.
    w.begin_object();
    w.member("incident_id", incident_id);
    w.member("tenant_id", tenant_id);
    w.member("severity", severity);
    w.member("category", category);
    w.member("title", title);
    w.member_if("description", description);
    w.member("correlation_keys", correlation_keys);
    w.member("state", state);
    w.member("first_seen_at", first_seen_at.to_rfc3339());
    w.member("last_seen_at", last_seen_at.to_rfc3339());
    if (resolved_at) w.member("resolved_at", resolved_at->to_rfc3339());
    w.member_if("resolution_notes", resolution_notes);
    w.member("occurrences", occurrences);
    w.member_if("incident_type", incident_type);
    w.member_if("source_component", source_component);
    w.member_if("handler_name", handler_name);
    w.member_if("exception_type", exception_type);
    w.member_if("stack_trace", stack_trace);
    w.member_if("filename", filename);
    w.member_if("line_number", line_number);
    w.member_if("function_name", function_name);
    w.member_if("impact", impact);
    w.member_if("urgency", urgency);
    w.member_if("detection_method", detection_method);
    w.end_object();
}

// The SQLite arm fills last_ts and last_id from the last row of a full page, as its keyset
// position (first_seen_at, incident_id).
void IncidentCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("last_ts", last_ts.to_rfc3339());
    w.member("last_id", last_id);
    w.end_object();
}

void IncidentListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("items", items);
    w.member_if("next_cursor", next_cursor);
    w.end_object();
}

void IncidentRef::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("incident_id", incident_id);
    w.member("severity", severity);
    w.member("category", category);
    w.member("state", state);
    w.member("last_seen_at", last_seen_at.to_rfc3339());
    w.end_object();
}

// ---------------------------------------------------------------- storage forms

Instant parse_sqlite_timestamp(std::string_view text) {
    // Text with no "T" is taken as SQLite's own "YYYY-MM-DD HH:MM:SS.SSS" form: its blank becomes
    // "T" and "+00:00" is appended, giving "YYYY-MM-DDTHH:MM:SS.SSS+00:00". Text already holding a
    // "T", such as the fixed-width form ending in "Z", is parsed unchanged.
    std::string candidate(text);
    if (candidate.find('T') == std::string::npos) {
        const auto space = candidate.find(' ');
        if (space != std::string::npos) candidate[space] = 'T';
        candidate += "+00:00";
    }
    TimeParseResult r = parse_rfc3339(candidate);
    if (!r.ok()) throw IncidentError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

// Writers use this microsecond form, so new rows hold the fixed-width text the SQLite arm sorts
// and compares.
std::string format_sqlite_timestamp(const Instant& t) { return t.to_rfc3339_micros(); }

namespace {

// Reads one SQLite column, turning a driver failure into
// "decode <column>: <reason>".
template <class T>
T sq_get(const store::SqliteRow& row, std::string_view col) {
    try {
        return row.get<T>(col);
    } catch (const store::SqliteError& e) {
        throw IncidentError::backend("decode " + std::string(col) + ": " + e.what());
    }
}

}  // namespace

// Strips a leading "decode column <name>: " so pg_get can prefix its own "decode <col>: "; "decode
// column state: bad value" gives "bad value". Text without that lead, or with no ": " after it, is
// returned whole.
std::string pg_decode_reason(const std::string& text) {
    static constexpr std::string_view lead = "decode column ";
    if (text.compare(0, lead.size(), lead) == 0) {
        const auto colon = text.find(": ", lead.size());
        if (colon != std::string::npos) return text.substr(colon + 2);
    }
    return text;
}

namespace {

template <class T>
T pg_get(const store::PgRow& row, std::string_view col) {
    try {
        return store::pg_read_column<T>(row, store::PgColumn(col));
    } catch (const store::PgDecodeError& e) {
        throw IncidentError::backend("decode " + std::string(col) + ": " + pg_decode_reason(e.what()));
    }
}

// Compared with the column's type id, so only a column of this type is read as a UUID.
constexpr Oid kUuidOid = 2950;

}  // namespace

// Returns the id as Uuid::to_string text: a binary value must be exactly 16 bytes and is rebuilt
// through Uuid, a text value is parsed and re-rendered. Checks run in order: missing column, null,
// wrong type, then length or parse.
std::string pg_read_uuid_text(const store::PgRow& row, std::string_view col) {
    const int i = row.find_column(col);
    auto fail = [&](const std::string& why) -> IncidentError {
        return IncidentError::backend("decode " + std::string(col) + ": " + why);
    };
    if (i < 0) throw fail("invalid column name: " + std::string(col));
    if (row.is_null(i)) throw fail("unexpected null value");
    if (row.column_type(i) != kUuidOid)
        throw fail("cannot convert " + store::pg_type_name(row.column_type(i)) + " to a UUID");
    if (row.is_binary(i)) {
        std::string_view raw = row.raw(i);
        if (raw.size() != 16) throw fail("invalid UUID length");
        std::array<std::uint8_t, 16> b{};
        for (std::size_t k = 0; k < 16; ++k) b[k] = static_cast<std::uint8_t>(raw[k]);
        return Uuid(b).to_string();
    }
    auto parsed = Uuid::parse(row.raw(i));
    if (!parsed) throw fail(parsed.error());
    return parsed->to_string();
}

// State and severity are checked before the other columns, so an unknown token fails before
// anything else is decoded; times are stored as text and go through parse_sqlite_timestamp, which
// takes both stored forms.
Incident sqlite_row_to_incident(const store::SqliteRow& row) {
    Incident out;
    const std::string state = sq_get<std::string>(row, "state");
    auto st = parse_incident_state(state);
    if (!st) throw IncidentError::backend("unknown state: " + state);
    out.state = *st;
    const std::string severity = sq_get<std::string>(row, "severity");
    auto sev = parse_incident_severity(severity);
    if (!sev) throw IncidentError::backend("unknown severity: " + severity);
    out.severity = *sev;
    const std::string keys = sq_get<std::string>(row, "correlation_keys");
    try {
        // The stored text must decode to an array of strings; anything else is a backend error.
        out.correlation_keys = json::decode<std::vector<std::string>>(keys);
    } catch (const json::DecodeError& e) {
        throw IncidentError::backend("correlation_keys JSON decode: " + e.display());
    }
    const std::string first = sq_get<std::string>(row, "first_seen_at");
    const std::string last = sq_get<std::string>(row, "last_seen_at");
    if (auto resolved = sq_get<std::optional<std::string>>(row, "resolved_at"))
        out.resolved_at = parse_sqlite_timestamp(*resolved);
    out.incident_id = sq_get<std::string>(row, "incident_id");
    out.tenant_id = sq_get<std::string>(row, "tenant_id");
    out.category = sq_get<std::string>(row, "category");
    out.title = sq_get<std::string>(row, "title");
    out.description = sq_get<std::optional<std::string>>(row, "description");
    out.first_seen_at = parse_sqlite_timestamp(first);
    out.last_seen_at = parse_sqlite_timestamp(last);
    out.resolution_notes = sq_get<std::optional<std::string>>(row, "resolution_notes");
    out.occurrences = sq_get<std::int32_t>(row, "occurrences");
    out.incident_type = sq_get<std::optional<std::string>>(row, "incident_type");
    out.source_component = sq_get<std::optional<std::string>>(row, "source_component");
    out.handler_name = sq_get<std::optional<std::string>>(row, "handler_name");
    out.exception_type = sq_get<std::optional<std::string>>(row, "exception_type");
    out.stack_trace = sq_get<std::optional<std::string>>(row, "stack_trace");
    out.filename = sq_get<std::optional<std::string>>(row, "filename");
    out.line_number = sq_get<std::optional<std::int32_t>>(row, "line_number");
    out.function_name = sq_get<std::optional<std::string>>(row, "function_name");
    out.impact = sq_get<std::optional<std::string>>(row, "impact");
    out.urgency = sq_get<std::optional<std::string>>(row, "urgency");
    out.detection_method = sq_get<std::optional<std::string>>(row, "detection_method");
    return out;
}

Incident pg_row_to_incident(const store::PgRow& row) {
    Incident out;
    // Read through pg_read_uuid_text, so a PostgreSQL row reports its id in the same text form as
    // a SQLite row.
    out.incident_id = pg_read_uuid_text(row, "incident_id");
    const std::string state = pg_get<std::string>(row, "state");
    auto st = parse_incident_state(state);
    if (!st) throw IncidentError::backend("unknown state: " + state);
    out.state = *st;
    const std::string severity = pg_get<std::string>(row, "severity");
    auto sev = parse_incident_severity(severity);
    if (!sev) throw IncidentError::backend("unknown severity: " + severity);
    out.severity = *sev;
    // Here the keys arrive as a decoded JSON value rather than text, then go through the same
    // array-of-strings decode as on SQLite.
    const json::Value keys = pg_get<json::Value>(row, "correlation_keys");
    try {
        out.correlation_keys = json::decode<std::vector<std::string>>(keys);
    } catch (const json::DecodeError& e) {
        throw IncidentError::backend("correlation_keys JSONB decode: " + e.display());
    }
    out.tenant_id = pg_get<std::string>(row, "tenant_id");
    out.category = pg_get<std::string>(row, "category");
    out.title = pg_get<std::string>(row, "title");
    out.description = pg_get<std::optional<std::string>>(row, "description");
    out.first_seen_at = pg_get<Instant>(row, "first_seen_at");
    out.last_seen_at = pg_get<Instant>(row, "last_seen_at");
    out.resolved_at = pg_get<std::optional<Instant>>(row, "resolved_at");
    out.resolution_notes = pg_get<std::optional<std::string>>(row, "resolution_notes");
    out.occurrences = pg_get<std::int32_t>(row, "occurrences");
    out.incident_type = pg_get<std::optional<std::string>>(row, "incident_type");
    out.source_component = pg_get<std::optional<std::string>>(row, "source_component");
    out.handler_name = pg_get<std::optional<std::string>>(row, "handler_name");
    out.exception_type = pg_get<std::optional<std::string>>(row, "exception_type");
    out.stack_trace = pg_get<std::optional<std::string>>(row, "stack_trace");
    out.filename = pg_get<std::optional<std::string>>(row, "filename");
    out.line_number = pg_get<std::optional<std::int32_t>>(row, "line_number");
    out.function_name = pg_get<std::optional<std::string>>(row, "function_name");
    out.impact = pg_get<std::optional<std::string>>(row, "impact");
    out.urgency = pg_get<std::optional<std::string>>(row, "urgency");
    out.detection_method = pg_get<std::optional<std::string>>(row, "detection_method");
    return out;
}

// ---------------------------------------------------------------- driver errors

IncidentError map_incident_sqlite_error(std::string_view context, const store::SqliteError& e) {
    // The low byte of an extended SQLite result code is its primary code, so every constraint
    // variant becomes invalid argument, as when an insert breaks a table constraint; all other
    // codes go to sqlite_failure.
    std::string detail = std::string(context) + ": " + e.what();
    if ((e.code() & 0xff) == SQLITE_CONSTRAINT) return IncidentError::invalid_argument(std::move(detail));
    return store::sqlite_failure<IncidentError>(e, std::move(detail));
}

IncidentError map_incident_pg_error(const store::PgError& e, std::string_view context) {
    // Only a server error with SQLSTATE 23514 becomes invalid argument, labelled CHECK; an error
    // not from the server has no primary message, so its what() text is used instead.
    if (e.from_server() && e.sqlstate() == "23514")
        return IncidentError::invalid_argument(std::string(context) + " CHECK: " + e.primary());
    const std::string text = e.from_server() ? e.primary() : std::string(e.what());
    return store::pg_failure<IncidentError>(e, std::string(context) + ": " + text);
}

}  // namespace orvan::incident
