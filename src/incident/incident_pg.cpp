// PostgreSQL arm of the incident store.
#include <optional>

#include "core/codec.hpp"
#include "incident/incident_store.hpp"
#include "store/pg_decode.hpp"

namespace orvan::incident {

namespace {

// The type is sent with parameters built by `PgParam::typed`, so the server reads the bound text
// as that type rather than inferring it.
constexpr Oid kUuidOid = 2950;
constexpr Oid kTextArrayOid = 1009;

// Takes a client from the pool. Any exception the pool raises becomes a backend `IncidentError`,
// which `pool_failure` wraps together with the original exception.
store::PgClient checkout(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(IncidentError::backend(std::string("pool: ") + e.what()), e);
    }
}

// Binds a canonical id typed as uuid, so comparisons with `incident_id` are made between UUIDs and
// not between texts.
store::PgParam uuid_param(const std::string& canonical) { return store::PgParam::typed(canonical, kUuidOid); }

// Runs `fn`, turning a driver failure into the incident error of `context`.
template <class F>
auto mapped(std::string_view context, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const store::PgError& e) {
        throw map_incident_pg_error(e, context);
    }
}

// The caller owns the transaction object for the whole operation; every statement it runs on
// `client` before `commit` belongs to that transaction.
std::unique_ptr<store::PgTransaction> begin(const store::PgClient& client) {
    try {
        return std::make_unique<store::PgTransaction>(client, "START TRANSACTION");
    } catch (const std::exception& e) {
        throw IncidentError::backend(std::string("begin tx: ") + e.what());
    }
}

// The driver error is caught before the general handler so it keeps the classification
// `pg_failure` gives it; anything else becomes a plain backend error.
void commit(store::PgTransaction& tx) {
    try {
        tx.commit();
    } catch (const store::PgError& e) {
        throw store::pg_failure<IncidentError>(e, std::string("commit: ") + e.what());
    } catch (const std::exception& e) {
        throw IncidentError::backend(std::string("commit: ") + e.what());
    }
}

// Finds the most recently seen open or investigating incident of the tenant and category whose key
// array shares at least one key with $3. For example, keys ["a","b"] match a stored ["b","c"]. FOR
// UPDATE holds that row locked until commit, so concurrent recorders of the same incident wait on
// it.
constexpr std::string_view kDedupProbe =
    "SELECT incident_id FROM rozerivir.incident_records WHERE tenant_id = $1 AND category = $2 AND state IN "
    "('open', 'investigating') AND correlation_keys ?| $3 ORDER BY last_seen_at DESC LIMIT 1 FOR UPDATE";
// The bound in the WHERE clause leaves a row already at the largest count untouched, and the
// statement then reports zero rows changed.
constexpr std::string_view kDedupBump =
    "UPDATE rozerivir.incident_records SET occurrences = occurrences + 1, last_seen_at = NOW() WHERE incident_id = $1 "
    "AND occurrences < 2147483647";
// Keeps the literal in `kDedupBump` equal to `kMaxOccurrences`.
static_assert(kMaxOccurrences == 2147483647);
// The 23 placeholders must match the order of `params` in `pg_record_incident`. $12
// (`persist_row_hash`) receives the incident id text.
constexpr std::string_view kInsert =
    "INSERT INTO rozerivir.incident_records (incident_id, tenant_id, severity, category, title, description, "
    "correlation_keys, state, first_seen_at, last_seen_at, occurrences, persist_row_hash, incident_type, "
    "source_component, handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, "
    "urgency, detection_method) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17, $18, $19, $20, $21, $22, $23)";

// Ends in WHERE so that callers append their predicates directly.
constexpr std::string_view kColumns =
    "SELECT incident_id, tenant_id, severity, category, title, description, correlation_keys, state, "
    "first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, incident_type, source_component, "
    "handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, urgency, "
    "detection_method FROM rozerivir.incident_records WHERE ";

}  // namespace

