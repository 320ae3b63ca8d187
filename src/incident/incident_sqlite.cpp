// SQLite arm of the incident store.
//
// Every writer stores `last_seen_at` in the engine's fixed-width
// "YYYY-MM-DDTHH:MM:SS.ffffffZ" form. Rows written by earlier releases may
// still hold SQLite's own "YYYY-MM-DD HH:MM:SS.SSS" there, and text order is
// not time order across the two (a blank sorts below "T"), so every "most
// recently seen first" order here sorts by the instant (julianday,
// millisecond steps) and breaks ties on the text with the blank turned into
// "T".
//
// Correlation keys are compared through orvan_json_strings, which reads each
// key of the stored JSON array in full: SQLite's json_each ends a string at
// U+0000 and would take a key "host:a\u0000evil" for "host:a".
#include <set>
#include <variant>

#include "core/codec.hpp"
#include "incident/incident_store.hpp"

namespace orvan::incident {

namespace {

template <class F>
auto mapped(std::string_view context, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const store::SqliteError& e) {
        throw map_incident_sqlite_error(context, e);
    }
}

// Runs the steps of a transaction begun with BEGIN IMMEDIATE; rolls back when
// any step fails.
template <class F>
auto in_write_tx(const store::SqliteGuard& guard, std::string_view begin_ctx, std::string_view commit_ctx, F&& body)
    -> decltype(body()) {
    mapped(begin_ctx, [&] { guard.exec("BEGIN IMMEDIATE"); });
    try {
        auto result = body();
        try {
            guard.exec("COMMIT");
        } catch (const store::SqliteError& e) {
            store::sqlite_rollback_if_open(guard.db());
            throw map_incident_sqlite_error(commit_ctx, e);
        }
        store::sqlite_rollback_if_open(guard.db());
        return result;
    } catch (...) {
        store::sqlite_rollback_if_open(guard.db());
        throw;
    }
}

// ?2 is the clock read inside the write transaction, in the fixed-width form,
// so bumps in commit order carry ascending times.
constexpr std::string_view kBump =
    "UPDATE rozerivir_incident_records SET occurrences = occurrences + 1, last_seen_at = ?2 WHERE incident_id = ?1 "
    "AND occurrences < 2147483647";
static_assert(kMaxOccurrences == 2147483647);
constexpr std::string_view kInsert =
    "INSERT INTO rozerivir_incident_records (incident_id, tenant_id, severity, category, title, description, "
    "correlation_keys, state, first_seen_at, last_seen_at, occurrences, persist_row_hash, incident_type, "
    "source_component, handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, "
    "urgency, detection_method) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23)";
constexpr std::string_view kColumns =
    "SELECT incident_id, tenant_id, severity, category, title, description, correlation_keys, state, "
    "first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, incident_type, source_component, "
    "handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, urgency, "
    "detection_method FROM rozerivir_incident_records WHERE ";

}  // namespace

// The probe repeats the predicate of the partial index incident_open_recent
// word for word: SQLite uses a partial index only when the query's WHERE
// holds the index's own terms, and does not work out that
// "state IN ('open', 'investigating')" implies them. Without it the probe
// walks every row of the tenant, closed ones included.
//
// The caller's keys (?3) stand in a subquery that depends on no row: SQLite
// reads them once per statement into a temporary index, and each row then
// reads its own keys once and looks each up there, so a row costs what its
// own keys cost. (Joined to the row's keys instead, they were read again for
// every stored key of every row.)
//
// The probe names that index: the listing's indexes of a tenant's incidents
// by state or by category would otherwise be taken for it, which hold the
// closed incidents too or read each open row slower.
const std::string_view kSqliteDedupProbe =
    "SELECT incident_id FROM rozerivir_incident_records ir INDEXED BY incident_open_recent WHERE ir.tenant_id = ?1 "
    "AND ir.category = ?2 AND "
    "ir.state IN ('open', 'investigating', 'recurring') AND ir.state IN ('open', 'investigating') AND EXISTS ( "
    "SELECT 1 FROM orvan_json_strings(ir.correlation_keys) AS existing_key WHERE existing_key.value IN ( SELECT "
    "new_key.value FROM orvan_json_strings(?3) AS new_key ) ) ORDER BY julianday(ir.last_seen_at) DESC, "
    "replace(ir.last_seen_at, ' ', 'T') DESC LIMIT 1";

