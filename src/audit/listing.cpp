/*
 * Lists one tenant's audit entries newest first, one page at a time, on PostgreSQL or SQLite.
 * check_list_arguments validates the tenant and limit. build_query turns the filter and optional
 * cursor into ordered WHERE conditions and bound values. Each backend's list_entries wraps these
 * in its own SELECT, binds the values in the same order, converts the rows, and derives the next
 * cursor from the last row of a full page. Pages follow the keyset (recorded_at, entry_id) in
 * descending order, so a cursor names the last entry seen and the next page starts strictly after
 * it.
 */
#include "audit/listing.hpp"

#include <variant>

#include "audit/rows.hpp"
#include "core/codec.hpp"
#include "store/sqlite.hpp"

namespace orvan::audit {

namespace {

// The column order here is the one the row converters read. The SQLite listing appends its table
// name after FROM, and kPgSelect keeps the same order with only the payload expression changed.
constexpr std::string_view kSelect =
    "SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
    "prev_hash, entry_hash, recorded_at, signature FROM ";
// PostgreSQL reads a payload's signed text where it was kept beside jsonb.
constexpr std::string_view kPgSelect =
    "SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, "
    "COALESCE(payload_text::json, payload::json) AS payload, prev_hash, entry_hash, recorded_at, signature FROM ";

// One bound value of the listing statement.
using ListValue = std::variant<std::string, Instant, std::int64_t>;

// build_query fills both vectors together. values holds every bound parameter in placeholder order
// and always ends with the limit. conditions can hold fewer entries than values, because the
// cursor adds one condition that uses two or three values.
struct ListQuery {
    std::vector<std::string> conditions;
    std::vector<ListValue> values;
    // The cursor's last_id is bound as a UUID (second-to-last value).
    bool cursor_id = false;
};

// Runs before any query is built. An empty tenant_id is refused, so every listing is confined to
// one tenant. limit must lie in 1..10000 inclusive, so 0, any negative value and 10001 all throw
// invalid_argument.
void check_list_arguments(const AuditFilter& f, std::int64_t limit) {
    if (f.tenant_id.empty())
        throw AuditError::invalid_argument("tenant_id is required (AV-51 \xE2\x80\x94 no cross-tenant reads)");
    if (limit < 1 || limit > 10000)
        throw AuditError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
}

// Conditions and values in their fixed order; `placeholder(n)` gives the
// backend's parameter marker for the n-th value.
template <class Placeholder>
ListQuery build_query(const AuditFilter& f, const std::optional<AuditCursor>& cursor, std::int64_t limit,
                      Placeholder placeholder, bool pg) {
    ListQuery q;
    // The value is pushed first, so its placeholder number is the new count: the tenant becomes $1
    // on PostgreSQL and the next filter $2. SQLite's placeholder ignores the number and relies on
    // the same order at bind time.
    auto add = [&](std::string_view cond, ListValue v) {
        q.values.push_back(std::move(v));
        q.conditions.push_back(std::string(cond) + placeholder(q.values.size()));
    };
    // The tenant condition is always added first, so it is always value 1 and the WHERE clause is
    // never empty.
    add("tenant_id = ", f.tenant_id);
    if (f.action_type) add("action_type = ", *f.action_type);
    if (f.actor_id) add("actor_id = ", *f.actor_id);
    if (f.subject_kind) add("subject_kind = ", *f.subject_kind);
    if (f.subject_id) add("subject_id = ", *f.subject_id);
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        // micros_bound gives both the value to bind and the operator to use. The condition reads,
        // for example, recorded_at >= followed by the placeholder.
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("recorded_at ") + b.sql_operator() + " ", b.at);
    };
    if (f.recorded_after) time_bound(BoundCmp::GreaterEqual, *f.recorded_after);
    if (f.recorded_before) time_bound(BoundCmp::LessEqual, *f.recorded_before);
    if (cursor) {
        // Only cursors with version v1 are accepted; any other version string throws before a
        // cursor value is bound.
        if (cursor->version != "v1")
            throw AuditError::invalid_argument("AuditCursor version " + cursor->version + " unsupported (expected v1)");
        // When finer is set, the id tie-break is dropped: only a recorded_at bound is added, the
        // limit is pushed, and the function returns early with cursor_id left false.
        if (micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
            // No stored instant equals a position between two microseconds:
            // every entry before it in time follows it, whatever its id.
            time_bound(BoundCmp::Less, cursor->last_ts);
            q.values.push_back(limit);
            return q;
        }
        // An id that spells a UUID is that UUID: bound as one on PostgreSQL,
        // compared in its lower-case text on SQLite unless an earlier release
        // stored an entry under exactly the text given (a cursor from that
        // entry). Any other text is a position among the ids' lower-case
        // texts (which sort as the UUIDs do), on both backends.
        const auto uuid = Uuid::parse_any_spelling(cursor->last_id);
        // The timestamp is pushed before the id. On PostgreSQL with a UUID, the id is therefore
        // the second-to-last value once the limit follows, which is where list_entries binds it as
        // uuid.
        q.values.push_back(cursor->last_ts);
        const std::string i = placeholder(q.values.size());
        std::string column = "entry_id";
        std::string j;
        if (pg && uuid) {
            q.cursor_id = true;
            q.values.push_back(uuid->to_string());
            j = placeholder(q.values.size());
        } else if (pg) {
            // Non-UUID text is compared with the ids' text in C collation, which is byte order, so
            // it falls between stored ids as their lower-case spellings sort.
            column = "entry_id::text COLLATE \"C\"";
            q.values.push_back(cursor->last_id);
            j = placeholder(q.values.size());
        } else if (uuid && uuid->to_string() != cursor->last_id) {
            q.values.push_back(cursor->last_id);
            j = "COALESCE((SELECT entry_id FROM rozerivir_audit_log WHERE entry_id = " +
                placeholder(q.values.size()) + "), ";
            q.values.push_back(uuid->to_string());
            j += placeholder(q.values.size()) + ")";
        } else {
            q.values.push_back(cursor->last_id);
            j = placeholder(q.values.size());
        }
        // The row-value comparison keeps entries with an older recorded_at, or with the same
        // recorded_at and a smaller id. This matches the DESC, DESC order of the SELECT, so the
        // next page continues right after the cursor's entry.
        q.conditions.push_back("(recorded_at, " + column + ") < (" + i + ", " + j + ")");
    }
    // The limit is always the last value; both backends bind LIMIT to it.
    q.values.push_back(limit);
    return q;
}