// Inside one transaction, either bumps a matching live incident and returns its id, or inserts
// `in` as a new row and returns the canonical id. Nothing is visible to others until `commit`.
std::string pg_record_incident(const store::PgStore& store, const Incident& in) {
    store::PgClient client = checkout(store);
    auto tx = begin(client);
    // With no correlation keys there is nothing to match on, so a new row is always inserted.
    if (!in.correlation_keys.empty()) {
        store::PgResult res = mapped("record_incident dedup probe", [&] {
            return client.query(kDedupProbe, {in.tenant_id, in.category,
                                              store::PgParam::typed(store::pg_array_literal(in.correlation_keys),
                                                                    kTextArrayOid)});
        });
        // A match means the incoming incident is counted as a repeat. Only the matched row's
        // occurrences and `last_seen_at` change; none of the other fields of `in` are written.
        if (!res.empty()) {
            std::string id;
            try {
                id = pg_read_uuid_text(res[0], "incident_id");
            } catch (const IncidentError& e) {
                throw IncidentError::backend("decode dup id: " + e.detail());
            }
            // The probe locked the row: no row bumped means it is at the bound.
            if (mapped("record_incident dedup bump", [&] { return client.execute(kDedupBump, {uuid_param(id)}); }) == 0)
                throw occurrences_at_bound(id);
            commit(*tx);
            return id;
        }
    }
    // A repeat returns the stored id, but a new row takes the canonical spelling of the caller's
    // id.
    const std::string id = canonical_incident_id(in.incident_id);
    const std::string keys = json::to_json(in.correlation_keys);
    std::vector<store::PgParam> params{
        uuid_param(id),
        in.tenant_id,
        incident_severity_as_str(in.severity),
        in.category,
        in.title,
        in.description,
        store::PgParam::jsonb(keys),
        incident_state_as_str(in.state),
        in.first_seen_at.truncate_to_micros(),
        in.last_seen_at.truncate_to_micros(),
        stored_occurrences(in.occurrences),
        id,
        in.incident_type,
        in.source_component,
        in.handler_name,
        in.exception_type,
        in.stack_trace,
        in.filename,
        in.line_number,
        in.function_name,
        in.impact,
        in.urgency,
        in.detection_method,
    };
    // A failed insert, such as an id already stored, is classified by `map_incident_pg_error`
    // under this context.
    mapped("record_incident insert", [&] { return client.execute(kInsert, params); });
    commit(*tx);
    return id;
}