std::string sqlite_record_incident(const store::SqliteStore& store, const Incident& in) {
    const std::string keys = json::to_json(in.correlation_keys);
    const std::string first = format_sqlite_timestamp(in.first_seen_at);
    const std::string last = format_sqlite_timestamp(in.last_seen_at);
    return store::run_sqlite_job<IncidentError>([&] {
        auto guard = store.lock();
        return in_write_tx(guard, "record_incident begin", "record_incident commit", [&]() -> std::string {
            if (!in.correlation_keys.empty()) {
                std::optional<std::string> hit = mapped("record_incident dedup probe", [&] {
                    auto st = guard.prepare(kSqliteDedupProbe);
                    st.bind_all(in.tenant_id, in.category, keys);
                    if (!st.step()) return std::optional<std::string>();
                    return std::optional<std::string>(st.row().get<std::string>("incident_id"));
                });
                if (hit) {
                    // Inside the write transaction: no row bumped means the
                    // incident is at the bound (or past it, as an older
                    // build could store).
                    if (mapped("record_incident bump", [&] {
                            auto st = guard.prepare(kBump);
                            st.bind_all(*hit, format_sqlite_timestamp(Instant::now()));
                            return st.execute();
                        }) == 0)
                        throw occurrences_at_bound(*hit);
                    return *hit;
                }
            }
            const std::string id = canonical_incident_id(in.incident_id);
            if (id != in.incident_id) {
                // Earlier releases stored the id as its caller wrote it: a
                // row stored under this very text is the one this insert
                // repeats, and the insert fails as a repeat, as it did then.
                const bool taken = mapped("record_incident insert", [&] {
                    auto st = guard.prepare("SELECT 1 FROM rozerivir_incident_records WHERE incident_id = ?1");
                    st.bind_all(in.incident_id);
                    return st.step();
                });
                if (taken)
                    throw IncidentError::invalid_argument("record_incident insert: incident_id " + in.incident_id +
                                                          " is already stored");
            }
            mapped("record_incident insert", [&] {
                auto st = guard.prepare(kInsert);
                st.bind_all(id, in.tenant_id, incident_severity_as_str(in.severity), in.category, in.title,
                            in.description, keys, incident_state_as_str(in.state), first, last,
                            stored_occurrences(in.occurrences), id, in.incident_type, in.source_component,
                            in.handler_name, in.exception_type, in.stack_trace, in.filename, in.line_number,
                            in.function_name, in.impact, in.urgency, in.detection_method);
                return st.execute();
            });
            return id;
        });
    });
}

