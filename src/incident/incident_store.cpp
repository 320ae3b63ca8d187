/*
 * Checks the arguments of the four incident operations and hands each to the PostgreSQL or SQLite
 * arm, chosen by which store pointer the backend variant holds. Each public entry runs its shared
 * check first, so a bad argument throws invalid argument before any store is locked. It also holds
 * canonical_incident_id and occurrences_at_bound, which the record arms call while writing.
 */
#include "incident/incident_store.hpp"

#include <variant>

#include "core/codec.hpp"
#include "core/key_text.hpp"

namespace orvan::incident {

// Presence checks run before check_key_text, so an empty tenant_id fails as "tenant_id required"
// rather than on its text. Duplicate correlation keys are not refused here.
void validate_new_incident(const Incident& incident) {
    if (incident.tenant_id.empty()) throw IncidentError::invalid_argument("tenant_id required");
    if (incident.category.empty()) throw IncidentError::invalid_argument("category required");
    if (incident.title.empty()) throw IncidentError::invalid_argument("title required");
    check_key_text<IncidentError>("tenant_id", incident.tenant_id);
    if (incident.source_component) check_key_text<IncidentError>("source_component", *incident.source_component);
    if (incident.filename) check_key_text<IncidentError>("filename", *incident.filename);
    // A new incident starts only as Open or Recurring; both have rank 0 in the state table, so
    // every later forward transition stays open to it.
    if (incident.state != IncidentState::Open && incident.state != IncidentState::Recurring)
        throw IncidentError::invalid_argument("record_incident: initial state must be Open or Recurring, got " +
                                              std::string(incident_state_display(incident.state)));
    if (incident.correlation_keys.size() > MAX_CORRELATION_KEYS)
        throw IncidentError::invalid_argument("correlation_keys: " + std::to_string(incident.correlation_keys.size()) +
                                              " exceeds MAX_CORRELATION_KEYS=" +
                                              std::to_string(MAX_CORRELATION_KEYS));
    // The count is checked before this loop, so at most MAX_CORRELATION_KEYS keys are walked; each
    // must be non-empty and within MAX_CORRELATION_KEY_BYTES, counted in bytes, not characters.
    for (const auto& key : incident.correlation_keys) {
        if (key.empty()) throw IncidentError::invalid_argument("correlation_keys: empty strings not allowed");
        if (key.size() > MAX_CORRELATION_KEY_BYTES)
            throw IncidentError::invalid_argument("correlation_keys: one key is " + std::to_string(key.size()) +
                                                  " bytes, exceeds MAX_CORRELATION_KEY_BYTES=" +
                                                  std::to_string(MAX_CORRELATION_KEY_BYTES));
    }
}

// Text Uuid::parse rejects becomes invalid argument carrying the parser's own message; accepted
// text returns as the parsed UUID's to_string, so two spellings of one UUID yield the same stored
// id.
std::string canonical_incident_id(const std::string& text) {
    auto parsed = Uuid::parse(text);
    if (!parsed) throw IncidentError::invalid_argument("incident_id parse: " + parsed.error());
    return parsed->to_string();
}

// Builds the error without throwing it; the SQLite record arm throws it when its bump updates no
// row.
IncidentError occurrences_at_bound(const std::string& incident_id) {
    return IncidentError::invalid_argument("record_incident: incident " + incident_id + " has counted " +
                                           std::to_string(kMaxOccurrences) +
                                           " occurrences, the most it can hold; nothing was recorded");
}

// Only Resolved and Closed need notes; whether the move itself is legal is checked later, in the
// arm, against the stored state.
void check_transition_notes(const IncidentTransition& t) {
    if ((t.new_state == IncidentState::Resolved || t.new_state == IncidentState::Closed) && !t.resolution_notes)
        throw IncidentError::invalid_argument("resolution_notes required for transition to " +
                                              std::string(incident_state_display(t.new_state)));
}

void check_list_arguments(const IncidentFilter& filter, std::int64_t limit) {
    if (filter.tenant_id.empty())
        throw IncidentError::invalid_argument("tenant_id required (no cross-tenant reads)");
    // Both ends are inclusive: 1 and 10000 pass; 0, negatives and 10001 are refused.
    if (limit < 1 || limit > 10000)
        throw IncidentError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
}

// The SQLite arm calls this only when a cursor is given; any version text other than
// kIncidentCursorVersion is refused.
void check_cursor_version(const IncidentCursor& cursor) {
    if (cursor.version != kIncidentCursorVersion)
        throw IncidentError::invalid_argument("IncidentCursor version " + cursor.version + " unsupported");
}

void check_correlate_arguments(const std::string& tenant_id, const std::string& key) {
    if (tenant_id.empty()) throw IncidentError::invalid_argument("tenant_id required");
    if (key.empty()) throw IncidentError::invalid_argument("key must be non-empty");
}

// Validation runs before the dispatch, so both arms receive an incident that already passed the
// same checks.
std::string record_incident(const store::StoreBackend& backend, Incident incident) {
    validate_new_incident(incident);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_record_incident(**pg, incident);
    return sqlite_record_incident(*std::get<std::shared_ptr<store::SqliteStore>>(backend), incident);
}

void transition_state(const store::StoreBackend& backend, IncidentTransition transition) {
    check_transition_notes(transition);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_transition_state(**pg, transition);
    sqlite_transition_state(*std::get<std::shared_ptr<store::SqliteStore>>(backend), transition);
}

IncidentListPage list_incidents(const store::StoreBackend& backend, IncidentFilter filter,
                                std::optional<IncidentCursor> cursor, std::int64_t limit) {
    check_list_arguments(filter, limit);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_list_incidents(**pg, filter, cursor, limit);
    return sqlite_list_incidents(*std::get<std::shared_ptr<store::SqliteStore>>(backend), filter, cursor, limit);
}

std::vector<IncidentRef> correlate(const store::StoreBackend& backend, std::string tenant_id, std::string key) {
    check_correlate_arguments(tenant_id, key);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_correlate(**pg, tenant_id, key);
    return sqlite_correlate(*std::get<std::shared_ptr<store::SqliteStore>>(backend), tenant_id, key);
}

}  // namespace orvan::incident