// Locks the incident row, checks that the move from its stored state to `t.new_state` is legal,
// then writes the state-specific columns. The row lock keeps the check and the update on the same
// state.
void pg_transition_state(const store::PgStore& store, const IncidentTransition& t) {
    // A text that spells no UUID names no incident, as on SQLite.
    const auto uuid = Uuid::parse_any_spelling(t.incident_id);
    // Malformed ids are rejected before a client is taken from the pool.
    if (!uuid) throw IncidentError::not_found("incident_id " + t.incident_id);
    const std::string id = uuid->to_string();
    store::PgClient client = checkout(store);
    auto tx = begin(client);
    store::PgResult res = mapped("transition_state read", [&] {
        return client.query("SELECT state FROM rozerivir.incident_records WHERE incident_id = $1 FOR UPDATE",
                            {uuid_param(id)});
    });
    // The id is reported in its canonical spelling, which may differ from the text the caller
    // gave.
    if (res.empty()) throw IncidentError::not_found("incident_id " + id);
    std::string state_text;
    try {
        state_text = store::pg_read_column<std::string>(res[0], store::PgColumn("state"));
    } catch (const store::PgDecodeError& e) {
        throw IncidentError::backend("decode current state: " + pg_decode_reason(e.what()));
    }
    auto current = parse_incident_state(state_text);
    if (!current) throw IncidentError::backend("unknown current state: " + state_text);
    // An illegal move is thrown before any write, so the lock is held without a commit.
    if (!is_legal_incident_transition(*current, t.new_state))
        throw IncidentError::invalid_transition(std::string(incident_state_display(*current)) + " → " +
                                                std::string(incident_state_display(t.new_state)) +
                                                " is not a legal forward transition");
    // Truncating makes `resolved_at` and `last_seen_at` hold the same instant that a later read
    // returns.
    const Instant now = Instant::now().truncate_to_micros();
    switch (t.new_state) {
        case IncidentState::Resolved:
            mapped("transition_state to resolved", [&] {
                return client.execute(
                    "UPDATE rozerivir.incident_records SET state = $1, resolved_at = $2, resolution_notes = $3, "
                    "last_seen_at = $2 WHERE incident_id = $4",
                    {"resolved", now, t.resolution_notes, uuid_param(id)});
            });
            break;
        // COALESCE keeps the resolution time and notes of an incident resolved earlier. For
        // example, Resolved at T1 with notes "x", then Closed with no notes, keeps T1 and "x",
        // while `last_seen_at` becomes now.
        case IncidentState::Closed:
            mapped("transition_state to closed", [&] {
                return client.execute(
                    "UPDATE rozerivir.incident_records SET state = $1, resolved_at = COALESCE(resolved_at, $2), "
                    "resolution_notes = COALESCE($3, resolution_notes), last_seen_at = $2 WHERE incident_id = $4",
                    {"closed", now, t.resolution_notes, uuid_param(id)});
            });
            break;
        // Every other target only sets the state and `last_seen_at`; its resolution columns are
        // left as stored.
        default:
            mapped("transition_state to investigating", [&] {
                return client.execute(
                    "UPDATE rozerivir.incident_records SET state = $1, last_seen_at = $2 WHERE incident_id = $3",
                    {incident_state_as_str(t.new_state), now, uuid_param(id)});
            });
            break;
    }
    commit(*tx);
}

// Builds the WHERE clause so that each placeholder number equals its value's position in `params`,
// then reads one page ordered newest first by `first_seen_at`, with ties broken by id.
IncidentListPage pg_list_incidents(const store::PgStore& store, const IncidentFilter& f,
                                   const std::optional<IncidentCursor>& cursor, std::int64_t limit) {
    std::vector<std::string> preds{"tenant_id = $1"};
    std::vector<store::PgParam> params{f.tenant_id};
    // Pushing first, then numbering, makes `$N` the size of `params` after the push, for example
    // `$2` for the first optional filter.
    auto add = [&](const std::string& lead, store::PgParam p) {
        params.push_back(std::move(p));
        preds.push_back(lead + "$" + std::to_string(params.size()));
    };
    if (f.state) add("state = ", incident_state_as_str(*f.state));
    if (f.severity) add("severity = ", incident_severity_as_str(*f.severity));
    if (f.category) {
        // The category's index holds its first 256 characters: the same
        // prefix of the value given lets the page be read through it.
        add("category = ", *f.category);
        // Reuses the number `add` just gave to the category, so one value is bound once and read
        // twice.
        const std::string n = "$" + std::to_string(params.size());
        preds.push_back("left(category, 256) = left(" + n + ", 256)");
    }
    // `?&` requires every listed key to be present, unlike the any-key match of the dedup probe.
    if (!f.has_correlation_keys.empty())
        add("correlation_keys ?& ",
            store::PgParam::typed(store::pg_array_literal(f.has_correlation_keys), kTextArrayOid));
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("first_seen_at ") + b.sql_operator() + " ", b.at);
    };
    if (f.first_seen_after) time_bound(BoundCmp::GreaterEqual, *f.first_seen_after);
    if (f.first_seen_before) time_bound(BoundCmp::LessEqual, *f.first_seen_before);
    // Either branch checks the cursor version before the cursor's values are used.
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        check_cursor_version(*cursor);
        time_bound(BoundCmp::Less, cursor->last_ts);
    } else if (cursor) {
        check_cursor_version(*cursor);
        // An id that spells a UUID is that UUID; any other text is a position
        // among the ids' lower-case texts (which sort as the UUIDs do), as on
        // SQLite, where rows of earlier releases may hold such a text.
        const auto last_id = Uuid::parse_any_spelling(cursor->last_id);
        // The cursor position is compared with the row value (`first_seen_at`, `incident_id`) to
        // match the ORDER BY, so rows sharing a timestamp with the last item are split by id and
        // none is repeated or skipped.
        params.push_back(cursor->last_ts.truncate_to_micros());
        params.push_back(last_id ? uuid_param(last_id->to_string()) : store::PgParam(cursor->last_id));
        preds.push_back(std::string("(first_seen_at, ") +
                        (last_id ? "incident_id" : "incident_id::text COLLATE \"C\"") + ") < ($" +
                        std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) + ")");
    }
    // The limit is the last parameter, and its number is the final size of `params`.
    params.push_back(limit);
    std::string where;
    for (std::size_t i = 0; i < preds.size(); ++i) where += (i ? " AND " : "") + preds[i];
    const std::string sql = std::string(kColumns) + where + " ORDER BY first_seen_at DESC, incident_id DESC LIMIT $" +
                            std::to_string(params.size());

    store::PgClient client = checkout(store);
    store::PgResult res = mapped("list_incidents", [&] { return client.query(sql, params); });
    IncidentListPage page;
    for (int i = 0; i < res.size(); ++i) page.items.push_back(pg_row_to_incident(res[i]));
    // A cursor is issued only when the page is full. If exactly `limit` rows remained, the next
    // page comes back empty and has no cursor.
    if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
        const Incident& last = page.items.back();
        page.next_cursor = IncidentCursor{std::string(kIncidentCursorVersion), last.first_seen_at, last.incident_id};
    }
    return page;
}