void sqlite_transition_state(const store::SqliteStore& store, const IncidentTransition& t) {
    // The incident stored under the lower-case text of the UUID the id
    // spells, as on PostgreSQL, or else one an earlier release stored under
    // exactly the text given; a text that spells no UUID and was never
    // stored names no incident.
    const auto uuid = Uuid::parse_any_spelling(t.incident_id);
    const std::string named = uuid ? uuid->to_string() : t.incident_id;
    store::run_sqlite_job<IncidentError>([&] {
        auto guard = store.lock();
        return in_write_tx(guard, "transition_state begin", "transition commit", [&] {
            struct Found {
                std::string id, state;
            };
            std::optional<Found> found = mapped("transition_state read", [&] {
                auto st = guard.prepare(
                    "SELECT incident_id, state FROM rozerivir_incident_records WHERE incident_id IN (?1, ?2) ORDER "
                    "BY incident_id = ?1 DESC LIMIT 1");
                st.bind_all(named, t.incident_id);
                if (!st.step()) return std::optional<Found>();
                return std::optional<Found>(
                    Found{st.row().get<std::string>("incident_id"), st.row().get<std::string>("state")});
            });
            if (!found) throw IncidentError::not_found("incident_id " + named);
            const std::string& id = found->id;
            auto current = parse_incident_state(found->state);
            if (!current) throw IncidentError::backend("unknown current state: " + found->state);
            if (!is_legal_incident_transition(*current, t.new_state))
                throw IncidentError::invalid_transition(std::string(incident_state_display(*current)) + " → " +
                                                        std::string(incident_state_display(t.new_state)) +
                                                        " is not a legal forward transition");
            const std::string now = format_sqlite_timestamp(Instant::now());
            switch (t.new_state) {
                case IncidentState::Resolved:
                    mapped("transition to resolved", [&] {
                        auto st = guard.prepare(
                            "UPDATE rozerivir_incident_records SET state = ?1, resolved_at = ?2, resolution_notes = "
                            "?3, last_seen_at = ?2 WHERE incident_id = ?4");
                        st.bind_all("resolved", now, t.resolution_notes, id);
                        return st.execute();
                    });
                    break;
                case IncidentState::Closed:
                    mapped("transition to closed", [&] {
                        auto st = guard.prepare(
                            "UPDATE rozerivir_incident_records SET state = ?1, resolved_at = COALESCE(resolved_at, "
                            "?2), resolution_notes = COALESCE(?3, resolution_notes), last_seen_at = ?2 WHERE "
                            "incident_id = ?4");
                        st.bind_all("closed", now, t.resolution_notes, id);
                        return st.execute();
                    });
                    break;
                default:
                    mapped("transition to investigating", [&] {
                        auto st = guard.prepare(
                            "UPDATE rozerivir_incident_records SET state = ?1, last_seen_at = ?2 WHERE incident_id = "
                            "?3");
                        st.bind_all(incident_state_as_str(t.new_state), now, id);
                        return st.execute();
                    });
                    break;
            }
            return 0;
        });
    });
}