// Joins the conditions with AND, adding no separator before the first.
std::string join_and(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " AND ";
        out += parts[i];
    }
    return out;
}

// A cursor is returned only for a full page. With limit 50, a page of 50 rows gets a cursor at its
// last, oldest entry, while 49 rows end the listing. A full final page still gets a cursor, and
// the page fetched with it is empty.
std::optional<AuditCursor> next_cursor_of(const std::vector<AuditEntry>& items, std::int64_t limit) {
    if (items.empty() || static_cast<std::int64_t>(items.size()) != limit) return std::nullopt;
    return AuditCursor{"v1", items.back().recorded_at, items.back().entry_id};
}

}  // namespace

void AuditCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    // last_ts is written with to_rfc3339, and decode_audit_cursor reads it back through
    // Rfc3339Member.
    w.member("last_ts", last_ts.to_rfc3339());
    w.member("last_id", last_id);
    w.end_object();
}

void AuditListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& e : items) e.write_json(w);
    w.end_array();
    // The next_cursor key is written only when present, so the last page carries items alone.
    if (next_cursor) {
        w.key("next_cursor");
        next_cursor->write_json(w);
    }
    w.end_object();
}

AuditFilter decode_audit_filter(std::string_view text) { return json::decode<AuditFilter>(text); }
AuditCursor decode_audit_cursor(std::string_view text) { return json::decode<AuditCursor>(text); }
std::string audit_list_page_json(const AuditListPage& page) { return json::to_json(page); }

