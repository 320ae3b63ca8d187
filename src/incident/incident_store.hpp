// The incident store: recording with correlation-keyed deduplication,
// forward-only state transitions, keyset-paged listing and reverse lookup by
// correlation key, once per backend. Every operation throws IncidentError.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "incident/records.hpp"
#include "store/backend.hpp"

namespace orvan::incident {

// Returns the id of the row that took the write: the bumped incident on a
// deduplication hit, the new incident otherwise.
std::string record_incident(const store::StoreBackend& backend, Incident incident);
void transition_state(const store::StoreBackend& backend, IncidentTransition transition);
IncidentListPage list_incidents(const store::StoreBackend& backend, IncidentFilter filter,
                                std::optional<IncidentCursor> cursor, std::int64_t limit);
std::vector<IncidentRef> correlate(const store::StoreBackend& backend, std::string tenant_id, std::string key);

// The arms.
std::string pg_record_incident(const store::PgStore& store, const Incident& incident);
std::string sqlite_record_incident(const store::SqliteStore& store, const Incident& incident);
void pg_transition_state(const store::PgStore& store, const IncidentTransition& transition);
void sqlite_transition_state(const store::SqliteStore& store, const IncidentTransition& transition);
IncidentListPage pg_list_incidents(const store::PgStore& store, const IncidentFilter& filter,
                                   const std::optional<IncidentCursor>& cursor, std::int64_t limit);
IncidentListPage sqlite_list_incidents(const store::SqliteStore& store, const IncidentFilter& filter,
                                       const std::optional<IncidentCursor>& cursor, std::int64_t limit);
std::vector<IncidentRef> pg_correlate(const store::PgStore& store, const std::string& tenant_id,
                                      const std::string& key);
std::vector<IncidentRef> sqlite_correlate(const store::SqliteStore& store, const std::string& tenant_id,
                                          const std::string& key);

// The SQLite deduplication probe: tenant ?1, category ?2, the new incident's
// key list as JSON text ?3; yields the matching open incident seen last.
extern const std::string_view kSqliteDedupProbe;

// An incident id as both arms store it: the lower-case hyphenated text of
// the UUID it spells (32 digits, 36 with hyphens, that in braces or after
// "urn:uuid:", either case); any other text is invalid argument
// "incident_id parse: {}". Rows earlier releases stored on SQLite under
// another text keep it, and are named by exactly that text.
std::string canonical_incident_id(const std::string& text);

// Checks shared by both arms (throw invalid argument).
void validate_new_incident(const Incident& incident);
void check_transition_notes(const IncidentTransition& transition);
void check_list_arguments(const IncidentFilter& filter, std::int64_t limit);
void check_cursor_version(const IncidentCursor& cursor);
void check_correlate_arguments(const std::string& tenant_id, const std::string& key);

// Recording raises a smaller given count to 1.
inline std::int32_t stored_occurrences(std::int32_t given) { return given > 1 ? given : 1; }
// The most occurrences an incident can count (the column is a 32-bit
// integer): the bump of both arms leaves an incident at this count untouched,
// and the record that would fold into it is refused (invalid argument).
inline constexpr std::int32_t kMaxOccurrences = std::numeric_limits<std::int32_t>::max();
IncidentError occurrences_at_bound(const std::string& incident_id);

}  // namespace orvan::incident