// Returns every incident of the tenant whose key array holds `key`, in any state and with no
// limit, most recently seen first.
std::vector<IncidentRef> pg_correlate(const store::PgStore& store, const std::string& tenant_id,
                                      const std::string& key) {
    store::PgClient client = checkout(store);
    store::PgResult res = mapped("correlate", [&] {
        return client.query(
            "SELECT incident_id, severity, category, state, last_seen_at FROM rozerivir.incident_records WHERE "
            "tenant_id = $1 AND correlation_keys ? $2 ORDER BY last_seen_at DESC",
            {tenant_id, key});
    });
    // Wraps a decode failure of a text column into a backend error that names the column.
    auto text = [](const store::PgRow& row, const char* col) {
        try {
            return store::pg_read_column<std::string>(row, store::PgColumn(col));
        } catch (const store::PgDecodeError& e) {
            throw IncidentError::backend(std::string("decode ") + col + ": " + pg_decode_reason(e.what()));
        }
    };
    std::vector<IncidentRef> out;
    for (int i = 0; i < res.size(); ++i) {
        const store::PgRow row = res[i];
        IncidentRef ref;
        // A failure decoding the id is not wrapped here and propagates as `pg_read_uuid_text`
        // raises it.
        ref.incident_id = pg_read_uuid_text(row, "incident_id");
        const std::string severity = text(row, "severity");
        const std::string state = text(row, "state");
        auto sev = parse_incident_severity(severity);
        if (!sev) throw IncidentError::backend("unknown severity: " + severity);
        ref.severity = *sev;
        ref.category = text(row, "category");
        auto st = parse_incident_state(state);
        if (!st) throw IncidentError::backend("unknown state: " + state);
        ref.state = *st;
        try {
            ref.last_seen_at = store::pg_read_column<Instant>(row, store::PgColumn("last_seen_at"));
        } catch (const store::PgDecodeError& e) {
            throw IncidentError::backend("decode last_seen_at: " + pg_decode_reason(e.what()));
        }
        out.push_back(std::move(ref));
    }
    return out;
}

}  // namespace orvan::incident