AuditListPage list_entries(const store::PgStore& pg, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit) {
    check_list_arguments(filter, limit);
    // PostgreSQL placeholders are numbered $1, $2 and so on in the order build_query pushed the
    // values.
    ListQuery q = build_query(
        filter, cursor, limit, [](std::size_t n) { return "$" + std::to_string(n); }, true);
    // The page's rows are chosen first; the kept texts are read for those only.
    const std::string sql = std::string(kPgSelect) +
                            "(SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
                            "subject_id, payload, payload_text, prev_hash, entry_hash, recorded_at, signature FROM "
                            "rozerivir.audit_log WHERE " +
                            join_and(q.conditions) + " ORDER BY recorded_at DESC, entry_id DESC LIMIT $" +
                            std::to_string(q.values.size()) + ") AS page ORDER BY recorded_at DESC, entry_id DESC";
    std::vector<store::PgParam> params;
    params.reserve(q.values.size());
    // Only the UUID cursor branch sets cursor_id. Every other value binds by its own C++ type
    // through the variant.
    const bool has_cursor = q.cursor_id;
    for (std::size_t i = 0; i < q.values.size(); ++i) {
        const ListValue& v = q.values[i];
        // The cursor's last_id is the second-to-last value and binds as uuid.
        if (has_cursor && i + 2 == q.values.size())
            params.push_back(store::PgParam::typed(std::get<std::string>(v), 2950));
        else
            std::visit([&](const auto& x) { params.emplace_back(x); }, v);
    }
    store::PgClient client;
    // A pool failure is reported as a backend AuditError wrapped with its cause. Query failures
    // are converted separately by map_audit_pg_error.
    try {
        client = pg.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
    }
    store::PgResult res;
    try {
        res = client.query(sql, params);
    } catch (const std::exception& e) {
        throw map_audit_pg_error(e, "list_entries");
    }
    AuditListPage page;
    page.items.reserve(res.size());
    for (int i = 0; i < res.size(); ++i) page.items.push_back(pg_row_to_audit_entry(res[i]));
    page.next_cursor = next_cursor_of(page.items, limit);
    return page;
}

AuditListPage list_entries(const SqliteAuditStore& sq, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit) {
    check_list_arguments(filter, limit);
    // SQLite uses anonymous ? markers, so the binding order alone must match the order in which
    // build_query pushed the values.
    ListQuery q = build_query(
        filter, cursor, limit, [](std::size_t) { return std::string("?"); }, false);
    const std::string sql = std::string(kSelect) + "rozerivir_audit_log WHERE " + join_and(q.conditions) +
                            " ORDER BY recorded_at DESC, entry_id DESC LIMIT ?";
    AuditListPage page;
    store::SqliteGuard guard(sq.connection);
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.prepare(sql));
    } catch (const std::exception& e) {
        throw map_audit_sqlite_error(e, "list_entries prepare");
    }
    try {
        // SQLite parameter indexes start at 1.
        int idx = 1;
        for (const ListValue& v : q.values) {
            // Instants bind in the fixed-width text form the append stores.
            std::visit(
                [&](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, Instant>)
                        st->bind(idx, x.to_rfc3339_micros());
                    else
                        st->bind(idx, x);
                },
                v);
            ++idx;
        }
    } catch (const std::exception& e) {
        throw map_audit_sqlite_error(e, "list_entries query");
    }
    // Only step() failures are mapped here; an exception from sqlite_row_to_audit_entry propagates
    // as thrown.
    for (;;) {
        bool more;
        try {
            more = st->step();
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "list_entries row");
        }
        if (!more) break;
        page.items.push_back(sqlite_row_to_audit_entry(st->row()));
    }
    page.next_cursor = next_cursor_of(page.items, limit);
    return page;
}

AuditListPage list_entries(const store::StoreBackend& backend, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit) {
    // A backend holding a PgStore takes the PostgreSQL path. Otherwise alternative 1 is taken, and
    // std::get throws bad_variant_access if the variant holds something else.
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return list_entries(**pg, filter, cursor, limit);
    return list_entries(SqliteAuditStore(std::get<1>(backend)->connection()), filter, cursor, limit);
}

}  // namespace orvan::audit