IncidentListPage sqlite_list_incidents(const store::SqliteStore& store, const IncidentFilter& f,
                                       const std::optional<IncidentCursor>& cursor, std::int64_t limit) {
    // A bound value: text, or an integer (a count of keys, the limit).
    struct Param {
        Param(std::string t) : text(std::move(t)) {}
        Param(std::int64_t n) : integer(n) {}
        std::optional<std::string> text;
        std::int64_t integer = 0;
    };
    std::vector<std::string> preds{"tenant_id = ?"};
    std::vector<Param> params;
    params.emplace_back(f.tenant_id);
    auto add = [&](std::string pred, Param p) {
        params.push_back(std::move(p));
        preds.push_back(std::move(pred));
    };
    if (f.state) add("state = ?", std::string(incident_state_as_str(*f.state)));
    if (f.severity) add("severity = ?", std::string(incident_severity_as_str(*f.severity)));
    if (f.category) add("category = ?", *f.category);
    if (!f.has_correlation_keys.empty()) {
        // Every wanted key is among the row's: the row's keys are read once
        // and looked up among the wanted ones, which SQLite reads once per
        // statement, so a row costs what its own keys cost however many keys
        // are wanted.
        const std::set<std::string> wanted(f.has_correlation_keys.begin(), f.has_correlation_keys.end());
        const std::string list = std::to_string(params.size() + 1);
        const std::string count = std::to_string(params.size() + 2);
        params.emplace_back(json::to_json(f.has_correlation_keys));
        add("(SELECT COUNT(DISTINCT value) FROM orvan_json_strings(correlation_keys) WHERE value IN (SELECT value "
                "FROM orvan_json_strings(?" + list + "))) = ?" + count,
            static_cast<std::int64_t>(wanted.size()));
    }
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("first_seen_at ") + b.sql_operator() + " ?", format_sqlite_timestamp(b.at));
    };
    if (f.first_seen_after) time_bound(BoundCmp::GreaterEqual, *f.first_seen_after);
    if (f.first_seen_before) time_bound(BoundCmp::LessEqual, *f.first_seen_before);
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        check_cursor_version(*cursor);
        time_bound(BoundCmp::Less, cursor->last_ts);
    } else if (cursor) {
        check_cursor_version(*cursor);
        // An id that spells a UUID is compared in its lower-case text, as the
        // UUID it is on PostgreSQL, unless an earlier release stored a row
        // under exactly the text given (a cursor from that row); any other
        // text as given.
        const auto last_id = Uuid::parse_any_spelling(cursor->last_id);
        params.push_back(format_sqlite_timestamp(cursor->last_ts));
        params.push_back(cursor->last_id);
        if (last_id && last_id->to_string() != cursor->last_id) {
            params.push_back(last_id->to_string());
            preds.push_back("(first_seen_at, incident_id) < (?, COALESCE((SELECT incident_id FROM "
                            "rozerivir_incident_records WHERE incident_id = ?), ?))");
        } else {
            preds.push_back("(first_seen_at, incident_id) < (?, ?)");
        }
    }
    params.push_back(limit);
    std::string where;
    for (std::size_t i = 0; i < preds.size(); ++i) where += (i ? " AND " : "") + preds[i];
    const std::string sql =
        std::string(kColumns) + where + " ORDER BY first_seen_at DESC, incident_id DESC LIMIT ?";

    return store::run_sqlite_job<IncidentError>([&] {
        auto guard = store.lock();
        auto st = mapped("list_incidents prepare", [&] { return guard.prepare(sql); });
        bool more = mapped("list_incidents query", [&] {
            int i = 0;
            for (const auto& p : params) {
                if (p.text)
                    st.bind(++i, *p.text);
                else
                    st.bind(++i, p.integer);
            }
            return st.step();
        });
        IncidentListPage page;
        while (more) {
            page.items.push_back(sqlite_row_to_incident(st.row()));
            more = mapped("list_incidents row", [&] { return st.step(); });
        }
        if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
            const Incident& last = page.items.back();
            page.next_cursor =
                IncidentCursor{std::string(kIncidentCursorVersion), last.first_seen_at, last.incident_id};
        }
        return page;
    });
}

std::vector<IncidentRef> sqlite_correlate(const store::SqliteStore& store, const std::string& tenant_id,
                                          const std::string& key) {
    return store::run_sqlite_job<IncidentError>([&] {
        auto guard = store.lock();
        auto st = mapped("correlate prepare", [&] {
            return guard.prepare(
                "SELECT incident_id, severity, category, state, last_seen_at FROM rozerivir_incident_records WHERE "
                "tenant_id = ?1 AND EXISTS ( SELECT 1 FROM orvan_json_strings(correlation_keys) WHERE value = ?2 ) "
                "ORDER BY "
                "julianday(last_seen_at) DESC, replace(last_seen_at, ' ', 'T') DESC");
        });
        bool more = mapped("correlate query", [&] {
            st.bind_all(tenant_id, key);
            return st.step();
        });
        std::vector<IncidentRef> out;
        while (more) {
            struct Cols {
                std::string id, severity, category, state, last_seen;
            };
            Cols c = mapped("correlate row", [&] {
                auto row = st.row();
                return Cols{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                            row.get<std::string>(3), row.get<std::string>(4)};
            });
            IncidentRef ref;
            ref.incident_id = std::move(c.id);
            auto sev = parse_incident_severity(c.severity);
            if (!sev) throw IncidentError::backend("unknown severity: " + c.severity);
            ref.severity = *sev;
            ref.category = std::move(c.category);
            auto state = parse_incident_state(c.state);
            if (!state) throw IncidentError::backend("unknown state: " + c.state);
            ref.state = *state;
            ref.last_seen_at = parse_sqlite_timestamp(c.last_seen);
            out.push_back(std::move(ref));
            more = mapped("correlate row", [&] { return st.step(); });
        }
        return out;
    });
}

}  // namespace orvan::incident
